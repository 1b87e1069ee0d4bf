/*
 * Implements the peripherals service that clients register with, and the operator's side of the
 * panel that drives it. Lights, errors, sessions and providers are kept under the service's
 * mutex_, while each session's observers and connection have their own mutex. Events from either
 * side end in Notify, which copies the observers out and posts one job for each to courier_, so
 * client calls are made without these locks held. Liveness checks take a session's mutex while
 * mutex_ is held, so the two must not be taken in the opposite order. The service has to be owned
 * by a shared_ptr before Publish or registerClient is used.
 */
#include "panel/PanelService.h"

#include <algorithm>
#include <array>
#include <sstream>

#include "common/TextForms.h"
#include "fenwari/Authorisation.h"
#include "fenwari/Community.h"
#include "fenwari/IButtonNotifications.h"
#include "fenwari/IPeripheralsLightNotifications.h"
#include "fenwari/IPeripheralsStateNotifications.h"
#include "fenwari/IPrimarySleepButtonNotifications.h"
#include "fenwari/ISnmpSettings.h"
#include "fenwari/IWsdPrintSettings.h"
#include "fenwari/ToString.h"
#include "ostrel_standin/Socket.h"

namespace fenwari_tools {

// The one console of the panel, handed to each client that asks for it, so attributes set by one
// client are seen by the others. Its own mutex guards both fields.
class PanelService::Console : public IConsole {
public:
    // Only stores the reference: the console is built in the service's initialiser list, when the
    // service is not yet complete and must not be called.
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
    // Reads the old value and writes the new one under a single lock, so the value returned is the
    // one this call replaced even when two clients switch at the same time.
    bool setMultiTouchConsole(bool multiTouch) override {
        bool previous;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            previous = multiTouch_;
            multiTouch_ = multiTouch;
        }
        service_.Log(std::string("setMultiTouchConsole ") + (multiTouch ? "on" : "off") + " (was " +
                     (previous ? "on" : "off") + ")");
        return previous;
    }

    // Copies both fields under one lock, so that a snapshot does not mix values from before and
    // after a change.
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

namespace {

// Clients can send numbers outside the enumeration. Only the two ends are compared, so a light
// added beyond them stays unknown until the bound here, the loop in the constructor and the array
// in SetLights are moved together.
bool Known(Light light) {
    return light >= LIGHT_OPEN_TRAY_BUTTON && light <= LIGHT_LIGHT_GUIDE_GREEN;
}
bool Known(LightState state) {
    return state >= LIGHTSTATE_OFF && state <= LIGHTSTATE_BLINK;
}
bool Known(Button button) {
    return button >= BUTTON_OPEN_TRAY && button <= BUTTON_INITIAL_SOFT_ON_OFF;
}

// Gives "1 observer" but "0 observers" and "2 observers".
std::string Count(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Each getter is a call on the provider, which may live in a client, so this runs from a job
// queued by QueueRead and not under the service's lock. The line is logged whole once the values
// are in.
void ReadSnmp(const EventLog& log, const std::string& name, ISnmpSettings& provider) {
    std::ostringstream line;
    line << "snmp " << name << ": enabled=" << provider.getEnabled()
         << " job_mib_enabled=" << provider.getJobMibEnabled() << " v1v2c_enabled=" << provider.getV1V2cEnabled()
         << " v1v2c_write_access_enabled=" << provider.getV1V2cWriteAccessEnabled()
         << " communities=" << provider.getV1V2cCommunities() << " authorisations=" << provider.getAuthorisations()
         << " v3_engine_id=" << provider.getV3EngineId() << " quelt_mib_enabled=" << provider.getQueltMibEnabled()
         << " mavrel_mib_enabled=" << provider.getMavrelMibEnabled()
         << " ppm_ppg_mib_enabled=" << provider.getPpmPpgMibEnabled();
    if (log) log(line.str());
}

void ReadWsd(const EventLog& log, const std::string& name, IWsdPrintSettings& provider) {
    std::ostringstream line;
    line << "wsd " << name << ": enabled=" << provider.getEnabled()
         << " metadata_version=" << provider.getMetaDataVersion()
         << " endpoint_reference_address=" << provider.getEndPointReferenceAddress()
         << " x_address=" << provider.getXAddress() << " instance_id=" << provider.getWsdInstanceId();
    if (log) log(line.str());
}

}  // namespace

// A session is over when its Session object is destroyed or when its connection is lost. The
// connection is learnt from the first observer, so a client that registered none counts as live
// until its session ends.
bool PanelService::SessionState::Live() const {
    std::lock_guard<std::mutex> guard(mutex);
    return !ended && (!connection || ostrel_standin::IsConnected(connection));
}

// One client's session: its observers live as long as the client holds the session.
class PanelService::Session : public IServerSession {
public:
    // The state is shared with the service's list, while the service is held weakly: a session
    // that a client keeps does not keep the service alive, and its methods must cope with the
    // service being gone.
    Session(std::shared_ptr<SessionState> state, std::weak_ptr<PanelService> service)
        : state_(std::move(state)), service_(std::move(service)) {}
    ~Session() override {
        {
            // Marking the state is enough: notifications skip it from now on, and the next
            // registerClient removes it from the list. The observers in held_ are released after
            // this body, when the lock is no longer held.
            std::lock_guard<std::mutex> guard(state_->mutex);
            state_->ended = true;
        }
        if (auto service = service_.lock()) service->Log("session of " + state_->name + " ended");
    }

