#pragma once

/// @file
/// Fakes of the nine interfaces, which need no GoogleTest: a fake answers with values that its user
/// may change (its public members), keeps the references it receives, and tells the call log that
/// it was given about each call. The log keeps the calls as "Interface.method(arguments)", counts
/// the fakes alive per interface and runs a hook. Calls may come from any thread; without a log a
/// fake only answers and counts its own calls.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fenwari/IPeripherals.h"
#include "fenwari/ToString.h"
#include "fenwari/testing/Printers.h"
#include "fenwari/testing/Values.h"
#include "fenwari_locks/Locks.h"

namespace quelt::iface::fenwari::testkit {

namespace fw = quelt::iface::fenwari;

/// The lock of a fake: an annotated mutex that also binds to std::mutex&, so that a fake's
/// subclass written for a std::mutex (`std::lock_guard<std::mutex> guard(mutex_);`) still builds.
class FENWARI_CAPABILITY("mutex") FakeMutex : public fenwari_locks::Mutex {
public:
    /// The mutex itself, for a `std::lock_guard<std::mutex>` (which the analysis does not see).
    operator std::mutex&() { return Native(); }
};

/// The calls that the fakes given it received, and how many fakes of each interface live and were
/// made: what a test compares with what it expects. Shared, so that one log follows both ends.
class CallLog {
public:
    /// Runs at each call on the calling thread, before the fake answers. Set it before the calls.
    std::function<void(const char* interfaceName, const char* method)> onCall;
    /// Whether the calls are kept (a benchmark or a flood only wants the hook and the counts).
    bool keep = true;

    /// The calls so far, in order. Read it directly only where no other thread calls the fakes.
    /// Written under the log's lock, but public for such reads, so not annotated as guarded.
    std::vector<std::string> calls;

    /// A copy of the calls so far, taken under the lock, for a test whose fakes other threads call.
    std::vector<std::string> Calls() const {
        fenwari_locks::Lock guard(mutex_);
        return calls;
    }
    /// The calls so far, leaving the log empty, so that a test checks one step at a time.
    std::vector<std::string> Take() {
        fenwari_locks::Lock guard(mutex_);
        return std::exchange(calls, {});
    }
    /// Appends `call`, from any thread; the fakes call it for each call they log.
    void Add(std::string call) {
        fenwari_locks::Lock guard(mutex_);
        calls.push_back(std::move(call));
    }

    /// The fakes of one interface ("Console") alive now.
    int Live(const std::string& interfaceName) const {
        fenwari_locks::Lock guard(mutex_);
        return Count(live_, interfaceName);
    }
    /// The fakes of all interfaces alive now.
    int Live() const {
        fenwari_locks::Lock guard(mutex_);
        return Count(live_);
    }
    /// The fakes of one interface ("Console") made since the log was.
    int Made(const std::string& interfaceName) const {
        fenwari_locks::Lock guard(mutex_);
        return Count(made_, interfaceName);
    }
    /// The fakes of all interfaces made since the log was.
    int Made() const {
        fenwari_locks::Lock guard(mutex_);
        return Count(made_);
    }

    /// Counts a fake of `interfaceName` made; FakeBase calls it as a fake is constructed.
    void Born(const char* interfaceName) {
        fenwari_locks::Lock guard(mutex_);
        ++live_[interfaceName];
        ++made_[interfaceName];
    }
    /// Counts a fake of `interfaceName` gone; FakeBase calls it as a fake is destroyed.
    void Died(const char* interfaceName) {
        fenwari_locks::Lock guard(mutex_);
        --live_[interfaceName];
    }

private:
    int Count(const std::map<std::string, int>& counts, const std::string& interfaceName) const
        FENWARI_REQUIRES(mutex_) {
        auto at = counts.find(interfaceName);
        return at == counts.end() ? 0 : at->second;
    }
    int Count(const std::map<std::string, int>& counts) const FENWARI_REQUIRES(mutex_) {
        int total = 0;
        for (const auto& entry : counts) total += entry.second;
        return total;
    }

