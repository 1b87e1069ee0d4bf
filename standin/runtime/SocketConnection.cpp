/*
 * Carries calls in both directions over one socket, with the waiting callers reading for each
 * other. model_ decides who holds the role of reader; a method makes a transition under mutex_,
 * carries out its actions with Apply and, once the lock is released, runs Finish. Call writes a
 * request and then either reads or parks until its reply or the role comes. Work lets a pool
 * thread read in the same way. Requests that are read go through Serve to the registry, and the
 * replies back through WriteFrame. A failure ends in the loss of the whole connection.
 */
#include "SocketConnection.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "CallTrace.h"
#include "Nesting.h"
#include "SocketIo.h"
#include "Tap.h"
#include "ostrel_standin/Limits.h"
#include "ostrel_standin/Socket.h"

namespace ostrel_standin {

using ostrel::ByteStream;

namespace {

std::atomic<std::uint64_t> connectionCounter{0};

std::atomic<ConnectionModel::Thread> nextThread{1};

// The connection's lock is held for a transition at a time, well under a microsecond: a thread that
// finds it taken tries again a little before it sleeps on it, which costs a sleep and a wake-up.
constexpr int kLockTries = 200;

// Derived from unique_lock so that Park can release and retake it and WriteFrame can move it into
// a plain unique_lock.
class Locked : public std::unique_lock<std::mutex> {
public:
    explicit Locked(std::mutex& mutex) : std::unique_lock<std::mutex>(mutex, std::try_to_lock) {
        for (int i = 0; i < kLockTries && !owns_lock(); ++i) {
            Pause();
            try_lock();
        }
        if (!owns_lock()) lock();
    }
};

thread_local ConnectionModel::Thread thisThread FENWARI_FAST_TLS = 0;

// Names the calling thread in the model: never 0.
ConnectionModel::Thread ThisThread() {
    // The id is given at the thread's first call and then kept. The loop passes over 0, which the
    // counter could yield after wrapping round and which stands for no holder.
    ConnectionModel::Thread& self = thisThread;
    while (self == 0) self = nextThread.fetch_add(1);
    return self;
}

}  // namespace

// Lives on the stack of Call, and the model knows its address only. Whoever fills in the reply or
// wakes it does so under mutex_, while the caller cannot yet leave.
struct SocketConnection::Waiter {
    std::condition_variable wakeUp;
    std::atomic<bool> woken{false};  // set, with the lock held, by whoever wakes it
    Stream reply;

