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
#include "fenwari/testing/Values.h"

namespace quelt::iface::fenwari::testkit {

namespace fw = quelt::iface::fenwari;

class CallLog {
public:
    // Runs at each call on the calling thread, before the fake answers. Set it before the calls.
    std::function<void(const char* interfaceName, const char* method)> onCall;
    // Whether the calls are kept (a benchmark or a flood only wants the hook and the counts).
    bool keep = true;

    // The calls so far, in order. Read it directly only where no other thread calls the fakes.
    std::vector<std::string> calls;

    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls;
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::exchange(calls, {});
    }
    void Add(std::string call) {
        std::lock_guard<std::mutex> guard(mutex_);
        calls.push_back(std::move(call));
    }

    // Fakes of one interface ("Console") or of all, alive now or made since the log was.
    int Live(const std::string& interfaceName) const { return Count(live_, interfaceName); }
    int Live() const { return Count(live_); }
    int Made(const std::string& interfaceName) const { return Count(made_, interfaceName); }
    int Made() const { return Count(made_); }

    void Born(const char* interfaceName) {
        std::lock_guard<std::mutex> guard(mutex_);
        ++live_[interfaceName];
        ++made_[interfaceName];
    }
    void Died(const char* interfaceName) {
        std::lock_guard<std::mutex> guard(mutex_);
        --live_[interfaceName];
    }

private:
    int Count(const std::map<std::string, int>& counts, const std::string& interfaceName) const {
        std::lock_guard<std::mutex> guard(mutex_);
        auto at = counts.find(interfaceName);
        return at == counts.end() ? 0 : at->second;
    }
    int Count(const std::map<std::string, int>& counts) const {
        std::lock_guard<std::mutex> guard(mutex_);
        int total = 0;
        for (const auto& entry : counts) total += entry.second;
        return total;
    }

    mutable std::mutex mutex_;
    std::map<std::string, int> live_;
    std::map<std::string, int> made_;
};

inline std::string Describe(bool present) {
    return present ? "object" : "null";
}
template <class T>
std::string Describe(const std::shared_ptr<T>& reference) {
    return Describe(reference != nullptr);
}

class FakeBase {
public:
    FakeBase(std::shared_ptr<CallLog> log, const char* interfaceName)
        : log_(std::move(log)), interfaceName_(interfaceName) {
        if (log_) log_->Born(interfaceName_);
    }
    ~FakeBase() {
        if (log_) log_->Died(interfaceName_);
    }
    FakeBase(const FakeBase&) = delete;
    FakeBase& operator=(const FakeBase&) = delete;

    // Runs at each call of this object, after the log's hook. Set it before the calls.
    std::function<void(const char* method)> onCall;

    // The calls that reached this object. Counted without a locked instruction, so that a fake
    // costs a benchmark's direct baseline next to nothing: exact while calls to one object come
    // one at a time, a lower bound when several threads call it at once.
    std::size_t CallCount() const { return count_.load(std::memory_order_relaxed); }

protected:
    // `arguments` makes the text of the arguments, only when the log keeps calls.
    template <class Arguments>
    void Called(const char* method, Arguments arguments) {
        count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (log_) {
            if (log_->keep) log_->Add(std::string(interfaceName_) + "." + method + "(" + arguments() + ")");
            if (log_->onCall) log_->onCall(interfaceName_, method);
        }
        if (onCall) onCall(method);
    }
    void Called(const char* method) {
        Called(method, [] { return std::string(); });
    }

