// The real connection (Connection) over a scripted channel, without sockets: a scheduler
// lets one of its threads move at a time (callers, serving threads, the stub a request runs in)
// and picks, from a seeded generator, which moves next or whether the watch fires, the guard
// looks or the peer sends. Every lock, parked wait, read and write of the connection is a point
// where the scheduler may pick another thread. A schedule that hangs, loses a reply or leaves the
// connection unwatched fails with its seed, the schedule and the connection's state; the same
// seed replays it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Connection.h"
#include "EndpointIo.h"
#include "Waiting.h"
#include "Watcher.h"
#include "ostrel_standin/Frame.h"
#include "ostrel_standin/Limits.h"
#include "ostrel_standin/RegistryHandler.h"

namespace {

using namespace ostrel_standin;
using Bytes = std::vector<std::uint8_t>;

// ---- the scheduler ----

class Scheduler final : public Waits {
public:
    struct Event {
        const char* name;
        std::function<bool()> enabled;
        std::function<void()> run;
    };

    explicit Scheduler(unsigned seed) : rng_(seed) {}
    ~Scheduler() override {
        for (auto& actor : actors_) actor->thread.join();
    }

    // A thread of the world, stopped until the scheduler picks it.
    void Spawn(std::string name, std::function<void()> body) {
        auto actor = std::make_unique<Actor>();
        Actor* self = actor.get();
        self->scheduler = this;
        self->name = std::move(name);
        self->ready = [] { return true; };
        {
            std::lock_guard<std::mutex> guard(mutex_);
            actors_.push_back(std::move(actor));
        }
        self->thread = std::thread([this, self, body = std::move(body)] {
            current = self;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return self->go; });
                self->go = false;
            }
            body();
            {
                std::lock_guard<std::mutex> guard(mutex_);
                self->done = true;
            }
            changed_.notify_all();
        });
    }

    // On a thread of the world: stops until the scheduler picks it again, which it does only once
    // `ready` holds or, for a `timed` wait, once nothing else can move (the wait's time passes).
    // Elsewhere nothing.
    static void Yield(const char* at, std::function<bool()> ready, bool timed = false) {
        Actor* self = current;
        if (!self) return;
        Scheduler& scheduler = *self->scheduler;
        std::unique_lock<std::mutex> lock(scheduler.mutex_);
        self->at = at;
        self->ready = std::move(ready);
        self->timed = timed;
        self->stopped = true;
        scheduler.changed_.notify_all();
        scheduler.changed_.wait(lock, [&] { return self->go; });
        self->go = false;
    }

    // One of `n` things, from the seeded generator (on any thread of the world: one runs at a time).
    static std::size_t Choose(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(running->rng_);
    }
    static bool OneIn(std::size_t n) { return Choose(n) == 0; }

    // Moves the world until nothing can: false, with `why`, when threads are left that cannot move
    // or the steps run out.
    bool Run(const std::vector<Event>& events, int maxSteps, std::string& why) {
        running = this;
        for (int step = 0; step < maxSteps; ++step) {
            std::vector<Actor*> stopped;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                for (auto& actor : actors_)
                    if (!actor->done) stopped.push_back(actor.get());
            }
            // Every thread of the world is stopped: their state may be looked at from here.
            std::vector<std::function<void()>> moves;
            std::vector<std::string> names;
            for (Actor* actor : stopped) {
                if (!actor->ready()) continue;
                moves.push_back([this, actor] { Resume(*actor); });
                names.push_back(actor->name);
            }
            for (const Event& event : events) {
                if (!event.enabled()) continue;
                moves.push_back(event.run);
                names.push_back(event.name);
            }
            if (moves.empty()) {
                for (Actor* actor : stopped) {
                    if (!actor->timed) continue;
                    moves.push_back([this, actor] { Resume(*actor); });
                    names.push_back(actor->name + "(time)");
                }
            }
            if (moves.empty()) {
                if (stopped.empty()) return true;
                why = "nothing can move:";
                for (Actor* actor : stopped) why += " " + actor->name + " at " + actor->at;
                return false;
            }
            const std::size_t pick = Choose(moves.size());
            schedule_ += names[pick] + " ";
            moves[pick]();
        }
        why = "more than " + std::to_string(maxSteps) + " steps";
        return false;
    }

    const std::string& Schedule() const { return schedule_; }

    // Threads left stopped for good (after a failed run): they and what they use are never freed.
    void Abandon() {
        for (auto& actor : actors_) actor->thread.detach();
        actors_.clear();
    }

    // Waits: every lock and parked wait of a thread of the world is a point of the schedule.
    void Lock(std::unique_lock<std::mutex>& lock) override {
        std::mutex* mutex = lock.mutex();
        Yield("lock", [mutex] {
            if (!mutex->try_lock()) return false;
            mutex->unlock();
            return true;
        });
        lock.lock();
    }
    void Await(std::unique_lock<std::mutex>& lock, Signal& signal, PollPolicy& policy,
               std::chrono::microseconds budget) override {
        if (!current) return waiting::Await(lock, signal, policy, budget);
        lock.unlock();
        Yield("parked", [&signal] { return signal.Given(); });
        lock.lock();
    }

    static Scheduler* running;