    void registerButtonObserver(std::shared_ptr<IButtonNotifications> observer) override {
        Add(&Observers::buttons, std::move(observer), "registerButtonObserver");
    }
    // A button a client sends counts as pressed at the panel: every client's button observers
    // are told, the sender's own included.
    void sendButton(Button button) override {
        auto service = service_.lock();
        if (!service) return;
        // Checked before the broadcast, so a number outside the enumeration reaches no observer.
        if (!Known(button)) return Log("sendButton of unknown button " + std::to_string(button) + ": ignored");
        service->Broadcast(button, " sent by " + state_->name);
    }
    void updateLights(const std::vector<LightUpdate>& updates) override {
        if (auto service = service_.lock()) service->SetLights(state_->name, updates);
    }
    void setFirstFlag(bool flag) override { Log("setFirstFlag " + ToString(flag)); }
    void setSecondFlag(bool flag) override { Log("setSecondFlag " + ToString(flag)); }
    void setThirdFlag(bool flag) override { Log("setThirdFlag " + ToString(flag)); }
    std::shared_ptr<IConsole> registerConsoleObserver() override {
        Log("registerConsoleObserver");
        auto service = service_.lock();
        // Null once the service is gone; otherwise the same shared console for each session.
        return service ? service->console_ : nullptr;
    }
    void registerPeripheralsStateObserver(std::shared_ptr<IPeripheralsStateNotifications> observer) override {
        Add(&Observers::states, std::move(observer), "registerPeripheralsStateObserver");
    }
    void registerPrimarySleepButtonObserver(std::shared_ptr<IPrimarySleepButtonNotifications> observer) override {
        Add(&Observers::sleepButtons, std::move(observer), "registerPrimarySleepButtonObserver");
    }
    void registerPeripheralsLightObserver(std::shared_ptr<IPeripheralsLightNotifications> observer) override {
        Add(&Observers::lights, std::move(observer), "registerPeripheralsLightObserver");
    }
    void signalSession() override { Log("signalSession"); }

private:
    template <class T>
    void Add(std::vector<std::weak_ptr<T>> Observers::*kind, std::shared_ptr<T> observer, const char* what) {
        // The member pointer `kind` selects the list, so one body serves the four kinds of
        // observer. A null observer is refused here, before anything is asked of it or stored.
        if (!observer) return Log(std::string(what) + " without an observer: ignored");
        bool added = false;
        {
            std::lock_guard<std::mutex> guard(state_->mutex);
            auto& list = state_->observers.*kind;
            // The limit is per kind and per session, so a client that keeps registering cannot
            // grow the lists without end. The log lines are written after the lock is released.
            if (list.size() < kMaxObserversPerKind) {
                // The first observer decides the connection for the whole session. Later observers
                // do not change it, and both the liveness check and the sender of notifications
                // depend on it.
                if (!state_->connection) state_->connection = Courier::ConnectionOf(observer);
                // The shared state gets a weak reference and the session the strong one. Ending
                // the session therefore lets the observers go even while the state is still in the
                // service's list or in a copy of it.
                list.push_back(observer);
                held_.push_back(std::move(observer));
                added = true;
            }
        }
        if (added)
            Log(what);
        else
            Log(std::string(what) + ": already " + std::to_string(kMaxObserversPerKind) + " of them; ignored");
    }
    // Puts the client's name before the line, and drops the line if the service is gone.
    void Log(const std::string& line) const {
        if (auto service = service_.lock()) service->Log(state_->name + ": " + line);
    }

