#include "panel/PanelService.h"

#include <algorithm>
#include <sstream>

#include "fenwari/Authorisation.h"
#include "fenwari/Community.h"
#include "fenwari/IButtonNotifications.h"
#include "fenwari/IPeripheralsLightNotifications.h"
#include "fenwari/IPeripheralsStateNotifications.h"
#include "fenwari/IPrimarySleepButtonNotifications.h"
#include "fenwari/ISnmpSettings.h"
#include "fenwari/IWsdPrintSettings.h"
#include "fenwari/ToString.h"

namespace fenwari_tools {

class PanelService::Console : public IConsole {
public:
    explicit Console(PanelService& service) : service_(service) {}

    ConsoleAttributes getAttributes() override {
        std::lock_guard<std::mutex> guard(mutex_);
        service_.Log("getAttributes -> " + attributes_.toString());
        return attributes_;
    }
    void setAttributes(const ConsoleAttributes& attributes) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            attributes_ = attributes;
        }
        service_.Log("setAttributes " + attributes.toString());
    }
    void signalConsole() override { service_.Log("signalConsole"); }
    std::int32_t getVersion() override { return kConsoleVersion; }
    std::int32_t getModel() override { return kConsoleModel; }
    bool isMultiTouchConsolePossible() override { return true; }
    bool getMultiTouchConsole() override {
        std::lock_guard<std::mutex> guard(mutex_);
        return multiTouch_;
    }
    bool setMultiTouchConsole(bool multiTouch) override {
        bool previous;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            previous = multiTouch_;
            multiTouch_ = multiTouch;
        }
        service_.Log(std::string("setMultiTouchConsole ") + (multiTouch ? "on" : "off"));
        return previous;
    }

    std::pair<ConsoleAttributes, bool> State() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return {attributes_, multiTouch_};
    }

private:
    PanelService& service_;
    mutable std::mutex mutex_;
    ConsoleAttributes attributes_;
    bool multiTouch_ = false;
};

// One client's session: its observers live as long as the client holds the session.
class PanelService::Session : public IServerSession {
public:
    Session(std::string name, std::weak_ptr<PanelService> service)
        : name_(std::move(name)), service_(std::move(service)) {}
    ~Session() override {
        if (auto service = service_.lock()) service->Log("session of " + name_ + " ended");
    }

    const std::string& Name() const { return name_; }

    void registerButtonObserver(std::shared_ptr<IButtonNotifications> observer) override {
        Add(observers_.buttons, std::move(observer), "registerButtonObserver");
    }
    void sendButton(Button button) override { Log("sendButton " + ToString(button)); }
    void updateLights(const std::vector<LightUpdate>& updates) override {
        if (auto service = service_.lock()) service->SetLights(name_, updates);
    }
    void setFirstFlag(bool flag) override { Log("setFirstFlag " + ToString(flag)); }
    void setSecondFlag(bool flag) override { Log("setSecondFlag " + ToString(flag)); }
    void setThirdFlag(bool flag) override { Log("setThirdFlag " + ToString(flag)); }
    std::shared_ptr<IConsole> registerConsoleObserver() override {
        Log("registerConsoleObserver");
        auto service = service_.lock();
        return service ? service->console_ : nullptr;
    }
    void registerPeripheralsStateObserver(std::shared_ptr<IPeripheralsStateNotifications> observer) override {
        Add(observers_.states, std::move(observer), "registerPeripheralsStateObserver");
    }
    void registerPrimarySleepButtonObserver(std::shared_ptr<IPrimarySleepButtonNotifications> observer) override {
        Add(observers_.sleepButtons, std::move(observer), "registerPrimarySleepButtonObserver");
    }
    void registerPeripheralsLightObserver(std::shared_ptr<IPeripheralsLightNotifications> observer) override {
        Add(observers_.lights, std::move(observer), "registerPeripheralsLightObserver");
    }
    void signalSession() override { Log("signalSession"); }