    // What a fake keeps of what it receives: guarded, as the runtime may deliver on any thread.
    template <class T>
    void Keep(std::shared_ptr<T>& slot, std::shared_ptr<T> value) {
        std::lock_guard<std::mutex> guard(mutex_);
        slot = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> Kept(const std::shared_ptr<T>& slot) const {
        std::lock_guard<std::mutex> guard(mutex_);
        return slot;
    }
    mutable std::mutex mutex_;

private:
    std::shared_ptr<CallLog> log_;
    const char* interfaceName_;
    std::atomic<std::size_t> count_{0};
};

struct FakeButtonNotifications : fw::IButtonNotifications, FakeBase {
    explicit FakeButtonNotifications(std::shared_ptr<CallLog> log = nullptr)
        : FakeBase(std::move(log), "ButtonNotifications") {}
    void notifyButton(fw::Button button) override {
        Called("notifyButton", [&] { return std::to_string(static_cast<int>(button)); });
    }
};

struct FakePrimarySleepButtonNotifications : fw::IPrimarySleepButtonNotifications, FakeBase {
    explicit FakePrimarySleepButtonNotifications(std::shared_ptr<CallLog> log = nullptr)
        : FakeBase(std::move(log), "PrimarySleepButtonNotifications") {}
    void notifyPrimarySleepButton() override { Called("notifyPrimarySleepButton"); }
};

struct FakePeripheralsStateNotifications : fw::IPeripheralsStateNotifications, FakeBase {
    explicit FakePeripheralsStateNotifications(std::shared_ptr<CallLog> log = nullptr)
        : FakeBase(std::move(log), "PeripheralsStateNotifications") {}
    void notifyPeripheralsState(const std::vector<fw::Error>& errors) override {
        Called("notifyPeripheralsState", [&] { return fw::ToString(errors); });
    }
};

struct FakePeripheralsLightNotifications : fw::IPeripheralsLightNotifications, FakeBase {
    explicit FakePeripheralsLightNotifications(std::shared_ptr<CallLog> log = nullptr)
        : FakeBase(std::move(log), "PeripheralsLightNotifications") {}
    void notifyLightUpdates(const std::vector<fw::LightUpdate>& lightUpdates) override {
        Called("notifyLightUpdates", [&] { return fw::ToString(lightUpdates); });
    }
};

struct FakeConsole : fw::IConsole, FakeBase {
    explicit FakeConsole(std::shared_ptr<CallLog> log = nullptr) : FakeBase(std::move(log), "Console") {}
    // The answers. setAttributes and setMultiTouchConsole store what they receive.
    fw::ConsoleAttributes attributes;
    std::int32_t version = 0x01020304;
    std::int32_t model = -5;
    bool multiTouchPossible = true;
    bool multiTouch = false;
    bool setMultiTouchResult = false;

    fw::ConsoleAttributes getAttributes() override {
        Called("getAttributes");
        std::lock_guard<std::mutex> guard(mutex_);
        return attributes;
    }
    void setAttributes(const fw::ConsoleAttributes& value) override {
        Called("setAttributes", [&] { return fw::ToString(value); });
        std::lock_guard<std::mutex> guard(mutex_);
        attributes = value;
    }
    void signalConsole() override { Called("signalConsole"); }
    std::int32_t getVersion() override { return Called("getVersion"), version; }
    std::int32_t getModel() override { return Called("getModel"), model; }
    bool isMultiTouchConsolePossible() override { return Called("isMultiTouchConsolePossible"), multiTouchPossible; }
    bool getMultiTouchConsole() override {
        Called("getMultiTouchConsole");
        std::lock_guard<std::mutex> guard(mutex_);
        return multiTouch;
    }
    bool setMultiTouchConsole(bool value) override {
        Called("setMultiTouchConsole", [&] { return fw::ToString(value); });
        std::lock_guard<std::mutex> guard(mutex_);
        multiTouch = value;
        return setMultiTouchResult;
    }
};

struct FakeServerSession : fw::IServerSession, FakeBase {
    explicit FakeServerSession(std::shared_ptr<CallLog> log = nullptr) : FakeBase(std::move(log), "ServerSession") {}
    // What registerConsoleObserver answers.
    std::shared_ptr<fw::IConsole> console;
    // With `callsBack`, each observer is called once as it arrives (a fuzz target's requests then
    // make calls back into the other end).
    bool callsBack = false;
    // The observers received last. Read them directly only where no other thread calls.
    std::shared_ptr<fw::IButtonNotifications> buttonObserver;
    std::shared_ptr<fw::IPeripheralsStateNotifications> stateObserver;
    std::shared_ptr<fw::IPrimarySleepButtonNotifications> sleepObserver;
    std::shared_ptr<fw::IPeripheralsLightNotifications> lightObserver;

