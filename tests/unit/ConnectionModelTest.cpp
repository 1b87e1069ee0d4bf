// The connection model without threads or sockets: its transitions row by row, and every
// interleaving of a small configuration (two callers, a pool reader, the guard, the socket watch,
// a peer that answers one call with a nested callback, and optionally the loss of the connection).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "ConnectionModel.h"
#include "ostrel_standin/Limits.h"

namespace {

using ostrel_standin::ConnectionModel;
using ostrel_standin::kMaxBytesInService;
using ostrel_standin::kMaxRequestsInService;
using Next = ConnectionModel::Next;
using Actions = ConnectionModel::Actions;

void* Context(int i) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(i));
}

// ---- the transition table ----

TEST(ConnectionModel, AFreshConnectionIsWatched) {
    ConnectionModel model;
    EXPECT_TRUE(model.Armed());
    EXPECT_TRUE(model.RoleFree());
    EXPECT_EQ(model.Violation(), nullptr);
}

TEST(ConnectionModel, ACallerTakesTheFreeRoleAndReadsItsOwnReply) {
    ConnectionModel model;
    EXPECT_EQ(model.CallBegin(1, 7, Context(1)).next, Next::Holding);
    EXPECT_EQ(model.Holder(), 1u);
    EXPECT_EQ(model.AwaitStep(1, 7, false).actions.next, Next::Read);
    const Actions own = model.ReplyFrame(1, 7, 7, false);
    EXPECT_EQ(own.next, Next::Own);
    EXPECT_TRUE(model.RoleFree());
    EXPECT_TRUE(model.Waiters().empty());
}

// The caller reads its own reply: the watch is stopped while it holds the role, so the reply does
// not also wake the watching thread, and armed again when it lets go.
TEST(ConnectionModel, TheWatchIsStoppedWhileAThreadHoldsTheRole) {
    struct Case {
        const char* name;
        bool (*take)(ConnectionModel&);  // true: the step disarmed
    };
    const Case cases[] = {
        {"a caller that begins on the free role",
         [](ConnectionModel& m) { return m.CallBegin(1, 7, Context(1)).disarm; }},
        {"a caller that comes for the free role after its write",
         [](ConnectionModel& m) {
             m.CallBegin(2, 8, Context(2));  // holds
             m.CallBegin(1, 7, Context(1));  // a counted writer
             m.ReplyFrame(2, 8, 8, false);   // role free again: armed
             return m.Armed() && m.AwaitStep(1, 7, false, true).actions.disarm;
         }},
        {"a pool thread that reads on after a serve the guard revoked",
         [](ConnectionModel& m) {
             m.WatchFired();
             m.PoolBegin(3);
             m.RequestFrame(3, true, 1, false, false);  // lent
             m.GuardTick(false);
             m.GuardTick(false);  // a whole look: the socket is armed again
             return m.Armed() && m.ServeEnd(3, true, 1, false).disarm;
         }},
    };
    for (const Case& c : cases) {
        ConnectionModel model;
        EXPECT_TRUE(c.take(model)) << c.name;
        EXPECT_FALSE(model.Armed()) << c.name;
        EXPECT_FALSE(model.RoleFree()) << c.name;
        EXPECT_EQ(model.Violation(), nullptr) << c.name;
    }
}

// A caller that read its own reply with nobody else waiting holds the role over: its next call
// takes it with no watch to stop, and the guard arms the socket once a hold-over lasts a look.
TEST(ConnectionModel, ACallersHoldOverSpansCallsUntilTheGuardEndsIt) {
    ConnectionModel model;
    model.CallBegin(1, 7, Context(1));
    const Actions own = model.ReplyFrame(1, 7, 7, false);
    EXPECT_EQ(own.next, Next::Own);
    EXPECT_TRUE(own.lend) << "the guard must look";
    EXPECT_FALSE(own.arm);
    EXPECT_TRUE(model.RoleFree());
    EXPECT_EQ(model.HeldOver(), 1u);
    EXPECT_EQ(model.Violation(), nullptr);

    const Actions next = model.CallBegin(1, 8, Context(1));
    EXPECT_EQ(next.next, Next::Holding);
    EXPECT_FALSE(next.disarm) << "the watch is off already";
    EXPECT_EQ(model.HeldOver(), 0u);
    model.ReplyFrame(1, 8, 8, false);

    const Actions first = model.GuardTick(false);
    EXPECT_TRUE(first.lentOut) << "a hold-over is out";
    EXPECT_FALSE(first.arm) << "not yet a whole look";
    const Actions second = model.GuardTick(false);
    EXPECT_FALSE(second.lentOut);
    EXPECT_TRUE(second.arm);
    EXPECT_TRUE(model.Armed());
    EXPECT_EQ(model.HeldOver(), 0u);

    // What came meanwhile is handed to the pool instead.
    model.CallBegin(1, 9, Context(1));
    model.ReplyFrame(1, 9, 9, false);
    model.GuardTick(true);
    EXPECT_TRUE(model.GuardTick(true).queue);
}

