/*
 * Simulates the panel service for tests: clients open sessions and register observers and settings
 * providers, and a test presses buttons, raises errors and reads settings. The service's own state
 * is kept under mutex_ and each session's part under that session's mutex, which is taken after
 * mutex_. Notifications and reads of settings are queued on the Courier and made by the client's
 * sender, so the method that causes one does not wait for the client. Log lines and finished calls
 * go through Events, whose counter and condition variable wake the tests that wait for a change.
 */
#include "fenwari/testing/SimulatedService.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <sstream>
#include <system_error>

#include "fenwari/Authorisation.h"
#include "fenwari/Community.h"
#include "fenwari/IButtonNotifications.h"
#include "fenwari/IPeripheralsLightNotifications.h"
#include "fenwari/IPeripheralsStateNotifications.h"
#include "fenwari/IPrimarySleepButtonNotifications.h"
#include "fenwari/ISnmpSettings.h"
#include "fenwari/IWsdPrintSettings.h"
#include "fenwari/Protocol.h"
#include "fenwari/SnmpSettingsProxy.h"
#include "fenwari/ToString.h"
#include "fenwari/WsdPrintSettingsProxy.h"
#include "fenwari_locks/Locks.h"
#include "ostrel_standin/Frame.h"
#include "ostrel_standin/Socket.h"
#include "service/Courier.h"
#include "service/Replies.h"
#include "service/Text.h"
#include "service/Threads.h"

namespace quelt::iface::fenwari::testkit {

// The same bound is declared in both classes; a change to only one of them stops the build here.
static_assert(SimulatedService::kPendingPerClient == Courier::kPendingPerClient);
static_assert(SimulatedService::kPanelFrameBytes >= ostrel_standin::frame::kMaxPayload +
                                                        ostrel_standin::frame::kHeaderSize +
                                                        ostrel_standin::frame::Decoder::kReadChunk,
              "a frame's buffer, as the transport grows it, fits kPanelFrameBytes");

// The log of the service and what waits for its changes. The senders hold it too, since one left
// in a call to a client that does not return may outlive the service.
struct SimulatedService::Events {
    // The log function may be empty: Add then only keeps the line and counts the change.
    explicit Events(EventLog to) : log(std::move(to)) {}

    // Each line is a change: the service logs every change of its state after making it.
    void Add(const std::string& text) {
        // Cut before it is stored, so that the kept lines are bounded in length as well as in
        // number.
        const std::string line = Shortened(text, kLineLimit);
        {
            fenwari_locks::Lock guard(mutex);
            recent.push_back(line);
            // One line is added at a time, so dropping one is enough to come back to
            // kRecentEvents.
            if (recent.size() > kRecentEvents) recent.pop_front();
            ++changes;
        }
        // The mutex is released by now: the log function is the test's own and may call back into
        // the service, for instance for RecentEvents, which takes this mutex.
        changed.notify_all();
        if (log) log(line);
    }
    // Counts a change that has no log line. The courier reports each finished call this way, so
    // that WaitUntil asks its condition again.
    void Changed() {
        {
            fenwari_locks::Lock guard(mutex);
            ++changes;
        }
        changed.notify_all();
    }

    // Only Taken holds a turn, and it must be returned through GiveReadTurn. The other two leave
    // the count of reads untouched.
    enum class Turn { Taken, TimedOut, Stopped };
    // A turn to read the provider `name`, one of kReadsAtOnce, waited for at most kReadTurnWait on
    // the service's clock: on a test clock, until the test has advanced it so far, however long
    // that takes, or until the service goes. A read that has to wait says so in the log, once its
    // wait is measured (a test may advance the clock from then on).
    Turn TakeReadTurn(const std::string& name) {
        fenwari_locks::UniqueLock lock(mutex);
        // Made under the mutex, which guards the clock. The limit runs from here, so the time
        // spent on logging the wait counts towards it.
        Deadline deadline(kReadTurnWait, clock, Deadline::OnStillClock::Wait);
        if (reading >= kReadsAtOnce && !stopped) {
            // Add takes the same mutex, so it has to be free for the call. Turns may come and go
            // meanwhile, which is why the loop below tests everything again.
            lock.unlock();
            Add(name + ": waits for a turn to read its settings, " + std::to_string(kReadsAtOnce) +
                " reads of other providers are in progress");
            lock.lock();
        }
        // The condition variable also signals log lines and finished calls, so a wake-up does not
        // mean that a turn is free.
        while (reading >= kReadsAtOnce && !stopped && !deadline.Passed())
            lock.WaitUntil(changed, deadline.NextLook(kReadTurnWait));
        // Asked before the count: once the service has gone, no read begins even if a turn is
        // free.
        if (stopped) return Turn::Stopped;
        // Decided by the count and not by the deadline, so a turn that came free just as the time
        // ran out is still taken.
        if (reading >= kReadsAtOnce) return Turn::TimedOut;
        ++reading;
        return Turn::Taken;
    }
    void GiveReadTurn() {
        {
            fenwari_locks::Lock guard(mutex);
            --reading;
        }
        // Wakes everyone, since tests in WaitUntil wait on the same condition variable: a single
        // wake-up could go to one of them and leave a read waiting beside a free turn.
        changed.notify_all();
    }

    std::shared_ptr<const TestClock> Clock() const {
        fenwari_locks::Lock guard(mutex);
        return clock;
    }
    void UseClock(std::shared_ptr<const TestClock> to) {
        {
            fenwari_locks::Lock guard(mutex);
            clock = std::move(to);
        }
        // Wakes the waiters so that they look at their conditions again.
        changed.notify_all();
    }
    // The service has gone: reads that wait for a turn end unmade.
    void Stop() {
        {
            fenwari_locks::Lock guard(mutex);
            // Nothing sets this back; a service that has stopped hands out no more turns.
            stopped = true;
        }
        changed.notify_all();
    }

