#pragma once

/// @file
/// SimulatedService, the simulated peripherals service, with what it logs (EventLog), shows
/// (ServiceSnapshot) and reads of the settings providers (SnmpSettingsValues,
/// WsdPrintSettingsValues).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "fenwari/Authorisation.h"
#include "fenwari/Community.h"
#include "fenwari/ConsoleAttributes.h"
#include "fenwari/Enums.h"
#include "fenwari/Error.h"
#include "fenwari/IConsole.h"
#include "fenwari/IPeripherals.h"
#include "fenwari/IServerSession.h"
#include "fenwari/ISnmpSettings.h"
#include "fenwari/IWsdPrintSettings.h"
#include "fenwari/LightUpdate.h"
#include "fenwari/testing/Printers.h"
#include "fenwari/testing/TestClock.h"
#include "fenwari_locks/Locks.h"

namespace quelt::proglibs::ostrel {
class ConnectionHandler;
}

namespace quelt::iface::fenwari::testkit {

class Courier;

/// Receives one line per event of the service (calls arriving, notifications sent, settings read),
/// made printable and cut to SimulatedService::kLineLimit characters. Called on the thread of the
/// event, which may be a sender's: it must not call back into the service and wait for it.
using EventLog = std::function<void(const std::string&)>;

/// The state of the service at one moment: what the panel shows.
struct ServiceSnapshot {
    /// Every light with its state; all are off at the start.
    std::map<Light, LightState> lights;
    /// The open errors, oldest first.
    std::vector<Error> errors;
    /// The names of the clients whose sessions are open, in the order in which they registered.
    std::vector<std::string> clients;
    /// The console's attributes as a client last set them.
    ConsoleAttributes attributes;
    /// Whether the console's multi-touch is on.
    bool multiTouch = false;
    /// The names of the SNMP providers registered, in the order in which they came.
    std::vector<std::string> snmpProviders;
    /// The names of the WSD print settings providers registered, in the order in which they came.
    std::vector<std::string> wsdProviders;
};

/// What every getter of an SNMP settings provider answered, read one after the other.
struct SnmpSettingsValues {
    /// ISnmpSettings::getEnabled.
    bool enabled = false;
    /// ISnmpSettings::getJobMibEnabled.
    bool jobMibEnabled = false;
    /// ISnmpSettings::getV1V2cEnabled.
    bool v1v2cEnabled = false;
    /// ISnmpSettings::getV1V2cWriteAccessEnabled.
    bool v1v2cWriteAccessEnabled = false;
    /// ISnmpSettings::getV1V2cCommunities.
    std::vector<Community> communities;
    /// ISnmpSettings::getAuthorisations, the passwords in clear.
    std::vector<Authorisation> authorisations;
    /// ISnmpSettings::getV3EngineId.
    std::string v3EngineId;
    /// ISnmpSettings::getQueltMibEnabled.
    bool queltMibEnabled = false;
    /// ISnmpSettings::getMavrelMibEnabled.
    bool mavrelMibEnabled = false;
    /// ISnmpSettings::getPpmPpgMibEnabled.
    bool ppmPpgMibEnabled = false;

    /// Whether every value is the same.
    bool operator==(const SnmpSettingsValues& other) const {
        return enabled == other.enabled && jobMibEnabled == other.jobMibEnabled && v1v2cEnabled == other.v1v2cEnabled &&
               v1v2cWriteAccessEnabled == other.v1v2cWriteAccessEnabled && communities == other.communities &&
               authorisations == other.authorisations && v3EngineId == other.v3EngineId &&
               queltMibEnabled == other.queltMibEnabled && mavrelMibEnabled == other.mavrelMibEnabled &&
               ppmPpgMibEnabled == other.ppmPpgMibEnabled;
    }
};

/// What every getter of a WSD print settings provider answered, read one after the other.
struct WsdPrintSettingsValues {
    /// IWsdPrintSettings::getEnabled.
    bool enabled = false;
    /// IWsdPrintSettings::getMetaDataVersion.
    std::int32_t metaDataVersion = 0;
    /// IWsdPrintSettings::getEndPointReferenceAddress.
    std::string endPointReferenceAddress;
    /// IWsdPrintSettings::getXAddress.
    std::string xAddress;
    /// IWsdPrintSettings::getWsdInstanceId.
    std::int32_t wsdInstanceId = 0;