    const std::shared_ptr<SessionState> state_;
    const std::weak_ptr<PanelService> service_;
    std::vector<std::shared_ptr<void>> held_;  // the observers, under the state's mutex
};

// The wrapper shortens each line, whatever a client put in it. An empty log stays empty, because a
// wrapper around it would pass the test in Log and then call nothing. The courier is built from
// log_, so log_ has to be declared before it in the class.
PanelService::PanelService(EventLog log)
    : log_(log ? EventLog([log = std::move(log)](const std::string& line) { log(Shortened(line, kLineLimit)); })
               : EventLog()),
      console_(std::make_shared<Console>(*this)),
      courier_(log_) {
    // Gives each known light an entry from the start, so a snapshot lists them all before any
    // client has sent an update.
    for (int light = LIGHT_OPEN_TRAY_BUTTON; light <= LIGHT_LIGHT_GUIDE_GREEN; ++light)
        lights_[static_cast<Light>(light)] = LIGHTSTATE_OFF;
}

PanelService::~PanelService() = default;

// A step of its own because shared_from_this does not work in the constructor: a shared_ptr must
// already own the service.
void PanelService::Publish() {
    RegisterServer(shared_from_this());
}

void PanelService::Withdraw() {
    UnregisterServer();
}

void PanelService::Log(const std::string& line) const {
    if (log_) log_(line);
}

// Creates the state that the service and the session share. The same name may be registered more
// than once, and each registration gets its own session. A null result tells the client that it
// was refused.
std::shared_ptr<IServerSession> PanelService::registerClient(std::string clientName) {
    const std::string name = Shortened(clientName, kValueLimit);
    auto state = std::make_shared<SessionState>(name);
    bool room = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Sessions that are over are removed before the count is taken, so only live ones use up
        // the limit. Live() locks each session's mutex while mutex_ is held, which fixes the order
        // of the two locks.
        sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(), [](auto& live) { return !live->Live(); }),
                        sessions_.end());
        room = sessions_.size() < kMaxSessions;
        if (room) sessions_.push_back(state);
    }
    if (!room) {
        Log("registerClient " + name + ": refused, " + std::to_string(kMaxSessions) + " sessions are open");
        return nullptr;
    }
    Log("registerClient " + name);
    // The session gets the other hold on the state; when the client lets the session go, its
    // destructor marks the state as ended.
    return std::make_shared<Session>(std::move(state), weak_from_this());
}

