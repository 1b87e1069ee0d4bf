#pragma once

// Who reads a socket connection, who serves what it brings, and when it is closed: the state of
// one connection without its I/O. The socket code asks a transition what to do, carries out the
// actions it returns and does nothing else with this state. docs/connection-model.md draws it.
//
// Threads are named by tokens (never 0). A caller is a thread waiting for the reply to one of its
// requests; a pool thread is a serving thread that reads the connection for it.
//
// The read role: at most one thread reads the socket and the frame decoder at a time, the holder.
// A caller takes the free role and reads its own reply; a reply for another caller is handed to
// it. A request is served on the thread that read it, which lends itself the role while it serves
// (the role is free, but it comes back for it, so that consecutive requests cost one read each);
// a lend that lasts is revoked by the guard, and the socket is watched again. With the role free
// and neither lent nor throttled, the socket is watched: armed (a one-shot watch that fires when
// bytes arrive) or queued (handed to the pool, which reads what is buffered). A held role is never
// armed: the thread that takes it disarms the watch, so that the bytes it reads itself (a caller's
// own reply) do not wake the watching thread. A caller that read its own reply with nobody else
// waiting leaves the watch off for a while (the role is held over): its next call takes the role
// without arming and disarming the socket in between, and the guard arms it when the hold-over
// has lasted a whole look.
//
// All transitions are called with the connection's lock held. Every transition checks the
// invariants afterwards in builds with assertions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel_standin {

class ConnectionModel {
public:
    using Thread = std::uint32_t;

    enum class WaiterState { Running, Parked, Done };

    // What the calling thread does next.
    enum class Next {
        Refused,        // the connection is lost: the call returns the empty reply at once
        Holding,        // the caller holds the role: it writes its request, then reads
        NotHolding,     // the caller writes its request, then awaits
        Read,           // the thread holds the role now: it reads
        Collect,        // the caller's reply has been handed to it: return it
        Empty,          // the connection is lost: the caller returns the empty reply
        Serve,          // take the request out of the decoder and serve it; the role is lent
        RefuseNesting,  // take the request out and answer it with no reply: the thread's
                        // stack is at its depth
        Stop,           // leave the request in the decoder; the role is given up (throttled)
        Detach,         // a caller's read: take the request out and hand it to a pool thread
                        // (post); the caller holds the role still and reads on
        Flooded,        // a caller's read of a request beyond the bytes queued: the connection
                        // is lost, and the thread no longer holds the role
        ServeDetached,  // a pool thread: serve the request handed over first (not lent the role)
        Own,            // the frame is the caller's own reply: take it out and return it
        ReadOn,         // read on
        Leave,          // the thread no longer holds the role: it leaves the connection
        Unexpected,     // a reply that nobody waits for: the connection must be lost
        Continue,       // a caller's nested serve is over: it awaits its reply again
    };

    struct Waiter;

    // The cap that stopped or refused a request (RequestFrame's Stop, RefuseNesting and Flooded).
    enum class Cap { None, Nesting, InService, Bytes, Queued };

    // The bounds of one connection (Limits.h): the requests and bytes in service beyond which the
    // pool reads no new request, and the bytes that waiting callers may queue for the pool.
    struct Caps {
        int requests;
        std::size_t bytes;
        std::size_t bytesQueued;
        // The pool's share that the connection may have now, given the share `held` that it has
        // (at most `requests` apply, and a connection that holds none may always have one); none:
        // `requests`. Asked at each transition that asks for the pool's share.
        int (*share)(int held) = nullptr;
    };
    static Caps DefaultCaps();

    // Whether a complete frame is buffered in the decoder. A transition asks it only while the role
    // is free or the caller's, when no other thread reads the decoder: the socket code need not know
    // who holds the role. Made from a bool, it is that answer.
    class Buffered {
    public:
        Buffered(bool known) : known_(known) {}
        Buffered(bool (*ask)(const void*), const void* of) : ask_(ask), of_(of) {}
        operator bool() const { return ask_ ? ask_(of_) : known_; }

    private:
        bool known_ = false;
        bool (*ask_)(const void*) = nullptr;
        const void* of_ = nullptr;
    };