    const EventLog log;
    mutable fenwari_locks::Mutex mutex;
    // Shared by the reads that wait for a turn and the tests in WaitUntil, so every signal goes to
    // all of them.
    std::condition_variable changed;
    std::shared_ptr<const TestClock> clock FENWARI_GUARDED_BY(mutex);  // null: the steady clock
    bool stopped FENWARI_GUARDED_BY(mutex) = false;
    std::deque<std::string> recent FENWARI_GUARDED_BY(mutex);
    // Grows with each line and each finished call. WaitUntil compares it with the number it saw
    // earlier to learn whether anything happened in between.
    std::uint64_t changes FENWARI_GUARDED_BY(mutex) = 0;
    // Stays within 0 and kReadsAtOnce, as long as each Taken is matched by one GiveReadTurn.
    std::size_t reading FENWARI_GUARDED_BY(mutex) = 0;  // reads of providers in progress
};

// A read of a provider that a test waits for: finished by the read's job, with the values when it
// read them and nothing otherwise.
template <class Values>
struct SimulatedService::PendingRead {
    // The first call decides. A read that delivered its values is finished a second time, without
    // values, when its job is destroyed; that call must not overwrite them.
    void Finish(std::optional<Values> got) {
        {
            fenwari_locks::Lock guard(mutex);
            if (finished) return;
            finished = true;
            values = std::move(got);
        }
        done.notify_all();
    }
    // Nothing is returned both when the time runs out and when the read ended without values; the
    // caller cannot tell the two apart.
    std::optional<Values> Wait(Deadline& deadline) {
        fenwari_locks::UniqueLock lock(mutex);
        while (!finished && !deadline.Passed()) lock.WaitUntil(done, deadline.NextLook(deadline.Limit()));
        if (!finished) return std::nullopt;
        // A copy, made under the lock; the stored values stay where they are.
        return values;
    }

    fenwari_locks::Mutex mutex;
    std::condition_variable done;
    bool finished FENWARI_GUARDED_BY(mutex) = false;
    std::optional<Values> values FENWARI_GUARDED_BY(mutex);
};

// The one console that all sessions share. It has its own mutex, so using it never needs the
// service's.
class SimulatedService::Console : public IConsole {
public:
    explicit Console(std::shared_ptr<Events> events) : events_(std::move(events)) {}

    ConsoleAttributes getAttributes() override {
        fenwari_locks::Lock guard(mutex_);
        events_->Add("getAttributes -> " + attributes_.toString());
        return attributes_;
    }
    void setAttributes(const ConsoleAttributes& attributes) override {
        {
            fenwari_locks::Lock guard(mutex_);
            attributes_ = attributes;
        }
        // Logged after the change, so a test that is woken by the line finds the new attributes.
        events_->Add("setAttributes " + attributes.toString());
    }
    void signalConsole() override { events_->Add("signalConsole"); }
    std::int32_t getVersion() override { return kConsoleVersion; }
    std::int32_t getModel() override { return kConsoleModel; }
    bool isMultiTouchConsolePossible() override { return true; }
    bool getMultiTouchConsole() override {
        fenwari_locks::Lock guard(mutex_);
        return multiTouch_;
    }
    // The old value is read and replaced under one lock, so two clients that switch at the same
    // time cannot both be told the same previous state unless it really was the same for both.
    bool setMultiTouchConsole(bool multiTouch) override {
        bool previous;
        {
            fenwari_locks::Lock guard(mutex_);
            previous = multiTouch_;
            multiTouch_ = multiTouch;
        }
        events_->Add(std::string("setMultiTouchConsole ") + (multiTouch ? "on" : "off") + " (was " +
                     (previous ? "on" : "off") + ")");
        return previous;
    }