    void CopyObservers(Observers& into) const {
        std::lock_guard<std::mutex> guard(mutex_);
        auto append = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
        append(into.buttons, observers_.buttons);
        append(into.sleepButtons, observers_.sleepButtons);
        append(into.states, observers_.states);
        append(into.lights, observers_.lights);
    }

private:
    template <class T>
    void Add(std::vector<std::shared_ptr<T>>& list, std::shared_ptr<T> observer, const char* what) {
        if (!observer) {
            Log(std::string(what) + " without an observer: ignored");
            return;
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            list.push_back(std::move(observer));
        }
        Log(what);
    }
    void Log(const std::string& line) const {
        if (auto service = service_.lock()) service->Log(name_ + ": " + line);
    }

    std::string name_;
    std::weak_ptr<PanelService> service_;
    mutable std::mutex mutex_;
    Observers observers_;
};

PanelService::PanelService(EventLog log) : log_(std::move(log)), console_(std::make_shared<Console>(*this)) {
    for (int light = LIGHT_OPEN_TRAY_BUTTON; light <= LIGHT_LIGHT_GUIDE_GREEN; ++light)
        lights_[static_cast<Light>(light)] = LIGHTSTATE_OFF;
}

PanelService::~PanelService() = default;

void PanelService::Publish() {
    RegisterServer(shared_from_this());
}

void PanelService::Withdraw() {
    UnregisterServer();
}

void PanelService::Log(const std::string& line) const {
    if (log_) log_(line);
}

std::shared_ptr<IServerSession> PanelService::registerClient(std::string clientName) {
    auto session = std::make_shared<Session>(clientName, weak_from_this());
    {
        std::lock_guard<std::mutex> guard(mutex_);
        sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(), [](auto& weak) { return weak.expired(); }),
                        sessions_.end());
        sessions_.push_back(session);
    }
    Log("registerClient " + clientName);
    return session;
}

void PanelService::registerSnmpSettings(std::string name, std::shared_ptr<ISnmpSettings> provider) {
    if (!provider) return Log("registerSnmpSettings " + name + " without a provider: ignored");
    {
        std::lock_guard<std::mutex> guard(mutex_);
        snmp_.emplace_back(name, provider);
    }
    Log("registerSnmpSettings " + name);
    ReadSnmp(name, provider);
}

void PanelService::unregisterSnmpSettings(std::shared_ptr<ISnmpSettings> provider) {
    std::string name = "an unknown provider";
    std::shared_ptr<ISnmpSettings> dropped;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto at = snmp_.begin(); at != snmp_.end(); ++at) {
            if (at->second == provider) {
                name = at->first;
                dropped = std::move(at->second);
                snmp_.erase(at);
                break;
            }
        }
    }
    Log("unregisterSnmpSettings " + name);
}

void PanelService::registerWsdPrintSettings(std::string name, std::shared_ptr<IWsdPrintSettings> provider) {
    if (!provider) return Log("registerWsdPrintSettings " + name + " without a provider: ignored");
    {
        std::lock_guard<std::mutex> guard(mutex_);
        wsd_.emplace_back(name, provider);
    }
    Log("registerWsdPrintSettings " + name);
    ReadWsd(name, provider);
}

void PanelService::unregisterWsdPrintSettings(std::shared_ptr<IWsdPrintSettings> provider) {
    std::string name = "an unknown provider";
    std::shared_ptr<IWsdPrintSettings> dropped;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto at = wsd_.begin(); at != wsd_.end(); ++at) {
            if (at->second == provider) {
                name = at->first;
                dropped = std::move(at->second);
                wsd_.erase(at);
                break;
            }
        }
    }
    Log("unregisterWsdPrintSettings " + name);
}

PanelService::Observers PanelService::CollectObservers() const {
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto& weak : sessions_)
            if (auto session = weak.lock()) live.push_back(std::move(session));
    }
    Observers observers;
    for (auto& session : live) session->CopyObservers(observers);
    return observers;
}