    /// Whether every value is the same.
    bool operator==(const WsdPrintSettingsValues& other) const {
        return enabled == other.enabled && metaDataVersion == other.metaDataVersion &&
               endPointReferenceAddress == other.endPointReferenceAddress && xAddress == other.xAddress &&
               wsdInstanceId == other.wsdInstanceId;
    }
};

///@{
/// Prints the value in one line, each field by name, so that a failed assertion and a
/// parameterised test's name show it (an Authorisation's password masked, long strings cut):
/// `{enabled=true, jobMibEnabled=false, ...}`.
std::ostream& operator<<(std::ostream& out, const ServiceSnapshot& state);
std::ostream& operator<<(std::ostream& out, const SnmpSettingsValues& values);
std::ostream& operator<<(std::ostream& out, const WsdPrintSettingsValues& values);
///@}

/// The simulated peripherals service: a server built on the library's public API alone, which
/// fenwari-panel draws and users' tests publish in place of the controller's service. It keeps a
/// session per client, the state of every light, the console's settings and the registered SNMP
/// and WSD providers, and tells the clients' observers about buttons, errors and lights. Make it
/// with std::make_shared: its sessions reach it weakly.
///
/// Every call into a client (a notification, a settings query) is queued for that client's
/// connection and made by a sender thread of its own, so that no operator action, no test and no
/// other client waits for a client. What a client can make the service keep is bounded (the kMax*
/// limits below). A test drives it as the panel's operator does (PressButton, RaiseError, ...),
/// reads its state (Lights, LightsSetBy, Clients, ReadSnmpSettings, ...) and waits for a change of
/// it with WaitUntil; FakeService adds waits that are assertions.
///
///     auto service = std::make_shared<testkit::SimulatedService>();
///     service->Publish();
///     auto root = IPeripherals::Connect();  // as the program under test does
///     ...
///     service->Withdraw();
class SimulatedService : public IPeripherals, public std::enable_shared_from_this<SimulatedService> {
public:
    /// What the console's getVersion answers.
    static constexpr std::int32_t kConsoleVersion = 3;
    /// What the console's getModel answers.
    static constexpr std::int32_t kConsoleModel = 1200;