// With other callers waiting, or more bytes buffered, the role is passed on at once.
TEST(ConnectionModel, NoHoldOverWhileOthersNeedTheRole) {
    ConnectionModel waiting;
    waiting.CallBegin(1, 1, Context(1));
    waiting.CallBegin(2, 2, Context(2));
    waiting.AwaitStep(2, 2, false, true);  // parks
    const Actions handed = waiting.ReplyFrame(1, 1, 1, false);
    EXPECT_EQ(handed.wake[0], Context(2));
    EXPECT_EQ(waiting.HeldOver(), 0u);
    EXPECT_EQ(waiting.Holder(), 2u);

    ConnectionModel buffered;
    buffered.CallBegin(1, 1, Context(1));
    const Actions behind = buffered.ReplyFrame(1, 1, 1, true);
    EXPECT_TRUE(behind.queue);
    EXPECT_EQ(buffered.HeldOver(), 0u);

    // A role taken while the watch has fired already (or is queued) needs no disarming.
    ConnectionModel fired;
    fired.WatchFired();
    EXPECT_FALSE(fired.CallBegin(1, 9, Context(1)).disarm);
}

TEST(ConnectionModel, ASecondCallerParksAndIsHandedItsReply) {
    ConnectionModel model;
    model.CallBegin(1, 1, Context(1));
    EXPECT_EQ(model.CallBegin(2, 2, Context(2)).next, Next::NotHolding);
    EXPECT_TRUE(model.AwaitStep(2, 2, false, true).park);
    model.AwaitStep(1, 1, false);
    const Actions handed = model.ReplyFrame(1, 1, 2, false);
    EXPECT_EQ(handed.next, Next::ReadOn);
    EXPECT_EQ(handed.wake[0], Context(2));
    EXPECT_EQ(handed.deliver, Context(2)) << "the reply goes to the caller that is woken";
    EXPECT_EQ(model.ReplyFrame(1, 1, 1, false).deliver, Context(1)) << "the reader's own";
    EXPECT_EQ(model.AwaitStep(2, 2, false).actions.next, Next::Collect);
}

TEST(ConnectionModel, TheFreedRoleGoesToAParkedCaller) {
    ConnectionModel model;
    model.CallBegin(1, 1, Context(1));
    model.CallBegin(2, 2, Context(2));
    model.AwaitStep(2, 2, false, true);  // parks
    const Actions own = model.ReplyFrame(1, 1, 1, false);
    EXPECT_EQ(own.next, Next::Own);
    EXPECT_EQ(own.wake[0], Context(2));
    EXPECT_EQ(model.Holder(), 2u);
    EXPECT_EQ(model.AwaitStep(2, 2, false).actions.next, Next::Read);
}

TEST(ConnectionModel, ARequestIsServedOnALendAndThePoolThreadReadsOn) {
    ConnectionModel model;
    model.WatchFired();
    EXPECT_EQ(model.PoolBegin(3).next, Next::Read);
    const Actions serve = model.RequestFrame(3, true, 100, false, false);
    EXPECT_EQ(serve.next, Next::Serve);
    EXPECT_TRUE(serve.lend);
    EXPECT_EQ(model.LentTo(), 3u);
    EXPECT_EQ(model.InService(), 1);
    EXPECT_EQ(model.ServeEnd(3, true, 100, false).next, Next::ReadOn);
    EXPECT_EQ(model.Holder(), 3u);
    EXPECT_EQ(model.InService(), 0);
    const Actions blocked = model.ReadBlocked(3, true);
    EXPECT_EQ(blocked.next, Next::Leave);
    EXPECT_TRUE(blocked.arm);
}

TEST(ConnectionModel, TheGuardRevokesALendThatLasts) {
    ConnectionModel model;
    model.WatchFired();
    model.PoolBegin(3);
    model.RequestFrame(3, true, 10, false, true);
    const Actions actions = model.GuardTick(true);
    EXPECT_TRUE(actions.lentOut);  // first look: the lend is new
    EXPECT_FALSE(actions.queue);
    const Actions revoked = model.GuardTick(true);
    EXPECT_FALSE(revoked.lentOut);  // unchanged since: revoked, the rest is read
    EXPECT_TRUE(revoked.queue);
    EXPECT_EQ(model.LentTo(), 0u);
    // The lender finds its lend gone and leaves the role to the pool thread queued for it.
    EXPECT_EQ(model.PoolBegin(4).next, Next::Read);
    EXPECT_EQ(model.ServeEnd(3, true, 10, false).next, Next::Leave);
}

