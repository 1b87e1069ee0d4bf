#include "Connection.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "CallTrace.h"
#include "EndpointIo.h"
#include "FrameBudget.h"
#include "LargeRequests.h"
#include "Nesting.h"
#include "PeerLog.h"
#include "Tap.h"
#include "ostrel_standin/Limits.h"
#include "ostrel_standin/Socket.h"

namespace ostrel_standin {

using ostrel::ByteStream;

namespace {

// Incremented before use, so the first connection gets id 1.
std::atomic<std::uint64_t> connectionCounter{0};

// Starts at 1, since 0 in the thread's own variable means that it has no name yet.
std::atomic<ConnectionModel::Thread> nextThread{1};

thread_local ConnectionModel::Thread thisThread FENWARI_FAST_TLS = 0;

// Names the calling thread in the model: never 0.
ConnectionModel::Thread ThisThread() {
    // The name is kept per thread, so the shared counter is touched at the thread's first use. The
    // loop passes over 0 should the counter ever wrap.
    ConnectionModel::Thread& self = thisThread;
    while (self == 0) self = nextThread.fetch_add(1);
    return self;
}

// Atomic, because a test may change it while other threads compute deadlines from it.
std::atomic<std::int64_t> frameDeadlineMs{kFrameDeadline.count()};

class Steady final : public Clock {
public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
#if defined(__linux__)
    // The steady clock's own base (CLOCK_MONOTONIC), read without the time stamp counter.
    TimePoint Coarse() const override {
        timespec at{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &at);
        return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(at.tv_sec) +
                                                                         std::chrono::nanoseconds(at.tv_nsec)));
    }
#endif
};

std::int64_t Ns(Clock::TimePoint at) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
    return std::max<std::int64_t>(1, ns.count());  // 0 means no frame noted
}