void PanelService::PressButton(Button button) {
    auto observers = CollectObservers();
    Log("button " + ToString(button) + " pressed: telling " + std::to_string(observers.buttons.size()) +
        " observer(s)");
    for (auto& observer : observers.buttons) observer->notifyButton(button);
}

void PanelService::PressSleepButton() {
    auto observers = CollectObservers();
    Log("sleep button pressed: telling " + std::to_string(observers.sleepButtons.size()) + " observer(s)");
    for (auto& observer : observers.sleepButtons) observer->notifyPrimarySleepButton();
}

void PanelService::RaiseError(const Error& error) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        errors_.push_back(error);
    }
    Log("error raised: " + error.toString());
    SendErrors();
}

void PanelService::ClearErrors() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        errors_.clear();
    }
    Log("errors cleared");
    SendErrors();
}

void PanelService::SendErrors() {
    std::vector<Error> errors;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        errors = errors_;
    }
    for (auto& observer : CollectObservers().states) observer->notifyPeripheralsState(errors);
}

void PanelService::SetLights(const std::string& client, const std::vector<LightUpdate>& updates) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& update : updates) lights_[update.getLightName()] = update.getState();
    }
    std::ostringstream line;
    line << client << ": updateLights " << updates;
    Log(line.str());
    for (auto& observer : CollectObservers().lights) observer->notifyLightUpdates(updates);
}

void PanelService::ReadSnmp(const std::string& name, const std::shared_ptr<ISnmpSettings>& provider) {
    std::ostringstream line;
    line << "snmp " << name << ": enabled=" << provider->getEnabled()
         << " job_mib_enabled=" << provider->getJobMibEnabled() << " v1v2c_enabled=" << provider->getV1V2cEnabled()
         << " v1v2c_write_access_enabled=" << provider->getV1V2cWriteAccessEnabled()
         << " communities=" << provider->getV1V2cCommunities() << " authorisations=" << provider->getAuthorisations()
         << " v3_engine_id=" << provider->getV3EngineId() << " quelt_mib_enabled=" << provider->getQueltMibEnabled()
         << " mavrel_mib_enabled=" << provider->getMavrelMibEnabled()
         << " ppm_ppg_mib_enabled=" << provider->getPpmPpgMibEnabled();
    Log(line.str());
}

void PanelService::ReadWsd(const std::string& name, const std::shared_ptr<IWsdPrintSettings>& provider) {
    std::ostringstream line;
    line << "wsd " << name << ": enabled=" << provider->getEnabled()
         << " metadata_version=" << provider->getMetaDataVersion()
         << " endpoint_reference_address=" << provider->getEndPointReferenceAddress()
         << " x_address=" << provider->getXAddress() << " instance_id=" << provider->getWsdInstanceId();
    Log(line.str());
}

void PanelService::ReadSettings() {
    decltype(snmp_) snmp;
    decltype(wsd_) wsd;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        snmp = snmp_;
        wsd = wsd_;
    }
    if (snmp.empty() && wsd.empty()) Log("no settings providers registered");
    for (auto& [name, provider] : snmp) ReadSnmp(name, provider);
    for (auto& [name, provider] : wsd) ReadWsd(name, provider);
}

PanelSnapshot PanelService::Snapshot() const {
    PanelSnapshot snapshot;
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        snapshot.lights = lights_;
        snapshot.errors = errors_;
        for (auto& [name, provider] : snmp_) snapshot.snmpProviders.push_back(name);
        for (auto& [name, provider] : wsd_) snapshot.wsdProviders.push_back(name);
        for (auto& weak : sessions_)
            if (auto session = weak.lock()) live.push_back(std::move(session));
    }
    for (auto& session : live) snapshot.clients.push_back(session->Name());
    std::tie(snapshot.attributes, snapshot.multiTouch) = console_->State();
    return snapshot;
}

}  // namespace fenwari_tools
