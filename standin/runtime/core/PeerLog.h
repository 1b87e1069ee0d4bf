#pragma once

// The runtime's log lines that a peer can cause: a peer that reconnects and sends bad frames in a
// loop must not fill standard error. Each kind of line (one per place that writes it) writes
// kPeerLogBurst lines at once, then one per kPeerLogInterval (Limits.h); the lines not written are
// counted, and the next line of that kind says how many. The state is one allowance per kind, a
// fixed array: nothing grows with peers or lines, and no lock is taken (callers write these lines
// under locks of theirs).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ostrel_standin {

// The kinds of line, one per place that writes it.
enum class PeerLine : std::uint8_t {
    // A listening server (SocketListener.cpp, PipeListener.cpp) and the connections it holds.
    RefusedUser,          // a peer of another user
    GreetingNotSent,      // the greeting did not go at once
    AcceptFailed,         // accept failed for want of descriptors or memory
    SetupFailed,          // a connection could not be set up
    PipeInstanceFailed,   // no pipe instance for the next client
    PipeWaitFailed,       // an instance could not wait for a client
    SecondMonitor,        // a second monitor refused
    SilentMonitor,        // a connection to the monitor service that asked for nothing in time
    FrameBudget,          // a frame that does not fit the process's budget
    ServingThreadsBusy,   // every serving thread busy
    ServingThreadFailed,  // a serving thread could not be started
    WatcherFailed,        // the thread that watches the sockets could not be started
    // The connecting end (SocketTransport.cpp, PipeTransport.cpp): what the server did.
    ServerOfOtherUser,  // the server is not of this user
    ServerGreeting,     // the server's greeting is wrong or missing
    // A connection (Connection.cpp).
    CannotWatch,            // no thread or descriptor to watch its socket
    NoServingThread,        // no serving thread for it
    FrameOverCap,           // a frame announced over the frame cap
    MalformedFrame,         // a malformed frame
    ClosedMidFrame,         // the peer closed in the middle of a frame
    BytesInServiceStop,     // not read: the bytes in service at the cap
    RequestsInServiceStop,  // not read: the requests in service at the cap
    UnexpectedReply,        // a reply to a call that nobody waits for
    NestingRefused,         // a nested request beyond the nesting cap
    Flooded,                // a request read by a waiting caller beyond the bytes queued
    ReplyOverCap,           // a reply over the frame cap
    WriteDeadline,          // the peer did not read within the write deadline
    FrameDeadline,          // a frame not completed within the frame deadline
    LargeRequestWait,       // a large request that waited beyond the bound of its wait
    FrameBudgetRoom,        // a partial frame's connection closed to make room in the frame budget
    Count
};

// The allowances of every kind, at the times given. Each kind holds the time at which its
// allowance is whole again, moved on one interval per line written: a line that finds it more than
// burst - 1 intervals ahead of now is not written, only counted (a rate of one line per interval
// with a burst, as a generic cell rate algorithm; lock-free).
class PeerLineLimiter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    PeerLineLimiter(std::chrono::nanoseconds interval, int burst);

    // Whether the line of `kind` in `line` (NUL-terminated, in a buffer of `size` bytes) is written
    // at `now`. When it is and lines of its kind went unwritten since the last one,
    // " (N more since the last line)" is appended (the line cut to make room).
    bool Admit(PeerLine kind, TimePoint now, char* line, std::size_t size);

    // Every allowance whole and every count dropped (only while no line is written).
    void Reset();

private:
    struct Kind {
        std::atomic<std::int64_t> wholeAt;  // ns of the clock; the lowest value: whole now
        std::atomic<std::size_t> untold;    // not written since the last line
    };

    const std::int64_t interval_;
    const std::int64_t ahead_;  // how far wholeAt may be ahead of now for a line to be written
    std::array<Kind, static_cast<std::size_t>(PeerLine::Count)> kinds_;
};

// Writes a runtime diagnostic of `kind` to standard error as RuntimeLog does, within the kind's
// allowance of the process (the steady clock).
void PeerLog(PeerLine kind, int level, const char* format, ...)
#if defined(__MINGW32__)
    __attribute__((format(gnu_printf, 3, 4)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// For tests that expect a line of a kind per case: the process's allowances whole again.
void ResetPeerLogForTesting();

}  // namespace ostrel_standin