TEST(ConnectionModel, AtTheCapOfRequestsThePoolStopsReading) {
    ConnectionModel model;
    model.WatchFired();
    model.PoolBegin(100);
    for (int i = 0; i < kMaxRequestsInService; ++i) {
        ASSERT_EQ(model.RequestFrame(100 + i, true, 1, false, true).next, Next::Serve);
        model.GuardTick(true);
        model.GuardTick(true);
        ASSERT_EQ(model.PoolBegin(101 + i).next, Next::Read) << i;
    }
    const Actions stop = model.RequestFrame(200, true, 1, false, true);
    EXPECT_EQ(stop.next, Next::Stop);
    EXPECT_EQ(stop.cap, ConnectionModel::Cap::InService);
    EXPECT_TRUE(model.Throttled());
    EXPECT_FALSE(stop.arm || stop.queue) << "throttled: nobody reads until a serve ends";
    // A waiting caller that reads at the cap queues the request for the pool instead; it waits for
    // the pool's share.
    model.CallBegin(300, 1, Context(1));
    const Actions queued = model.RequestFrame(300, false, 1, false, true);
    EXPECT_EQ(queued.next, Next::Detach);
    EXPECT_FALSE(queued.post);
    // A serve ends: the queued request is posted, and reading goes on.
    const Actions end = model.ServeEnd(100, true, 1, true);
    EXPECT_TRUE(end.post);
    EXPECT_FALSE(model.Throttled());
    EXPECT_EQ(end.next, Next::Leave);  // a caller waits: the role is left to it
    EXPECT_EQ(model.PoolBegin(400, 1).next, Next::ServeDetached);
}

TEST(ConnectionModel, TheBytesInServiceAreBudgeted) {
    ConnectionModel model;
    model.WatchFired();
    model.PoolBegin(1);
    const std::size_t big = kMaxBytesInService / 2 + 1;
    ASSERT_EQ(model.RequestFrame(1, true, big, false, false).next, Next::Serve);
    model.GuardTick(false);
    model.GuardTick(true);
    ASSERT_EQ(model.PoolBegin(2).next, Next::Read);
    const Actions stop = model.RequestFrame(2, true, big, false, true);
    EXPECT_EQ(stop.next, Next::Stop);
    EXPECT_EQ(stop.cap, ConnectionModel::Cap::Bytes);
    EXPECT_EQ(stop.bytesInService, big);
    EXPECT_EQ(model.BytesInService(), big);
}

// A caller that waits for its reply reads on whatever is in service: a callback of its call is
// served on its stack, any other request is queued for the pool; only beyond the bytes that may be
// queued is the peer taken to flood, and its connection lost.
TEST(ConnectionModel, AWaitingCallerNeverRefusesARequestAndLosesOnlyAFloodingPeer) {
    ConnectionModel model(ConnectionModel::Caps{1, 100, 30});
    model.WatchFired();
    model.PoolBegin(9);
    ASSERT_EQ(model.RequestFrame(9, true, 10, false, false).next, Next::Serve);  // the pool's share
    ASSERT_EQ(model.CallBegin(1, 1, Context(1)).next, Next::Holding);
    EXPECT_EQ(model.RequestFrame(1, false, 10, false, true, 1).next, Next::Serve) << "its own callback, at the cap";
    EXPECT_EQ(model.ServeEnd(1, false, 10, true).next, Next::Continue);
    ASSERT_EQ(model.AwaitStep(1, 1, true).actions.next, Next::Read);
    for (int i = 0; i < 3; ++i) {
        const Actions queued = model.RequestFrame(1, false, 10, false, true);
        ASSERT_EQ(queued.next, Next::Detach) << i;
        EXPECT_FALSE(queued.post) << "the pool's share is taken: it waits";
    }
    EXPECT_EQ(model.Detached(), 3);
    EXPECT_EQ(model.PoolShare(), 1);
    EXPECT_FALSE(model.Lost());
    const Actions flooded = model.RequestFrame(1, false, 1, false, true);
    EXPECT_EQ(flooded.next, Next::Flooded);
    EXPECT_EQ(flooded.cap, ConnectionModel::Cap::Queued);
    EXPECT_EQ(flooded.bytesInService, 30u);
    EXPECT_TRUE(flooded.lost);
    EXPECT_TRUE(flooded.dropDetached) << "what was queued goes with the connection";
    EXPECT_EQ(model.Holder(), 0u);
    EXPECT_EQ(model.AwaitStep(1, 1, false).actions.next, Next::Empty);
}