    mutable FakeMutex mutex_;
    std::map<std::string, int> live_ FENWARI_GUARDED_BY(mutex_);
    std::map<std::string, int> made_ FENWARI_GUARDED_BY(mutex_);
};

/// How a logged call shows a reference among its arguments: "object" or "null", as the object's
/// identity differs from run to run.
inline std::string Describe(bool present) {
    return present ? "object" : "null";
}
/// Describe(bool) of whether `reference` holds an object.
template <class T>
std::string Describe(const std::shared_ptr<T>& reference) {
    return Describe(reference != nullptr);
}

/// What every fake shares: it counts its calls, tells its log (if it has one) of each call and of
/// its own making and end, and runs its hook.
class FakeBase {
public:
    /// A fake of `interfaceName` ("Console"), the name its calls and counts go under in `log`.
    FakeBase(std::shared_ptr<CallLog> log, const char* interfaceName)
        : log_(std::move(log)), interfaceName_(interfaceName) {
        if (log_) log_->Born(interfaceName_);
    }
    /// Tells the log that the fake is gone.
    ~FakeBase() {
        if (log_) log_->Died(interfaceName_);
    }
    FakeBase(const FakeBase&) = delete;
    FakeBase& operator=(const FakeBase&) = delete;

    /// Runs at each call of this object, after the log's hook. Set it before the calls.
    std::function<void(const char* method)> onCall;

    /// The calls that reached this object. Counted without a locked instruction, so that a fake
    /// costs a benchmark's direct baseline next to nothing: exact while calls to one object come
    /// one at a time, a lower bound when several threads call it at once.
    std::size_t CallCount() const { return count_.load(std::memory_order_relaxed); }

protected:
    /// Counts a call of `method`, logs it as "Interface.method(arguments)" and runs the hooks.
    /// `arguments` makes the text of the arguments, only when the log keeps calls.
    template <class Arguments>
    void Called(const char* method, Arguments arguments) {
        count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (log_) {
            if (log_->keep) log_->Add(std::string(interfaceName_) + "." + method + "(" + arguments() + ")");
            if (log_->onCall) log_->onCall(interfaceName_, method);
        }
        if (onCall) onCall(method);
    }
    /// Called(method, arguments) for a call without arguments.
    void Called(const char* method) {
        Called(method, [] { return std::string(); });
    }