    /// Sessions open at once; registerClient beyond it gives no session.
    static constexpr std::size_t kMaxSessions = 64;
    /// A session belongs to the connection of its first observer (registerClient names none).
    /// Sessions of one client connection with observers; an observer that would bind one more
    /// session to it is refused, so that one client cannot take every session.
    static constexpr std::size_t kMaxSessionsPerConnection = 8;
    /// Sessions without an observer yet, whose connection is not known; registerClient beyond it
    /// ends the oldest of them (its calls are ignored from then), so that they lock nobody out.
    static constexpr std::size_t kMaxSessionsWithoutObservers = 16;
    /// Observers of each kind per session; further registrations are ignored.
    static constexpr std::size_t kMaxObserversPerKind = 8;
    /// SNMP and WSD providers registered at once, each; further registrations are refused, and
    /// the refused provider is let go of at once (the client's only sign of it).
    static constexpr std::size_t kMaxProviders = 32;
    /// SNMP and WSD providers of one client connection, each; further ones are refused as above.
    static constexpr std::size_t kMaxProvidersPerConnection = 4;
    /// Providers read at once: each read holds a reply of up to a frame (16 MiB) while it renders
    /// it, and a read that a test waits for decodes it whole, so reads beyond it wait their turn,
    /// which bounds the memory that providers' answers can make the service hold.
    static constexpr std::size_t kReadsAtOnce = 2;
    /// How long a read waits for its turn, on the service's clock (UseClock); beyond it the read is
    /// dropped and logged (a provider that does not return holds its turn until it does).
    static constexpr std::chrono::seconds kReadTurnWait{10};
    /// Elements of a provider's list shown (with the count of the others).
    static constexpr std::size_t kListLimit = 8;
    /// The resident memory of fenwari-panel without any client's frames (measured near 6 MiB),
    /// with room for its threads, log and allocator.
    static constexpr std::size_t kPanelBaseBytes = std::size_t{32} << 20;
    /// What one frame of the transport (16 MiB, ostrel_standin::frame::kMaxPayload) costs the
    /// panel resident at most, with its allocation's rounding and what is kept of a reply: a read
    /// holds the reply's buffer until it has rendered it, and a connection's frame buffer holds a
    /// frame while it arrives (it shrinks back once the frame is taken out).
    static constexpr std::size_t kPanelFrameBytes = std::size_t{17} << 20;
    /// Bytes of large requests (over 4 KiB) that the runtime decodes and serves at once,
    /// process-wide: its ostrel_standin::kMaxLargeRequestBytesInService, one of the largest. The
    /// others wait with their bytes undecoded.
    static constexpr std::size_t kLargeRequestBytesAtOnce = std::size_t{16} << 20;
    /// What decoding a request costs the panel resident at most, per byte of the request: a list
    /// of light updates is a record per 8 bytes, each a handle and a block of its own (measured near
    /// 8 times the request's bytes), given back to the system when its serve ends.
    static constexpr std::size_t kPanelDecodedPerByte = 10;
    /// The panel's resident memory at most, peak and after, whatever its providers answer and its
    /// clients send, while `connections` client connections send it frames of up to the frame cap
    /// at once: the base, the replies of kReadsAtOnce reads, a frame buffer per connection, and the
    /// records decoded from the large requests in service (kLargeRequestBytesAtOnce). Not a limit
    /// that refuses anything: what the service and the runtime are built to stay within
    /// (tools.panel_memory checks it).
    static constexpr std::size_t PanelResidentBytes(std::size_t connections) {
        return kPanelBaseBytes + (kReadsAtOnce + connections) * kPanelFrameBytes +
               kPanelDecodedPerByte * kLargeRequestBytesAtOnce;
    }
    /// Open errors; raising another drops the oldest.
    static constexpr std::size_t kMaxErrors = 64;
    /// Characters of a client's name or other value kept and shown (with the full length beyond).
    static constexpr std::size_t kValueLimit = 64;
    /// Bytes of each string kept of a remote provider's reply, which the service decodes from its
    /// bytes: enough for kValueLimit characters of up to 4 bytes and one more, so that the line
    /// shows what it would of the whole value, with the full length; the rest is skipped.
    static constexpr std::size_t kValueBytesKept = 4 * kValueLimit + 1;
    /// Characters of one log line: every line the service logs is cut to it.
    static constexpr std::size_t kLineLimit = 400;
    /// Calls waiting for each client connection; beyond it a client loses its oldest ones.
    static constexpr std::size_t kPendingPerClient = 64;
    /// Log lines that RecentEvents keeps.
    static constexpr std::size_t kRecentEvents = 100;

    /// A service whose events go to `log` too (none without one).
    explicit SimulatedService(EventLog log = nullptr);
    /// Stops calling into clients, waiting a short while for calls in progress.
    ~SimulatedService() override;
    SimulatedService(const SimulatedService&) = delete;
    SimulatedService& operator=(const SimulatedService&) = delete;

    /// Measures the service's timers and waits on `clock` from now on (null: on the steady clock
    /// again), so that a test drives them by advancing it: a read's wait for its turn
    /// (kReadTurnWait), the limits of ReadSnmpSettings, ReadWsdPrintSettings, WaitUntil and
    /// WaitForClients, and so FakeService's waits. A wait already begun keeps its clock. A wait of
    /// the caller's thread gives up after kStillClockWait of real time in which nobody advanced the
    /// clock (it could not end otherwise); a read's wait for its turn waits for the clock, however
    /// long, until the service goes. What bounds the end of the service (StopCallingClients,
    /// WithdrawWithin, the destructor) stays on the steady clock: an end waits for no test.
    void UseClock(std::shared_ptr<TestClock> clock);
    /// The clock that UseClock set; null for the steady clock.
    std::shared_ptr<const TestClock> Clock() const;

    /// Publishes this object as the service's root (IPeripherals::RegisterServer), so that
    /// IPeripherals::Connect reaches it.
    void Publish();
    /// Withdraws it (IPeripherals::UnregisterServer): no new clients. The library holds the
    /// service until the next RegisterServer.
    void Withdraw();
    /// Withdraw on a thread of its own, waiting at most `limit` for it: false (and logged) when the
    /// runtime had not returned by then or the system refused the thread, in which case the
    /// service is not withdrawn and the end of the process closes its connections.
    bool WithdrawWithin(std::chrono::milliseconds limit);