TEST(ConnectionModel, ANestedRequestBeyondTheDepthIsRefused) {
    ConnectionModel model;
    model.CallBegin(1, 1, Context(1));
    const Actions refused = model.RequestFrame(1, false, 10, true, false, 1);
    EXPECT_EQ(refused.next, Next::RefuseNesting);
    EXPECT_EQ(refused.cap, ConnectionModel::Cap::Nesting);
    EXPECT_EQ(model.Holder(), 1u) << "the refusing caller reads on";
    EXPECT_EQ(model.InService(), 0);
}

// A request that is not a callback of the reading caller's call goes to the pool: the caller
// reads on, a pool thread serves it first, and a loss forgets those not yet taken up.
TEST(ConnectionModel, ACallerHandsRequestsOutsideItsCallChainToThePool) {
    ConnectionModel model;
    model.CallBegin(1, 1, Context(1));
    model.CallBegin(2, 2, Context(2));
    ASSERT_EQ(model.AwaitStep(1, 1, false).actions.next, Next::Read);
    for (const std::uint64_t parent : {std::uint64_t{0}, std::uint64_t{2}, std::uint64_t{99}}) {
        SCOPED_TRACE(parent);
        const Actions handed = model.RequestFrame(1, false, 10, false, true, parent);
        EXPECT_EQ(handed.next, Next::Detach);
        EXPECT_TRUE(handed.post);
        EXPECT_EQ(model.Holder(), 1u) << "the caller reads on";
    }
    EXPECT_EQ(model.InService(), 3);
    EXPECT_EQ(model.Detached(), 3);
    const Actions served = model.PoolBegin(5, 10);
    EXPECT_EQ(served.next, Next::ServeDetached);
    EXPECT_EQ(model.Detached(), 2);
    EXPECT_EQ(model.RequestFrame(1, false, 10, false, true, 1).next, Next::Serve) << "its own callback";
    const Actions lost = model.Lose();
    EXPECT_TRUE(lost.dropDetached);
    EXPECT_EQ(model.Detached(), 0);
    EXPECT_EQ(model.InService(), 2) << "the two serves under way";
    EXPECT_EQ(model.BytesInService(), 20u);
    EXPECT_EQ(model.Violation(), nullptr);
}

TEST(ConnectionModel, LossWakesEveryCallerAndClosesWhenNobodyReadsOrWrites) {
    ConnectionModel model;
    model.CallBegin(1, 1, Context(1));
    model.CallBegin(2, 2, Context(2));
    EXPECT_EQ(model.AwaitStep(1, 1, false).actions.next, Next::Read);
    model.AwaitStep(2, 2, false, true);                 // parks
    ASSERT_NE(model.WriteBegin().next, Next::Refused);  // a reply being written
    const Actions lost = model.Lose();
    EXPECT_TRUE(lost.lost);
    EXPECT_TRUE(lost.wakeAll);
    EXPECT_TRUE(lost.shutdown);
    EXPECT_FALSE(lost.close) << "a thread still reads and one writes";
    EXPECT_EQ(model.AwaitStep(2, 2, false).actions.next, Next::Empty);
    EXPECT_FALSE(model.WriteEnd().close);
    const Actions failed = model.ReadFailed(1);
    EXPECT_TRUE(failed.close);
    EXPECT_FALSE(failed.lost) << "reported once";
    EXPECT_TRUE(model.Closed());
    EXPECT_EQ(model.WriteBegin().next, Next::Refused);
    EXPECT_EQ(model.CallBegin(3, 3, Context(3)).next, Next::Refused);
    EXPECT_EQ(model.AwaitStep(1, 1, false).actions.next, Next::Empty);
}

TEST(ConnectionModel, AReplyNobodyWaitsForIsUnexpected) {
    ConnectionModel model;
    model.WatchFired();
    model.PoolBegin(1);
    EXPECT_EQ(model.ReplyFrame(1, 0, 42, false).next, Next::Unexpected);
}

TEST(ConnectionModel, AThreadThatCannotBeStartedLosesTheConnection) {
    ConnectionModel model;
    const Actions fired = model.WatchFired();
    ASSERT_TRUE(fired.queue);
    const Actions refused = model.PoolRefused();
    EXPECT_TRUE(refused.lost);
    EXPECT_TRUE(refused.close);
}