private:
    struct Actor {
        Scheduler* scheduler = nullptr;
        std::string name;
        std::thread thread;
        std::function<bool()> ready;
        const char* at = "start";
        bool timed = false;
        bool go = false;
        bool stopped = true;
        bool done = false;
    };

    void Resume(Actor& actor) {
        std::unique_lock<std::mutex> lock(mutex_);
        actor.stopped = false;
        actor.go = true;
        changed_.notify_all();
        // A thread that blocks outside the scheduler stops the world: nothing else can tell.
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return actor.stopped || actor.done; })) {
            std::fprintf(stderr, "%s blocked outside the scheduler after %s; schedule: %s\n", actor.name.c_str(),
                         actor.at, schedule_.c_str());
            std::abort();
        }
    }

    static thread_local Actor* current;

    std::mt19937 rng_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Actor>> actors_;
    std::string schedule_;
};

Scheduler* Scheduler::running = nullptr;
thread_local Scheduler::Actor* Scheduler::current = nullptr;

// ---- the world: a scripted channel, its watcher and the peer ----

Bytes Encode(std::uint64_t callId, frame::Kind kind, const Bytes& payload) {
    std::uint8_t header[frame::kHeaderSize];
    frame::EncodeHeader(frame::Header{callId, kind, static_cast<std::uint32_t>(payload.size())}, header);
    Bytes bytes(header, header + sizeof header);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// A request of the peer's to this end's root stub: its object id, then what the stub does ('e'
// echoes, 'w' waits until a 'g' has been served, 'g' opens that gate) and text.
Bytes PeerRequest(const std::string& body) {
    Bytes bytes(4, 0);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

struct World {
    // The peer's side of the channel.
    std::deque<std::uint8_t> inbound;                  // arrived at this end, unread
    std::deque<Bytes> toSend;                          // frames the peer sends next, in order
    frame::Decoder fromEnd;                            // what this end wrote
    std::map<std::uint64_t, std::uint64_t> nestedFor;  // the peer's call → this end's call it holds up
    std::map<std::uint64_t, Bytes> heldReply;
    std::map<std::uint64_t, std::string> answered;  // the peer's calls answered: the reply's text
    Bytes cut;                                      // part of a frame that the peer sends last, then nothing more
    bool silent = false;                            // the cut has gone
    bool peerClosed = false;
    bool stalled = false;  // the peer reads no more: every write waits until its deadline
    // Time as this end's clock tells it: it moves only when a write waits for its deadline or a
    // silent peer's frame deadline comes.
    Clock::TimePoint now = Clock::TimePoint(std::chrono::seconds(1));
    std::chrono::milliseconds writeDeadline{0};  // as this end set it on the channel; 0 until set
    bool shut = false;
    bool closed = false;
    // The watcher's side.
    std::shared_ptr<Watched> watched;
    bool armed = false;
    bool guarding = false;
    bool due = false;  // a frame's deadline asked for (ExpireAt), at dueAt
    Clock::TimePoint dueAt{};
    bool forgotten = false;
    int posts = 0;
    bool gate = false;

    // This end wrote `bytes`: the peer answers a request at once, or first calls back with a nested
    // request when its text starts with 'n', and answers it once that is answered.
    void Received(const std::uint8_t* bytes, std::size_t size) {
        if (silent) return;
        fromEnd.Feed(bytes, size);
        frame::Header header;
        const std::uint8_t* payload = nullptr;
        while (fromEnd.Next(header, payload) == frame::Decoder::Status::Frame) {
            const Bytes body(payload, payload + header.length);
            if (header.kind == frame::Kind::Request) {
                if (!body.empty() && body[0] == 'n') {
                    const std::uint64_t nested = 1000 + header.callId;
                    nestedFor[nested] = header.callId;
                    heldReply[header.callId] = body;
                    toSend.push_back(Encode(nested, frame::Kind::Request, PeerRequest("e nested")));
                } else {
                    toSend.push_back(Encode(header.callId, frame::Kind::Reply, body));
                }
                continue;
            }
            answered[header.callId] = header.kind == frame::Kind::Reply ? std::string(body.begin(), body.end()) : "-";
            const auto held = nestedFor.find(header.callId);
            if (held != nestedFor.end()) {
                toSend.push_back(Encode(held->second, frame::Kind::Reply, heldReply[held->second]));
                nestedFor.erase(held);
            }
        }
    }
};

class ScriptedChannel final : public Channel {
public:
    explicit ScriptedChannel(World& world) : world_(world) {}

    std::uint32_t PeerProcessId() const override { return 0; }
    void SetReadLinger(std::chrono::microseconds) override {}
    void SetWriteDeadline(std::chrono::milliseconds deadline) override { world_.writeDeadline = deadline; }
    Status Receive(std::uint8_t* area, std::size_t room, std::size_t& got) override {
        got = 0;
        World& w = world_;
        // Waits for bytes, the peer's close or the shutdown; or the read linger passes.
        Scheduler::Yield(
            "receive", [&w] { return !w.inbound.empty() || w.peerClosed || w.shut; }, true);
        if (w.shut) return Status::Failed;
        if (!w.inbound.empty()) {
            while (got < room && !w.inbound.empty()) {
                area[got++] = w.inbound.front();
                w.inbound.pop_front();
            }
            return Status::Done;
        }
        return w.peerClosed ? Status::Closed : Status::Blocked;
    }
    std::size_t Pending() override { return world_.inbound.size(); }
    Status Send(const Part* parts, std::size_t count, bool atOnce, std::size_t& sent) override {
        sent = 0;
        Scheduler::Yield("send", [] { return true; });
        if (world_.shut) return Status::Failed;
        if (world_.peerClosed) return Status::Closed;
        // A write that may wait waits until its deadline passes; with none set it would wait for
        // ever (until the connection is shut down, which nobody does then).
        if (world_.stalled && atOnce) return Status::Blocked;
        if (world_.stalled) {
            World& w = world_;
            if (w.writeDeadline.count() <= 0) {
                Scheduler::Yield("send without a deadline", [&w] { return w.shut; });
                return Status::Failed;
            }
            w.now += w.writeDeadline;
            return Status::Blocked;
        }
        // Now and then the socket is full: a write that must not wait says so, another goes in part.
        if (atOnce && Scheduler::OneIn(4)) return Status::Blocked;
        std::size_t total = 0;
        for (std::size_t i = 0; i < count; ++i) total += parts[i].size;
        std::size_t goes = total > 1 && Scheduler::OneIn(4) ? total / 2 : total;
        for (std::size_t i = 0; i < count && goes > 0; ++i) {
            const std::size_t n = std::min(goes, parts[i].size);
            world_.Received(static_cast<const std::uint8_t*>(parts[i].data), n);
            sent += n;
            goes -= n;
        }
        return Status::Done;
    }
    void Shutdown() override { world_.shut = true; }
    void Close() override { world_.closed = true; }

private:
    World& world_;
};

class ScriptedWatcher final : public Watcher {
public:
    ScriptedWatcher(World& world, Scheduler& scheduler) : world_(world), scheduler_(scheduler) {}

    bool Watch(std::uint64_t, const std::shared_ptr<Watched>& connection) override {
        world_.watched = connection;
        world_.armed = true;
        return true;
    }
    void Arm(std::uint64_t) override { world_.armed = true; }
    void Disarm(std::uint64_t) override { world_.armed = false; }
    void Forget(std::uint64_t) override {
        world_.forgotten = true;
        world_.armed = false;
    }
    // Each hand-over to the pool is a serving thread of its own.
    bool Post(std::shared_ptr<Watched> connection) override {
        scheduler_.Spawn("pool" + std::to_string(++world_.posts), [connection] { connection->Work(); });
        return true;
    }
    void LendStarted() override { world_.guarding = true; }
    void ExpireAt(std::uint64_t, std::chrono::steady_clock::time_point at) override {
        world_.due = true;
        world_.dueAt = at;
    }

private:
    World& world_;
    Scheduler& scheduler_;
};

// This end's root stub, as the peer's requests ask (PeerRequest).
class ScriptStub final : public ostrel::IStub {
public:
    explicit ScriptStub(World& world) : world_(world) {}
    std::int32_t GetObjectId() const override { return 0; }
    const void* GetObjectPointer() const override { return this; }
    std::shared_ptr<ostrel::ByteStream> Receive(std::shared_ptr<ostrel::ByteStream> request,
                                                std::shared_ptr<ostrel::ConnectionHandler>) override {
        const std::uint8_t* body = request->Data() + request->ReadPosition();
        const std::size_t size = request->Remaining();
        World& w = world_;
        if (size > 0 && body[0] == 'w') Scheduler::Yield("serving until the gate opens", [&w] { return w.gate; });
        if (size > 0 && body[0] == 'g') w.gate = true;
        auto reply = std::make_shared<ostrel::ByteStream>();
        reply->Write(body, static_cast<unsigned>(size));
        return reply;
    }
    void IncreaseReferenceCount() override {}
    std::int32_t DecreaseReferenceCount(std::int32_t) override { return 1; }
    bool IsGenerated() const override { return false; }

private:
    World& world_;
};

// ---- the cases ----

struct Case {
    const char* name;
    std::vector<std::string> calls;     // this end's calls, each on a thread of its own ('n': nested callback)
    std::vector<std::string> requests;  // the peer's requests, sent from the start
    bool loss;                          // the peer may close at any point
    // The peer's last request is cut after this many bytes and the peer goes silent (0: none):
    // the clock then moves to the frame deadline.
    std::size_t stallAfter = 0;
    bool stopsReading = false;  // the peer may stop reading at any point
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// The run in progress, for the invariant check of the model, which aborts.
std::string* runInProgress = nullptr;

void SayWhereOnAbort(int) {
    if (runInProgress) std::fprintf(stderr, "\naborted in %s\n", runInProgress->c_str());
    if (Scheduler::running) std::fprintf(stderr, "schedule: %s\n", Scheduler::running->Schedule().c_str());
}

// This end's clock: the world's time.
class WorldClock final : public Clock {
public:
    explicit WorldClock(const World& world) : world_(world) {}
    TimePoint Now() const override { return world_.now; }

private:
    const World& world_;
};

// One schedule of a case: empty when it ends as it should, else what went wrong.
std::string RunOnce(const Case& c, unsigned seed) {
    auto* world = new World;
    auto* scheduler = new Scheduler(seed);
    auto* clock = new WorldClock(*world);
    Scheduler::running = scheduler;
    auto connection = std::make_shared<Connection>(
        std::make_unique<ScriptedChannel>(*world), std::make_unique<ScriptedWatcher>(*world, *scheduler), *scheduler,
        true, *clock, Deadlines{kWriteDeadline, kFrameDeadline, kReadLinger});
    auto end = std::make_shared<ConnectionEnd>(true, connection);
    RootRegistration root;
    root.factory = [world](unsigned, std::shared_ptr<ostrel::ConnectionHandler>) {
        return std::make_shared<ScriptStub>(*world);
    };
    root.identity = world;
    root.interfaceName = "Script";
    end->InstallRoot(root);
    connection->Start(end, nullptr);

    std::vector<std::string> replies(c.calls.size(), "(none)");
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
        scheduler->Spawn("call" + std::to_string(i + 1), [&, i] {
            auto request = std::make_shared<ostrel::ByteStream>();
            request->Write(c.calls[i].data(), static_cast<unsigned>(c.calls[i].size()));
            auto reply = end->Send(request, false);
            replies[i] = reply ? std::string(reply->Data(), reply->Data() + reply->Size()) : "(empty)";
        });
    }
    for (std::size_t i = 0; i < c.requests.size(); ++i)
        world->toSend.push_back(Encode(i + 1, frame::Kind::Request, PeerRequest(c.requests[i])));
    if (c.stallAfter > 0) {
        world->cut = Encode(c.requests.size() + 1, frame::Kind::Request, PeerRequest("e never whole"));
        world->cut.resize(c.stallAfter);
    }

    World& w = *world;
    const std::vector<Scheduler::Event> events = {
        // The peer sends (a frame, or the first part of one).
        {"peer", [&w] { return !w.toSend.empty() && !w.peerClosed && !w.silent; },
         [&w] {
             Bytes& next = w.toSend.front();
             const std::size_t part = next.size() > 1 && Scheduler::OneIn(3) ? next.size() / 2 : next.size();
             w.inbound.insert(w.inbound.end(), next.begin(), next.begin() + static_cast<std::ptrdiff_t>(part));
             next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(part));
             if (next.empty()) w.toSend.pop_front();
         }},
        // Between two frames, the peer sends part of one and goes silent.
        {"cut", [&w] { return !w.cut.empty() && !w.silent && w.toSend.empty(); },
         [&w] {
             w.inbound.insert(w.inbound.end(), w.cut.begin(), w.cut.end());
             w.silent = true;
         }},
        // The one-shot watch fires for bytes or the peer's close.
        {"watch", [&w] { return w.armed && (!w.inbound.empty() || w.peerClosed); },
         [&w] {
             w.armed = false;
             w.watched->Fired();
         }},
        // The guard looks while lends go on.
        {"guard", [&w] { return w.guarding; }, [&w] { w.guarding = w.watched->GuardTick(); }},
        {"stall", [&w, &c] { return c.stopsReading && !w.stalled; }, [&w] { w.stalled = true; }},
        // The watching thread looks at a frame's deadline: when the peer has gone silent, the clock
        // moves to it; else the peer's next bytes come first, and the look is early.
        {"deadline", [&w] { return w.due; },
         [&w] {
             w.due = false;
             if (w.silent) w.now = std::max(w.now, w.dueAt);
             w.watched->FrameDue();
         }},
        {"close", [&w, &c] { return c.loss && !w.peerClosed; },
         [&w] {
             w.peerClosed = true;
             w.toSend.clear();
         }},
    };
    std::string where = std::string(c.name) + ", seed " + std::to_string(seed);
    runInProgress = &where;
    std::string why;
    const bool ended = scheduler->Run(events, 20000, why);
    runInProgress = nullptr;

    auto fail = [&](const std::string& what) {
        return where + ": " + what + "\n  state: " + connection->Describe() + "\n  schedule: " + scheduler->Schedule();
    };
    if (!ended) {
        const std::string failure = fail(why);
        // Its threads stay stopped for good: they, the world and the connection are never freed.
        scheduler->Abandon();
        new std::shared_ptr<ConnectionEnd>(std::move(end));
        Scheduler::running = nullptr;
        return failure;
    }
    std::string failure;
    // A peer that stopped reading costs the connection as soon as a write to it waited.
    const bool stoppedReading = w.stalled && connection->Lost();
    if (c.stallAfter > 0 || stoppedReading) {
        if (c.stallAfter > 0 && connection->Describe().find("frame deadline") == std::string::npos)
            failure += "the stalled peer's connection was not lost at the frame deadline; ";
        if (!connection->Released() || !w.closed || !w.forgotten) failure += "the lost connection was not released; ";
    } else if (!w.peerClosed) {
        for (std::size_t i = 0; i < c.calls.size(); ++i)
            if (replies[i] != c.calls[i]) failure += "call " + std::to_string(i + 1) + " got " + replies[i] + "; ";
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            const auto answer = w.answered.find(i + 1);
            if (answer == w.answered.end() || answer->second != c.requests[i])
                failure += "the peer's request " + std::to_string(i + 1) + " was not answered; ";
        }
        if (!w.inbound.empty() || !w.toSend.empty()) failure += "frames left unread; ";
        if (connection->Lost()) failure += "the connection was lost; ";
        if (!w.armed) failure += "the idle connection is not watched; ";
    } else if (!connection->Released() || !w.closed || !w.forgotten) {
        failure += "the lost connection was not released; ";
    }
    if (!failure.empty()) failure = fail(failure);
    end.reset();
    connection.reset();
    world->watched.reset();
    delete scheduler;
    delete clock;
    delete world;
    Scheduler::running = nullptr;
    return failure;
}