template <class T>
void PanelService::Register(std::vector<Provider<T>>& list, const char* what, const std::string& rawName,
                            std::shared_ptr<T> provider) {
    const std::string name = Shortened(rawName, kValueLimit);
    if (!provider) return Log(std::string(what) + " " + name + " without a provider: ignored");
    // Done before the lock below because it takes mutex_ itself. It also frees the places of
    // clients whose connection was lost, so they do not cause a refusal.
    ForgetLostProviders();
    bool added = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (list.size() < kMaxProviders) {
            // There is no check for duplicates: a provider registered twice has two entries, is
            // read twice and has to be unregistered twice.
            list.push_back({name, provider, Courier::ConnectionOf(provider)});
            added = true;
        }
    }
    if (!added)
        return Log(std::string(what) + " " + name + ": refused, " + std::to_string(kMaxProviders) +
                   " providers are registered");
    Log(std::string(what) + " " + name);
    // The settings are read once on registration, through the queue, so that the registering
    // client is not called back from inside its own call.
    QueueRead(Provider<T>{name, provider, Courier::ConnectionOf(provider)});
}

template <class T>
void PanelService::Unregister(std::vector<Provider<T>>& list, const char* what, const std::shared_ptr<T>& provider) {
    std::string name = "an unknown provider";
    std::shared_ptr<T> dropped;  // released after the lock: the last hold sends a release call
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Entries are matched by the provider object, not by name, and the first match is removed.
        // If there is none, the list stays as it is and the log speaks of an unknown provider.
        auto at = std::find_if(list.begin(), list.end(), [&](auto& entry) { return entry.provider == provider; });
        if (at != list.end()) {
            name = at->name;
            // Moved out before the erase, which would otherwise give up the entry's hold while the
            // lock is still held.
            dropped = std::move(at->provider);
            list.erase(at);
        }
    }
    Log(std::string(what) + " " + name);
}

void PanelService::registerSnmpSettings(std::string name, std::shared_ptr<ISnmpSettings> provider) {
    Register(snmp_, "registerSnmpSettings", name, std::move(provider));
}

void PanelService::unregisterSnmpSettings(std::shared_ptr<ISnmpSettings> provider) {
    Unregister(snmp_, "unregisterSnmpSettings", provider);
}

void PanelService::registerWsdPrintSettings(std::string name, std::shared_ptr<IWsdPrintSettings> provider) {
    Register(wsd_, "registerWsdPrintSettings", name, std::move(provider));
}

void PanelService::unregisterWsdPrintSettings(std::shared_ptr<IWsdPrintSettings> provider) {
    Unregister(wsd_, "unregisterWsdPrintSettings", provider);
}

// Takes mutex_ itself, so it must be called without it. Providers of both kinds go into one list
// of void pointers, which still release each object in the right way.
void PanelService::ForgetLostProviders() {
    std::vector<std::string> gone;
    std::vector<std::shared_ptr<void>> dropped;  // released after the lock
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto forget = [&](auto& list, const char* kind) {
            for (auto at = list.begin(); at != list.end();) {
                // An entry without a known connection is kept, since there is nothing to tell that
                // its client is gone.
                if (at->connection && !ostrel_standin::IsConnected(at->connection)) {
                    gone.push_back(std::string(kind) + " provider " + at->name);
                    dropped.push_back(std::move(at->provider));
                    // Erasing returns the next entry, so the position advances by hand only when
                    // nothing was removed. The name is used and the provider moved out first, as
                    // the entry is gone afterwards.
                    at = list.erase(at);
                } else {
                    ++at;
                }
            }
        };
        forget(snmp_, "snmp");
        forget(wsd_, "wsd");
    }
    // Lets the providers go here, outside the lock and before the lines are logged, and not at the
    // end of the function.
    dropped.clear();
    for (auto& line : gone) Log(line + " forgotten: its client's connection is lost");
}

// Returns shared holds on the states so that callers can go through them without mutex_. A session
// may end just after the copy; its observers then fail to lock and are skipped.
std::vector<std::shared_ptr<PanelService::SessionState>> PanelService::LiveSessions() const {
    std::vector<std::shared_ptr<SessionState>> live;
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& session : sessions_)
        if (session->Live()) live.push_back(session);
    return live;
}