TEST(ConnectionModel, AReplyToAnOuterCallOfTheSameThreadIsHandedOver) {
    // Thread 1 waits for call 1, serves a nested request and calls again (call 2) within it.
    ConnectionModel model;
    model.CallBegin(1, 1, Context(1));
    model.AwaitStep(1, 1, false);
    ASSERT_EQ(model.RequestFrame(1, false, 5, false, false, 1).next, Next::Serve);
    ASSERT_EQ(model.CallBegin(1, 2, Context(2)).next, Next::Holding);
    model.AwaitStep(1, 2, false);
    const Actions outer = model.ReplyFrame(1, 2, 1, false);
    EXPECT_EQ(outer.next, Next::ReadOn);
    EXPECT_EQ(model.ReplyFrame(1, 2, 2, false).next, Next::Own);
    EXPECT_EQ(model.ServeEnd(1, false, 5, false).next, Next::Continue);
    EXPECT_EQ(model.AwaitStep(1, 1, false).actions.next, Next::Collect);
    EXPECT_EQ(model.Violation(), nullptr);
}

// Whether a frame is buffered is asked only while no other thread may be reading the decoder: the
// role is free or the asker's.
struct Probe {
    const ConnectionModel* model;
    ConnectionModel::Thread asker;
    bool answer;
    int asked = 0;
    int whileAnotherReads = 0;

    static bool Ask(const void* of) {
        auto* probe = static_cast<Probe*>(const_cast<void*>(of));
        ++probe->asked;
        const ConnectionModel::Thread holder = probe->model->Holder();
        if (holder != 0 && holder != probe->asker) ++probe->whileAnotherReads;
        return probe->answer;
    }
    ConnectionModel::Buffered Buffered() { return ConnectionModel::Buffered(&Ask, this); }
};

TEST(ConnectionModel, WhetherAFrameIsBufferedIsAskedOnlyWhileNoOtherThreadReads) {
    ConnectionModel model;
    model.WatchFired();
    model.PoolBegin(3);
    ASSERT_EQ(model.RequestFrame(3, true, 10, false, false).next, Next::Serve);  // lent, the role free
    ASSERT_EQ(model.CallBegin(1, 1, Context(1)).next, Next::Holding);            // a caller reads meanwhile
    Probe whileHeld{&model, 3, true};
    EXPECT_EQ(model.ServeEnd(3, true, 10, whileHeld.Buffered()).next, Next::Leave);
    model.GuardTick(whileHeld.Buffered());
    EXPECT_EQ(whileHeld.whileAnotherReads, 0);
    // The caller has its reply and the role is free: the guard revokes the next lend, and the
    // answer decides how the socket is watched.
    ASSERT_EQ(model.AwaitStep(1, 1, false).actions.next, Next::Read);
    ASSERT_EQ(model.ReplyFrame(1, 1, 1, false).next, Next::Own);
    model.WatchFired();
    ASSERT_EQ(model.PoolBegin(4).next, Next::Read);
    ASSERT_EQ(model.RequestFrame(4, true, 10, false, false).next, Next::Serve);
    Probe free{&model, 0, true};
    model.GuardTick(free.Buffered());
    const Actions revoked = model.GuardTick(free.Buffered());
    EXPECT_GT(free.asked, 0);
    EXPECT_EQ(free.whileAnotherReads, 0);
    EXPECT_TRUE(revoked.queue) << "a buffered frame is handed to the pool";
}

// ---- every interleaving of a small configuration ----

// Frames as the simulated socket carries them: requests from the peer and replies to our calls.
struct Frame {
    bool request;
    std::uint64_t callId;
    std::uint64_t parent = 0;  // a request's: the call of this end it is a callback of
};

enum class Pc : std::uint8_t {
    Begin,
    Write,
    Await,
    Parked,
    Reading,
    ServeWrite,
    ServeEnd,
    Done,  // callers
    Idle,  // a pool thread not at work
};

struct Actor {
    ConnectionModel::Thread thread;
    std::uint64_t callId;  // 0 for a pool thread
    Pc pc;
    bool holding = false;
    bool woken = false;
    bool gotReply = false;
    std::uint64_t serving = 0;  // the peer's request it serves (kPeerCall: the callback), or 0
    bool written = false;       // wrote its request, AwaitStep not yet called
};

constexpr std::uint64_t kPeerCall = 100;

struct World {
    ConnectionModel model;
    std::vector<Actor> actors;
    std::deque<Frame> inbound;           // arrived at this end, in order
    std::deque<Frame> outgoing;          // what the peer is about to send
    int queued = 0;                      // pool work items not yet taken up
    std::deque<std::uint64_t> detached;  // the requests handed to the pool, in order
    bool lossAllowed = false;
    bool peerClosed = false;
    bool watch = true;  // the socket's one-shot watch as the poller has it: armed