    /// Opens a session for the client, its name cut to kValueLimit characters; none while
    /// kMaxSessions sessions are open.
    std::shared_ptr<IServerSession> registerClient(std::string clientName) override;
    /// Keeps the provider (at most kMaxProviders) and reads its settings once, logging them.
    void registerSnmpSettings(std::string name, std::shared_ptr<ISnmpSettings> provider) override;
    /// Lets go of a provider registered before.
    void unregisterSnmpSettings(std::shared_ptr<ISnmpSettings> provider) override;
    /// Keeps the provider (at most kMaxProviders) and reads its settings once, logging them.
    void registerWsdPrintSettings(std::string name, std::shared_ptr<IWsdPrintSettings> provider) override;
    /// Lets go of a provider registered before.
    void unregisterWsdPrintSettings(std::shared_ptr<IWsdPrintSettings> provider) override;

    /// Presses a button at the panel: every client's button observers are told. Notifications
    /// are queued for each client; this and the other operator's actions return at once.
    void PressButton(Button button);
    /// Presses the primary sleep button: every client's sleep button observers are told.
    void PressSleepButton();
    /// Raises an error (the oldest is dropped beyond kMaxErrors) and tells every state observer
    /// the open errors.
    void RaiseError(const Error& error);
    /// Clears the errors and tells every state observer.
    void ClearErrors();
    /// Reads every setting of every registered provider and logs it (passwords masked), each
    /// provider from its client's sender; logs that there is none when none is registered.
    void ReadSettings();

    /// The state shown on the panel. Providers whose connection is lost are forgotten first.
    ServiceSnapshot Snapshot();
    /// Forgets the providers whose client's connection is lost, logging each; the panel's loops
    /// call it a few times a second.
    void ForgetLostProviders();

    /// Every light with its state.
    std::map<Light, LightState> Lights() const;
    /// The lights that sessions of the client named `client` set, each with the last state they
    /// set it to; empty when it set none. Kept when its sessions end, for at most kMaxSessions
    /// names: a further one drops the record of the name without an open session that set lights
    /// least recently.
    std::map<Light, LightState> LightsSetBy(const std::string& client) const;
    /// The names of the clients whose sessions are open, in the order in which they registered.
    std::vector<std::string> Clients() const;
    /// The console's attributes as a client last set them.
    ConsoleAttributes Attributes() const;
    /// Whether the console's multi-touch is on.
    bool MultiTouch() const;

    /// Reads every getter of the SNMP provider registered last under `providerName` as the panel
    /// does, from its client's sender, and logs them. Waits at most `limit` (on the service's clock)
    /// for the client, so a client that does not return costs only the limit. Nothing when no provider has that name,
    /// its client's connection is lost, or the limit ran out.
    std::optional<SnmpSettingsValues> ReadSnmpSettings(const std::string& providerName,
                                                       std::chrono::milliseconds limit);
    /// ReadSnmpSettings for the WSD print settings provider registered last under `providerName`.
    std::optional<WsdPrintSettingsValues> ReadWsdPrintSettings(const std::string& providerName,
                                                               std::chrono::milliseconds limit);

    /// Waits until `done` holds, at most `limit`; gives its last answer. `done` is asked again at
    /// each change of the service (a light set, a session opened or ended, an observer or provider
    /// registered, an error raised or cleared, the console set, a call into a client returned) and
    /// every 50 ms besides, for what the service is not told of (a connection lost, a test's own
    /// objects), and on a test clock each time it is looked at (see UseClock). It is called without
    /// any lock of the service held and may read the service. The limit is on the service's clock.
    bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    /// WaitUntil until `deadline` has passed, on the deadline's own clock; the deadline then tells
    /// how the wait ended (Deadline::Waited).
    bool WaitUntil(const std::function<bool()>& done, Deadline& deadline);

    /// The last kRecentEvents lines the service logged, oldest first: for a test's failure message.
    std::vector<std::string> RecentEvents() const;

    /// Waits until every queued call into a client has been made; false once `timeout` has passed
    /// on the service's clock.
    bool WaitForClients(std::chrono::milliseconds timeout);
    /// WaitForClients until `deadline` has passed, on the deadline's own clock.
    bool WaitForClients(Deadline& deadline);
    /// The clients with calls queued or in progress, one name per client connection.
    std::vector<std::string> ClientsBeingCalled() const;
    /// Stops calling into clients: queued calls are dropped, and calls in progress are waited for
    /// until the deadline; false when one was still in progress then.
    bool StopCallingClients(std::chrono::steady_clock::time_point deadline);

private:
    class Session;
    class Console;
    struct Events;
    friend class Session;
    using Connection = quelt::proglibs::ostrel::ConnectionHandler;