    void Wake() {
        // Pairs with the acquire load of a caller that spins in Park without the lock; the
        // notification is for one that sleeps.
        woken.store(true, std::memory_order_release);
        wakeUp.notify_one();
    }
};

// Members are initialised in the order of their declaration, so io_ and id_ have to be declared
// before label_ and peerProcess_, which use them. The first connection gets id 1.
SocketConnection::SocketConnection(ConnectionIo::Native handle, bool isServer)
    : io_(handle),
      id_(++connectionCounter),
      label_(std::string(isServer ? "server" : "client") + " connection " + std::to_string(id_)),
      peerProcess_(io_.PeerProcessId()) {}

SocketConnection::~SocketConnection() {
    if (!released_) {
        // Forgotten before it is closed: afterwards the descriptor number may belong to another
        // socket, which the old watch would then concern.
        if (watched_) serving::Forget(io_, id_);
        io_.Close();
    }
}

// Separate from the constructor because the watch needs shared_from_this, which works only once a
// shared pointer owns the object.
bool SocketConnection::Start(std::weak_ptr<RegistryHandler> owner, std::function<void()> onLost) {
    owner_ = std::move(owner);
    onLost_ = std::move(onLost);
    // A thread that reads for the pool gives the connection back when nothing comes within this.
    io_.SetReadLinger(std::chrono::duration_cast<std::chrono::microseconds>(kReadLinger));
    bool watching;
    {
        // The watch can fire on another thread at once. Fired then waits for this lock and finds
        // watched_ set.
        const Locked guard(mutex_);
        watching = serving::Watch(io_, id_, shared_from_this());
        watched_ = watching;
    }
    if (!watching) {
        RuntimeLog(0, "%s: cannot watch the socket (no thread or descriptor for it); closing it", label_.c_str());
        Lose("cannot watch the socket");
        return false;
    }
    if (Tapping()) tap::Note(monitor::Kind::Connected, id_, peerProcess_, label_);
    return true;
}

// Called with mutex_ held. The decoder belongs to the holder of the role, so others may ask it
// only while nobody holds the role: if thread 7 holds it, thread 3 gets false, whatever is
// buffered.
bool SocketConnection::BufferedFor(Thread thread) const {
    const Thread holder = model_.Holder();
    return (holder == 0 || holder == thread) && decoder_.Ready();
}

// Must be called with mutex_ held, straight after the transition, so that the socket, the watch
// and the waiters follow the model in the same order. What may call out is left to Finish.
void SocketConnection::Apply(Actions& actions, const char* why) {
    // The first reason stays; later failures are mostly its consequences.
    if (actions.lost && !lossReason_) lossReason_ = why ? why : "lost";
    for (void* context : actions.wake)
        if (context) static_cast<Waiter*>(context)->Wake();
    if (actions.wakeAll)
        for (const auto& waiter : model_.Waiters()) static_cast<Waiter*>(waiter.context)->Wake();
    // Brings back a thread that is inside a receive or send. The descriptor is closed separately,
    // under actions.close, since closing it under such a thread could let it use a reused number.
    if (actions.shutdown) io_.Shutdown();
    if (actions.close && !released_) {
        // Whatever proxies of it still live: the socket, its watch and the buffers go now.
        if (watched_) serving::Forget(io_, id_);
        watched_ = false;
        io_.Close();
        decoder_.Release();
        released_ = true;
    }
    if (actions.disarm && watched_) serving::Disarm(io_, id_);
    if (actions.arm && watched_) serving::Arm(io_, id_);
    if (actions.queue && !serving::Post(shared_from_this())) {
        RuntimeLog(0, "%s: no serving thread could be started for it; closing it", label_.c_str());
        Actions lost = model_.PoolRefused();
        Apply(lost, "no serving thread");
        // The caller passes its own actions to Finish, so the loss found here has to be carried
        // over, or nobody would drop the stubs and run onLost_.
        actions.lost = actions.lost || lost.lost;
    }
    if (awaitingServes_ > 0) servesDone_.notify_all();
}

// Must be called without mutex_: dropping stubs runs foreign destructors and onLost is a callback,
// and either may come back to this connection, whose mutex is not recursive.
void SocketConnection::Finish(const Actions& actions) {
    if (actions.lend) serving::LendStarted();
    if (!actions.lost) return;
    RuntimeLog(1, "%s lost: %s", label_.c_str(), lossReason_ ? lossReason_ : "lost");
    if (Tapping()) tap::Note(monitor::Kind::Lost, id_, peerProcess_, lossReason_ ? lossReason_ : "lost");
    if (auto owner = owner_.lock()) owner->DropStubs();
    std::function<void()> onLost;
    {
        const Locked guard(mutex_);
        // Moved out under the lock, so of two threads that report the loss one gets the callback
        // and the other an empty one. It is reset as well, because a moved-from function need not
        // be empty.
        onLost = std::move(onLost_);
        onLost_ = nullptr;
    }
    if (onLost) onLost();
}

// Returns the reply, or null if the request was refused, too large or answered with an empty
// reply, or if the connection was lost. The caller is entered as a waiter before the request is
// written, since another thread may read the reply before WriteFrame returns.
SocketConnection::Stream SocketConnection::Call(Stream request) {
    if (!request) return nullptr;
    if (request->Size() > frame::kMaxPayload) {
        RuntimeLog(0,
                   "%s: a request of %zu bytes exceeds the frame cap of %u bytes; not sent, the call returns no reply",
                   label_.c_str(), request->Size(), frame::kMaxPayload);
        return nullptr;
    }
    tap::Call tapped(tapped_, monitor::Kind::Sent, id_, peerProcess_, request.get());
    const Thread thread = ThisThread();
    Waiter self;
    std::uint64_t callId;
    bool holding;
    {
        const Locked guard(mutex_);
        callId = nextCallId_++;
        Actions actions = model_.CallBegin(thread, callId, &self);
        if (actions.next == Next::Refused) return nullptr;
        holding = actions.next == Next::Holding;
        Apply(actions, nullptr);  // a caller that takes the role stops the watch
    }
    // No transition of its own: a holder's socket is not closed, and CallBegin counted any other.
    if (!WriteFrame(thread, frame::Kind::Request, callId, request.get(), &holding, true)) {
        Actions actions;
        {
            const Locked guard(mutex_);
            // self is about to leave the stack, so the model has to let go of its address first.
            // The last argument tells whether this caller counted as a writer, which WriteFrame
            // may have changed by giving up the role.
            actions = model_.CallAbandon(thread, callId, BufferedFor(thread), !holding);
            Apply(actions, nullptr);
        }
        Finish(actions);
        Lose("cannot write to the socket");
        return nullptr;
    }
    Stream reply;
    // A caller that still holds the role reads at once; any other was a counted writer.
    bool written = !holding;
    bool read = holding;
    // Alternates between reading and waiting. A caller with call 5 that holds the role may first
    // read the reply to call 4, hand it to its waiter and read on until its own comes. If it loses
    // the role on the way, it asks the model again and parks, collects its reply or takes the role
    // back.
    for (;;) {
        if (read) {
            read = false;
            if (Read(thread, callId, &self) == Next::Own) {
                // Taken without the lock: Own means that this thread put the reply there itself. A
                // reply stored by another thread is collected under the lock further down.
                reply = std::move(self.reply);
                break;
            }
            continue;
        }
        Actions actions;
        {
            Locked lock(mutex_);
            for (;;) {
                actions = model_.AwaitStep(thread, callId, BufferedFor(thread), written);
                // The end of the write is reported once; after a wake-up the same caller must not
                // be taken off the writers again.
                written = false;
                // Applied before parking too, as the step may have to wake another waiter or arm
                // the watch, and nobody else would do it while this thread sleeps.
                Apply(actions, nullptr);
                if (actions.next != Next::Park) break;
                Park(lock, self);
            }
            if (actions.next == Next::Collect) reply = std::move(self.reply);
        }
        Finish(actions);
        if (actions.next == Next::Collect || actions.next == Next::Empty) break;
        read = true;  // Next::Read: this caller holds the role
    }
    if (CallTraceOn()) TraceCall("sent", *request, reply.get());
    tapped.Replied(reply.get());
    RegistryHandler::Recycle(std::move(request));
    return reply;
}

// Entered and left with the lock held, which is released only while spinning or sleeping.
void SocketConnection::Park(std::unique_lock<std::mutex>& lock, Waiter& self) {
    // Cleared before the lock is released. Wakers set the flag with the lock held, so a wake-up
    // from here on is not lost.
    self.woken.store(false, std::memory_order_relaxed);
    // Replies come about in the order of the calls: a caller behind others waits for theirs too.
    const auto callers = static_cast<long>(model_.Waiters().size());
    // With three callers waiting, the polling time is three times the budget, up to
    // kMaxPollBudget.
    PolledWait wait(parking_, std::min(PollBudget() * callers, kMaxPollBudget));
    if (wait.Polls()) {
        // While the holder hands replies and the role on in time, a caller that spins for them
        // costs no sleep and wake-up.
        lock.unlock();
        const bool woken = wait.Poll([&] { return self.woken.load(std::memory_order_acquire); });
        lock.lock();
        if (woken) {
            wait.Done(true);
            return;
        }
    }
    // Woken with the lock held: the next step needs no second acquisition.
    self.wakeUp.wait(lock, [&] { return self.woken.load(std::memory_order_relaxed); });
    wait.Done(true);
}

// Ends reading after an error. A caller gets Leave like one that merely gave up the role and
// learns of the loss from its next AwaitStep.
SocketConnection::Next SocketConnection::Fail(Thread thread, const char* why) {
    Actions actions;
    {
        const Locked guard(mutex_);
        actions = model_.ReadFailed(thread);
        Apply(actions, why);
    }
    Finish(actions);
    return Next::Leave;
}

// Requires the role of reader; that is why the decoder is used here without mutex_. Handles one
// frame after another until the role is given up or, for a caller, its own reply has come.
SocketConnection::Next SocketConnection::Read(Thread thread, std::uint64_t ownCall, Waiter* self) {
    // 0 marks a pool thread, so no call may have the id 0.
    const bool pool = ownCall == 0;
    for (;;) {
        frame::Header header;
        const std::uint8_t* payload = nullptr;
        // Peek leaves the frame in the decoder. Its payload has to be taken out before Skip moves
        // on to the next frame.
        const frame::Decoder::Status status = decoder_.Peek(header, payload);
        if (status == frame::Decoder::Status::Malformed) {
            if (header.length > frame::kMaxPayload)
                RuntimeLog(0, "%s: a frame of %u bytes announced, over the frame cap of %u bytes; closing it",
                           label_.c_str(), header.length, frame::kMaxPayload);
            else
                RuntimeLog(0, "%s: malformed frame (%s); closing it", label_.c_str(), decoder_.Error());
            if (Tapping())
                tap::Note(monitor::Kind::Malformed, id_, peerProcess_,
                          header.length > frame::kMaxPayload
                              ? "a frame of " + std::to_string(header.length) + " bytes announced, over the cap"
                              : std::string("malformed frame: ") + (decoder_.Error() ? decoder_.Error() : "?") + " (" +
                                    std::to_string(decoder_.Buffered()) + " bytes buffered)");
            return Fail(thread, "malformed frame");
        }
        if (status == frame::Decoder::Status::NeedMore) {
            std::size_t room = 0;
            // The socket writes straight into the decoder's buffer. A frame that arrives in pieces
            // just goes round this loop until Peek finds it whole.
            std::uint8_t* area = decoder_.ReadArea(room);
            std::size_t got = 0;
            const ConnectionIo::Status received = io_.Receive(area, room, got);
            if (received == ConnectionIo::Status::Done) {
                decoder_.Commit(got);
                continue;
            }
            if (received == ConnectionIo::Status::Blocked) {
                Actions actions;
                {
                    const Locked guard(mutex_);
                    // Nothing came within the read linger. The model decides, with regard to
                    // whether this is a pool thread, if the role is given up or reading goes on.
                    actions = model_.ReadBlocked(thread, pool);
                    Apply(actions, nullptr);
                }
                Finish(actions);
                if (actions.next == Next::Leave) return Next::Leave;
                continue;
            }
            const bool closed = received == ConnectionIo::Status::Closed;
            // Bytes left over at the end of the stream belong to a frame that can no longer be
            // completed. The connection is lost either way; only the log tells the cases apart.
            if (closed && decoder_.Buffered() > 0)
                RuntimeLog(0, "%s: the peer closed in the middle of a frame", label_.c_str());
            return Fail(thread, closed ? "closed by the peer" : "the socket failed");
        }
        if (header.kind == frame::Kind::Request) {
            Actions actions;
            Stream request;
            {
                const Locked guard(mutex_);
                // ReadyBehind looks past the current frame and so has to be asked before Skip.
                actions = model_.RequestFrame(thread, pool, header.length, NestingFull(), decoder_.ReadyBehind());
                // Taken out before the lock goes: the role may be somebody else's then.
                if (actions.next == Next::Serve) request = RegistryHandler::Received(payload, header.length);
                // On Stop the frame stays in the decoder, unanswered, and is the first one found
                // when reading resumes. The other outcomes have taken or refused it.
                if (actions.next != Next::Stop) decoder_.Skip();
                if (actions.next == Next::Stop) {
                    // Below the cap on requests, only the byte limit can have caused the stop.
                    // Each of the two causes is logged once per connection, as back-pressure may
                    // set in again and again.
                    const bool bytes = model_.InService() < kMaxRequestsInService;
                    bool& traced = bytes ? tracedBytes_ : tracedCap_;
                    if (!traced) {
                        traced = true;
                        if (bytes)
                            RuntimeLog(0,
                                       "%s: a request of %u bytes does not fit the %zu bytes held in service (%zu "
                                       "now): the connection is not read until a request is answered",
                                       label_.c_str(), header.length, kMaxBytesInService, model_.BytesInService());
                        else
                            RuntimeLog(0,
                                       "%s: %d requests in service, the cap: the connection is not read until one "
                                       "is answered",
                                       label_.c_str(), kMaxRequestsInService);
                    }
                }
                Apply(actions, nullptr);
            }
            Finish(actions);
            switch (actions.next) {
                case Next::Serve: {
                    const Next after = Serve(thread, pool, header.callId, std::move(request), header.length);
                    // Only ReadOn says that this thread has the role after the serve. Otherwise
                    // another may be reading, and the decoder must not be touched again.
                    if (after == Next::ReadOn) continue;
                    return after;
                }
                case Next::RefuseNesting:
                case Next::RefuseInService:
                case Next::RefuseBytes: Refuse(actions.next, header.callId, header.length); continue;
                default:  // Stop: back-pressure, the role is given up
                    return Next::Leave;
            }
        }
        Stream reply;
        // An empty reply leaves this null, and the waiting call returns null.
        if (header.kind == frame::Kind::Reply) reply = RegistryHandler::Received(payload, header.length);
        Actions actions;
        {
            const Locked guard(mutex_);
            // Looked up before ReplyFrame, since that transition settles the call and may take the
            // waiter out of the model.
            const ConnectionModel::Waiter* waiter = model_.FindWaiter(header.callId);
            // Of a lost connection nothing more is handed over.
            void* context = waiter && !model_.Lost() ? waiter->context : nullptr;
            actions = model_.ReplyFrame(thread, ownCall, header.callId, decoder_.ReadyBehind());
            if (actions.next != Next::Unexpected) {
                decoder_.Skip();
                // Before the wake-up: once woken the waiter may return.
                if (context) static_cast<Waiter*>(context)->reply = std::move(reply);
                Apply(actions, nullptr);
            }
        }
        if (actions.next == Next::Unexpected) {
            RuntimeLog(0, "%s: reply to call %llu that nobody waits for; closing it", label_.c_str(),
                       static_cast<unsigned long long>(header.callId));
            return Fail(thread, "malformed frame");
        }
        Finish(actions);
        (void)self;
        if (actions.next == Next::Own || actions.next == Next::Leave) return actions.next;
    }
}

// Answers a request without serving it. The peer's call returns with no reply instead of waiting
// for one that would not come.
void SocketConnection::Refuse(Next why, std::uint64_t callId, std::size_t length) {
    if (why == Next::RefuseNesting)
        RuntimeLog(0,
                   "%s: a nested request of %zu bytes would go beyond %d requests served on one thread's stack "
                   "(the cap); answered with no reply",
                   label_.c_str(), length, kMaxNestingDepth);
    else if (why == Next::RefuseInService)
        RuntimeLog(0,
                   "%s: a request of %zu bytes read by a waiting caller finds %d requests in service (the cap); "
                   "answered with no reply",
                   label_.c_str(), length, kMaxRequestsInService);
    else
        RuntimeLog(0,
                   "%s: a request of %zu bytes read by a waiting caller does not fit the %zu bytes held in "
                   "service; answered with no reply",
                   label_.c_str(), length, kMaxBytesInService);
    if (Tapping())
        tap::Note(monitor::Kind::Refused, id_, peerProcess_,
                  "a request of " + std::to_string(length) + " bytes (" +
                      (why == Next::RefuseNesting     ? "nesting cap"
                       : why == Next::RefuseInService ? "in-service cap"
                                                      : "bytes-in-service cap") +
                      ")");
    if (!WriteFrame(ThisThread(), frame::Kind::EmptyReply, callId, nullptr, nullptr))
        Lose("cannot write to the socket");
}

SocketConnection::Next SocketConnection::Serve(Thread thread, bool pool, std::uint64_t callId, Stream request,
                                               std::size_t length) {
    Stream reply;
    {
        // Covers the dispatch alone, the part in which nested calls can build up on this stack;
        // writing the reply no longer counts.
        NestedServe nested(this);
        if (auto owner = owner_.lock()) {
            tap::Call tapped(tapped_, monitor::Kind::Served, id_, peerProcess_, request.get());
            if (tapped.Recording() && request->Size() >= 4) {
                std::int32_t objectId = 0;
                // Looks at the id without consuming it, because Dispatch still has to read it from
                // the start of the stream.
                std::memcpy(&objectId, request->Data(), 4);
                if (!owner->GetStub(objectId)) tapped.Say("unknown object");
            }
            // Only the call trace keeps the request beyond the stub, which frees it for reuse.
            Stream traced = CallTraceOn() ? request : nullptr;
            reply = owner->Dispatch(std::move(request));
            if (traced) TraceCall("served", *traced, reply.get());
            tapped.Replied(reply.get());
        }
        request.reset();
    }
    // An oversized reply is replaced by an empty one, since the peer would treat a frame over the
    // cap as malformed and close the connection.
    if (reply && reply->Size() > frame::kMaxPayload) {
        RuntimeLog(0, "%s: a reply of %zu bytes exceeds the frame cap of %u bytes; sent as no reply", label_.c_str(),
                   reply->Size(), frame::kMaxPayload);
        reply.reset();
    }
    if (!WriteFrame(thread, reply ? frame::Kind::Reply : frame::Kind::EmptyReply, callId, reply.get(), nullptr))
        Lose("cannot write to the socket");
    RegistryHandler::Recycle(std::move(reply));
    Actions actions;
    {
        const Locked guard(mutex_);
        // Comes after the write, even a failed one, so the request counts as in service until its
        // answer is out; AwaitServes relies on that. length must be the value given to
        // RequestFrame, or the sum of bytes in service would drift.
        actions = model_.ServeEnd(thread, pool, length, BufferedFor(thread));
        Apply(actions, nullptr);
    }
    Finish(actions);
    return actions.next;
}

// Writes one whole frame. With counted set, the model already knows of this write and the caller
// reports its end; otherwise WriteBegin and WriteEnd enclose it here. A holding pointer is passed
// by a caller that may have the role and is set to false when the role is given up; without one
// the write simply waits.
bool SocketConnection::WriteFrame(Thread thread, frame::Kind kind, std::uint64_t callId, const ByteStream* payload,
                                  bool* holding, bool counted) {
    if (!counted) {
        const Locked guard(mutex_);
        if (!model_.WriteBegin()) return false;
    }
    const std::size_t length = payload ? payload->Size() : 0;
    std::uint8_t header[frame::kHeaderSize];
    frame::EncodeHeader(frame::Header{callId, kind, static_cast<std::uint32_t>(length)}, header);
    ConnectionIo::Part parts[2] = {{header, sizeof header}, {payload ? payload->Data() : nullptr, length}};
    ConnectionIo::Part* part = parts;
    std::size_t partsLeft = length > 0 ? 2 : 1;
    // The holder of the role writes only what goes at once; before it would wait (for the socket
    // or another writer) it gives the role up, so that frames that arrive meanwhile are read.
    auto letGo = [&] {
        Actions actions;
        {
            const Locked guard(mutex_);
            // From here on this thread counts as an ordinary writer, and its next send may wait.
            actions = model_.WriteBlocked(thread, BufferedFor(thread));
            Apply(actions, nullptr);
        }
        Finish(actions);
        *holding = false;
    };
    bool ok = true;
    {
        // Held for the whole frame, so that the pieces of two frames cannot mix when a send takes
        // only part of one. It is tried first because a holder of the role must not wait for
        // another writer.
        std::unique_lock<std::mutex> writing(writeMutex_, std::try_to_lock);
        if (!writing.owns_lock()) {
            if (holding && *holding) letGo();
            writing = Locked(writeMutex_);
        }
        while (partsLeft > 0) {
            // Determined anew in each round, since letGo changes it.
            const bool atOnce = holding && *holding;
            std::size_t left = 0;
            const ConnectionIo::Status sent = io_.Send(part, partsLeft, atOnce, left);
            if (sent == ConnectionIo::Status::Blocked && atOnce) {
                letGo();
                continue;
            }
            if (sent != ConnectionIo::Status::Done) {
                ok = false;
                break;
            }
            // Moves past what has been sent. With parts of 10 and 100 bytes and 30 bytes sent, the
            // first part is done, 20 are left over, and the second continues at its byte 20 with
            // 80 to go.
            while (partsLeft > 0 && left >= part->size) {
                left -= part->size;
                ++part;
                --partsLeft;
            }
            if (partsLeft > 0) {
                part->data = static_cast<const std::uint8_t*>(part->data) + left;
                part->size -= left;
            }
        }
    }
    if (counted) return ok;
    Actions actions;
    {
        const Locked guard(mutex_);
        actions = model_.WriteEnd();
        Apply(actions, nullptr);
    }
    Finish(actions);
    return ok;
}

// May be called again on a lost connection: the first reason is kept and onLost_ does not run
// twice.
void SocketConnection::Lose(const char* why) {
    Actions actions;
    {
        const Locked guard(mutex_);
        actions = model_.Lose();
        Apply(actions, why);
    }
    Finish(actions);
}

// Waits for running serves only up to kServeExitWait, so a serve that hangs cannot hold up the
// closing for ever.
void SocketConnection::Close(const char* why) {
    Lose(why);
    AwaitServes(std::chrono::steady_clock::now() + kServeExitWait);
}

void SocketConnection::AwaitServes(std::chrono::steady_clock::time_point deadline) {
    // Serves further up this thread's own stack cannot end while it waits here. When called from
    // within one of them, own is 1 and a single request left in service is enough to go on.
    const int own = ServesOnThisThread(this);
    std::unique_lock<std::mutex> lock(mutex_);
    // Tells Apply that somebody waits, so that transitions notify servesDone_ only when needed.
    ++awaitingServes_;
    servesDone_.wait_until(lock, deadline, [&] { return model_.InService() <= own; });
    --awaitingServes_;
}

bool SocketConnection::Lost() {
    const Locked guard(mutex_);
    return model_.Lost();
}

bool SocketConnection::Released() {
    const Locked guard(mutex_);
    return released_;
}

// Makes the transition and reads nothing itself, so the thread that watches the sockets is not
// held up by a receive.
void SocketConnection::Fired() {
    Actions actions;
    {
        const Locked guard(mutex_);
        actions = model_.WatchFired();
        Apply(actions, nullptr);
    }
    Finish(actions);
}

void SocketConnection::Work() {
    const Thread thread = ThisThread();
    Actions actions;
    {
        const Locked guard(mutex_);
        actions = model_.PoolBegin(thread);
        Apply(actions, nullptr);
    }
    Finish(actions);
    // Between queueing and now a caller may have taken the role or the connection may be lost;
    // without Next::Read the socket must be left alone.
    if (actions.next == Next::Read) Read(thread, 0, nullptr);
}

SocketEnd::SocketEnd(bool isServer, std::shared_ptr<SocketConnection> connection)
    : RegistryHandler(isServer), connection_(std::move(connection)) {}

SocketEnd::~SocketEnd() {
    // Closed explicitly because the connection is shared and may live on. Its weak reference to
    // this end no longer locks here, so the stubs go with the base class rather than through
    // DropStubs.
    connection_->Close("closed by this end");
}

std::shared_ptr<ByteStream> SocketEnd::Send(std::shared_ptr<ByteStream> request, bool) {
    // The flag has no effect: the thread waits for an answer in either case.
    return connection_->Call(std::move(request));
}

bool SocketConnection::GuardTick() {
    Actions actions;
    bool lent;
    {
        const Locked guard(mutex_);
        // No thread has the id 0, so the answer is true only if nobody holds the role and a frame
        // lies ready in the decoder.
        lent = model_.GuardTick(BufferedFor(0), actions);
        Apply(actions, nullptr);
    }
    Finish(actions);
    return lent;
}

}  // namespace ostrel_standin