    std::string Key() const {
        std::string key = model.Describe();
        for (const Actor& actor : actors)
            key += "|" + std::to_string(static_cast<int>(actor.pc)) + (actor.holding ? "h" : "") +
                   (actor.woken ? "w" : "") + (actor.gotReply ? "r" : "") +
                   (actor.serving ? "s" + std::to_string(actor.serving) : "") + (actor.written ? "t" : "");
        for (const Frame& frame : inbound)
            key += (frame.request ? "<R" : "<A") + std::to_string(frame.callId) + "/" + std::to_string(frame.parent);
        for (const Frame& frame : outgoing) key += (frame.request ? ">R" : ">A") + std::to_string(frame.callId);
        for (const std::uint64_t call : detached) key += "d" + std::to_string(call);
        return key + "q" + std::to_string(queued) + (peerClosed ? "x" : "") + (lossAllowed ? "L" : "") +
               (watch ? "W" : "");
    }
};

// The peer: answers call 1 with a callback first (its reply to call 1 follows the reply to the
// callback), call 2 at once.
void PeerReceives(World& world, bool request, std::uint64_t callId) {
    if (world.peerClosed) return;
    if (request && callId == 1) world.outgoing.push_back({true, kPeerCall, 1});
    if (request && callId == 2) world.outgoing.push_back({false, 2});
    if (!request && callId == kPeerCall) world.outgoing.push_back({false, 1});
}

void Apply(World& world, const Actions& actions) {
    for (void* context : actions.wake) {
        if (!context) continue;
        Actor& actor = world.actors[reinterpret_cast<std::uintptr_t>(context) - 1];
        if (actor.pc == Pc::Parked) actor.woken = true;
    }
    if (actions.wakeAll)
        for (Actor& actor : world.actors)
            if (actor.pc == Pc::Parked) actor.woken = true;
    world.queued += int{actions.queue} + int{actions.post};  // one post each
    if (actions.dropDetached) world.detached.clear();
    if (actions.disarm) world.watch = false;
    if (actions.arm) world.watch = true;
    if (actions.close) world.watch = false;
}

bool Buffered(const World& world) {
    return !world.inbound.empty();
}

// The enabled steps of a world, as closures applied to a copy.
struct Explorer {
    std::unordered_set<std::string> seen;
    std::size_t terminals = 0;
    std::size_t states = 0;
    std::vector<std::string> failures;

    void Fail(const World& world, const std::string& why) {
        if (failures.size() < 5) failures.push_back(why + " in " + world.Key());
    }

    void Check(const World& world) {
        if (const char* broken = world.model.Violation()) Fail(world, std::string("invariant: ") + broken);
        if (world.watch != world.model.Armed()) Fail(world, "the socket's watch is not the model's");
        // Bytes that the holder reads itself must not wake the watching thread too.
        if (world.watch && !world.model.RoleFree()) Fail(world, "the socket is armed while its role is held");
    }