    /// Stores what a fake receives in `slot`: guarded, as the runtime may deliver on any thread.
    template <class T>
    void Keep(std::shared_ptr<T>& slot, std::shared_ptr<T> value) {
        fenwari_locks::Lock guard(mutex_);
        slot = std::move(value);
    }
    /// Reads `slot` under the same guard as Keep, so that a test may read it from any thread.
    template <class T>
    std::shared_ptr<T> Kept(const std::shared_ptr<T>& slot) const {
        fenwari_locks::Lock guard(mutex_);
        return slot;
    }
    /// Guards what a fake keeps, and the answers that its setters change. Those are public members
    /// that a test reads and sets directly where no other thread calls, so they are not annotated
    /// as guarded; the state of the fakes' own is.
    mutable FakeMutex mutex_;

private:
    std::shared_ptr<CallLog> log_;
    const char* interfaceName_;
    std::atomic<std::size_t> count_{0};
};

/// A fake observer of buttons: logs each button by its number.
struct FakeButtonNotifications : fw::IButtonNotifications, FakeBase {
    /// A fake that tells `log`, if given, of its calls.
    explicit FakeButtonNotifications(std::shared_ptr<CallLog> log = nullptr)
        : FakeBase(std::move(log), "ButtonNotifications") {}
    void notifyButton(fw::Button button) override {
        Called("notifyButton", [&] { return std::to_string(static_cast<int>(button)); });
    }
};

/// A fake observer of the primary sleep button: logs each press.
struct FakePrimarySleepButtonNotifications : fw::IPrimarySleepButtonNotifications, FakeBase {
    /// A fake that tells `log`, if given, of its calls.
    explicit FakePrimarySleepButtonNotifications(std::shared_ptr<CallLog> log = nullptr)
        : FakeBase(std::move(log), "PrimarySleepButtonNotifications") {}
    void notifyPrimarySleepButton() override { Called("notifyPrimarySleepButton"); }
};

/// A fake observer of the open errors: logs each list in the library's text form.
struct FakePeripheralsStateNotifications : fw::IPeripheralsStateNotifications, FakeBase {
    /// A fake that tells `log`, if given, of its calls.
    explicit FakePeripheralsStateNotifications(std::shared_ptr<CallLog> log = nullptr)
        : FakeBase(std::move(log), "PeripheralsStateNotifications") {}
    void notifyPeripheralsState(const std::vector<fw::Error>& errors) override {
        Called("notifyPeripheralsState", [&] { return fw::ToString(errors); });
    }
};

/// A fake observer of light changes: logs each list in the library's text form.
struct FakePeripheralsLightNotifications : fw::IPeripheralsLightNotifications, FakeBase {
    /// A fake that tells `log`, if given, of its calls.
    explicit FakePeripheralsLightNotifications(std::shared_ptr<CallLog> log = nullptr)
        : FakeBase(std::move(log), "PeripheralsLightNotifications") {}
    void notifyLightUpdates(const std::vector<fw::LightUpdate>& lightUpdates) override {
        Called("notifyLightUpdates", [&] { return fw::ToString(lightUpdates); });
    }
};

/// A fake console. Its public members are its answers; setAttributes and setMultiTouchConsole
/// store what they receive.
struct FakeConsole : fw::IConsole, FakeBase {
    /// A fake that tells `log`, if given, of its calls.
    explicit FakeConsole(std::shared_ptr<CallLog> log = nullptr) : FakeBase(std::move(log), "Console") {}
    /// What getAttributes answers, and where setAttributes stores what it receives.
    fw::ConsoleAttributes attributes;
    /// What getVersion answers: four different bytes, so that a test sees their order.
    std::int32_t version = 0x01020304;
    /// What getModel answers: negative, so that a test sees the sign cross.
    std::int32_t model = -5;
    /// What isMultiTouchConsolePossible answers.
    bool multiTouchPossible = true;
    /// What getMultiTouchConsole answers, and where setMultiTouchConsole stores what it receives.
    bool multiTouch = false;
    /// What setMultiTouchConsole answers.
    bool setMultiTouchResult = false;

    fw::ConsoleAttributes getAttributes() override {
        Called("getAttributes");
        fenwari_locks::Lock guard(mutex_);
        return attributes;
    }
    void setAttributes(const fw::ConsoleAttributes& value) override {
        Called("setAttributes", [&] { return fw::ToString(value); });
        fenwari_locks::Lock guard(mutex_);
        attributes = value;
    }
    void signalConsole() override { Called("signalConsole"); }
    std::int32_t getVersion() override { return Called("getVersion"), version; }
    std::int32_t getModel() override { return Called("getModel"), model; }
    bool isMultiTouchConsolePossible() override { return Called("isMultiTouchConsolePossible"), multiTouchPossible; }
    bool getMultiTouchConsole() override {
        Called("getMultiTouchConsole");
        fenwari_locks::Lock guard(mutex_);
        return multiTouch;
    }
    bool setMultiTouchConsole(bool value) override {
        Called("setMultiTouchConsole", [&] { return fw::ToString(value); });
        fenwari_locks::Lock guard(mutex_);
        multiTouch = value;
        return setMultiTouchResult;
    }
};

/// A fake session: logs each call, keeps the observers it receives and answers
/// registerConsoleObserver with `console`.
struct FakeServerSession : fw::IServerSession, FakeBase {
    /// A fake that tells `log`, if given, of its calls.
    explicit FakeServerSession(std::shared_ptr<CallLog> log = nullptr) : FakeBase(std::move(log), "ServerSession") {}
    /// What registerConsoleObserver answers.
    std::shared_ptr<fw::IConsole> console;
    /// With `callsBack`, each observer is called once as it arrives (a fuzz target's requests then
    /// make calls back into the other end).
    bool callsBack = false;
    ///@{
    /// The observers received last. Read them directly only where no other thread calls.
    std::shared_ptr<fw::IButtonNotifications> buttonObserver;
    std::shared_ptr<fw::IPeripheralsStateNotifications> stateObserver;
    std::shared_ptr<fw::IPrimarySleepButtonNotifications> sleepObserver;
    std::shared_ptr<fw::IPeripheralsLightNotifications> lightObserver;
    ///@}