template <class T, class Call>
void PanelService::Notify(std::vector<std::weak_ptr<T>> Observers::*kind, const char* what, Call call) {
    // Counts the jobs posted, not the calls that arrive: an observer released before its turn is
    // still counted. A null `what` leaves out the log line, for callers that have logged the event
    // themselves.
    std::size_t told = 0;
    for (auto& session : LiveSessions()) {
        std::vector<std::weak_ptr<T>> observers;
        std::shared_ptr<Courier::Connection> connection;
        {
            // Only the copying happens under the session's lock, so a client can go on registering
            // observers while the jobs are posted.
            std::lock_guard<std::mutex> guard(session->mutex);
            observers = session->observers.*kind;
            connection = session->connection;
        }
        for (auto& observer : observers) {
            // The observer is held only for the call, by the client's sender.
            courier_.Post(connection, session->name, [observer, call] {
                if (auto live = observer.lock()) call(*live);
            });
            ++told;
        }
    }
    if (what) Log(std::string(what) + ": telling " + Count(told, "observer", "observers"));
}

void PanelService::Broadcast(Button button, const std::string& from) {
    // The text has to outlive the call, since Notify receives only a pointer to it.
    const std::string what = "button " + ToString(button) + from;
    Notify(&Observers::buttons, what.c_str(),
           [button](IButtonNotifications& observer) { observer.notifyButton(button); });
}

void PanelService::PressButton(Button button) {
    Broadcast(button, " pressed");
}

void PanelService::PressSleepButton() {
    Notify(&Observers::sleepButtons, "sleep button pressed",
           [](IPrimarySleepButtonNotifications& observer) { observer.notifyPrimarySleepButton(); });
}

void PanelService::RaiseError(const Error& error) {
    bool droppedOldest = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The test for equality is enough because the list grows by one here, after the check. At
        // the limit the oldest error makes room for the new one.
        if (errors_.size() == kMaxErrors) {
            errors_.erase(errors_.begin());
            droppedOldest = true;
        }
        errors_.push_back(error);
    }
    if (droppedOldest) Log(std::to_string(kMaxErrors) + " errors open: the oldest is dropped");
    Log("error raised: " + error.toString());
    // Called after the lock is released, as SendErrors takes mutex_ again to copy the list.
    SendErrors();
}

void PanelService::ClearErrors() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        errors_.clear();
    }
    Log("errors cleared");
    // Sends the list, now empty, which is how observers learn that no error is open any more.
    SendErrors();
}

// Observers get the whole list of open errors, not just the change. It is copied at this moment,
// so if two changes come close together both messages may already show the later state.
void PanelService::SendErrors() {
    std::vector<Error> errors;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        errors = errors_;
    }
    Notify(&Observers::states, nullptr,
           [errors](IPeripheralsStateNotifications& observer) { observer.notifyPeripheralsState(errors); });
}

// Only the known lights are kept and passed on, each once with its last state in the request, so
// that a request of any length costs the panel and the observers at most one update per light.
void PanelService::SetLights(const std::string& client, const std::vector<LightUpdate>& updates) {
    std::vector<LightUpdate> effective;
    // Maps a light to its place in `effective`, with -1 for a light not seen yet. If lights 2 and
    // 5 are known, updates for 2, 5 and 2 give position[2] = 0 and position[5] = 1; the third
    // update overwrites the state of entry 0, leaving two entries.
    std::array<int, LIGHT_LIGHT_GUIDE_GREEN + 1> position;
    position.fill(-1);
    std::size_t unknown = 0;
    std::string unknownSample;
    for (const auto& update : updates) {
        const Light light = update.getLightName();
        const LightState state = update.getState();
        // Must come before the array is indexed, as a number from the client could otherwise point
        // outside it.
        if (!Known(light) || !Known(state)) {
            // Only the first three are spelled out, so the log line stays short. With five unknown
            // updates the line counts 5, shows three pairs and ends with ", ...".
            if (++unknown <= 3)
                unknownSample += (unknown > 1 ? ", " : "") + std::to_string(light) + "=" + std::to_string(state);
            continue;
        }
        int& at = position[static_cast<std::size_t>(light)];
        if (at < 0) {
            at = static_cast<int>(effective.size());
            effective.push_back(update);
        } else {
            effective[static_cast<std::size_t>(at)].setState(state);
        }
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& update : effective) lights_[update.getLightName()] = update.getState();
    }
    std::string line = client + ": updateLights " + ToString(effective);
    // Each update is either unknown, a new entry or a repeat of a known light, so the sum falls
    // short only when repeats were merged. With four updates, of which one is unknown and one a
    // repeat, 2 + 1 differs from 4 and the request's size is added.
    if (effective.size() + unknown != updates.size())
        line += " (" + Count(updates.size(), "update", "updates") + " in the request)";
    Log(line);
    if (unknown > 0)
        Log(client + ": " + Count(unknown, "update", "updates") + " of unknown lights or states ignored (" +
            unknownSample + (unknown > 3 ? ", ..." : "") + ")");
    // Without this, a request with no usable update would send the observers an empty list.
    if (effective.empty()) return;
    // The light observers of the sending client are told as well, and also when a light already
    // had the state it is given.
    Notify(&Observers::lights, nullptr,
           [effective](IPeripheralsLightNotifications& observer) { observer.notifyLightUpdates(effective); });
}