    void Explore(const World& world) {
        if (!failures.empty()) return;
        if (!seen.insert(world.Key()).second) return;
        ++states;
        bool any = false;
        auto step = [&](auto&& change) {
            World next = world;
            change(next);
            Check(next);
            any = true;
            Explore(next);
        };
        for (std::size_t i = 0; i < world.actors.size(); ++i) {
            const Actor& actor = world.actors[i];
            const bool pool = actor.callId == 0;
            switch (actor.pc) {
                case Pc::Begin:
                    step([&](World& w) {
                        Actor& a = w.actors[i];
                        const Actions actions = w.model.CallBegin(a.thread, a.callId, Context(static_cast<int>(i) + 1));
                        Apply(w, actions);
                        a.holding = actions.next == Next::Holding;
                        a.pc = actions.next == Next::Refused ? Pc::Done : Pc::Write;
                    });
                    break;
                case Pc::Write:
                    // The write goes at once, or would wait (the holder lets go of the role first).
                    for (int blocks = 0; blocks < (actor.holding ? 2 : 1); ++blocks) {
                        step([&](World& w) {
                            Actor& a = w.actors[i];
                            if (blocks) {
                                Apply(w, w.model.WriteBlocked(a.thread, Buffered(w) && w.model.RoleFree()));
                                a.holding = false;
                            }
                            // A holder reads at once; any other caller was a counted writer, whose
                            // first AwaitStep ends the write.
                            PeerReceives(w, true, a.callId);
                            a.written = !a.holding;
                            a.pc = a.holding ? Pc::Reading : Pc::Await;
                        });
                    }
                    break;
                case Pc::Await:
                    step([&](World& w) {
                        Actor& a = w.actors[i];
                        const bool mine = w.model.RoleFree() || w.model.Holder() == a.thread;
                        const auto awaited = w.model.AwaitStep(a.thread, a.callId, mine && Buffered(w), a.written);
                        const Actions& actions = awaited.actions;
                        a.written = false;
                        Apply(w, actions);
                        if (awaited.park) {
                            a.pc = Pc::Parked;
                        } else if (actions.next == Next::Read) {
                            a.pc = Pc::Reading;
                        } else if (actions.next == Next::Collect || actions.next == Next::Empty) {
                            if (actions.next == Next::Collect) a.gotReply = true;
                            a.pc = Pc::Done;
                        }
                    });
                    break;
                case Pc::Parked:
                    if (actor.woken)
                        step([&](World& w) {
                            w.actors[i].woken = false;
                            w.actors[i].pc = Pc::Await;
                        });
                    break;
                case Pc::Idle:
                    if (world.queued > 0)
                        step([&](World& w) {
                            --w.queued;
                            // The simulation's requests are all of 1 byte.
                            const Actions actions = w.model.PoolBegin(w.actors[i].thread, 1);
                            Apply(w, actions);
                            if (actions.next == Next::Read) w.actors[i].pc = Pc::Reading;
                            if (actions.next == Next::ServeDetached) {
                                w.actors[i].serving = w.detached.front();
                                w.detached.pop_front();
                                w.actors[i].pc = Pc::ServeWrite;
                            }
                        });
                    break;
                case Pc::Reading:
                    if (world.inbound.empty()) {
                        // The read waits: the peer's close ends it; a pool thread's wait may end
                        // empty-handed.
                        if (world.peerClosed)
                            step([&](World& w) {
                                Apply(w, w.model.ReadFailed(w.actors[i].thread));
                                w.actors[i].pc = pool ? Pc::Idle : Pc::Await;
                            });
                        step([&](World& w) {
                            const Actions actions = w.model.ReadBlocked(w.actors[i].thread, pool);
                            Apply(w, actions);
                            if (actions.next == Next::Leave) w.actors[i].pc = Pc::Idle;
                        });
                        break;
                    }
                    step([&](World& w) {
                        Actor& a = w.actors[i];
                        const Frame frame = w.inbound.front();
                        const bool behind = w.inbound.size() > 1;
                        if (frame.request) {
                            const Actions actions =
                                w.model.RequestFrame(a.thread, pool, 1, false, behind, frame.parent);
                            if (actions.next != Next::Stop) w.inbound.pop_front();
                            Apply(w, actions);
                            if (actions.next == Next::Leave) {
                                a.pc = pool ? Pc::Idle : Pc::Await;
                            } else if (actions.next == Next::Serve) {
                                a.serving = frame.callId;
                                a.pc = Pc::ServeWrite;
                            } else if (actions.next == Next::Stop) {
                                a.pc = Pc::Idle;
                            } else if (actions.next == Next::Detach) {
                                // Handed to the pool: this caller reads on.
                                w.detached.push_back(frame.callId);
                            } else {
                                Fail(w, std::string("request answered with ") + ostrel_standin::ToString(actions.next));
                            }
                            return;
                        }
                        const Actions actions = w.model.ReplyFrame(a.thread, a.callId, frame.callId, behind);
                        if (actions.next == Next::Unexpected) {
                            Fail(w, "a reply found nobody waiting");
                            return;
                        }
                        w.inbound.pop_front();
                        // A reply for another caller: the simulation delivers it with the wake.
                        for (Actor& other : w.actors)
                            if (other.callId == frame.callId && &other != &a) other.gotReply = true;
                        Apply(w, actions);
                        if (actions.next == Next::Own) {
                            a.gotReply = true;
                            a.pc = Pc::Done;
                        } else if (actions.next == Next::Leave) {
                            a.pc = pool ? Pc::Idle : Pc::Await;
                        }
                    });
                    break;
                case Pc::ServeWrite:
                    step([&](World& w) {
                        if (w.model.WriteBegin().next != Next::Refused) {
                            PeerReceives(w, false, w.actors[i].serving);
                            Apply(w, w.model.WriteEnd());
                        }
                        w.actors[i].pc = Pc::ServeEnd;
                    });
                    break;
                case Pc::ServeEnd:
                    step([&](World& w) {
                        Actor& a = w.actors[i];
                        const bool mine = w.model.RoleFree() || w.model.Holder() == a.thread;
                        const Actions actions = w.model.ServeEnd(a.thread, pool, 1, mine && Buffered(w));
                        Apply(w, actions);
                        a.serving = 0;
                        if (actions.next == Next::ReadOn) a.pc = Pc::Reading;
                        if (actions.next == Next::Leave) a.pc = Pc::Idle;
                        if (actions.next == Next::Continue) a.pc = Pc::Await;
                    });
                    break;
                case Pc::Done: break;
            }
        }
        // The peer sends its next frame; the watch fires for what has arrived (or the close).
        if (!world.outgoing.empty() && !world.peerClosed)
            step([&](World& w) {
                w.inbound.push_back(w.outgoing.front());
                w.outgoing.pop_front();
            });
        if (world.watch && (!world.inbound.empty() || world.peerClosed))
            step([&](World& w) {
                w.watch = false;  // one-shot
                Apply(w, w.model.WatchFired());
            });
        if (world.model.LentTo() != 0 || world.model.HeldOver() != 0)
            step([&](World& w) { Apply(w, w.model.GuardTick(Buffered(w) && w.model.RoleFree())); });
        if (world.lossAllowed && !world.peerClosed)
            step([&](World& w) {
                // The peer goes: what it had not sent is gone, and this end loses the connection.
                w.peerClosed = true;
                w.outgoing.clear();
                Apply(w, w.model.Lose());
            });
        if (!any) Terminal(world);
    }