    ///@{
    /// The observers, from any thread.
    std::shared_ptr<fw::IButtonNotifications> ButtonObserver() const { return Kept(buttonObserver); }
    std::shared_ptr<fw::IPeripheralsStateNotifications> StateObserver() const { return Kept(stateObserver); }
    std::shared_ptr<fw::IPrimarySleepButtonNotifications> SleepObserver() const { return Kept(sleepObserver); }
    std::shared_ptr<fw::IPeripheralsLightNotifications> LightObserver() const { return Kept(lightObserver); }
    ///@}

    /// Logs the call, calls `observer` once with BUTTON_GO if `callsBack`, and keeps it.
    void registerButtonObserver(std::shared_ptr<fw::IButtonNotifications> observer) override {
        Called("registerButtonObserver", [&] { return Describe(observer); });
        if (callsBack && observer) observer->notifyButton(fw::BUTTON_GO);
        Keep(buttonObserver, std::move(observer));
    }
    void sendButton(fw::Button button) override {
        Called("sendButton", [&] { return std::to_string(static_cast<int>(button)); });
    }
    void updateLights(const std::vector<fw::LightUpdate>& lightUpdates) override {
        Called("updateLights", [&] { return fw::ToString(lightUpdates); });
    }
    void setFirstFlag(bool flag) override {
        Called("setFirstFlag", [&] { return fw::ToString(flag); });
    }
    void setSecondFlag(bool flag) override {
        Called("setSecondFlag", [&] { return fw::ToString(flag); });
    }
    void setThirdFlag(bool flag) override {
        Called("setThirdFlag", [&] { return fw::ToString(flag); });
    }
    std::shared_ptr<fw::IConsole> registerConsoleObserver() override {
        return Called("registerConsoleObserver"), console;
    }
    /// Logs the call, calls `observer` once with one error if `callsBack`, and keeps it.
    void registerPeripheralsStateObserver(std::shared_ptr<fw::IPeripheralsStateNotifications> observer) override {
        Called("registerPeripheralsStateObserver", [&] { return Describe(observer); });
        if (callsBack && observer)
            observer->notifyPeripheralsState({MakeError(fw::ERRORTYPE_MRE, "E42", "mri", "jam")});
        Keep(stateObserver, std::move(observer));
    }
    /// Logs the call, calls `observer` once if `callsBack`, and keeps it.
    void registerPrimarySleepButtonObserver(std::shared_ptr<fw::IPrimarySleepButtonNotifications> observer) override {
        Called("registerPrimarySleepButtonObserver", [&] { return Describe(observer); });
        if (callsBack && observer) observer->notifyPrimarySleepButton();
        Keep(sleepObserver, std::move(observer));
    }
    /// Logs the call, calls `observer` once with one light update if `callsBack`, and keeps it.
    void registerPeripheralsLightObserver(std::shared_ptr<fw::IPeripheralsLightNotifications> observer) override {
        Called("registerPeripheralsLightObserver", [&] { return Describe(observer); });
        if (callsBack && observer) observer->notifyLightUpdates({MakeLightUpdate(fw::LIGHT_USB, fw::LIGHTSTATE_BLINK)});
        Keep(lightObserver, std::move(observer));
    }
    void signalSession() override { Called("signalSession"); }