    // Both values come from one hold of the mutex, so they belong to the same moment.
    std::pair<ConsoleAttributes, bool> State() const {
        fenwari_locks::Lock guard(mutex_);
        return {attributes_, multiTouch_};
    }

private:
    // The events rather than the service: a client may hold the console after the service is gone.
    const std::shared_ptr<Events> events_;
    mutable fenwari_locks::Mutex mutex_;
    ConsoleAttributes attributes_ FENWARI_GUARDED_BY(mutex_);
    bool multiTouch_ FENWARI_GUARDED_BY(mutex_) = false;
};

namespace {

// Light numbers arrive from clients and may lie outside the enumeration. SetLights uses a light as
// an array index, so nothing that fails this test may get that far.
bool Known(Light light) {
    return light >= LIGHT_OPEN_TRAY_BUTTON && light <= LIGHT_LIGHT_GUIDE_GREEN;
}
bool Known(LightState state) {
    return state >= LIGHTSTATE_OFF && state <= LIGHTSTATE_BLINK;
}
bool Known(Button button) {
    return button >= BUTTON_OPEN_TRAY && button <= BUTTON_INITIAL_SOFT_ON_OFF;
}

// Count(1, "observer", "observers") gives "1 observer"; 0 and 2 take the plural.
std::string Count(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Every getter, in the order of the interface: one call into the client each.
SnmpSettingsValues ReadValues(ISnmpSettings& provider) {
    SnmpSettingsValues values;
    values.enabled = provider.getEnabled();
    values.jobMibEnabled = provider.getJobMibEnabled();
    values.v1v2cEnabled = provider.getV1V2cEnabled();
    values.v1v2cWriteAccessEnabled = provider.getV1V2cWriteAccessEnabled();
    values.communities = provider.getV1V2cCommunities();
    values.authorisations = provider.getAuthorisations();
    values.v3EngineId = provider.getV3EngineId();
    values.queltMibEnabled = provider.getQueltMibEnabled();
    values.mavrelMibEnabled = provider.getMavrelMibEnabled();
    values.ppmPpgMibEnabled = provider.getPpmPpgMibEnabled();
    return values;
}

// For a remote provider each getter is a round trip to the client, so this belongs on the client's
// sender.
WsdPrintSettingsValues ReadValues(IWsdPrintSettings& provider) {
    WsdPrintSettingsValues values;
    values.enabled = provider.getEnabled();
    values.metaDataVersion = provider.getMetaDataVersion();
    values.endPointReferenceAddress = provider.getEndPointReferenceAddress();
    values.xAddress = provider.getXAddress();
    values.wsdInstanceId = provider.getWsdInstanceId();
    return values;
}

// The rendered values of a provider that may be of any size.
struct SnmpTexts {
    std::string communities;
    std::string authorisations;
    std::string v3EngineId;
};
struct WsdTexts {
    std::string endPointReferenceAddress;
    std::string xAddress;
};

// Keeps the log line bounded even when the values themselves were read in full for a test.
SnmpTexts TextsOf(const SnmpSettingsValues& values) {
    return {ListText(values.communities), ListText(values.authorisations), ValueText(values.v3EngineId)};
}

WsdTexts TextsOf(const WsdPrintSettingsValues& values) {
    return {ValueText(values.endPointReferenceAddress), ValueText(values.xAddress)};
}

// Calls the getter `methodId` of the remote object behind `proxy` with the request its proxy
// method sends, and renders the reply from its bytes: so that a list of millions of elements is
// never decoded into as many records. The reply's buffer is freed before it returns.
template <class Proxy>
std::string ReplyFromBytes(Proxy& proxy, std::int32_t methodId, ReplyText (*render)(const std::uint8_t*, std::size_t)) {
    const auto handler = proxy.GetConnectionHandler();
    const std::int32_t objectId = proxy.GetObjectId();
    std::uint8_t header[protocol::kRequestHeaderSize];
    // The request is the object's id in bytes 0 to 3, the module's id in byte 4 and the method's
    // id in bytes 5 to 8. Copying the bytes is needed for the last one, because offset 5 is not
    // aligned for a 32-bit number.
    std::memcpy(header, &objectId, 4);
    header[4] = handler->GetModuleId("fenwari");
    std::memcpy(header + 5, &methodId, 4);
    auto request = handler->Allocate(protocol::kRequestHeaderSize);
    request->Write(header, sizeof header);
    auto reply = handler->Send(std::move(request), true);
    // A missing reply becomes part of the log line, and the read goes on with the next getter.
    if (!reply) return "<no reply>";
    // Only the bytes not yet consumed are handed over. The text must be complete before the buffer
    // is freed; a problem points to a string literal, so it stays valid afterwards.
    const ReplyText text = render(reply->Data() + reply->ReadPosition(), reply->Remaining());
    handler->Free(std::move(reply));
    // A string whose length field is -1, for example, is logged as "<malformed reply: a string of
    // negative length>".
    return text.problem ? std::string("<malformed reply: ") + text.problem + ">" : text.text;
}

// ReadValues of a remote provider, its lists and strings rendered from the replies' bytes and
// left out of the values; the getters in the same order.
std::pair<SnmpSettingsValues, SnmpTexts> ReadRendered(SnmpSettingsProxy& provider) {
    namespace ids = protocol::snmp_settings;
    // The communities, authorisations and engine id in here stay empty, so these values are good
    // for the log line only and must not be given to a test.
    SnmpSettingsValues values;
    SnmpTexts texts;
    values.enabled = provider.getEnabled();
    values.jobMibEnabled = provider.getJobMibEnabled();
    values.v1v2cEnabled = provider.getV1V2cEnabled();
    values.v1v2cWriteAccessEnabled = provider.getV1V2cWriteAccessEnabled();
    texts.communities = ReplyFromBytes(provider, ids::kGetV1V2cCommunities, CommunitiesText);
    texts.authorisations = ReplyFromBytes(provider, ids::kGetAuthorisations, AuthorisationsText);
    texts.v3EngineId = ReplyFromBytes(provider, ids::kGetV3EngineId, StringText);
    values.queltMibEnabled = provider.getQueltMibEnabled();
    values.mavrelMibEnabled = provider.getMavrelMibEnabled();
    values.ppmPpgMibEnabled = provider.getPpmPpgMibEnabled();
    return {std::move(values), std::move(texts)};
}

std::pair<WsdPrintSettingsValues, WsdTexts> ReadRendered(WsdPrintSettingsProxy& provider) {
    namespace ids = protocol::wsd_print_settings;
    // Both strings of these values stay empty; their text is in the second half of the result.
    WsdPrintSettingsValues values;
    WsdTexts texts;
    values.enabled = provider.getEnabled();
    values.metaDataVersion = provider.getMetaDataVersion();
    texts.endPointReferenceAddress = ReplyFromBytes(provider, ids::kGetEndPointReferenceAddress, StringText);
    texts.xAddress = ReplyFromBytes(provider, ids::kGetXAddress, StringText);
    values.wsdInstanceId = provider.getWsdInstanceId();
    return {std::move(values), std::move(texts)};
}

// Names the proxy class of an interface, by which QueueRead recognises a remote provider. There is
// no general definition, so reading a further kind of provider needs its own entry here to
// compile.
template <class T>
struct ProxyOf;
template <>
struct ProxyOf<ISnmpSettings> {
    using Type = SnmpSettingsProxy;
};
template <>
struct ProxyOf<IWsdPrintSettings> {
    using Type = WsdPrintSettingsProxy;
};

// The log line of a read, the passwords masked by the authorisations' text form.
std::string SettingsLine(const std::string& name, const SnmpSettingsValues& values, const SnmpTexts& texts) {
    // Flags are printed as 1 and 0. The unbounded parts are taken from the texts and not from the
    // values, which may lack them.
    std::ostringstream line;
    line << "snmp " << name << ": enabled=" << values.enabled << " job_mib_enabled=" << values.jobMibEnabled
         << " v1v2c_enabled=" << values.v1v2cEnabled << " v1v2c_write_access_enabled=" << values.v1v2cWriteAccessEnabled
         << " communities=" << texts.communities << " authorisations=" << texts.authorisations
         << " v3_engine_id=" << texts.v3EngineId << " quelt_mib_enabled=" << values.queltMibEnabled
         << " mavrel_mib_enabled=" << values.mavrelMibEnabled << " ppm_ppg_mib_enabled=" << values.ppmPpgMibEnabled;
    return line.str();
}

std::string SettingsLine(const std::string& name, const WsdPrintSettingsValues& values, const WsdTexts& texts) {
    std::ostringstream line;
    line << "wsd " << name << ": enabled=" << values.enabled << " metadata_version=" << values.metaDataVersion
         << " endpoint_reference_address=" << texts.endPointReferenceAddress << " x_address=" << texts.xAddress
         << " instance_id=" << values.wsdInstanceId;
    return line.str();
}

// What a read of a provider of kind T gives.
template <class T>
using ValuesOf = decltype(ReadValues(std::declval<T&>()));

}  // namespace

// A session without a connection, either not yet bound or with an observer of this process, lives
// until it is ended. This takes the session's mutex, so the caller must not hold it; holding
// mutex_ is fine and is the usual order.
bool SimulatedService::SessionState::Live() const {
    fenwari_locks::Lock guard(mutex);
    return !ended && (!connection || ostrel_standin::IsConnected(connection));
}

// One client's session: its observers live as long as the client holds the session.
class SimulatedService::Session : public IServerSession {
public:
    // The service is held weakly: a client that keeps its session does not keep the service alive,
    // and the methods below do nothing or return nothing once it is gone.
    Session(std::shared_ptr<SessionState> state, std::weak_ptr<SimulatedService> service)
        : state_(std::move(state)), service_(std::move(service)) {}
    ~Session() override {
        {
            // The state may stay in the service's list until the next registerClient removes it.
            // Marking it ended takes it out of LiveSessions at once. The observers are released
            // after this body, together with held_.
            fenwari_locks::Lock guard(state_->mutex);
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
        // Held until the broadcast is queued, so the service cannot go away halfway through.
        auto service = service_.lock();
        if (!service || EndedByService("sendButton")) return;
        // The number comes from the client, so it is tested before anything is told to other
        // clients.
        if (!Known(button)) return Log("sendButton of unknown button " + std::to_string(button) + ": ignored");
        service->Broadcast(button, " sent by " + state_->name);
    }
    void updateLights(const std::vector<LightUpdate>& updates) override {
        if (EndedByService("updateLights")) return;
        if (auto service = service_.lock()) service->SetLights(state_->name, updates);
    }
    // The three flags are only logged; nothing else in the service depends on them.
    void setFirstFlag(bool flag) override { Log("setFirstFlag " + ToString(flag)); }
    void setSecondFlag(bool flag) override { Log("setSecondFlag " + ToString(flag)); }
    void setThirdFlag(bool flag) override { Log("setThirdFlag " + ToString(flag)); }
    std::shared_ptr<IConsole> registerConsoleObserver() override {
        Log("registerConsoleObserver");
        auto service = service_.lock();
        // Every session gets the same console, so what one client sets is what the others read.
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
    // Shared by all four kinds of observer; `kind` selects the list of the session. The order is
    // fixed: the session is bound to the observer's connection first, so that Notify finds the
    // right sender for each observer in the lists.
    template <class T>
    void Add(std::vector<std::weak_ptr<T>> Observers::*kind, std::shared_ptr<T> observer, const char* what) {
        // A null observer must not bind the session, since it would fix the connection as that of
        // this process.
        if (!observer) return Log(std::string(what) + " without an observer: ignored");
        auto service = service_.lock();
        if (!service) return;
        // Only the first observer decides the connection; for later ones Bind returns true at
        // once.
        if (!service->Bind(*state_, Courier::ConnectionOf(observer)))
            return Log(std::string(what) + ": refused, " + std::to_string(kMaxSessionsPerConnection) +
                       " sessions of its connection have observers");
        bool added = false;
        {
            fenwari_locks::Lock guard(state_->mutex);
            // The service may have ended the session before or during the call to Bind. It is out
            // of the list then, so an observer added now would never be told anything.
            if (state_->ended) return;
            auto& list = state_->observers.*kind;
            if (list.size() < kMaxObserversPerKind) {
                // The shared state gets a weak reference and the session itself the strong one.
                // Calls still queued when the client lets go of its session therefore find no
                // observer and do nothing.
                list.push_back(observer);
                held_.push_back(std::move(observer));
                added = true;
            }
        }
        // The log function is the test's, so it runs after the session's mutex is released.
        if (added)
            Log(what);
        else
            Log(std::string(what) + ": already " + std::to_string(kMaxObserversPerKind) + " of them; ignored");
    }
    void Log(const std::string& line) const {
        if (auto service = service_.lock()) service->Log(state_->name + ": " + line);
    }
    // A session the service ended to make room changes nothing any more.
    bool EndedByService(const char* what) const {
        // Copied out under the lock so that the line can be logged without it. While the session
        // object is in use its destructor has not run, so a set flag can only come from
        // registerClient.
        bool ended;
        {
            fenwari_locks::Lock guard(state_->mutex);
            ended = state_->ended;
        }
        if (ended) Log(std::string(what) + " ignored: the service ended this session");
        return ended;
    }

    const std::shared_ptr<SessionState> state_;
    const std::weak_ptr<SimulatedService> service_;
    // Held as void because the list mixes four interfaces; a shared_ptr still destroys each object
    // as its real type.
    std::vector<std::shared_ptr<void>> held_ FENWARI_GUARDED_BY(state_->mutex);  // the observers
};

// Both functions given to the courier capture the events and not the service, because a sender may
// still call them after the service has been destroyed. The second one runs after each finished
// call and counts it as a change.
SimulatedService::SimulatedService(EventLog log)
    : events_(std::make_shared<Events>(std::move(log))),
      console_(std::make_shared<Console>(events_)),
      courier_(std::make_unique<Courier>([events = events_](const std::string& line) { events->Add(line); },
                                         Courier::kMaxSenders, [events = events_] { events->Changed(); })) {
    // Every light gets an entry from the start, so Lights and Snapshot also list those that no
    // client has set.
    for (int light = LIGHT_OPEN_TRAY_BUTTON; light <= LIGHT_LIGHT_GUIDE_GREEN; ++light)
        lights_[static_cast<Light>(light)] = LIGHTSTATE_OFF;
}

SimulatedService::~SimulatedService() {
    // Has to come before the members are destroyed: a read waiting for its turn on a test clock
    // might otherwise hold its sender until a test advances that clock, and the courier's short
    // wait would pass in vain.
    events_->Stop();
}

// A null pointer selects the steady clock. Waits take the clock when they begin, so set it before
// starting the one it is meant for.
void SimulatedService::UseClock(std::shared_ptr<TestClock> clock) {
    events_->UseClock(std::move(clock));
}

std::shared_ptr<const TestClock> SimulatedService::Clock() const {
    return events_->Clock();
}

void SimulatedService::Publish() {
    // The service must be owned by a shared_ptr, otherwise shared_from_this throws.
    RegisterServer(shared_from_this());
}

void SimulatedService::Withdraw() {
    UnregisterServer();
}

bool SimulatedService::WithdrawWithin(std::chrono::milliseconds limit) {
    // Shared by this call and the thread, since the thread may finish long after this call has
    // given up and returned.
    struct Done {
        fenwari_locks::Mutex mutex;
        std::condition_variable changed;
        bool done FENWARI_GUARDED_BY(mutex) = false;
    };
    auto done = std::make_shared<Done>();
    try {
        // The thread holds the service as well, so a withdrawal that takes longer than the limit
        // still works on a living object. It is detached because joining it would wait without a
        // limit.
        StartThread([service = shared_from_this(), done] {
            service->Withdraw();
            // Taken only after the withdrawal, so the waiting caller can look at the flag
            // meanwhile.
            fenwari_locks::Lock guard(done->mutex);
            done->done = true;
            done->changed.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        // Nothing has been withdrawn in this case, whereas after a timeout the thread is still at
        // it and may yet succeed.
        Log(std::string("not withdrawn: the system refused a thread to withdraw on (") + error.what() + ")");
        return false;
    }
    // Real time, even when a test clock is in use.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    fenwari_locks::UniqueLock lock(done->mutex);
    while (!done->done && lock.WaitUntil(done->changed, deadline)) {
    }
    // The flag decides and not the way the loop ended, so a withdrawal that completes right at the
    // deadline counts as done.
    if (done->done) return true;
    lock.unlock();
    Log("the runtime did not withdraw the service within " + std::to_string(limit.count()) + " ms");
    return false;
}

void SimulatedService::Log(const std::string& line) const {
    events_->Add(line);
}

std::shared_ptr<IServerSession> SimulatedService::registerClient(std::string clientName) {
    // Cut once, here; session names, log lines and the records of lights all use this form.
    const std::string name = Shortened(clientName, kValueLimit);
    auto state = std::make_shared<SessionState>(name);
    bool room = false;
    std::string ended;  // the session ended to make room
    {
        // Held from the removal of dead sessions to the insertion of the new one, so that clients
        // registering at the same time cannot exceed the limits together.
        fenwari_locks::Lock guard(mutex_);
        // Dead sessions go first; otherwise they would count against both limits and could cost a
        // living one its place.
        sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(), [](auto& live) { return !live->Live(); }),
                        sessions_.end());
        // Sessions are kept oldest first: the first without an observer is the oldest.
        std::size_t unbound = 0;
        auto oldest = sessions_.end();
        for (auto at = sessions_.begin(); at != sessions_.end(); ++at) {
            fenwari_locks::Lock sessionGuard((*at)->mutex);
            // A bound session has registered an observer, or at least tried to, and is never ended
            // to make room.
            if ((*at)->bound) continue;
            if (unbound++ == 0) oldest = at;
        }
        // Ending one is enough: with the limit reached, one goes and one comes, and the number of
        // unbound sessions stays the same.
        if (unbound >= kMaxSessionsWithoutObservers) {
            {
                fenwari_locks::Lock sessionGuard((*oldest)->mutex);
                (*oldest)->ended = true;
            }
            // The name is copied before the erase, which invalidates the iterator.
            ended = (*oldest)->name;
            sessions_.erase(oldest);
        }
        // Asked after the removals, which may just have made the room. Adding at the end keeps the
        // list ordered from oldest to newest.
        room = sessions_.size() < kMaxSessions;
        if (room) sessions_.push_back(state);
    }
    if (!ended.empty())
        Log("session of " + ended + " ended: the oldest of " + std::to_string(kMaxSessionsWithoutObservers) +
            " sessions without observers, for " + name);
    if (!room) {
        Log("registerClient " + name + ": refused, " + std::to_string(kMaxSessions) + " sessions are open");
        // The client gets no session at all. The state made above was never put into the list and
        // goes away here.
        return nullptr;
    }
    Log("registerClient " + name);
    return std::make_shared<Session>(std::move(state), weak_from_this());
}

// Ties a session to the connection of its first observer. False means that the connection has no
// place left; the session then stays unbound and may try again.
bool SimulatedService::Bind(SessionState& session, const std::shared_ptr<Connection>& connection) {
    // Held throughout, so that counting and binding are one step: two sessions of one connection
    // cannot both take the last place.
    fenwari_locks::Lock guard(mutex_);
    {
        // Released again before the loop below, which locks every session in the list and so may
        // come to this one too; locking it twice would block.
        fenwari_locks::Lock sessionGuard(session.mutex);
        // Keeps the connection it has, even if this observer is reached through another one.
        if (session.bound) return true;
    }
    // Observers of this process have no connection and are not limited.
    if (connection) {
        std::size_t bound = 0;
        for (auto& other : sessions_) {
            fenwari_locks::Lock otherGuard(other->mutex);
            bound += other->bound && !other->ended && other->connection == connection;
        }
        if (bound >= kMaxSessionsPerConnection) return false;
    }
    fenwari_locks::Lock sessionGuard(session.mutex);
    session.connection = connection;
    session.bound = true;
    return true;
}

// The caller holds mutex_. The name is that of the oldest open session on the connection, or empty
// when there is none: for an object of this process, or for a client that has registered no
// observer and whose session is therefore not bound.
std::string SimulatedService::ClientOfLocked(const std::shared_ptr<Connection>& connection) const {
    if (!connection) return "";
    for (auto& session : sessions_) {
        fenwari_locks::Lock guard(session->mutex);
        if (!session->ended && session->connection == connection) return session->name;
    }
    return "";
}

// Takes a provider into the list of its kind, or refuses it, and then queues a first read of its
// settings. Names need not be unique; ReadOne uses the latest entry of a name.
template <class T>
void SimulatedService::Register(const char* what, const std::string& rawName, std::shared_ptr<T> provider) {
    const std::string name = Shortened(rawName, kValueLimit);
    if (!provider) return Log(std::string(what) + " " + name + " without a provider: ignored");
    // Done before the limits are tested, so that providers of lost connections take up no places.
    ForgetLostProviders();
    const auto connection = Courier::ConnectionOf(provider);
    std::string refused;  // why, naming the client
    {
        fenwari_locks::Lock guard(mutex_);
        auto& list = ProvidersOf(provider.get());
        // Counted within the list of this kind only: a client may have its full number of both
        // kinds. Providers of this process count as 0 and are bound only by the overall limit.
        const auto own = connection ? std::count_if(list.begin(), list.end(),
                                                    [&](auto& entry) { return entry.connection == connection; })
                                    : 0;
        const std::string client = ClientOfLocked(connection);
        const std::string of = client.empty() ? "" : " of client " + client;
        if (list.size() >= kMaxProviders)
            refused = of + ": refused, " + std::to_string(kMaxProviders) + " providers are registered";
        else if (static_cast<std::size_t>(own) >= kMaxProvidersPerConnection)
            refused = of + ": refused, its connection has " + std::to_string(kMaxProvidersPerConnection) + " of them";
        else
            list.push_back({name, provider, connection});
    }
    // The refused provider is let go of here, at once: the release is the client's sign of it.
    if (!refused.empty()) return Log(std::string(what) + " " + name + refused);
    Log(std::string(what) + " " + name);
    // The empty pointer says that nobody waits for this read, so for a remote provider only the
    // log line is made. It is queued after mutex_ is released, from a local copy of the entry.
    QueueRead(Provider<T>{name, provider, Courier::ConnectionOf(provider)},
              std::shared_ptr<PendingRead<ValuesOf<T>>>());
}

template <class T>
void SimulatedService::Unregister(const char* what, const std::shared_ptr<T>& provider) {
    std::string name = "an unknown provider";
    std::shared_ptr<T> dropped;  // released after the lock: the last hold sends a release call
    {
        fenwari_locks::Lock guard(mutex_);
        auto& list = ProvidersOf(provider.get());
        // Found by the object and not by its name. A provider registered twice loses its older
        // entry and keeps the other.
        auto at = std::find_if(list.begin(), list.end(), [&](auto& entry) { return entry.provider == provider; });
        if (at != list.end()) {
            name = at->name;
            // Moved out first, so that the erase below has nothing left to release under the lock.
            dropped = std::move(at->provider);
            list.erase(at);
        }
    }
    Log(std::string(what) + " " + name);
}

void SimulatedService::registerSnmpSettings(std::string name, std::shared_ptr<ISnmpSettings> provider) {
    Register("registerSnmpSettings", name, std::move(provider));
}

void SimulatedService::unregisterSnmpSettings(std::shared_ptr<ISnmpSettings> provider) {
    Unregister("unregisterSnmpSettings", provider);
}

void SimulatedService::registerWsdPrintSettings(std::string name, std::shared_ptr<IWsdPrintSettings> provider) {
    Register("registerWsdPrintSettings", name, std::move(provider));
}

void SimulatedService::unregisterWsdPrintSettings(std::shared_ptr<IWsdPrintSettings> provider) {
    Unregister("unregisterWsdPrintSettings", provider);
}

// Lost connections are not reported to the service, so this is called wherever the lists are about
// to be used or counted. Until then a lost provider stays in its list.
void SimulatedService::ForgetLostProviders() {
    std::vector<std::string> gone;
    std::vector<std::shared_ptr<void>> dropped;  // released after the lock
    {
        fenwari_locks::Lock guard(mutex_);
        auto forget = [&](auto& list, const char* kind) {
            for (auto at = list.begin(); at != list.end();) {
                // Providers of this process have no connection to lose and stay until they are
                // unregistered.
                if (at->connection && !ostrel_standin::IsConnected(at->connection)) {
                    gone.push_back(std::string(kind) + " provider " + at->name);
                    dropped.push_back(std::move(at->provider));
                    // The iterator is taken from erase, as the old one is no longer valid.
                    at = list.erase(at);
                } else {
                    ++at;
                }
            }
        };
        forget(snmp_, "snmp");
        forget(wsd_, "wsd");
    }
    // Released before the lines are logged, so a test that is woken by such a line finds the
    // provider already let go.
    dropped.clear();
    for (auto& line : gone) Log(line + " forgotten: its client's connection is lost");
}

// Gives the callers their own hold on each state, so they can go through the sessions without
// mutex_. A session may still end while they do.
std::vector<std::shared_ptr<SimulatedService::SessionState>> SimulatedService::LiveSessions() const {
    std::vector<std::shared_ptr<SessionState>> live;
    fenwari_locks::Lock guard(mutex_);
    for (auto& session : sessions_)
        if (session->Live()) live.push_back(session);
    return live;
}

// Queues one call per observer of the given kind. A caller that writes its own log line passes
// null for `what`.
template <class T, class Call>
void SimulatedService::Notify(std::vector<std::weak_ptr<T>> Observers::*kind, const char* what, Call call) {
    std::size_t told = 0;
    for (auto& session : LiveSessions()) {
        std::vector<std::weak_ptr<T>> observers;
        std::shared_ptr<Connection> connection;
        {
            // Observers and connection are copied together, and the lock is free again before
            // anything is posted.
            fenwari_locks::Lock guard(session->mutex);
            observers = session->observers.*kind;
            connection = session->connection;
        }
        for (auto& observer : observers) {
            // The observer is held only for the call, by the client's sender.
            courier_->Post(connection, session->name, [observer, call] {
                if (auto live = observer.lock()) call(*live);
            });
            // Counts calls handed to the courier, not calls that arrived: an observer that has
            // gone by the time its turn comes is included.
            ++told;
        }
    }
    if (what) Log(std::string(what) + ": telling " + Count(told, "observer", "observers"));
}

void SimulatedService::Broadcast(Button button, const std::string& from) {
    // Has to outlive the call to Notify, which is given a pointer into it.
    const std::string what = "button " + ToString(button) + from;
    Notify(&Observers::buttons, what.c_str(),
           [button](IButtonNotifications& observer) { observer.notifyButton(button); });
}

void SimulatedService::PressButton(Button button) {
    Broadcast(button, " pressed");
}

void SimulatedService::PressSleepButton() {
    // Only the observers registered for the sleep button are told; it does not go through
    // Broadcast.
    Notify(&Observers::sleepButtons, "sleep button pressed",
           [](IPrimarySleepButtonNotifications& observer) { observer.notifyPrimarySleepButton(); });
}

void SimulatedService::RaiseError(const Error& error) {
    bool droppedOldest = false;
    {
        fenwari_locks::Lock guard(mutex_);
        // Room is made before the new error is added, so the list never grows beyond kMaxErrors.
        if (errors_.size() == kMaxErrors) {
            errors_.erase(errors_.begin());
            droppedOldest = true;
        }
        errors_.push_back(error);
    }
    if (droppedOldest) Log(std::to_string(kMaxErrors) + " errors open: the oldest is dropped");
    Log("error raised: " + error.toString());
    // Observers are sent the whole list of open errors and not just the new one.
    SendErrors();
}

void SimulatedService::ClearErrors() {
    {
        fenwari_locks::Lock guard(mutex_);
        errors_.clear();
    }
    Log("errors cleared");
    // The list is empty now, and sending it is how the observers learn that no error is left.
    SendErrors();
}

void SimulatedService::SendErrors() {
    std::vector<Error> errors;
    {
        fenwari_locks::Lock guard(mutex_);
        // Copied so that the lock is not held while calls are queued. The calls then carry this
        // copy, whatever happens to the list before they are made.
        errors = errors_;
    }
    Notify(&Observers::states, nullptr,
           [errors](IPeripheralsStateNotifications& observer) { observer.notifyPeripheralsState(errors); });
}

// Only the known lights are kept and passed on, each once with its last state in the request, so
// that a request of any length costs the panel and the observers at most one update per light.
void SimulatedService::SetLights(const std::string& client, const std::vector<LightUpdate>& updates) {
    std::vector<LightUpdate> effective;
    // For each light its index in `effective`, or -1 while it has not been seen. With updates
    // A=on, B=on, A=blink, A gets index 0 and B index 1, and the third update changes entry 0: the
    // result is A=blink, B=on.
    std::array<int, LIGHT_LIGHT_GUIDE_GREEN + 1> position;
    position.fill(-1);
    std::size_t unknown = 0;
    std::string unknownSample;
    for (const auto& update : updates) {
        const Light light = update.getLightName();
        const LightState state = update.getState();
        if (!Known(light) || !Known(state)) {
            // All unknown updates are counted, but only the first three are spelled out, so the
            // log line stays short however many there are.
            if (++unknown <= 3)
                unknownSample += (unknown > 1 ? ", " : "") + std::to_string(light) + "=" + std::to_string(state);
            continue;
        }
        int& at = position[static_cast<std::size_t>(light)];
        if (at < 0) {
            at = static_cast<int>(effective.size());
            effective.push_back(update);
        } else {
            // The light keeps the place of its first mention and takes the latest state.
            effective[static_cast<std::size_t>(at)].setState(state);
        }
    }
    {
        fenwari_locks::Lock guard(mutex_);
        for (const auto& update : effective) lights_[update.getLightName()] = update.getState();
        // Skipped when nothing usable was sent, so such a request neither creates a record nor
        // makes an old one count as recent.
        if (!effective.empty()) KeepLightsSetBy(client, effective);
    }
    std::string line = client + ": updateLights " + ToString(effective);
    // The sum differs only when a light was repeated. For the three updates A, B, A it is 2 + 0
    // against 3, and the line ends in "(3 updates in the request)".
    if (effective.size() + unknown != updates.size())
        line += " (" + Count(updates.size(), "update", "updates") + " in the request)";
    Log(line);
    if (unknown > 0)
        Log(client + ": " + Count(unknown, "update", "updates") + " of unknown lights or states ignored (" +
            unknownSample + (unknown > 3 ? ", ..." : "") + ")");
    // Comes after the log lines, so a request without a usable update is still recorded there.
    if (effective.empty()) return;
    Notify(&Observers::lights, nullptr,
           [effective](IPeripheralsLightNotifications& observer) { observer.notifyLightUpdates(effective); });
}

// The lights each client set, kept past the end of its sessions. Each record holds at most one
// state per light, and records are kept for kMaxSessions names: a further name drops the record of
// a name without an open session that set lights least recently (there is one while no more than
// kMaxSessions sessions are open; otherwise the least recent of all goes).
void SimulatedService::KeepLightsSetBy(const std::string& client, const std::vector<LightUpdate>& effective) {
    // The caller holds mutex_, which guards the records and the list of sessions. Sessions of the
    // same name share one record.
    auto record = lightsSetBy_.find(client);
    if (record == lightsSetBy_.end()) {
        if (lightsSetBy_.size() >= kMaxSessions) {
            // Collected once before the search; asking for each record would go through all
            // sessions again and again.
            std::set<std::string> open;
            for (auto& session : sessions_)
                if (session->Live()) open.insert(session->name);
            auto dropped = lightsSetBy_.end();
            for (auto at = lightsSetBy_.begin(); at != lightsSetBy_.end(); ++at) {
                // A closed name is preferred to an open one, and between two of the same sort the
                // smaller number goes. With a open and set at 1, b closed at 5 and c closed at 3,
                // the choice moves from a to b, since b is closed, and then to c, since 3 is less
                // than 5.
                const bool closed = open.count(at->first) == 0;
                const bool droppedClosed = dropped != lightsSetBy_.end() && open.count(dropped->first) == 0;
                if (dropped == lightsSetBy_.end() || (closed && !droppedClosed) ||
                    (closed == droppedClosed && at->second.set < dropped->second.set))
                    dropped = at;
            }
            lightsSetBy_.erase(dropped);
        }
        record = lightsSetBy_.emplace(client, LightsRecord()).first;
    }
    // A running number serves as the time of use: it orders the requests strictly, without a
    // clock.
    record->second.set = ++lightRequests_;
    // Lights that this request does not mention keep the state the client gave them earlier.
    for (const auto& update : effective) record->second.lights[update.getLightName()] = update.getState();
}

// The one way the service reads a provider: every getter on its client's sender, logged, and the
// values handed to `pending` when a test waits for them. A read whose provider is gone, whose
// connection was lost meanwhile or that is dropped unmade finishes without values.
template <class T, class Values>
void SimulatedService::QueueRead(const Provider<T>& entry, const std::shared_ptr<PendingRead<Values>>& pending) {
    // Finishes the read when the last copy of its job is destroyed. That covers the ways of ending
    // without values alike: the call was refused, dropped from a full queue or cleared by Stop, or
    // the job returned early. Without it a waiting test would sit out its whole limit.
    struct Unanswered {
        explicit Unanswered(std::shared_ptr<PendingRead<Values>> of) : read(std::move(of)) {}
        Unanswered(const Unanswered&) = delete;
        Unanswered& operator=(const Unanswered&) = delete;
        std::shared_ptr<PendingRead<Values>> read;
        ~Unanswered() {
            if (read) read->Finish(std::nullopt);
        }
    };
    // Held weakly, so a queued read does not keep alive a provider that has been unregistered.
    std::weak_ptr<T> provider = entry.provider;
    // Remembered separately, because an expired weak connection looks the same as that of a
    // provider of this process, which never had one.
    const bool remote = entry.connection != nullptr;
    std::weak_ptr<Connection> connection = entry.connection;
    auto unanswered = std::make_shared<Unanswered>(pending);
    courier_->Post(entry.connection, entry.name,
                   [events = events_, name = entry.name, provider, remote, connection, unanswered] {
                       // Declared outside the block below so that the values outlast the provider
                       // and the turn, both of which are let go at its end.
                       std::optional<Values> got;
                       {
                           auto live = provider.lock();
                           if (!live) return;
                           // The wait happens on the client's own sender, so it holds back further
                           // calls to this client but not those to others.
                           const auto taken = events->TakeReadTurn(name);
                           if (taken == Events::Turn::TimedOut)
                               events->Add(name + ": settings not read: " + std::to_string(kReadsAtOnce) +
                                           " reads of other providers did not end in time");
                           if (taken != Events::Turn::Taken) return;
                           // Gives the turn back on every way out of the block, an exception
                           // included. It is declared after the provider and so ends before it.
                           struct Turn {
                               Events& events;
                               ~Turn() { events.GiveReadTurn(); }
                           } turn{*events};
                           // A test that waits for the read gets the values whole, from a provider it made; the
                           // service's own reads of a remote provider keep only the line.
                           auto* proxy = dynamic_cast<typename ProxyOf<T>::Type*>(live.get());
                           // A provider of this process is not a proxy and always takes the path
                           // below, with or without a waiting test.
                           if (proxy && !unanswered->read) {
                               const auto read = ReadRendered(*proxy);
                               events->Add(SettingsLine(name, read.first, read.second));
                               return;
                           }
                           Values values = ReadValues(*live);
                           events->Add(SettingsLine(name, values, TextsOf(values)));
                           // For a remote provider the connection must still be there after the
                           // last getter; otherwise some of the values may not be the client's,
                           // and the test gets nothing.
                           if (unanswered->read && !(remote && !ostrel_standin::IsConnected(connection.lock())))
                               got = std::move(values);
                       }
                       // Given once the sender holds neither the provider nor a turn: the provider's proxy keeps
                       // its connection, whose stubs hold what is served on it (the service's root among them),
                       // so that a test that goes on after the read finds nothing of the read still held.
                       if (got) unanswered->read->Finish(std::move(got));
                   });
}

template <class Values, class T>
std::optional<Values> SimulatedService::ReadOne(const std::string& rawName, std::chrono::milliseconds limit) {
    // Started first, so the limit covers the time in the queue and the wait for a turn as well as
    // the read.
    Deadline deadline(limit, events_->Clock());
    // Cut just as Register cuts it, so that a long name still finds its entry.
    const std::string name = Shortened(rawName, kValueLimit);
    ForgetLostProviders();
    auto pending = std::make_shared<PendingRead<Values>>();
    {
        // Queued under the lock, as ReadSettings does.
        fenwari_locks::Lock guard(mutex_);
        const auto& list = ProvidersOf(static_cast<const T*>(nullptr));
        // Searched from the back: of several providers with one name, the one registered last is
        // read.
        auto at = std::find_if(list.rbegin(), list.rend(), [&](auto& entry) { return entry.name == name; });
        // An unknown name is answered at once, without using up the limit.
        if (at == list.rend()) return std::nullopt;
        QueueRead(*at, pending);
    }
    // mutex_ is free here, so the service goes on working during the wait. If the time runs out,
    // the read stays queued and may still be made and logged.
    return pending->Wait(deadline);
}

std::optional<SnmpSettingsValues> SimulatedService::ReadSnmpSettings(const std::string& providerName,
                                                                     std::chrono::milliseconds limit) {
    return ReadOne<SnmpSettingsValues, ISnmpSettings>(providerName, limit);
}

std::optional<WsdPrintSettingsValues> SimulatedService::ReadWsdPrintSettings(const std::string& providerName,
                                                                             std::chrono::milliseconds limit) {
    return ReadOne<WsdPrintSettingsValues, IWsdPrintSettings>(providerName, limit);
}

// Only queues the reads and returns; the results appear as log lines, in an order that depends on
// the clients.
void SimulatedService::ReadSettings() {
    ForgetLostProviders();
    bool none;
    {
        // Queued under the lock rather than from a copy of the lists, whose copy of a provider
        // could turn out to be its last hold.
        fenwari_locks::Lock guard(mutex_);
        // Noted under the lock but logged after it, as everywhere in the service.
        none = snmp_.empty() && wsd_.empty();
        for (auto& entry : snmp_) QueueRead(entry, std::shared_ptr<PendingRead<SnmpSettingsValues>>());
        for (auto& entry : wsd_) QueueRead(entry, std::shared_ptr<PendingRead<WsdPrintSettingsValues>>());
    }
    if (none) Log("no settings providers registered");
}

// The parts are taken one after the other, each under its own lock, so a change in between may
// show in one part and not yet in another. Wait for the service to settle first if they have to
// agree.
ServiceSnapshot SimulatedService::Snapshot() {
    ForgetLostProviders();
    ServiceSnapshot snapshot;
    {
        fenwari_locks::Lock guard(mutex_);
        snapshot.lights = lights_;
        snapshot.errors = errors_;
        for (auto& entry : snmp_) snapshot.snmpProviders.push_back(entry.name);
        for (auto& entry : wsd_) snapshot.wsdProviders.push_back(entry.name);
    }
    // Outside the block above, since LiveSessions takes mutex_ itself.
    for (auto& session : LiveSessions()) snapshot.clients.push_back(session->name);
    std::tie(snapshot.attributes, snapshot.multiTouch) = console_->State();
    return snapshot;
}

std::map<Light, LightState> SimulatedService::Lights() const {
    fenwari_locks::Lock guard(mutex_);
    return lights_;
}

std::map<Light, LightState> SimulatedService::LightsSetBy(const std::string& client) const {
    fenwari_locks::Lock guard(mutex_);
    // The name is cut as registerClient cuts it. A client without a record, because it set nothing
    // or its record was dropped, gives an empty map.
    auto at = lightsSetBy_.find(Shortened(client, kValueLimit));
    return at == lightsSetBy_.end() ? std::map<Light, LightState>() : at->second.lights;
}

std::vector<std::string> SimulatedService::Clients() const {
    std::vector<std::string> names;
    for (auto& session : LiveSessions()) names.push_back(session->name);
    return names;
}

ConsoleAttributes SimulatedService::Attributes() const {
    return console_->State().first;
}

bool SimulatedService::MultiTouch() const {
    return console_->State().second;
}

bool SimulatedService::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    Deadline deadline(limit, events_->Clock());
    return WaitUntil(done, deadline);
}

// Runs `done` on the calling thread, once at the start and again after each change, until it is
// true or the deadline has passed. It is asked before the deadline is looked at, so even a limit
// of 0 gives it one chance.
bool SimulatedService::WaitUntil(const std::function<bool()>& done, Deadline& deadline) {
    // Asked again at least this often, for what changes without the service being told.
    constexpr std::chrono::milliseconds kUntold{50};
    fenwari_locks::UniqueLock lock(events_->mutex);
    for (;;) {
        // Noted before `done` is asked. If the count is 7 here and a line is added while `done`
        // runs, it is 8 below, so the wait is skipped and `done` is asked again; noted later, that
        // change would be missed.
        const std::uint64_t seen = events_->changes;
        // `done` is the test's function and may well ask the service for RecentEvents, which needs
        // this mutex.
        lock.unlock();
        if (done()) return true;
        if (deadline.Passed()) return false;
        lock.lock();
        const auto until = deadline.NextLook(kUntold);
        // Left as soon as the count has moved or the time for the next look has come; either way
        // the outer loop asks `done` again.
        while (events_->changes == seen && lock.WaitUntil(events_->changed, until)) {
        }
    }
}

std::vector<std::string> SimulatedService::RecentEvents() const {
    fenwari_locks::Lock guard(events_->mutex);
    // A copy, oldest line first, each as it was cut by Add.
    return std::vector<std::string>(events_->recent.begin(), events_->recent.end());
}

bool SimulatedService::WaitForClients(std::chrono::milliseconds timeout) {
    Deadline deadline(timeout, events_->Clock());
    return WaitForClients(deadline);
}

bool SimulatedService::WaitForClients(Deadline& deadline) {
    // True means that the queues were empty and no sender was in a call, so whatever was posted
    // before has been delivered or dropped.
    return courier_->WaitIdle(deadline);
}

std::vector<std::string> SimulatedService::ClientsBeingCalled() const {
    return courier_->BusyClients();
}

// Final for this service: later notifications and reads are refused by the courier, and a test
// waiting for a read that was still queued gets its answer without values. The deadline is in real
// time, whatever clock is in use.
bool SimulatedService::StopCallingClients(std::chrono::steady_clock::time_point deadline) {
    return courier_->Stop(deadline);
}

}  // namespace quelt::iface::fenwari::testkit