    void Terminal(const World& world) {
        ++terminals;
        for (const Actor& actor : world.actors) {
            if (actor.callId != 0 && actor.pc != Pc::Done) return Fail(world, "a caller never returns");
            if (actor.callId == 0 && actor.pc != Pc::Idle) return Fail(world, "a pool thread never leaves");
            if (!world.peerClosed && actor.callId != 0 && !actor.gotReply) return Fail(world, "a reply was lost");
        }
        if (world.model.InService() != 0) return Fail(world, "a request stays in service");
        if (world.peerClosed) {
            if (!world.model.Closed()) Fail(world, "the lost connection was not released");
            return;
        }
        if (!world.inbound.empty() || !world.outgoing.empty()) return Fail(world, "frames left unread");
        if (!world.model.RoleFree()) return Fail(world, "the role is held at the end");
        if (!world.watch) Fail(world, "the idle connection is not watched");
    }
};

World Configuration(bool loss, ConnectionModel::Caps caps = ConnectionModel::DefaultCaps()) {
    World world;
    world.model = ConnectionModel(caps);
    world.lossAllowed = loss;
    world.actors.push_back({1, 1, Pc::Begin});  // its call brings a nested callback
    world.actors.push_back({2, 2, Pc::Begin});
    world.actors.push_back({3, 0, Pc::Idle});  // pool threads
    world.actors.push_back({4, 0, Pc::Idle});
    return world;
}

TEST(ConnectionModel, EveryInterleavingOfTwoCallersAPoolReaderTheGuardAndANestedCallbackEnds) {
    Explorer explorer;
    explorer.Explore(Configuration(false));
    for (const auto& failure : explorer.failures) ADD_FAILURE() << failure;
    std::printf("%zu states, %zu ends\n", explorer.states, explorer.terminals);
    EXPECT_GT(explorer.terminals, 0u);
}

// At a cap of one request in service, with a request of the peer's own beside the callback: the
// pool stops reading at the cap, the callers read on and queue what is not theirs, and every call
// and request still ends (no serve waits for a reply that nobody reads).
TEST(ConnectionModel, EveryInterleavingAtACapOfOneRequestInServiceEnds) {
    for (const bool loss : {false, true}) {
        SCOPED_TRACE(loss ? "the connection lost anywhere" : "no loss");
        World world = Configuration(loss, ConnectionModel::Caps{1, 100, 100});
        world.outgoing.push_back({true, 200, 0});
        Explorer explorer;
        explorer.Explore(world);
        for (const auto& failure : explorer.failures) ADD_FAILURE() << failure;
        std::printf("%zu states, %zu ends\n", explorer.states, explorer.terminals);
        EXPECT_GT(explorer.terminals, 0u);
    }
}

TEST(ConnectionModel, EveryInterleavingWithTheConnectionLostAnywhereEndsReleased) {
    Explorer explorer;
    explorer.Explore(Configuration(true));
    for (const auto& failure : explorer.failures) ADD_FAILURE() << failure;
    std::printf("%zu states, %zu ends\n", explorer.states, explorer.terminals);
    EXPECT_GT(explorer.terminals, 0u);
}

}  // namespace