void PanelService::QueueRead(const Provider<ISnmpSettings>& entry) {
    // The job holds the provider weakly, so a read still waiting in the queue does not keep an
    // unregistered provider alive; it is then skipped. The log and the name are copied, so the job
    // does not reach back into the service.
    std::weak_ptr<ISnmpSettings> provider = entry.provider;
    courier_.Post(entry.connection, entry.name, [log = log_, name = entry.name, provider] {
        if (auto live = provider.lock()) ReadSnmp(log, name, *live);
    });
}

void PanelService::QueueRead(const Provider<IWsdPrintSettings>& entry) {
    std::weak_ptr<IWsdPrintSettings> provider = entry.provider;
    courier_.Post(entry.connection, entry.name, [log = log_, name = entry.name, provider] {
        if (auto live = provider.lock()) ReadWsd(log, name, *live);
    });
}

void PanelService::ReadSettings() {
    // Before the lock, because it takes mutex_ itself, and so that no reads are queued for clients
    // already known to be lost.
    ForgetLostProviders();
    bool none;
    {
        // Queued under the lock rather than from a copy of the lists, whose copy of a provider
        // could turn out to be its last hold.
        std::lock_guard<std::mutex> guard(mutex_);
        // Taken under the same lock as the queueing, so the message below agrees with what was
        // queued.
        none = snmp_.empty() && wsd_.empty();
        for (auto& entry : snmp_) QueueRead(entry);
        for (auto& entry : wsd_) QueueRead(entry);
    }
    if (none) Log("no settings providers registered");
}

// Not const, because it first drops providers whose connection is lost, which also logs them.
PanelSnapshot PanelService::Snapshot() {
    ForgetLostProviders();
    PanelSnapshot snapshot;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        snapshot.lights = lights_;
        snapshot.errors = errors_;
        for (auto& entry : snmp_) snapshot.snmpProviders.push_back(entry.name);
        for (auto& entry : wsd_) snapshot.wsdProviders.push_back(entry.name);
    }
    // After the block, because LiveSessions takes mutex_ itself. The clients and the console's
    // state are thus read slightly later than the lights and errors, and the snapshot is not one
    // single instant.
    for (auto& session : LiveSessions()) snapshot.clients.push_back(session->name);
    std::tie(snapshot.attributes, snapshot.multiTouch) = console_->State();
    return snapshot;
}

bool PanelService::WaitForClients(std::chrono::milliseconds timeout) {
    // Turns the timeout into a fixed point on the steady clock, so that changes of the system time
    // do not lengthen or shorten the wait.
    return courier_.WaitIdle(std::chrono::steady_clock::now() + timeout);
}

bool PanelService::StopCallingClients(std::chrono::steady_clock::time_point deadline) {
    return courier_.Stop(deadline);
}

}  // namespace fenwari_tools