    // What the calling thread carries out, beside its Next.
    struct Actions {
        Next next = Next::ReadOn;
        void* wake[2] = {nullptr, nullptr};  // notify these callers (a third turns into wakeAll)
        bool wakeAll = false;                // notify every caller (the connection is lost)
        bool arm = false;                    // re-arm the one-shot watch of the socket
        bool disarm = false;                 // stop the watch: the new holder reads what comes
        bool queue = false;                  // hand the connection to a pool thread
        bool post = false;                   // hand a request taken out (Detach) to a pool thread (a post of
                                             // its own beside `queue`'s)
        bool dropDetached = false;           // lost: forget the requests handed over and not yet served
        bool lend = false;                   // a lend or hold-over started: the guard must watch it
        bool shutdown = false;               // shut the socket down in both directions
        bool close = false;                  // close the socket, free the decoder's buffer
        bool lost = false;                   // newly lost: release the stubs, tell the owner
        bool lentOut = false;                // GuardTick: a lend or hold-over is out still
        void* deliver = nullptr;             // hand the reply being read to this caller, before waking it
        Cap cap = Cap::None;                 // what stopped or refused the request
        std::size_t bytesInService = 0;      // with a cap: the bytes in service (queued, for Flooded) then
        // After every transition (valid while the lock is held): the callers waiting, whom wakeAll
        // notifies, and the requests in service.
        const std::vector<Waiter>* waiters = nullptr;
        int inService = 0;
    };

    // What AwaitStep, the only transition that can make a caller wait, returns: with `park`, the
    // caller waits on its wake-up until another transition wakes it, then asks again (`actions`
    // are still carried out, and their `next` means nothing); else it does `actions.next`. Only
    // a caller with a wake-up to wait on can be handed this.
    struct Awaited {
        Actions actions;
        bool park = false;
    };

    struct Waiter {
        std::uint64_t callId;
        Thread thread;
        WaiterState state;
        void* context;  // the socket code's own: what `wake` names
    };

    // A fresh connection: its socket watch armed.
    explicit ConnectionModel(Caps caps = DefaultCaps());

    // A caller starts call `callId` (its request not yet written), so that its write needs no
    // transition of its own: Holding, it holds the role (a socket with a holder is not closed) and
    // reads once it has written, without AwaitStep; NotHolding, it counts as a writer until its
    // first AwaitStep (`written`). A holder whose write would wait (WriteBlocked) becomes a counted
    // writer.
    Actions CallBegin(Thread thread, std::uint64_t callId, void* context);
    // The caller could not write its request: its call is over. `counted`: it was a counted writer.
    Actions CallAbandon(Thread thread, std::uint64_t callId, Buffered buffered, bool counted);
    // The caller wants its reply: park, or Read, Collect or Empty. Called again after every
    // wake-up; `written` the first time of a counted writer.
    Awaited AwaitStep(Thread thread, std::uint64_t callId, Buffered buffered, bool written = false);

    // The holder's write would wait: it gives the role up first. `buffered`: a complete frame is
    // in the decoder.
    Actions WriteBlocked(Thread thread, Buffered buffered);
    // A write starts or ends: a socket being written is not closed. WriteBegin: Refused when the
    // socket is closed already.
    Actions WriteBegin();
    Actions WriteEnd();

    // The holder found a request of `length` bytes at the front of the decoder (not taken out).
    // `depthFull`: the thread's stack is at its nesting depth. `bufferedBehind`: another complete
    // frame follows it. `parent`: the call of this end that the request is a callback of, or 0. A
    // caller serves on its stack only the callbacks of its own calls, whatever the caps; it hands
    // any other request to the pool (Detach), within the bytes queued (else Flooded). A pool
    // thread serves within the caps (else Stop).
    Actions RequestFrame(Thread thread, bool pool, std::size_t length, bool depthFull, bool bufferedBehind,
                         std::uint64_t parent = 0);
    // A serve of a request of `length` bytes on `thread` has ended (its reply written or not).
    Actions ServeEnd(Thread thread, bool pool, std::size_t length, Buffered buffered);
    // The holder found a reply to `callId` at the front of the decoder (not taken out). `ownCall`:
    // the call whose reply the holder awaits (0 for a pool thread); a reply to an outer call of the
    // same thread (nested calls) is handed over like any other.
    Actions ReplyFrame(Thread thread, std::uint64_t ownCall, std::uint64_t callId, bool bufferedBehind);
    // The holder's read found nothing within its wait (the socket stays open).
    Actions ReadBlocked(Thread thread, bool pool);
    // The holder's read found the socket closed or failed.
    Actions ReadFailed(Thread thread);

