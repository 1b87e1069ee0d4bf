#pragma once

// One connected socket or named pipe: carries out what its ConnectionModel decides (reads, writes, serves,
// wakes callers, watches and closes the socket) and nothing else with that state. Every transition
// is one Step; the connection knows of the model only what the transitions return. Frames are
// those of ostrel_standin/Frame.h; its bytes go through a Channel (ConnectionIo.h), its watch and
// the threads that read it when idle through a Watcher (Watcher.h), its waits through Waits
// (Waiting.h). docs/connection-model.md describes the model and the order of the locks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "Clock.h"
#include "ConnectionIo.h"
#include "ConnectionModel.h"
#include "ServingThreads.h"
#include "Tap.h"
#include "Waiting.h"
#include "Watcher.h"
#include "fenwari_locks/Locks.h"
#include "ostrel_standin/Frame.h"
#include "ostrel_standin/RegistryHandler.h"

namespace ostrel_standin {

class Connection final : public Watched, public std::enable_shared_from_this<Connection> {
public:
    using Stream = std::shared_ptr<quelt::proglibs::ostrel::ByteStream>;

    // How long closing a connection waits for the serves of other threads to end.
    static constexpr std::chrono::seconds kServeExitWait{2};

    // Over the system's socket or pipe, watched by the serving threads of the process.
    Connection(ConnectionIo::Native handle, bool isServer);
    // Over any channel and watcher (a test's), with its deadlines measured by `clock`.
    Connection(std::unique_ptr<Channel> io, std::unique_ptr<Watcher> watcher, Waits& waits, bool isServer,
               const Clock& clock = SteadyClock(), Deadlines deadlines = Deadlines::OfProcess());
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& Label() const { return label_; }

    // Whether an attached monitor sees this connection's calls (set before Start).
    void SetTapped(bool tapped) { tapped_ = tapped; }
    // Whether a monitor is attached that sees this connection: only then are its notes written.
    bool Tapping() const { return tapped_ && tap::On(); }

    // Has the socket watched; requests are then routed to `owner`'s registries. On failure the
    // connection is lost (and `onLost` called).
    bool Start(std::weak_ptr<RegistryHandler> owner, std::function<void()> onLost);

    // Sends a request and waits for its reply: nullptr for no reply or a lost connection.
    Stream Call(Stream request);

    // The connection is gone: every waiting call returns the empty reply, later calls get it at
    // once, the socket and buffers are released as soon as no thread reads or writes them, and the
    // stubs of this end are released.
    void Lose(const char* why);
    // Loses the connection and waits a little for the serves of other threads to end.
    void Close(const char* why);
    // Waits until no other thread serves a request of this connection (a serve that does not
    // return is given up on at the deadline).
    void AwaitServes(std::chrono::steady_clock::time_point deadline);

    bool Lost();
    // The socket is closed and its buffers freed (for tests).
    bool Released();
    // The model's state and the connection's own, for diagnostics.
    std::string Describe();

    void Fired() override;
    void Work() override;
    bool GuardTick() override;
    // The time of a frame noted incomplete has come, by clock_: the connection is lost if that frame is
    // still incomplete and the connection is not waiting for a serving thread to read it.
    void FrameDue() override;

private:
    using Actions = ConnectionModel::Actions;
    using Next = ConnectionModel::Next;
    using Thread = ConnectionModel::Thread;
    using Cap = ConnectionModel::Cap;
    struct Waiter;
    class Held;
    // A request that a caller took out and handed to the pool.
    struct Detached {
        std::uint64_t callId;
        Stream request;
        std::size_t length;
    };

    // One transition that cannot make its thread wait: with the lock held, `transition(model_)` and
    // the carrying out of the Actions it returns; then, the lock let go, what must run without it.
    // `why`: the reason of a loss that the transition brings about.
    template <class Transition>
    Actions Step(Transition&& transition, const char* why = nullptr) FENWARI_EXCLUDES(mutex_);
    // The transition of a caller awaiting its reply, which may park it: as Step, but while the
    // transition says park, `parker` waits for its wake-up and the transition runs again.
    template <class Transition>
    Actions Await(Transition&& transition, Waiter& parker) FENWARI_EXCLUDES(mutex_);
    // Waits, the lock held, until another transition wakes `self`: spins first for up to the poll
    // budget times the callers waiting while that pays (parking_), if a SpinSlot is free.
    void Park(Held& held, Waiter& self, const Actions& parked) FENWARI_REQUIRES(mutex_);
    // Reads frames while holding the read role until a transition says otherwise: Own (the
    // caller's reply has been delivered to it), Continue (a caller's nested serve is over) or Leave.
    Next Read(Thread thread, std::uint64_t ownCall);
    // One read of the socket into the decoder: ReadOn, or Leave.
    Next Receive(Thread thread, bool pool);
    // The frame at the front of the decoder: ReadOn, or what ends the read.
    Next OnRequest(Thread thread, bool pool, const frame::Header& header, const std::uint8_t* payload);
    Next OnReply(Thread thread, std::uint64_t ownCall, const frame::Header& header, const std::uint8_t* payload);
    Next Malformed(Thread thread, const frame::Header& header);
    // Serves a request; the Next of the serve's end.
    Next Serve(Thread thread, bool pool, std::uint64_t callId, Stream request, std::size_t length);
    // Traces, once per cap, that the connection is not read until a request is answered.
    void TraceStop(const Actions& stop, std::size_t length);
    // Answers a request that would go beyond the nesting depth with the empty reply.
    void RefuseNested(std::uint64_t callId, std::size_t length, const quelt::proglibs::ostrel::ByteStream* request);
    // The holder of the role found the connection broken.
    Next Fail(Thread thread, const char* why);
    // Writes one frame: nullptr, or why the connection must be lost (a peer that does not read
    // within deadlines_.write is traced here). `counted`: the writer is counted by an earlier
    // transition (a caller's CallBegin) and the next one ends its write (AwaitStep, CallAbandon).
    // `parent`: the request is a callback of the other end's call `parent`.
    const char* WriteFrame(Thread thread, frame::Kind kind, std::uint64_t callId,
                           const quelt::proglibs::ostrel::ByteStream* payload, bool* holding, bool counted = false,
                           std::uint64_t parent = 0);
    // Carries out a transition's actions with the lock held; what must run without it (the loss's
    // callbacks, the guard's wake-up) is done by Finish after the lock is let go.
    void Apply(Actions& actions, const char* why) FENWARI_REQUIRES(mutex_);
    void Finish(const Actions& actions) FENWARI_EXCLUDES(mutex_);
    // Whether a complete frame is buffered: asked by a transition when the decoder may be looked at.
    ConnectionModel::Buffered Looked() const;
    // The frame at the decoder's front is incomplete and nothing more is read for now: unless
    // noted already, its deadline (deadlines_.frame) starts and the watching thread is to look then.
    void NoteFrameBegun();
    // Has the frame budget's room maker see this connection (once, at Start).
    void EnrolForFrameBudget();
    std::int64_t FrameDeadlineNs() const;
    // Sends what it can of the frame's parts (the write lock held).
    Channel::Status SendParts(Channel::Part* parts, std::size_t count, bool atOnce, std::size_t& sent)
        FENWARI_REQUIRES(writeMutex_);