    /// Lets go of the observers (proxies that release through their connection).
    void Drop() {
        fenwari_locks::Lock guard(mutex_);
        buttonObserver.reset();
        stateObserver.reset();
        sleepObserver.reset();
        lightObserver.reset();
    }
};

/// A fake provider of SNMP settings: each getter logs its call and answers the member it names.
struct FakeSnmpSettings : fw::ISnmpSettings, FakeBase {
    /// A fake that tells `log`, if given, of its calls.
    explicit FakeSnmpSettings(std::shared_ptr<CallLog> log = nullptr) : FakeBase(std::move(log), "SnmpSettings") {}
    /// What getEnabled answers.
    bool enabled = true;
    /// What getJobMibEnabled answers.
    bool jobMib = false;
    /// What getV1V2cEnabled answers.
    bool v1v2c = true;
    /// What getV1V2cWriteAccessEnabled answers.
    bool v1v2cWrite = false;
    /// What getV1V2cCommunities answers.
    std::vector<fw::Community> communities;
    /// What getAuthorisations answers.
    std::vector<fw::Authorisation> authorisations;
    /// What getV3EngineId answers.
    std::string engineId;
    /// What getQueltMibEnabled answers.
    bool queltMib = true;
    /// What getMavrelMibEnabled answers.
    bool mavrelMib = false;
    /// What getPpmPpgMibEnabled answers.
    bool ppmPpgMib = true;

    bool getEnabled() override { return Called("getEnabled"), enabled; }
    bool getJobMibEnabled() override { return Called("getJobMibEnabled"), jobMib; }
    bool getV1V2cEnabled() override { return Called("getV1V2cEnabled"), v1v2c; }
    bool getV1V2cWriteAccessEnabled() override { return Called("getV1V2cWriteAccessEnabled"), v1v2cWrite; }
    std::vector<fw::Community> getV1V2cCommunities() override { return Called("getV1V2cCommunities"), communities; }
    std::vector<fw::Authorisation> getAuthorisations() override { return Called("getAuthorisations"), authorisations; }
    std::string getV3EngineId() override { return Called("getV3EngineId"), engineId; }
    bool getQueltMibEnabled() override { return Called("getQueltMibEnabled"), queltMib; }
    bool getMavrelMibEnabled() override { return Called("getMavrelMibEnabled"), mavrelMib; }
    bool getPpmPpgMibEnabled() override { return Called("getPpmPpgMibEnabled"), ppmPpgMib; }
};

/// A fake provider of WSD print settings: each getter logs its call and answers the member it names.
struct FakeWsdPrintSettings : fw::IWsdPrintSettings, FakeBase {
    /// A fake that tells `log`, if given, of its calls.
    explicit FakeWsdPrintSettings(std::shared_ptr<CallLog> log = nullptr)
        : FakeBase(std::move(log), "WsdPrintSettings") {}
    /// What getEnabled answers.
    bool enabled = true;
    /// What getMetaDataVersion answers.
    std::int32_t metaDataVersion = 3;
    /// What getEndPointReferenceAddress answers.
    std::string endPoint = "urn:uuid:1";
    /// What getXAddress answers.
    std::string xAddress = "http://x/";
    /// What getWsdInstanceId answers.
    std::int32_t instanceId = 9;

    bool getEnabled() override { return Called("getEnabled"), enabled; }
    std::int32_t getMetaDataVersion() override { return Called("getMetaDataVersion"), metaDataVersion; }
    std::string getEndPointReferenceAddress() override { return Called("getEndPointReferenceAddress"), endPoint; }
    std::string getXAddress() override { return Called("getXAddress"), xAddress; }
    std::int32_t getWsdInstanceId() override { return Called("getWsdInstanceId"), instanceId; }
};

/// A fake root: logs each call, answers registerClient with `session` and keeps the providers it
/// receives, by name.
struct FakePeripherals : fw::IPeripherals, FakeBase {
    /// A fake that tells `log`, if given, of its calls.
    explicit FakePeripherals(std::shared_ptr<CallLog> log = nullptr) : FakeBase(std::move(log), "Peripherals") {}
    /// What registerClient answers.
    std::shared_ptr<fw::IServerSession> session;
    /// With `callsBack`, each provider registered is read once as it arrives.
    bool callsBack = false;
    ///@{
    /// Every provider received, in order (registered or withdrawn). Read them directly only where
    /// no other thread calls.
    std::vector<std::shared_ptr<fw::ISnmpSettings>> snmpProviders;
    std::vector<std::shared_ptr<fw::IWsdPrintSettings>> wsdProviders;
    ///@}

