#pragma once

// The simulated peripherals service: a server built on the library's public API alone. It keeps a
// session per client, the state of every light, the console's settings and the registered SNMP
// and WSD providers, and tells the clients' observers about buttons, errors and lights.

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

    // What an operator does at the panel.
    void PressButton(Button button);
    void PressSleepButton();
    void RaiseError(const Error& error);
    void ClearErrors();
    // Reads every setting of every registered provider and logs it (passwords masked).
    void ReadSettings();

    PanelSnapshot Snapshot() const;

private:
    class Session;
    class Console;
    friend class Session;

    struct Observers {
        std::vector<std::shared_ptr<IButtonNotifications>> buttons;
        std::vector<std::shared_ptr<IPrimarySleepButtonNotifications>> sleepButtons;
        std::vector<std::shared_ptr<IPeripheralsStateNotifications>> states;
        std::vector<std::shared_ptr<IPeripheralsLightNotifications>> lights;
    };
    Observers CollectObservers() const;
    void SetLights(const std::string& client, const std::vector<LightUpdate>& updates);
    void SendErrors();
    void Log(const std::string& line) const;
    void ReadSnmp(const std::string& name, const std::shared_ptr<ISnmpSettings>& provider);
    void ReadWsd(const std::string& name, const std::shared_ptr<IWsdPrintSettings>& provider);

    EventLog log_;
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<Session>> sessions_;
    std::map<Light, LightState> lights_;
    std::vector<Error> errors_;
    std::shared_ptr<Console> console_;
    std::vector<std::pair<std::string, std::shared_ptr<ISnmpSettings>>> snmp_;
    std::vector<std::pair<std::string, std::shared_ptr<IWsdPrintSettings>>> wsd_;
};

}  // namespace fenwari_tools