    std::unique_ptr<Channel> io_;
    std::unique_ptr<Watcher> watcher_;
    Waits& waits_;
    const Clock& clock_;
    const Deadlines deadlines_;
    const std::uint64_t id_;
    const std::string label_;
    const std::uint32_t peerProcess_;  // 0 when the system does not tell
    const bool isServer_;              // accepted by a listening server (which may close it when idle)
    bool tapped_ = true;
    std::weak_ptr<RegistryHandler> owner_;  // set by Start, before any other thread sees the connection

    // The lock table of docs/connection-model.md: writeMutex_ before mutex_, mutex_ before the
    // locks of the watcher and the pool. The state lock, the decoder (which the holder of the role
    // writes without the lock) and the write lock each have a cache line of their own.
    alignas(64) fenwari_locks::Mutex mutex_;
    ConnectionModel model_ FENWARI_GUARDED_BY(mutex_);
    int shared_ FENWARI_GUARDED_BY(mutex_) = 0;  // the pool's share held, as counted process-wide
    std::uint64_t nextCallId_ FENWARI_GUARDED_BY(mutex_) = 1;
    bool watched_ FENWARI_GUARDED_BY(mutex_) = false;
    bool released_ FENWARI_GUARDED_BY(mutex_) = false;
    const char* lossReason_ FENWARI_GUARDED_BY(mutex_) = nullptr;
    int awaitingServes_ FENWARI_GUARDED_BY(mutex_) = 0;
    // Whether the stop at each cap has been traced (once per connection).
    std::atomic<bool> tracedCap_{false};
    std::atomic<bool> tracedBytes_{false};
    std::function<void()> onLost_ FENWARI_GUARDED_BY(mutex_);
    std::condition_variable servesDone_;
    PollPolicy parking_ FENWARI_GUARDED_BY(mutex_);             // whether parked callers spin
    std::deque<Detached> detached_ FENWARI_GUARDED_BY(mutex_);  // as many as the model's Detached()
    alignas(64) frame::Decoder decoder_{peerProcess_};          // used only by the holder of the read role
    // When the frame at the decoder's front was noted incomplete (clock_, ns), 0 when none is: set
    // by NoteFrameBegun, cleared by the reader when the frame is whole.
    std::atomic<std::int64_t> frameBegun_{0};
    alignas(64) fenwari_locks::Mutex writeMutex_ FENWARI_ACQUIRED_BEFORE(mutex_);

public:
    // Whether the connection is quiet (not lost, no call of this end waiting, no request read or
    // in service, nothing buffered or waiting in the socket); if so, `since` is when, by clock_:
    // the last transition that made it so (or its making).
    bool QuietSince(Clock::TimePoint& since) FENWARI_EXCLUDES(mutex_);
    // Loses the connection (as Lose) if it has stayed quiet since `since`, as QuietSince said:
    // true then. A connection that something came to meanwhile is left alone.
    bool LoseIfQuietSince(Clock::TimePoint since, const char* why) FENWARI_EXCLUDES(mutex_);

    // The frame budget's room maker (frame_budget::SetRoomMaker): among the connections of the
    // process that hold part of a frame, loses the one that frame_budget::ChooseToMakeRoom names
    // for a frame of peer process `process`, traced. False when none is named.
    static bool MakeRoomInFrameBudget(std::uint32_t process);

private:
    bool QuietLocked() const FENWARI_REQUIRES(mutex_);
    // After every transition (Apply) of a server's connection (only a listening server closes
    // connections for being idle): one that makes the connection quiet starts its quiet time
    // (those that find it quiet and leave it so, as the guard's looks, do not).
    void NoteQuiet() FENWARI_REQUIRES(mutex_);

    bool quiet_ FENWARI_GUARDED_BY(mutex_) = true;  // as a fresh connection is
    Clock::TimePoint quietSince_ FENWARI_GUARDED_BY(mutex_) = clock_.Now();
};

}  // namespace ostrel_standin