    // The socket watch fired.
    Actions WatchFired();
    // A pool thread takes the connection up: it serves the first request handed over, of
    // `detachedLength` bytes, if one was posted (ServeDetached), else reads.
    Actions PoolBegin(Thread thread, std::size_t detachedLength = 0);
    // No pool thread can take the connection up (none could be started): it is lost.
    Actions PoolRefused();
    // The guard looks at the connection (every few milliseconds while lends are outstanding): a
    // lend or hold-over that it finds unchanged since its last look is revoked. `lentOut` while a
    // lend or hold-over is out.
    Actions GuardTick(Buffered buffered);

    // The connection is lost (from any thread).
    Actions Lose();

    bool Lost() const { return lost_; }
    bool Closed() const { return closed_; }
    // The role is free: a thread may look at the decoder under the lock.
    bool RoleFree() const { return holder_ == 0; }
    Thread Holder() const { return holder_; }
    Thread LentTo() const { return lentTo_; }
    // The caller whose hold-over of the free role keeps the socket unwatched, or 0.
    Thread HeldOver() const { return heldOver_; }
    bool Armed() const { return armed_; }
    bool Queued() const { return queued_; }
    bool Throttled() const { return throttled_; }
    int InService() const { return inService_; }
    int Detached() const { return detached_; }
    // The pool's share in use: the requests it serves and those handed over and posted to it (not
    // those waiting for the share, nor callbacks served on their callers' stacks).
    int PoolShare() const { return inService_ - unposted_ - onStacks_; }
    // The share of the pool that the connection may have now.
    int ShareCap() const;
    std::size_t BytesInService() const { return bytesInService_; }
    const std::vector<Waiter>& Waiters() const { return waiters_; }
    const Waiter* FindWaiter(std::uint64_t callId) const;

    // The first invariant that does not hold, or nullptr.
    const char* Violation() const;
    // Every field, for diagnostics and for tests that compare states.
    std::string Describe() const;

private:
    Waiter* Find(std::uint64_t callId);
    void Erase(std::uint64_t callId);
    // `thread` takes the free role, and the watch is stopped if it was armed.
    void Take(Thread thread, Actions& actions);
    // The role is free: hands it to a parked caller, else leaves it to a lender, else (unless
    // throttled) has the socket watched.
    void PassRole(bool buffered, Actions& actions);
    void Release(bool buffered, Actions& actions);
    void CloseIfDone(Actions& actions);
    Actions StopReading(Thread thread);
    void Wake(void* context, Actions& actions);
    Actions Checked(Actions actions) const;

    Caps caps_;
    std::vector<Waiter> waiters_;  // keeps its capacity: a call allocates nothing here
    Thread holder_ = 0;
    Thread lentTo_ = 0;
    Thread heldOver_ = 0;
    std::uint64_t lendSeq_ = 0;
    std::uint64_t guardSeen_ = 0;
    bool armed_ = true;
    bool queued_ = false;
    bool throttled_ = false;
    int inService_ = 0;
    std::size_t bytesInService_ = 0;
    int detached_ = 0;  // requests handed to the pool, counted in service, not yet taken up
    int unposted_ = 0;  // of those, the last ones, handed over at the pool's cap: posted when a serve ends
    int onStacks_ = 0;  // callbacks served on their callers' stacks, counted in service
    std::size_t detachedBytes_ = 0;
    int writers_ = 0;
    bool lost_ = false;
    bool closed_ = false;
};

const char* ToString(ConnectionModel::Next next);

}  // namespace ostrel_standin