    // The observers, from any thread.
    std::shared_ptr<fw::IButtonNotifications> ButtonObserver() const { return Kept(buttonObserver); }
    std::shared_ptr<fw::IPeripheralsStateNotifications> StateObserver() const { return Kept(stateObserver); }
    std::shared_ptr<fw::IPrimarySleepButtonNotifications> SleepObserver() const { return Kept(sleepObserver); }
    std::shared_ptr<fw::IPeripheralsLightNotifications> LightObserver() const { return Kept(lightObserver); }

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
    void registerPeripheralsStateObserver(std::shared_ptr<fw::IPeripheralsStateNotifications> observer) override {
        Called("registerPeripheralsStateObserver", [&] { return Describe(observer); });
        if (callsBack && observer)
            observer->notifyPeripheralsState({MakeError(fw::ERRORTYPE_MRE, "E42", "mri", "jam")});
        Keep(stateObserver, std::move(observer));
    }
    void registerPrimarySleepButtonObserver(std::shared_ptr<fw::IPrimarySleepButtonNotifications> observer) override {
        Called("registerPrimarySleepButtonObserver", [&] { return Describe(observer); });
        if (callsBack && observer) observer->notifyPrimarySleepButton();
        Keep(sleepObserver, std::move(observer));
    }
    void registerPeripheralsLightObserver(std::shared_ptr<fw::IPeripheralsLightNotifications> observer) override {
        Called("registerPeripheralsLightObserver", [&] { return Describe(observer); });
        if (callsBack && observer) observer->notifyLightUpdates({MakeLightUpdate(fw::LIGHT_USB, fw::LIGHTSTATE_BLINK)});
        Keep(lightObserver, std::move(observer));
    }
    void signalSession() override { Called("signalSession"); }

    // Lets go of the observers (proxies that release through their connection).
    void Drop() {
        std::lock_guard<std::mutex> guard(mutex_);
        buttonObserver.reset();
        stateObserver.reset();
        sleepObserver.reset();
        lightObserver.reset();
    }
};

struct FakeSnmpSettings : fw::ISnmpSettings, FakeBase {
    explicit FakeSnmpSettings(std::shared_ptr<CallLog> log = nullptr) : FakeBase(std::move(log), "SnmpSettings") {}
    bool enabled = true;
    bool jobMib = false;
    bool v1v2c = true;
    bool v1v2cWrite = false;
    std::vector<fw::Community> communities;
    std::vector<fw::Authorisation> authorisations;
    std::string engineId;
    bool queltMib = true;
    bool mavrelMib = false;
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

struct FakeWsdPrintSettings : fw::IWsdPrintSettings, FakeBase {
    explicit FakeWsdPrintSettings(std::shared_ptr<CallLog> log = nullptr)
        : FakeBase(std::move(log), "WsdPrintSettings") {}
    bool enabled = true;
    std::int32_t metaDataVersion = 3;
    std::string endPoint = "urn:uuid:1";
    std::string xAddress = "http://x/";
    std::int32_t instanceId = 9;

