#pragma once

// The simulated peripherals service: a server built on the library's public API alone. It keeps a
// session per client, the state of every light, the console's settings and the registered SNMP
// and WSD providers, and tells the clients' observers about buttons, errors and lights.
//
// Every call into a client (a notification, a settings query) goes through the Courier: queued
// for that client's connection and made by its own sender, so that no operator action and no
// other client waits for a client. What a client can make the service keep is bounded below.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fenwari/ConsoleAttributes.h"
#include "fenwari/Error.h"
#include "fenwari/IConsole.h"
#include "fenwari/IPeripherals.h"
#include "fenwari/IServerSession.h"
#include "fenwari/LightUpdate.h"
#include "panel/Courier.h"

namespace fenwari_tools {

using namespace quelt::iface::fenwari;

// Receives one line per event of the service (calls arriving, notifications sent).
using EventLog = std::function<void(const std::string&)>;

struct PanelSnapshot {
    std::map<Light, LightState> lights;
    std::vector<Error> errors;
    std::vector<std::string> clients;
    ConsoleAttributes attributes;
    bool multiTouch = false;
    std::vector<std::string> snmpProviders;
    std::vector<std::string> wsdProviders;
};

class PanelService : public IPeripherals, public std::enable_shared_from_this<PanelService> {
public:
    static constexpr std::int32_t kConsoleVersion = 3;
    static constexpr std::int32_t kConsoleModel = 1200;

    // Sessions open at once; registerClient beyond it gives no session.
    static constexpr std::size_t kMaxSessions = 64;
    // Observers of each kind per session; further registrations are ignored.
    static constexpr std::size_t kMaxObserversPerKind = 8;
    // SNMP and WSD providers registered at once, each; further registrations are ignored.
    static constexpr std::size_t kMaxProviders = 32;
    // Open errors; raising another drops the oldest.
    static constexpr std::size_t kMaxErrors = 64;
    // Characters of a client's name or other value kept and shown (with the full length beyond).
    static constexpr std::size_t kValueLimit = 64;
    // Characters of one log line: every line the service logs is cut to it.
    static constexpr std::size_t kLineLimit = 400;

    explicit PanelService(EventLog log);
    ~PanelService() override;

    // Publishes this object as the service's root; Withdraw takes it back.
    void Publish();
    void Withdraw();

    std::shared_ptr<IServerSession> registerClient(std::string clientName) override;
    void registerSnmpSettings(std::string name, std::shared_ptr<ISnmpSettings> provider) override;
    void unregisterSnmpSettings(std::shared_ptr<ISnmpSettings> provider) override;
    void registerWsdPrintSettings(std::string name, std::shared_ptr<IWsdPrintSettings> provider) override;
    void unregisterWsdPrintSettings(std::shared_ptr<IWsdPrintSettings> provider) override;

    // What an operator does at the panel. Notifications are queued for each client; the calls
    // return at once.
    void PressButton(Button button);
    void PressSleepButton();
    void RaiseError(const Error& error);
    void ClearErrors();
    // Reads every setting of every registered provider and logs it (passwords masked), each
    // provider from its client's sender.
    void ReadSettings();

    // The state shown on the panel. Providers whose connection is lost are forgotten first.
    PanelSnapshot Snapshot();
    // Forgets the providers whose client's connection is lost, logging each; the panel's loops
    // call it a few times a second.
    void ForgetLostProviders();

    // Waits until every queued call into a client has been made; false at the deadline.
    bool WaitForClients(std::chrono::milliseconds timeout);
    // Stops calling into clients: queued calls are dropped, and calls in progress are waited for
    // until the deadline; false when one was still in progress then.
    bool StopCallingClients(std::chrono::steady_clock::time_point deadline);

private:
    class Session;
    class Console;
    friend class Session;

    // A session's observers as the service reaches them, without holding them: the session holds
    // them, and the threads of the panel hold none of a client's objects beyond a call, so that the
    // last release of one (itself a call into the client) is never made by the operator's thread.
    struct Observers {
        std::vector<std::weak_ptr<IButtonNotifications>> buttons;
        std::vector<std::weak_ptr<IPrimarySleepButtonNotifications>> sleepButtons;
        std::vector<std::weak_ptr<IPeripheralsStateNotifications>> states;
        std::vector<std::weak_ptr<IPeripheralsLightNotifications>> lights;
    };
    struct SessionState {
        explicit SessionState(std::string of) : name(std::move(of)) {}
        // False once the client let go of the session or the connection of its observers is lost.
        bool Live() const;

        const std::string name;
        mutable std::mutex mutex;
        Observers observers;
        std::shared_ptr<Courier::Connection> connection;  // of the first observer
        bool ended = false;
    };
    template <class T>
    struct Provider {
        std::string name;
        std::shared_ptr<T> provider;
        std::shared_ptr<Courier::Connection> connection;
    };

    std::vector<std::shared_ptr<SessionState>> LiveSessions() const;
    template <class T, class Notify>
    void Notify(std::vector<std::weak_ptr<T>> Observers::*kind, const char* what, Notify notify);
    void Broadcast(Button button, const std::string& from);
    void SetLights(const std::string& client, const std::vector<LightUpdate>& updates);
    void SendErrors();
    void Log(const std::string& line) const;
    template <class T>
    void Register(std::vector<Provider<T>>& list, const char* what, const std::string& name,
                  std::shared_ptr<T> provider);
    template <class T>
    void Unregister(std::vector<Provider<T>>& list, const char* what, const std::shared_ptr<T>& provider);
    void QueueRead(const Provider<ISnmpSettings>& entry);
    void QueueRead(const Provider<IWsdPrintSettings>& entry);

    EventLog log_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<SessionState>> sessions_;
    std::map<Light, LightState> lights_;
    std::vector<Error> errors_;
    std::shared_ptr<Console> console_;
    std::vector<Provider<ISnmpSettings>> snmp_;
    std::vector<Provider<IWsdPrintSettings>> wsd_;
    Courier courier_;  // last: destroyed first, while everything its calls may log to still lives
};

}  // namespace fenwari_tools