class ConnectionSchedules : public testing::TestWithParam<Case> {};

TEST_P(ConnectionSchedules, EveryScheduleEndsWithEveryReplyAndTheConnectionWatched) {
    const Case& c = GetParam();
    const auto previous = std::signal(SIGABRT, SayWhereOnAbort);
    constexpr unsigned kSeeds = 300;
    for (unsigned seed = 1; seed <= kSeeds; ++seed) {
        const std::string failure = RunOnce(c, seed);
        if (!failure.empty()) {
            ADD_FAILURE() << failure;
            break;
        }
    }
    std::signal(SIGABRT, previous);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionSchedules,
    testing::Values(
        // Callers that read each other's replies and serve a nested callback, pool threads serving the
        // peer's requests meanwhile.
        Case{"callers and the peer's requests", {"n1", "e2"}, {"e a", "e b"}, false},
        Case{"three callers", {"e1", "e2", "e3"}, {"e a"}, false},
        // A serve that waits for the next request: only the guard's revoking of the lend has it read.
        Case{"a serve that waits for the next request", {}, {"w first", "g second"}, false},
        Case{"a waiting serve beside a caller", {"e1"}, {"w first", "g second"}, false},
        // The peer may go at any point: every caller returns and the connection is released.
        Case{"callers and requests, the peer lost anywhere", {"n1", "e2"}, {"e a", "e b"}, true},
        // The peer may stop reading at any point: the first write that waits ends the connection,
        // every caller returns and the connection is released.
        Case{"callers and requests, the peer stops reading anywhere", {"n1", "e2"}, {"e a", "e b"}, false, 0, true},
        // A peer that goes silent within a frame: lost at the frame deadline, whoever holds the role
        // (a caller waiting for its reply, a serving thread) or none, every caller returned.
        Case{"callers and requests, the peer silent within a header", {"n1", "e2"}, {"e a"}, false, 7},
        Case{"callers and requests, the peer silent within a body",
             {"n1", "e2"},
             {"e a"},
             false,
             frame::kHeaderSize + 3},
        Case{"the peer's requests alone, the peer silent within a body", {}, {"e a"}, false, frame::kHeaderSize + 3}),
    [](const testing::TestParamInfo<Case>& info) { return "Case" + std::to_string(info.index); });

}  // namespace
