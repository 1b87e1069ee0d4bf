#include "ConnectionModel.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "ostrel_standin/Limits.h"

namespace ostrel_standin {

using Next = ConnectionModel::Next;
using Actions = ConnectionModel::Actions;

ConnectionModel::Caps ConnectionModel::DefaultCaps() {
    return {kMaxRequestsInService, kMaxBytesInService, kMaxBytesQueued};
}

ConnectionModel::ConnectionModel(Caps caps) : caps_(caps) {}

int ConnectionModel::ShareCap() const {
    // A connection that holds none of the pool may always have one: the share is asked no more.
    const int held = PoolShare();
    if (!caps_.share || held == 0) return caps_.requests;
    return std::max(1, std::min(caps_.requests, caps_.share(held)));
}

// The pointer leads into waiters_, so it is good only until a caller is added or erased. Null
// means that nobody waits for this call any more.
const ConnectionModel::Waiter* ConnectionModel::FindWaiter(std::uint64_t callId) const {
    for (const Waiter& waiter : waiters_)
        if (waiter.callId == callId) return &waiter;
    return nullptr;
}

ConnectionModel::Waiter* ConnectionModel::Find(std::uint64_t callId) {
    return const_cast<Waiter*>(FindWaiter(callId));
}

// Fills the gap with the last entry instead of shifting the rest, so the order of waiters_ is not
// the order in which calls began, and pointers from Find are stale afterwards. An unknown id
// changes nothing.
void ConnectionModel::Erase(std::uint64_t callId) {
    for (auto at = waiters_.begin(); at != waiters_.end(); ++at) {
        if (at->callId == callId) {
            *at = waiters_.back();
            waiters_.pop_back();
            return;
        }
    }
}

void ConnectionModel::Wake(void* context, Actions& actions) {
    for (void*& slot : actions.wake) {
        if (!slot) {
            slot = context;
            return;
        }
    }
    // More than the slots: every caller is woken, and each looks again at its state.
    assert(!"more wake-ups in one transition than Actions::wake holds");
    actions.wakeAll = true;
}

// Taking the role ends any hold-over and drops the watch, since a held role must not be armed. A
// lend stays recorded, so a caller can hold the role while another thread still serves.
void ConnectionModel::Take(Thread thread, Actions& actions) {
    holder_ = thread;
    heldOver_ = 0;
    if (armed_) {
        armed_ = false;
        actions.disarm = true;
    }
}

// Expects holder_ to be 0. The order of the checks matters: a parked caller gets the role even
// during a lend or throttle, because it needs its reply, while new reading by the pool waits for
// those to end.
void ConnectionModel::PassRole(bool buffered, Actions& actions) {
    heldOver_ = 0;
    if (lost_) {
        CloseIfDone(actions);
        return;
    }
    for (Waiter& waiter : waiters_) {
        if (waiter.state == WaiterState::Parked) {
            waiter.state = WaiterState::Running;
            // The role is taken on behalf of the sleeping thread before it wakes, so nobody can
            // slip in between, and its next AwaitStep finds itself the holder and answers Read.
            Take(waiter.thread, actions);
            Wake(waiter.context, actions);
            return;
        }
    }
    if (lentTo_ != 0 || throttled_) return;
    // Bytes already buffered have left the socket, so a watch might not fire for them; a pool
    // thread is queued instead. The queued_ flag keeps this to one outstanding post for reading.
    if (buffered) {
        if (!queued_) {
            queued_ = true;
            actions.queue = true;
        }
        return;
    }
    if (!armed_ && !queued_) {
        armed_ = true;
        actions.arm = true;
    }
}

void ConnectionModel::Release(bool buffered, Actions& actions) {
    holder_ = 0;
    PassRole(buffered, actions);
}

// Called wherever a holder or writer may have been the last one out. Setting closed_ makes the
// close action come once, and waiting for both counts keeps the socket from being closed under a
// thread that still uses it.
void ConnectionModel::CloseIfDone(Actions& actions) {
    if (lost_ && !closed_ && holder_ == 0 && writers_ == 0) {
        closed_ = true;
        armed_ = false;
        queued_ = false;
        actions.close = true;
    }
}

// Completes the actions of an event. The waiters pointer refers to the live list, not a copy, so
// it must be used before the next event changes it. Debug builds abort here on a broken invariant,
// so the state has to be consistent at each call, including the one inside Lose.
Actions ConnectionModel::Checked(Actions actions) const {
    actions.waiters = &waiters_;
    actions.inService = inService_;
#if !defined(NDEBUG)
    if (const char* broken = Violation()) {
        std::fprintf(stderr, "connection model: invariant broken: %s (after %s) in state %s\n", broken,
                     ToString(actions.next), Describe().c_str());
        std::abort();
    }
#endif
    return actions;
}

// A refused call leaves no waiter behind. Otherwise the caller is registered before it writes, so
// that a reply arriving at once finds it. Holding and NotHolding also tell whether the write was
// counted in writers_, which the caller must report back in AwaitStep or CallAbandon.
Actions ConnectionModel::CallBegin(Thread thread, std::uint64_t callId, void* context) {
    Actions actions;
    if (lost_) {
        actions.next = Next::Refused;
        return Checked(actions);
    }
    waiters_.push_back(Waiter{callId, thread, WaiterState::Running, context});
    if (holder_ == 0) {
        // The holder's write needs no count: a socket with a holder is not closed.
        Take(thread, actions);
        actions.next = Next::Holding;
    } else {
        ++writers_;
        actions.next = Next::NotHolding;
    }
    return Checked(actions);
}

// Ends a call without a reply. The counted flag must match what CallBegin or WriteBlocked did, or
// writers_ goes wrong and the close comes too early or not at all.
Actions ConnectionModel::CallAbandon(Thread thread, std::uint64_t callId, Buffered buffered, bool counted) {
    Actions actions;
    Erase(callId);
    if (counted) --writers_;
    if (holder_ == thread) Release(buffered, actions);
    CloseIfDone(actions);
    actions.next = Next::Empty;
    return Checked(actions);
}

ConnectionModel::Awaited ConnectionModel::AwaitStep(Thread thread, std::uint64_t callId, Buffered buffered,
                                                    bool written) {
    Actions actions;
    if (written) {
        --writers_;
        CloseIfDone(actions);
    }
    Waiter* self = Find(callId);
    if (!self || self->state == WaiterState::Done || lost_) {
        actions.next = self && self->state == WaiterState::Done ? Next::Collect : Next::Empty;
        Erase(callId);
        // The role may have been passed to this caller after another thread delivered its reply,
        // or left free by its own nested serve: pass it on.
        if (holder_ == thread) holder_ = 0;
        if (holder_ == 0) PassRole(buffered, actions);
        return {Checked(actions)};
    }
    if (holder_ != 0 && holder_ != thread) {
        self->state = WaiterState::Parked;
        return {Checked(actions), true};
    }
    if (holder_ == 0) Take(thread, actions);
    actions.next = Next::Read;
    return {Checked(actions)};
}

// A holder stuck in its write gives the role up so that someone else can read meanwhile. It is
// counted as a writer before the Release, because on a lost connection the Release could otherwise
// close the socket in the middle of the write.
Actions ConnectionModel::WriteBlocked(Thread thread, Buffered buffered) {
    Actions actions;
    if (holder_ == thread) {
        // Still writing, no longer the holder: counted as a writer until its AwaitStep.
        ++writers_;
        Release(buffered, actions);
    }
    actions.next = Next::NotHolding;
    return Checked(actions);
}

Actions ConnectionModel::WriteBegin() {
    Actions actions;
    if (closed_) {
        actions.next = Next::Refused;
    } else {
        ++writers_;
    }
    return Checked(actions);
}

Actions ConnectionModel::WriteEnd() {
    Actions actions;
    --writers_;
    CloseIfDone(actions);
    return Checked(actions);
}

Actions ConnectionModel::RequestFrame(Thread thread, bool pool, std::size_t length, bool depthFull, bool bufferedBehind,
                                      std::uint64_t parent) {
    Actions actions;
    if (lost_) return Checked(StopReading(thread));
    const Waiter* of = pool || parent == 0 ? nullptr : FindWaiter(parent);
    const bool chained = of && of->thread == thread;
    if (!pool && !chained) {
        // Not of this caller's call chain: served on a pool thread, never on this stack. The
        // caller must read on for its reply, so the request is queued whatever is in service
        // (refusing it would lose a legitimate call); only a peer that sends more than may be
        // queued while this end waits for it loses its connection.
        if (detachedBytes_ + length > caps_.bytesQueued) {
            const std::size_t queued = detachedBytes_;
            actions = Lose();
            actions.cap = Cap::Queued;
            actions.bytesInService = queued;
            if (holder_ == thread) holder_ = 0;
            CloseIfDone(actions);
            actions.next = Next::Flooded;
            return Checked(actions);
        }
        // Posted within the pool's share; beyond it, it waits (in order) for a serve to end.
        if (PoolShare() < ShareCap())
            actions.post = true;
        else
            ++unposted_;
        ++inService_;
        bytesInService_ += length;
        ++detached_;
        detachedBytes_ += length;
        actions.next = Next::Detach;
        return Checked(actions);
    }
    if (depthFull) {
        actions.next = Next::RefuseNesting;
        actions.cap = Cap::Nesting;
        return Checked(actions);
    }
    // A pool thread at a cap stops reading (back-pressure), the requests handed over and waiting
    // counted, which go first; a callback of a caller's call is served on the caller's stack
    // whatever the caps: its call waits for it.
    const bool atCap = inService_ - onStacks_ >= ShareCap();
    const bool tooBig = bytesInService_ + length > caps_.bytes;
    if (pool && (atCap || tooBig)) {
        actions.cap = atCap ? Cap::InService : Cap::Bytes;
        actions.bytesInService = bytesInService_;
        // Nobody reads requests until a serve ends. A caller that waits is still given the role,
        // to read its reply.
        throttled_ = true;
        Release(true, actions);
        actions.next = Next::Stop;
        return Checked(actions);
    }
    ++inService_;
    bytesInService_ += length;
    if (!pool) ++onStacks_;
    lentTo_ = thread;
    ++lendSeq_;
    actions.lend = true;
    Release(bufferedBehind, actions);
    actions.next = Next::Serve;
    return Checked(actions);
}

Actions ConnectionModel::ServeEnd(Thread thread, bool pool, std::size_t length, Buffered buffered) {
    Actions actions;
    --inService_;
    bytesInService_ -= length;
    if (!pool) --onStacks_;
    if (!lost_ && unposted_ > 0 && PoolShare() < ShareCap()) {
        // A request handed over waited for the pool's share: it is posted now.
        --unposted_;
        actions.post = true;
    }
    const bool unthrottled = throttled_;
    throttled_ = false;
    if (lentTo_ == thread) lentTo_ = 0;
    if (lost_) {
        CloseIfDone(actions);
        actions.next = pool ? Next::Leave : Next::Continue;
        return Checked(actions);
    }
    if (pool) {
        if (holder_ == 0 && waiters_.empty()) {
            Take(thread, actions);
            actions.next = Next::ReadOn;
        } else {
            if (holder_ == 0) PassRole(buffered || unthrottled, actions);
            actions.next = Next::Leave;
        }
    } else {
        // The caller comes back for the role in AwaitStep. When its reply has come meanwhile and
        // no other caller comes for the role, the socket is watched again now.
        bool running = false;
        for (const Waiter& waiter : waiters_)
            if (waiter.state == WaiterState::Running) running = true;
        if (holder_ == 0 && !running) PassRole(buffered || unthrottled, actions);
        actions.next = Next::Continue;
    }
    return Checked(actions);
}

// An ownCall of 0 marks a pool thread. Unexpected covers both an unknown id and a second reply to
// a call already answered, and leaves the role where it is.
Actions ConnectionModel::ReplyFrame(Thread thread, std::uint64_t ownCall, std::uint64_t callId, bool bufferedBehind) {
    Actions actions;
    (void)thread;
    const bool pool = ownCall == 0;
    if (lost_) return Checked(StopReading(thread));
    Waiter* waiter = Find(callId);
    if (!waiter || waiter->state == WaiterState::Done) {
        actions.next = Next::Unexpected;
        return Checked(actions);
    }
    // The context is copied out first, because Erase below invalidates waiter.
    actions.deliver = waiter->context;
    if (!pool && callId == ownCall) {
        Erase(callId);
        if (waiters_.empty() && !bufferedBehind && lentTo_ == 0 && !throttled_) {
            // Held over: the socket stays unwatched until this thread calls again or the guard
            // finds the hold-over unchanged.
            holder_ = 0;
            heldOver_ = thread;
            ++lendSeq_;
            actions.lend = true;
        } else {
            Release(bufferedBehind, actions);
        }
        actions.next = Next::Own;
        return Checked(actions);
    }
    // Marked Done before the role is released, so that PassRole, which looks for parked callers,
    // does not hand the role to one that has its reply already.
    waiter->state = WaiterState::Done;
    Wake(waiter->context, actions);
    if (pool) {
        // Callers are active on this end: leave the role to them.
        Release(bufferedBehind, actions);
        actions.next = Next::Leave;
    } else {
        actions.next = Next::ReadOn;
    }
    return Checked(actions);
}

// Used once the connection is lost. The result has not gone through Checked, which the callers
// add.
Actions ConnectionModel::StopReading(Thread thread) {
    // What is still buffered of a lost connection is dropped unread.
    Actions actions;
    if (holder_ == thread) holder_ = 0;
    CloseIfDone(actions);
    actions.next = Next::Leave;
    return actions;
}

// Nothing is left to read for now. A pool thread gives the role up, to a parked caller or the
// watch, while a caller keeps it because its reply is still to come.
Actions ConnectionModel::ReadBlocked(Thread thread, bool pool) {
    Actions actions;
    if (pool && holder_ == thread) {
        Release(false, actions);
        actions.next = Next::Leave;
    } else {
        actions.next = Next::ReadOn;
    }
    return Checked(actions);
}

// Lose runs while the failed reader still counts as holder, so the close is decided here, after
// the role is dropped, and lands in the same actions as the loss. It also works when the
// connection was lost before.
Actions ConnectionModel::ReadFailed(Thread thread) {
    Actions actions = Lose();
    if (holder_ == thread) holder_ = 0;
    CloseIfDone(actions);
    actions.next = Next::Leave;
    return Checked(actions);
}

// The watch is one-shot, so it counts as disarmed whatever happens next. A firing that arrives
// after someone took the role, or during a lend or throttle, queues nothing.
Actions ConnectionModel::WatchFired() {
    Actions actions;
    armed_ = false;
    if (!lost_ && holder_ == 0 && lentTo_ == 0 && !throttled_ && !queued_) {
        queued_ = true;
        actions.queue = true;
    }
    return Checked(actions);
}

Actions ConnectionModel::PoolBegin(Thread thread, std::size_t detachedLength) {
    Actions actions;
    if (detached_ > unposted_ && !lost_) {
        // Whichever post this thread came for, one comes for each request handed over and posted:
        // any other is left to read.
        --detached_;
        detachedBytes_ -= detachedLength;
        actions.next = Next::ServeDetached;
        return Checked(actions);
    }
    queued_ = false;
    if (lost_ || holder_ != 0 || lentTo_ != 0 || throttled_) {
        // Whoever holds or is lent the role, or the serve whose end lifts the throttle, passes it
        // on: nothing is left unwatched.
        if (!lost_ && holder_ == 0 && lentTo_ == 0 && !throttled_) PassRole(false, actions);
        actions.next = Next::Leave;
        return Checked(actions);
    }
    Take(thread, actions);
    actions.next = Next::Read;
    return Checked(actions);
}

// With no thread to read the connection, what arrives would stay unread, so it is given up as
// lost.
Actions ConnectionModel::PoolRefused() {
    queued_ = false;
    return Lose();
}

Actions ConnectionModel::GuardTick(Buffered buffered) {
    Actions actions;
    if (!lost_ && (lentTo_ != 0 || heldOver_ != 0) && holder_ == 0 && lendSeq_ == guardSeen_) {
        // The lend or hold-over has lasted a whole look: the socket is watched meanwhile.
        lentTo_ = 0;
        PassRole(buffered, actions);
    }
    guardSeen_ = lendSeq_;
    actions.lentOut = lentTo_ != 0 || heldOver_ != 0;
    return Checked(actions);
}

Actions ConnectionModel::Lose() {
    Actions actions;
    if (lost_) return Checked(actions);
    lost_ = true;
    actions.lost = true;
    actions.wakeAll = true;
    actions.shutdown = !closed_;
    for (Waiter& waiter : waiters_)
        if (waiter.state == WaiterState::Parked) waiter.state = WaiterState::Running;
    lentTo_ = 0;
    heldOver_ = 0;
    throttled_ = false;
    if (detached_ > 0) {
        inService_ -= detached_;
        bytesInService_ -= detachedBytes_;
        detached_ = 0;
        detachedBytes_ = 0;
        unposted_ = 0;
        actions.dropDetached = true;
    }
    CloseIfDone(actions);
    return Checked(actions);
}

const char* ConnectionModel::Violation() const {
    bool running = false;
    for (std::size_t i = 0; i < waiters_.size(); ++i) {
        const Waiter& waiter = waiters_[i];
        for (std::size_t j = i + 1; j < waiters_.size(); ++j)
            if (waiters_[j].callId == waiter.callId) return "two callers wait for one call id";
        if (waiter.thread == 0) return "a caller without a thread";
        if (waiter.state == WaiterState::Parked) {
            if (holder_ == 0) return "a caller is parked while the role is free";
            if (holder_ == waiter.thread) return "the holder of the role is parked";
            if (lost_) return "a caller is parked on a lost connection";
        }
        if (waiter.state == WaiterState::Running) running = true;
    }
    if (inService_ < 0) return "requests in service out of bounds";
    if (detachedBytes_ > caps_.bytesQueued) return "bytes queued over their bound";
    if (unposted_ < 0 || unposted_ > detached_) return "requests waiting for the pool out of bounds";
    if (onStacks_ < 0 || onStacks_ > inService_ - detached_) return "serves on callers' stacks out of bounds";
    if (inService_ == 0 && bytesInService_ != 0) return "bytes in service without a request";
    if (lentTo_ != 0 && inService_ == 0) return "a lend without a serve";
    if (throttled_ && inService_ == 0) return "throttled with no serve to lift it";
    if (writers_ < 0) return "negative writers";
    if (detached_ < 0 || detached_ > inService_ || detachedBytes_ > bytesInService_)
        return "requests handed over out of bounds";
    if (lost_ && detached_ != 0) return "a lost connection keeps requests handed over";
    if (closed_ && (!lost_ || holder_ != 0 || writers_ != 0)) return "closed while in use";
    if (closed_ && (armed_ || queued_)) return "a closed socket is watched";
    if (lost_ && (lentTo_ != 0 || throttled_)) return "a lost connection is lent or throttled";
    // The holder reads what arrives: a watch would wake the watching thread for nothing.
    if (holder_ != 0 && armed_) return "a held role is armed";
    if (heldOver_ != 0 && (holder_ != 0 || lentTo_ != 0 || lost_)) return "a hold-over of a role not free";
    // Nothing that arrives can stay unread: a free role that nobody is lent and nothing throttles
    // is watched, or a running caller comes for it.
    if (!lost_ && holder_ == 0 && lentTo_ == 0 && heldOver_ == 0 && !throttled_ && !armed_ && !queued_ && !running)
        return "the free role is unwatched";
    return nullptr;
}

std::string ConnectionModel::Describe() const {
    std::string text = "holder " + std::to_string(holder_) + " lent " + std::to_string(lentTo_) + " held over " +
                       std::to_string(heldOver_) + " lends " + std::to_string(lendSeq_) + "/" +
                       std::to_string(guardSeen_) + (armed_ ? " armed" : "") + (queued_ ? " queued" : "") +
                       (throttled_ ? " throttled" : "") + " in service " + std::to_string(inService_) + " (" +
                       std::to_string(bytesInService_) + " bytes)" +
                       (detached_ ? " handed over " + std::to_string(detached_) : "") +
                       (unposted_ ? " waiting " + std::to_string(unposted_) : "") +
                       (onStacks_ ? " on stacks " + std::to_string(onStacks_) : "") + " writers " +
                       std::to_string(writers_) + (lost_ ? " lost" : "") + (closed_ ? " closed" : "") + " waiters";
    for (const Waiter& waiter : waiters_) {
        static const char* const states[] = {"running", "parked", "done"};
        text += " " + std::to_string(waiter.callId) + "@" + std::to_string(waiter.thread) + ":" +
                states[static_cast<int>(waiter.state)];
    }
    return text;
}

const char* ToString(Next next) {
    switch (next) {
        case Next::Refused: return "Refused";
        case Next::Holding: return "Holding";
        case Next::NotHolding: return "NotHolding";
        case Next::Read: return "Read";
        case Next::Collect: return "Collect";
        case Next::Empty: return "Empty";
        case Next::Serve: return "Serve";
        case Next::RefuseNesting: return "RefuseNesting";
        case Next::Stop: return "Stop";
        case Next::Detach: return "Detach";
        case Next::Flooded: return "Flooded";
        case Next::ServeDetached: return "ServeDetached";
        case Next::Own: return "Own";
        case Next::ReadOn: return "ReadOn";
        case Next::Leave: return "Leave";
        case Next::Unexpected: return "Unexpected";
        case Next::Continue: return "Continue";
    }
    return "?";
}

}  // namespace ostrel_standin