    bool getEnabled() override { return Called("getEnabled"), enabled; }
    std::int32_t getMetaDataVersion() override { return Called("getMetaDataVersion"), metaDataVersion; }
    std::string getEndPointReferenceAddress() override { return Called("getEndPointReferenceAddress"), endPoint; }
    std::string getXAddress() override { return Called("getXAddress"), xAddress; }
    std::int32_t getWsdInstanceId() override { return Called("getWsdInstanceId"), instanceId; }
};

struct FakePeripherals : fw::IPeripherals, FakeBase {
    explicit FakePeripherals(std::shared_ptr<CallLog> log = nullptr) : FakeBase(std::move(log), "Peripherals") {}
    // What registerClient answers.
    std::shared_ptr<fw::IServerSession> session;
    // With `callsBack`, each provider registered is read once as it arrives.
    bool callsBack = false;
    // Every provider received, in order (registered or withdrawn). Read them directly only where
    // no other thread calls.
    std::vector<std::shared_ptr<fw::ISnmpSettings>> snmpProviders;
    std::vector<std::shared_ptr<fw::IWsdPrintSettings>> wsdProviders;

    // The providers registered and not withdrawn, by the name they came with.
    template <class Provider>
    std::map<std::string, std::shared_ptr<Provider>> Registered() const {
        std::lock_guard<std::mutex> guard(mutex_);
        if constexpr (std::is_same_v<Provider, fw::ISnmpSettings>)
            return snmpByName_;
        else
            return wsdByName_;
    }
    // The names of the providers withdrawn, in order, found by identity among the registered ones
    // ("unknown" for one that is not).
    std::vector<std::string> Withdrawn() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return withdrawn_;
    }

    std::shared_ptr<fw::IServerSession> registerClient(std::string clientName) override {
        return Called("registerClient", [&] { return clientName; }), session;
    }
    void registerSnmpSettings(std::string name, std::shared_ptr<fw::ISnmpSettings> provider) override {
        Called("registerSnmpSettings", [&] { return name + ", " + Describe(provider); });
        if (callsBack && provider) provider->getV1V2cCommunities();
        Register(snmpProviders, snmpByName_, name, std::move(provider));
    }
    void unregisterSnmpSettings(std::shared_ptr<fw::ISnmpSettings> provider) override {
        Called("unregisterSnmpSettings", [&] { return Describe(provider); });
        Withdraw(snmpProviders, snmpByName_, std::move(provider));
    }
    void registerWsdPrintSettings(std::string name, std::shared_ptr<fw::IWsdPrintSettings> provider) override {
        Called("registerWsdPrintSettings", [&] { return name + ", " + Describe(provider); });
        if (callsBack && provider) provider->getXAddress();
        Register(wsdProviders, wsdByName_, name, std::move(provider));
    }
    void unregisterWsdPrintSettings(std::shared_ptr<fw::IWsdPrintSettings> provider) override {
        Called("unregisterWsdPrintSettings", [&] { return Describe(provider); });
        Withdraw(wsdProviders, wsdByName_, std::move(provider));
    }

    // Lets go of the providers (proxies that release through their connection).
    void Drop() {
        std::lock_guard<std::mutex> guard(mutex_);
        snmpProviders.clear();
        wsdProviders.clear();
        snmpByName_.clear();
        wsdByName_.clear();
    }

private:
    template <class T>
    void Register(std::vector<std::shared_ptr<T>>& received, std::map<std::string, std::shared_ptr<T>>& byName,
                  const std::string& name, std::shared_ptr<T> provider) {
        std::lock_guard<std::mutex> guard(mutex_);
        byName[name] = provider;
        received.push_back(std::move(provider));
    }
    template <class T>
    void Withdraw(std::vector<std::shared_ptr<T>>& received, std::map<std::string, std::shared_ptr<T>>& byName,
                  std::shared_ptr<T> provider) {
        std::lock_guard<std::mutex> guard(mutex_);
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

    std::map<std::string, std::shared_ptr<fw::ISnmpSettings>> snmpByName_;
    std::map<std::string, std::shared_ptr<fw::IWsdPrintSettings>> wsdByName_;
    std::vector<std::string> withdrawn_;
};

}  // namespace quelt::iface::fenwari::testkit