    /// The providers of one kind (fw::ISnmpSettings or fw::IWsdPrintSettings) registered and not
    /// withdrawn, by the name they came with.
    template <class Provider>
    std::map<std::string, std::shared_ptr<Provider>> Registered() const {
        fenwari_locks::Lock guard(mutex_);
        if constexpr (std::is_same_v<Provider, fw::ISnmpSettings>)
            return snmpByName_;
        else
            return wsdByName_;
    }
    /// The names of the providers withdrawn, in order, found by identity among the registered ones
    /// ("unknown" for one that is not).
    std::vector<std::string> Withdrawn() const {
        fenwari_locks::Lock guard(mutex_);
        return withdrawn_;
    }

    std::shared_ptr<fw::IServerSession> registerClient(std::string clientName) override {
        return Called("registerClient", [&] { return clientName; }), session;
    }
    /// Logs the call, reads `provider` once if `callsBack`, and keeps it under `name`.
    void registerSnmpSettings(std::string name, std::shared_ptr<fw::ISnmpSettings> provider) override {
        Called("registerSnmpSettings", [&] { return name + ", " + Describe(provider); });
        if (callsBack && provider) provider->getV1V2cCommunities();
        fenwari_locks::Lock guard(mutex_);
        Register(snmpProviders, snmpByName_, name, std::move(provider));
    }
    /// Logs the call, keeps `provider` among those received and records its name as withdrawn.
    void unregisterSnmpSettings(std::shared_ptr<fw::ISnmpSettings> provider) override {
        Called("unregisterSnmpSettings", [&] { return Describe(provider); });
        fenwari_locks::Lock guard(mutex_);
        Withdraw(snmpProviders, snmpByName_, std::move(provider));
    }
    /// Logs the call, reads `provider` once if `callsBack`, and keeps it under `name`.
    void registerWsdPrintSettings(std::string name, std::shared_ptr<fw::IWsdPrintSettings> provider) override {
        Called("registerWsdPrintSettings", [&] { return name + ", " + Describe(provider); });
        if (callsBack && provider) provider->getXAddress();
        fenwari_locks::Lock guard(mutex_);
        Register(wsdProviders, wsdByName_, name, std::move(provider));
    }
    /// Logs the call, keeps `provider` among those received and records its name as withdrawn.
    void unregisterWsdPrintSettings(std::shared_ptr<fw::IWsdPrintSettings> provider) override {
        Called("unregisterWsdPrintSettings", [&] { return Describe(provider); });
        fenwari_locks::Lock guard(mutex_);
        Withdraw(wsdProviders, wsdByName_, std::move(provider));
    }

    /// Lets go of the providers (proxies that release through their connection).
    void Drop() {
        fenwari_locks::Lock guard(mutex_);
        snmpProviders.clear();
        wsdProviders.clear();
        snmpByName_.clear();
        wsdByName_.clear();
    }

private:
    template <class T>
    void Register(std::vector<std::shared_ptr<T>>& received, std::map<std::string, std::shared_ptr<T>>& byName,
                  const std::string& name, std::shared_ptr<T> provider) FENWARI_REQUIRES(mutex_) {
        byName[name] = provider;
        received.push_back(std::move(provider));
    }
    template <class T>
    void Withdraw(std::vector<std::shared_ptr<T>>& received, std::map<std::string, std::shared_ptr<T>>& byName,
                  std::shared_ptr<T> provider) FENWARI_REQUIRES(mutex_) {
        std::string name = "unknown";
        for (auto at = byName.begin(); at != byName.end(); ++at) {
            if (at->second == provider) {
                name = at->first;
                byName.erase(at);
                break;
            }
        }
        withdrawn_.push_back(name);
        received.push_back(std::move(provider));
    }

    std::map<std::string, std::shared_ptr<fw::ISnmpSettings>> snmpByName_ FENWARI_GUARDED_BY(mutex_);
    std::map<std::string, std::shared_ptr<fw::IWsdPrintSettings>> wsdByName_ FENWARI_GUARDED_BY(mutex_);
    std::vector<std::string> withdrawn_ FENWARI_GUARDED_BY(mutex_);
};

}  // namespace quelt::iface::fenwari::testkit