    // A session's observers as the service reaches them, without holding them: the session holds
    // them, and the threads of the service hold none of a client's objects beyond a call, so that
    // the last release of one (itself a call into the client) is never made by the operator's or
    // a test's thread.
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
        // Taken after the service's, when both are held.
        mutable fenwari_locks::Mutex mutex;
        Observers observers FENWARI_GUARDED_BY(mutex);
        std::shared_ptr<Connection> connection FENWARI_GUARDED_BY(mutex);  // of the first observer
        bool bound FENWARI_GUARDED_BY(mutex) = false;  // an observer was taken: `connection` is known
        bool ended FENWARI_GUARDED_BY(mutex) = false;
    };
    template <class T>
    struct Provider {
        std::string name;
        std::shared_ptr<T> provider;
        std::shared_ptr<Connection> connection;
    };
    struct LightsRecord {
        std::uint64_t set = 0;  // when the client last set lights, counted in requests
        std::map<Light, LightState> lights;
    };
    template <class Values>
    struct PendingRead;

    std::vector<std::shared_ptr<SessionState>> LiveSessions() const FENWARI_EXCLUDES(mutex_);
    // Binds the session to the connection of its first observer; false (nothing changed) when that
    // connection has kMaxSessionsPerConnection sessions with observers already.
    bool Bind(SessionState& session, const std::shared_ptr<Connection>& connection) FENWARI_EXCLUDES(mutex_);
    // The name of a live session of `connection`, for log lines; empty when it has none.
    std::string ClientOfLocked(const std::shared_ptr<Connection>& connection) const FENWARI_REQUIRES(mutex_);
    template <class T, class Notify>
    void Notify(std::vector<std::weak_ptr<T>> Observers::*kind, const char* what, Notify notify);
    void Broadcast(Button button, const std::string& from);
    void SetLights(const std::string& client, const std::vector<LightUpdate>& updates);
    void KeepLightsSetBy(const std::string& client, const std::vector<LightUpdate>& effective) FENWARI_REQUIRES(mutex_);
    void SendErrors();
    void Log(const std::string& line) const;
    // The providers of a kind, chosen by the type of the argument (its value is not used).
    std::vector<Provider<ISnmpSettings>>& ProvidersOf(const ISnmpSettings*) FENWARI_REQUIRES(mutex_) { return snmp_; }
    std::vector<Provider<IWsdPrintSettings>>& ProvidersOf(const IWsdPrintSettings*) FENWARI_REQUIRES(mutex_) {
        return wsd_;
    }
    template <class T>
    void Register(const char* what, const std::string& name, std::shared_ptr<T> provider) FENWARI_EXCLUDES(mutex_);
    template <class T>
    void Unregister(const char* what, const std::shared_ptr<T>& provider) FENWARI_EXCLUDES(mutex_);
    template <class T, class Values>
    void QueueRead(const Provider<T>& entry, const std::shared_ptr<PendingRead<Values>>& pending);
    template <class Values, class T>
    std::optional<Values> ReadOne(const std::string& name, std::chrono::milliseconds limit) FENWARI_EXCLUDES(mutex_);

    const std::shared_ptr<Events> events_;  // shared with the senders, which may outlive the service
    // The service's state; taken before a session's own and the console's.
    mutable fenwari_locks::Mutex mutex_;
    std::vector<std::shared_ptr<SessionState>> sessions_ FENWARI_GUARDED_BY(mutex_);
    std::map<Light, LightState> lights_ FENWARI_GUARDED_BY(mutex_);
    std::map<std::string, LightsRecord> lightsSetBy_ FENWARI_GUARDED_BY(mutex_);  // by client name
    std::uint64_t lightRequests_ FENWARI_GUARDED_BY(mutex_) = 0;
    std::vector<Error> errors_ FENWARI_GUARDED_BY(mutex_);
    const std::shared_ptr<Console> console_;
    std::vector<Provider<ISnmpSettings>> snmp_ FENWARI_GUARDED_BY(mutex_);
    std::vector<Provider<IWsdPrintSettings>> wsd_ FENWARI_GUARDED_BY(mutex_);
    std::unique_ptr<Courier> courier_;  // last: destroyed first, while everything its calls reach still lives
};

}  // namespace quelt::iface::fenwari::testkit