Clock::TimePoint AtNs(std::int64_t ns) {
    return Clock::TimePoint(std::chrono::duration_cast<Clock::TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

const char* const kFlooded = "a peer that floods requests while this end waits for it";

// The pool's share held process-wide by the connections that hold more than one of it: their
// requests served by serving threads or posted to them, and how many such connections there are.
// A connection with one request at a time (most of them) never writes these.
std::atomic<int> wideServes{0};
std::atomic<int> wideConnections{0};

// The share of the serving threads that a connection holding `held` (at least one) may have: its
// fair part among the connections that hold more than one, itself counted, with one part more kept
// free for a newcomer. It takes no more once only that part is free, so that a newcomer finds a
// thread however many connections hold theirs (peers that never read the replies, whose serves
// wait at the write deadline, among them); a connection that holds none may always have one.
int FairShare(int held) {
    const int connections = wideConnections.load(std::memory_order_relaxed) + (held > 1 ? 0 : 1);
    const int part = std::max(1, kMaxServingThreads / (connections + 1));
    // The threads taken are at least the serves counted: a connection's thread that reads for it
    // (or writes, or waits for its turn to) counts too.
    const int serves = std::max(wideServes.load(std::memory_order_relaxed) + (held > 1 ? 0 : held), serving::Busy());
    return serves >= kMaxServingThreads - part ? held : part;
}

// What a connection holding `share` counts in wideServes.
int Wide(int share) {
    return share > 1 ? share : 0;
}

ConnectionModel::Caps FairCaps() {
    ConnectionModel::Caps caps = ConnectionModel::DefaultCaps();
    caps.share = &FairShare;
    return caps;
}

// Has the untyped signature that ConnectionModel::Buffered takes, so the model can ask for a
// complete frame without knowing the decoder; Looked pairs it with this connection's decoder.
bool DecoderReady(const void* decoder) {
    return static_cast<const frame::Decoder*>(decoder)->Ready();
}

// The connection's locks in the order they are taken (docs/connection-model.md): a thread takes a
// lock only while it holds none of a later rank, or the same. Checked in builds with assertions.
enum Rank : unsigned { kWriteRank = 1, kStateRank = 2 };

#if !defined(NDEBUG)
thread_local unsigned ranksHeld = 0;

// The mask covers the rank asked for and every later one. For the write lock (1) it is ~0, so
// holding either lock aborts; for the state lock (2) it is ~1, so the write lock may be held but
// not the state lock itself.
void RankTaken(unsigned rank) {
    if (ranksHeld & ~(rank - 1)) {
        std::fprintf(stderr, "connection: lock order broken: the %s lock taken while holding the %s lock\n",
                     rank == kWriteRank ? "write" : "state", (ranksHeld & kStateRank) ? "state" : "write");
        std::abort();
    }
    ranksHeld |= rank;
}

void RankReleased(unsigned rank) {
    ranksHeld &= ~rank;
}
#else
void RankTaken(unsigned) {}
void RankReleased(unsigned) {}
#endif

}  // namespace

void SetFrameDeadlineForTesting(std::chrono::milliseconds deadline) {
    frameDeadlineMs.store(deadline.count());
}

const Clock& SteadyClock() {
    static const Steady clock;
    return clock;
}

Deadlines Deadlines::OfProcess() {
    return {std::chrono::duration_cast<std::chrono::milliseconds>(kWriteDeadline),
            std::chrono::milliseconds(frameDeadlineMs.load()),
            std::chrono::duration_cast<std::chrono::microseconds>(kReadLinger)};
}

// Lives on the stack of Call, while the model keeps its address as the call's context. The call
// must therefore have been collected, answered or abandoned in the model before Call returns.
struct Connection::Waiter {
    Signal signal;  // given, with the lock held, by whoever wakes it
    Stream reply;
};

// One of the connection's locks, taken through its Waits, in the order of the lock table.
class FENWARI_SCOPED_CAPABILITY Connection::Held {
public:
    Held(Waits& waits, fenwari_locks::Mutex& mutex, unsigned rank) FENWARI_ACQUIRE(mutex)
        : lock_(mutex.Native(), std::defer_lock), rank_(rank) {
        RankTaken(rank_);
        waits.Lock(lock_);
    }
    // Takes the lock at once if it is free; else first runs `contended` (which must not take it),
    // then waits for it.
    template <class Contended>
    Held(Waits& waits, fenwari_locks::Mutex& mutex, unsigned rank, Contended&& contended) FENWARI_ACQUIRE(mutex)
        : lock_(mutex.Native(), std::defer_lock), rank_(rank) {
        if (!lock_.try_lock()) {
            contended();
            RankTaken(rank_);
            waits.Lock(lock_);
            return;
        }
        RankTaken(rank_);
    }
    ~Held() FENWARI_RELEASE() { RankReleased(rank_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    // For the waits, which let the lock go and take it again before they return.
    std::unique_lock<std::mutex>& Lock() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
    const unsigned rank_;
};

// The watcher is made in the body because it needs the channel, which exists once the delegated
// constructor has run. The cast holds because that channel was made as a ConnectionIo right here.
Connection::Connection(ConnectionIo::Native handle, bool isServer)
    : Connection(std::make_unique<ConnectionIo>(handle), nullptr, SystemWaits(), isServer) {
    watcher_ = std::make_unique<ServingWatcher>(static_cast<ConnectionIo&>(*io_));
}

Connection::Connection(std::unique_ptr<Channel> io, std::unique_ptr<Watcher> watcher, Waits& waits, bool isServer,
                       const Clock& clock, Deadlines deadlines)
    : io_(std::move(io)),
      watcher_(std::move(watcher)),
      waits_(waits),
      clock_(clock),
      deadlines_(deadlines),
      id_(++connectionCounter),
      label_(std::string(isServer ? "server" : "client") + " connection " + std::to_string(id_)),
      peerProcess_(io_->PeerProcessId()),
      isServer_(isServer),
      model_(FairCaps()) {}

Connection::~Connection() {
    if (Wide(shared_) > 0) {
        wideServes.fetch_sub(Wide(shared_), std::memory_order_relaxed);
        wideConnections.fetch_sub(1, std::memory_order_relaxed);
    }
    if (!released_) {
        if (watched_) watcher_->Forget(id_);
        io_->Close();
    }
}

bool Connection::Start(std::weak_ptr<RegistryHandler> owner, std::function<void()> onLost) {
    owner_ = std::move(owner);
    // A thread that reads for the pool gives the connection back when nothing comes within this.
    io_->SetReadLinger(deadlines_.linger);
    io_->SetWriteDeadline(deadlines_.write);
    bool watching;
    {
        const Held held(waits_, mutex_, kStateRank);
        onLost_ = std::move(onLost);
        watching = watcher_->Watch(id_, shared_from_this());
        watched_ = watching;
    }
    if (!watching) {
        PeerLog(PeerLine::CannotWatch, 0, "%s: cannot watch the socket (no thread or descriptor for it); closing it",
                label_.c_str());
        Lose("cannot watch the socket");
        return false;
    }
    if (Tapping()) tap::Note(monitor::Kind::Connected, id_, peerProcess_, label_);
    EnrolForFrameBudget();
    return true;
}

// Passes the check and not its result, so the decoder can be looked at from within the transition,
// under the state lock.
ConnectionModel::Buffered Connection::Looked() const {
    return ConnectionModel::Buffered(&DecoderReady, &decoder_);
}

template <class Transition>
Connection::Actions Connection::Step(Transition&& transition, const char* why) {
    static_assert(std::is_same_v<std::invoke_result_t<Transition&, ConnectionModel&>, Actions>,
                  "a transition that may park its thread goes through Await");
    Actions actions;
    {
        const Held held(waits_, mutex_, kStateRank);
        actions = transition(model_);
        Apply(actions, why);
    }
    Finish(actions);
    return actions;
}

template <class Transition>
Connection::Actions Connection::Await(Transition&& transition, Waiter& parker) {
    static_assert(std::is_same_v<std::invoke_result_t<Transition&, ConnectionModel&>, ConnectionModel::Awaited>,
                  "Await is for the transition of an awaiting caller");
    ConnectionModel::Awaited awaited;
    {
        Held held(waits_, mutex_, kStateRank);
        for (;;) {
            awaited = transition(model_);
            Apply(awaited.actions, nullptr);
            if (!awaited.park) break;
            // Only Finish carries out what must run after the lock, for the last answer alone.
            assert(!awaited.actions.queue && !awaited.actions.post && !awaited.actions.lost && !awaited.actions.lend);
            Park(held, parker, awaited.actions);
        }
    }
    Finish(awaited.actions);
    return awaited.actions;
}

void Connection::Apply(Actions& actions, const char* why) {
    if (actions.lost && !lossReason_) lossReason_ = why ? why : "lost";
    if (const int share = model_.PoolShare(); share != shared_) {
        if (const int wide = Wide(share), before = Wide(shared_); wide != before) {
            wideServes.fetch_add(wide - before, std::memory_order_relaxed);
            if ((wide > 0) != (before > 0)) wideConnections.fetch_add(wide > 0 ? 1 : -1, std::memory_order_relaxed);
        }
        shared_ = share;
    }
    for (void* context : actions.wake)
        if (context) static_cast<Waiter*>(context)->signal.Give();
    if (actions.wakeAll)
        for (const auto& waiter : *actions.waiters) static_cast<Waiter*>(waiter.context)->signal.Give();
    if (actions.shutdown) io_->Shutdown();
    if (actions.close && !released_) {
        // Whatever proxies of it still live: the socket, its watch and the buffers go now.
        if (watched_) watcher_->Forget(id_);
        watched_ = false;
        io_->Close();
        decoder_.Release();
        released_ = true;
    }
    if (actions.disarm && watched_) watcher_->Disarm(id_);
    if (actions.arm && watched_) {
        // The role is free: the decoder holds at most part of a frame, which the peer must finish.
        if (decoder_.Buffered() > 0) NoteFrameBegun();
        watcher_->Arm(id_);
    }
    if (actions.dropDetached) detached_.clear();
    if (awaitingServes_ > 0) servesDone_.notify_all();
    NoteQuiet();
}

void Connection::Finish(const Actions& actions) {
    if (actions.lend) watcher_->LendStarted();
    // A request handed over and the connection to read are posted alike, one post each, after the
    // lock (the pool may start a thread): a pool thread's PoolBegin serves what was handed over first.
    for (int posts = int{actions.queue} + int{actions.post}; posts > 0; --posts) {
        if (watcher_->Post(shared_from_this())) continue;
        PeerLog(PeerLine::NoServingThread, 0, "%s: no serving thread could be started for it; closing it",
                label_.c_str());
        Step([](ConnectionModel& model) { return model.PoolRefused(); }, "no serving thread");
        break;
    }
    if (!actions.lost) return;
    const char* reason;
    std::function<void()> onLost;
    {
        const Held held(waits_, mutex_, kStateRank);
        reason = lossReason_ ? lossReason_ : "lost";
        onLost = std::move(onLost_);
        onLost_ = nullptr;
    }
    RuntimeLog(1, "%s lost: %s", label_.c_str(), reason);
    if (Tapping()) tap::Note(monitor::Kind::Lost, id_, peerProcess_, reason);
    if (auto owner = owner_.lock()) owner->DropStubs();
    if (onLost) onLost();
}

Connection::Stream Connection::Call(Stream request) {
    if (!request) return nullptr;
    // Made while this thread serves a request of this connection: a callback of it.
    const std::uint64_t parent = ServingCall(this);
    const std::size_t cap = frame::kMaxPayload - (parent ? frame::kParentSize : 0);
    if (request->Size() > cap) {
        RuntimeLog(0,
                   "%s: a request of %zu bytes exceeds the frame cap of %zu bytes; not sent, the call returns no reply",
                   label_.c_str(), request->Size(), cap);
        return nullptr;
    }
    tap::Call tapped(tapped_, monitor::Kind::Sent, id_, peerProcess_, request.get());
    const Thread thread = ThisThread();
    Waiter self;
    std::uint64_t callId = 0;
    const Actions begun = Step([&](ConnectionModel& model) FENWARI_REQUIRES(mutex_) {
        callId = nextCallId_++;
        return model.CallBegin(thread, callId, &self);
    });
    if (begun.next == Next::Refused) return nullptr;
    bool holding = begun.next == Next::Holding;
    // No transition of its own: a holder's socket is not closed, and CallBegin counted any other.
    if (const char* failed = WriteFrame(thread, frame::Kind::Request, callId, request.get(), &holding, true, parent)) {
        Step([&](ConnectionModel& model) { return model.CallAbandon(thread, callId, Looked(), !holding); });
        Lose(failed);
        return nullptr;
    }
    Stream reply;
    // A caller that still holds the role reads at once; any other was a counted writer.
    bool written = !holding;
    bool read = holding;
    for (;;) {
        if (read) {
            read = false;
            if (Read(thread, callId) == Next::Own) {
                reply = std::move(self.reply);
                break;
            }
            continue;
        }
        const Actions actions = Await(
            [&](ConnectionModel& model) {
                ConnectionModel::Awaited step = model.AwaitStep(thread, callId, Looked(), written);
                written = false;
                if (!step.park && step.actions.next == Next::Collect) reply = std::move(self.reply);
                return step;
            },
            self);
        if (actions.next == Next::Collect || actions.next == Next::Empty) break;
        read = true;  // Next::Read: this caller holds the role
    }
    if (CallTraceOn()) TraceCall("sent", *request, reply.get());
    tapped.Replied(reply.get());
    RegistryHandler::Recycle(std::move(request));
    return reply;
}

void Connection::Park(Held& held, Waiter& self, const Actions& parked) {
    self.signal.Reset();
    // Replies come about in the order of the calls: a caller behind others waits for theirs too.
    const auto callers = static_cast<long>(parked.waiters->size());
    waits_.Await(held.Lock(), self.signal, parking_, std::min(PollBudget() * callers, kMaxPollBudget));
}

Connection::Next Connection::Fail(Thread thread, const char* why) {
    Step([&](ConnectionModel& model) { return model.ReadFailed(thread); }, why);
    return Next::Leave;
}

// The calling thread must hold the reading role, which is what lets it use the decoder without the
// lock. An `ownCall` of 0 stands for a pool thread; otherwise reading ends with Own when the reply
// to that call comes. Any result but ReadOn ends the loop.
Connection::Next Connection::Read(Thread thread, std::uint64_t ownCall) {
    const bool pool = ownCall == 0;
    for (;;) {
        frame::Header header;
        const std::uint8_t* payload = nullptr;
        Next next;
        // Peek leaves the frame in the buffer and `payload` points into it, so the payload has to
        // be copied before Skip.
        switch (decoder_.Peek(header, payload)) {
            case frame::Decoder::Status::Malformed: return Malformed(thread, header);
            case frame::Decoder::Status::NeedMore: next = Receive(thread, pool); break;
            default:
                // A whole frame is here, so its deadline no longer counts. Loading first spares a
                // store to the shared variable for the frames that arrive in one piece.
                if (frameBegun_.load(std::memory_order_relaxed) != 0) frameBegun_.store(0, std::memory_order_relaxed);
                next = header.kind == frame::Kind::Request ? OnRequest(thread, pool, header, payload)
                                                           : OnReply(thread, ownCall, header, payload);
        }
        if (next != Next::ReadOn) return next;
    }
}

Connection::Next Connection::Malformed(Thread thread, const frame::Header& header) {
    if (header.length > frame::kMaxPayload)
        PeerLog(PeerLine::FrameOverCap, 0,
                "%s: a frame of %u bytes announced, over the frame cap of %u bytes; closing it", label_.c_str(),
                header.length, frame::kMaxPayload);
    else
        PeerLog(PeerLine::MalformedFrame, 0, "%s: malformed frame (%s); closing it", label_.c_str(), decoder_.Error());
    if (Tapping())
        tap::Note(monitor::Kind::Malformed, id_, peerProcess_,
                  header.length > frame::kMaxPayload
                      ? "a frame of " + std::to_string(header.length) + " bytes announced, over the cap"
                      : std::string("malformed frame: ") + (decoder_.Error() ? decoder_.Error() : "?") + " (" +
                            std::to_string(decoder_.Buffered()) + " bytes buffered)");
    return Fail(thread, "malformed frame");
}

Connection::Next Connection::Receive(Thread thread, bool pool) {
    std::size_t room = 0;
    std::uint8_t* area = decoder_.ReadArea(room);
    if (!area) {
        frame_budget::TraceRefused(label_, room, peerProcess_);
        return Fail(thread, "over the frame budget");
    }
    std::size_t got = 0;
    const Channel::Status received = io_->Receive(area, room, got);
    if (received == Channel::Status::Done) {
        decoder_.Commit(got);
        return Next::ReadOn;
    }
    if (received == Channel::Status::Blocked) {
        if (decoder_.Buffered() > 0) NoteFrameBegun();
        const Actions actions = Step([&](ConnectionModel& model) { return model.ReadBlocked(thread, pool); });
        return actions.next == Next::Leave ? Next::Leave : Next::ReadOn;
    }
    const bool closed = received == Channel::Status::Closed;
    if (closed && decoder_.Buffered() > 0)
        PeerLog(PeerLine::ClosedMidFrame, 0, "%s: the peer closed in the middle of a frame", label_.c_str());
    return Fail(thread, closed ? "closed by the peer" : "the socket failed");
}

Connection::Next Connection::OnRequest(Thread thread, bool pool, const frame::Header& header,
                                       const std::uint8_t* payload) {
    frame_budget::RequestHold hold(header.length, peerProcess_);
    if (!hold) {
        frame_budget::TraceRefused(label_, header.length, peerProcess_);
        return Fail(thread, "over the frame budget");
    }
    // Copied out while this thread holds the role, before the transition, which may lend it away:
    // a frame of up to kMaxPayload bytes is not copied under the lock. A request left in the
    // decoder (Stop: back-pressure) is copied again when it is read again.
    Stream taken = hold.Stream(payload);
    const bool behind = decoder_.ReadyBehind();
    Stream request;
    const Actions actions = Step(
        [&](ConnectionModel& model) FENWARI_REQUIRES(mutex_) {
            const Actions read = model.RequestFrame(thread, pool, header.length, NestingFull(), behind, header.parent);
            if (read.next == Next::Serve) request = std::move(taken);
            if (read.next == Next::Detach)
                detached_.push_back(Detached{header.callId, std::move(taken), header.length});
            // Before the lock goes: the role may be somebody else's then.
            if (read.next != Next::Stop && read.next != Next::Flooded) decoder_.Skip();
            return read;
        },
        kFlooded);
    switch (actions.next) {
        case Next::Serve: return Serve(thread, pool, header.callId, std::move(request), header.length);
        case Next::Detach: return Next::ReadOn;
        case Next::RefuseNesting: RefuseNested(header.callId, header.length, taken.get()); return Next::ReadOn;
        case Next::Stop: TraceStop(actions, header.length); return Next::Leave;  // back-pressure: the role is given up
        case Next::Flooded:
            PeerLog(PeerLine::Flooded, 0,
                    "%s: a request of %zu bytes beyond the %zu bytes queued for the serving threads "
                    "(kMaxBytesQueued) while this end waits for the peer: it floods; closing it",
                    label_.c_str(), static_cast<std::size_t>(header.length), actions.bytesInService);
            return Next::Leave;
        case Next::Leave:
            return Next::Leave;  // lost
        // Not answers to a request frame.
        case Next::Refused:
        case Next::Holding:
        case Next::NotHolding:
        case Next::Read:
        case Next::Collect:
        case Next::Empty:
        case Next::ServeDetached:
        case Next::Own:
        case Next::ReadOn:
        case Next::Unexpected:
        case Next::Continue: break;
    }
    assert(!"RequestFrame answered what a request frame cannot have");
    return Next::Leave;
}

void Connection::TraceStop(const Actions& stop, std::size_t length) {
    const bool bytes = stop.cap == Cap::Bytes;
    if ((bytes ? tracedBytes_ : tracedCap_).exchange(true, std::memory_order_relaxed)) return;
    if (bytes)
        PeerLog(PeerLine::BytesInServiceStop, 0,
                "%s: a request of %zu bytes does not fit the %zu bytes held in service (%zu now): the connection "
                "is not read until a request is answered",
                label_.c_str(), length, kMaxBytesInService, stop.bytesInService);
    else
        PeerLog(PeerLine::RequestsInServiceStop, 0,
                "%s: %d requests in service, its share of the serving threads: the connection is not read until one "
                "is answered",
                label_.c_str(), stop.inService);
}

Connection::Next Connection::OnReply(Thread thread, std::uint64_t ownCall, const frame::Header& header,
                                     const std::uint8_t* payload) {
    Stream reply;
    if (header.kind == frame::Kind::Reply) reply = RegistryHandler::Received(payload, header.length);
    const Actions actions = Step([&](ConnectionModel& model) {
        const Actions read = model.ReplyFrame(thread, ownCall, header.callId, decoder_.ReadyBehind());
        if (read.next != Next::Unexpected) {
            decoder_.Skip();
            // Before the wake-up: once woken the waiter may return.
            if (read.deliver) static_cast<Waiter*>(read.deliver)->reply = std::move(reply);
        }
        return read;
    });
    if (actions.next == Next::Unexpected) {
        PeerLog(PeerLine::UnexpectedReply, 0, "%s: reply to call %llu that nobody waits for; closing it",
                label_.c_str(), static_cast<unsigned long long>(header.callId));
        if (Tapping())
            tap::Note(monitor::Kind::Malformed, id_, peerProcess_,
                      "a reply to call " + std::to_string(header.callId) + " that nobody waits for");
        return Fail(thread, "a reply that nobody waits for");
    }
    return actions.next;  // Own, Leave, or ReadOn
}

void Connection::RefuseNested(std::uint64_t callId, std::size_t length, const ByteStream* request) {
    PeerLog(PeerLine::NestingRefused, 0,
            "%s: a nested request of %zu bytes would go beyond %d requests served on one thread's stack "
            "(the cap); answered with no reply",
            label_.c_str(), length, kMaxNestingDepth);
    if (Tapping())
        tap::Note(monitor::Kind::Refused, id_, peerProcess_,
                  "a request of " + std::to_string(length) + " bytes (nesting cap)", request);
    if (const char* failed = WriteFrame(ThisThread(), frame::Kind::EmptyReply, callId, nullptr, nullptr)) Lose(failed);
}

Connection::Next Connection::Serve(Thread thread, bool pool, std::uint64_t callId, Stream request, std::size_t length) {
    Stream reply;
    {
        NestedServe nested(this, callId);
        if (auto owner = owner_.lock()) {
            tap::Call tapped(tapped_, monitor::Kind::Served, id_, peerProcess_, request.get());
            if (tapped.Recording() && request->Size() >= 4) {
                std::int32_t objectId = 0;
                std::memcpy(&objectId, request->Data(), 4);
                if (!owner->GetStub(objectId)) tapped.Say("unknown object");
            }
            // Only the call trace keeps the request beyond the stub, which frees it for reuse.
            Stream traced = CallTraceOn() ? request : nullptr;
            {
                const LargeRequests::Slot slot(LargeRequests::OfProcess(), length);
                reply = owner->Dispatch(std::move(request));
            }
            if (traced) TraceCall("served", *traced, reply.get());
            tapped.Replied(reply.get());
        }
        request.reset();
    }
    if (reply && reply->Size() > frame::kMaxPayload) {
        PeerLog(PeerLine::ReplyOverCap, 0,
                "%s: a reply of %zu bytes exceeds the frame cap of %u bytes; sent as no reply", label_.c_str(),
                reply->Size(), frame::kMaxPayload);
        reply.reset();
    }
    if (const char* failed =
            WriteFrame(thread, reply ? frame::Kind::Reply : frame::Kind::EmptyReply, callId, reply.get(), nullptr))
        Lose(failed);
    RegistryHandler::Recycle(std::move(reply));
    return Step([&](ConnectionModel& model) { return model.ServeEnd(thread, pool, length, Looked()); }).next;
}

const char* Connection::WriteFrame(Thread thread, frame::Kind kind, std::uint64_t callId, const ByteStream* payload,
                                   bool* holding, bool counted, std::uint64_t parent) {
    static const char* const kCannotWrite = "cannot write to the socket";
    static const char* const kNotRead = "the peer does not read";
    if (!counted) {
        const Actions begun = Step([](ConnectionModel& model) { return model.WriteBegin(); });
        if (begun.next == Next::Refused) return kCannotWrite;  // closed already
    }
    const std::size_t length = payload ? payload->Size() : 0;
    std::uint8_t header[frame::kHeaderSize];
    frame::Header fields{callId, kind, static_cast<std::uint32_t>(length)};
    fields.parent = parent;
    frame::EncodeHeader(fields, header);
    std::uint8_t parentBytes[frame::kParentSize];
    Channel::Part parts[3] = {{header, sizeof header}};
    std::size_t partsLeft = 1;
    if (parent) {
        frame::EncodeParent(parent, parentBytes);
        parts[partsLeft++] = {parentBytes, sizeof parentBytes};
    }
    if (length > 0) parts[partsLeft++] = {payload->Data(), length};
    Channel::Part* part = parts;
    // The holder of the role writes only what goes at once; before it would wait (for the socket
    // or another writer) it gives the role up, so that frames that arrive meanwhile are read.
    auto letGo = [&] {
        Step([&](ConnectionModel& model) { return model.WriteBlocked(thread, Looked()); });
        *holding = false;
    };
    const char* failed = nullptr;
    // Taken at the first write that leaves part of the frame: the frame as a whole must go within
    // the write deadline, however little the peer reads at a time.
    Clock::TimePoint deadline{};
    {
        const Held writing(waits_, writeMutex_, kWriteRank, [&] {
            if (holding && *holding) letGo();
        });
        while (partsLeft > 0) {
            const bool atOnce = holding && *holding;
            std::size_t left = 0;
            const Channel::Status sent = SendParts(part, partsLeft, atOnce, left);
            if (sent == Channel::Status::Blocked && atOnce) {
                letGo();
                continue;
            }
            if (sent == Channel::Status::Blocked) {
                failed = kNotRead;
                break;
            }
            if (sent != Channel::Status::Done) {
                failed = kCannotWrite;
                break;
            }
            while (partsLeft > 0 && left >= part->size) {
                left -= part->size;
                ++part;
                --partsLeft;
            }
            if (partsLeft > 0) {
                part->data = static_cast<const std::uint8_t*>(part->data) + left;
                part->size -= left;
                const auto now = clock_.Now();
                if (deadline == Clock::TimePoint{}) {
                    deadline = now + deadlines_.write;
                } else if (now >= deadline) {
                    failed = kNotRead;
                    break;
                }
            }
        }
    }
    if (failed == kNotRead)
        PeerLog(PeerLine::WriteDeadline, 0,
                "%s: the peer did not read a %s of %zu bytes within %lld ms (the write deadline); closing it",
                label_.c_str(), kind == frame::Kind::Request ? "request" : "reply", length,
                static_cast<long long>(deadlines_.write.count()));
    if (!counted) Step([](ConnectionModel& model) { return model.WriteEnd(); });
    return failed;
}

Channel::Status Connection::SendParts(Channel::Part* parts, std::size_t count, bool atOnce, std::size_t& sent) {
    return io_->Send(parts, count, atOnce, sent);
}

void Connection::Lose(const char* why) {
    Step([](ConnectionModel& model) { return model.Lose(); }, why);
}

void Connection::Close(const char* why) {
    Lose(why);
    // Requests that are still running may use what the caller is about to destroy, so it waits for
    // them, but no longer than kServeExitWait.
    AwaitServes(std::chrono::steady_clock::now() + kServeExitWait);
}

void Connection::AwaitServes(std::chrono::steady_clock::time_point deadline) {
    const int own = ServesOnThisThread(this);
    Held held(waits_, mutex_, kStateRank);
    ++awaitingServes_;
    while (model_.InService() > own)
        if (servesDone_.wait_until(held.Lock(), deadline) == std::cv_status::timeout) break;
    --awaitingServes_;
}

bool Connection::Lost() {
    const Held held(waits_, mutex_, kStateRank);
    return model_.Lost();
}

bool Connection::Released() {
    const Held held(waits_, mutex_, kStateRank);
    return released_;
}

std::string Connection::Describe() {
    const Held held(waits_, mutex_, kStateRank);
    return model_.Describe() + (watched_ ? " watched" : "") + (released_ ? " released" : "") +
           (lossReason_ ? std::string(" (lost: ") + lossReason_ + ")" : "");
}

// The watcher's event enters the model here; a pool thread that is needed for it is posted by
// Apply.
void Connection::Fired() {
    Step([](ConnectionModel& model) { return model.WatchFired(); });
}

void Connection::Work() {
    const Thread thread = ThisThread();
    std::optional<Detached> handed;
    const Actions actions = Step([&](ConnectionModel& model) FENWARI_REQUIRES(mutex_) {
        const Actions begun = model.PoolBegin(thread, detached_.empty() ? 0 : detached_.front().length);
        if (begun.next == Next::ServeDetached) {
            handed.emplace(std::move(detached_.front()));
            detached_.pop_front();
        }
        return begun;
    });
    if (actions.next == Next::ServeDetached) {
        if (Serve(thread, true, handed->callId, std::move(handed->request), handed->length) == Next::ReadOn)
            Read(thread, 0);
    } else if (actions.next == Next::Read) {
        Read(thread, 0);
    }
}

void Connection::NoteFrameBegun() {
    if (frameBegun_.load(std::memory_order_relaxed) != 0) return;
    const std::int64_t now = Ns(clock_.Now());
    frameBegun_.store(now, std::memory_order_relaxed);
    watcher_->ExpireAt(id_, AtNs(now + FrameDeadlineNs()));
}

std::int64_t Connection::FrameDeadlineNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(deadlines_.frame).count();
}

void Connection::FrameDue() {
    std::int64_t begun = 0;
    {
        const Held held(waits_, mutex_, kStateRank);
        begun = frameBegun_.load(std::memory_order_relaxed);
        if (begun == 0 || model_.Lost()) return;
        const std::int64_t now = Ns(clock_.Now());
        if (now - begun >= FrameDeadlineNs() && model_.Queued() && model_.RoleFree() &&
            io_->Pending() >= decoder_.Missing()) {
            // The rest of the frame came in time and waits for a serving thread (the role is free,
            // so the decoder may be looked at): the peer is not the one that is late. A peer that
            // drips a frame is late whatever this end's pool is doing. The reader clears the note
            // once the frame is whole.
            if (frameBegun_.compare_exchange_strong(begun, now, std::memory_order_relaxed))
                watcher_->ExpireAt(id_, AtNs(now + FrameDeadlineNs()));
            return;
        }
        if (now - begun < FrameDeadlineNs()) {
            watcher_->ExpireAt(id_, AtNs(begun + FrameDeadlineNs()));
            return;
        }
        begun = (now - begun) / 1000000;
    }
    PeerLog(PeerLine::FrameDeadline, 0,
            "%s: a frame begun %lld ms ago is still incomplete, beyond the frame deadline of %lld ms; closing it",
            label_.c_str(), static_cast<long long>(begun), static_cast<long long>(deadlines_.frame.count()));
    Lose("a frame not completed within the frame deadline");
}

ConnectionEnd::ConnectionEnd(bool isServer, std::shared_ptr<Connection> connection)
    : RegistryHandler(isServer), connection_(std::move(connection)) {}

ConnectionEnd::~ConnectionEnd() {
    // Close also waits for requests still being served, for a limited time, before the base class
    // and its registry are destroyed.
    connection_->Close("closed by this end");
}

std::shared_ptr<ByteStream> ConnectionEnd::Send(std::shared_ptr<ByteStream> request, bool) {
    return connection_->Call(std::move(request));
}

bool Connection::GuardTick() {
    return Step([&](ConnectionModel& model) { return model.GuardTick(Looked()); }).lentOut;
}

bool Connection::QuietLocked() const {
    // The decoder is looked at only while the role is free and nothing is queued for the pool.
    // Most transitions of a busy connection fail the first tests.
    return model_.RoleFree() && model_.InService() == 0 && model_.Waiters().empty() && !model_.Queued() &&
           !model_.Lost() && model_.Detached() == 0 && decoder_.Buffered() == 0;
}

void Connection::NoteQuiet() {
    if (!isServer_) return;
    const bool quiet = QuietLocked();
    if (quiet == quiet_) return;
    // Each quiet time has a time of its own (LoseIfQuietSince tells them apart), however coarse
    // the clock.
    if (quiet) quietSince_ = std::max(clock_.Coarse(), quietSince_ + std::chrono::nanoseconds(1));
    quiet_ = quiet;
}

bool Connection::QuietSince(Clock::TimePoint& since) {
    const Held held(waits_, mutex_, kStateRank);
    // Bytes that arrived and wait for the watch to fire are something too.
    if (!QuietLocked() || io_->Pending() > 0) return false;
    since = quietSince_;
    return true;
}

bool Connection::LoseIfQuietSince(Clock::TimePoint since, const char* why) {
    Actions actions;
    {
        const Held held(waits_, mutex_, kStateRank);
        if (!QuietLocked() || quietSince_ != since || io_->Pending() > 0) return false;
        actions = model_.Lose();
        Apply(actions, why);
    }
    Finish(actions);
    return true;
}

namespace {

// The connections that the frame budget's room maker looks at: every started one, forgotten once
// it is gone (pruned as the list grows, so it holds at most about twice those that live).
fenwari_locks::Mutex enrolledMutex;
std::vector<std::weak_ptr<Connection>> enrolled FENWARI_GUARDED_BY(enrolledMutex);
std::size_t pruneAt FENWARI_GUARDED_BY(enrolledMutex) = 64;

}  // namespace

void Connection::EnrolForFrameBudget() {
    static const bool makerSet = (frame_budget::SetRoomMaker(&Connection::MakeRoomInFrameBudget), true);
    (void)makerSet;
    const fenwari_locks::Lock lock(enrolledMutex);
    if (enrolled.size() >= pruneAt) {
        enrolled.erase(std::remove_if(enrolled.begin(), enrolled.end(),
                                      [](const std::weak_ptr<Connection>& c) { return c.expired(); }),
                       enrolled.end());
        pruneAt = std::max<std::size_t>(64, 2 * enrolled.size());
    }
    enrolled.push_back(weak_from_this());
}

bool Connection::MakeRoomInFrameBudget(std::uint32_t process) {
    // Looked at without their locks (the bytes and the frame's time are atomic); the chosen one is
    // lost after the list's lock has gone, and let go after that.
    std::vector<std::shared_ptr<Connection>> holders;
    std::vector<frame_budget::PartialFrame> frames;
    {
        const fenwari_locks::Lock lock(enrolledMutex);
        for (const auto& weak : enrolled)
            if (auto connection = weak.lock()) {
                const std::size_t bytes = connection->decoder_.Charged();
                if (bytes == 0) continue;
                frames.push_back(
                    {connection->peerProcess_, bytes, connection->frameBegun_.load(std::memory_order_relaxed)});
                holders.push_back(std::move(connection));
            }
    }
    const auto chosen = frame_budget::ChooseToMakeRoom(frames, process);
    if (!chosen) return false;
    Connection& victim = *holders[*chosen];
    PeerLog(PeerLine::FrameBudgetRoom, 0,
            "%s: holds %zu bytes of the frame budget with part of a frame, and its peer process %u the most of "
            "it (%zu bytes held by all): closing it to make room for a frame of another peer",
            victim.label_.c_str(), frames[*chosen].bytes, static_cast<unsigned>(victim.peerProcess_), FrameBytesHeld());
    victim.Lose("closed to make room in the frame budget");
    return true;
}

}  // namespace ostrel_standin
