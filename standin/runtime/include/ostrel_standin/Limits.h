#pragma once

/// @file
/// The bounds of the socket transport: what a peer, or many peers, can make a process spend. Each
/// bound is reached by a test; the table of limits in docs/stand-ins.md says what the caller sees
/// at each.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "ostrel_standin/Frame.h"

namespace ostrel_standin {

/// Requests served on one thread's stack at once, over every connection and transport: a caller
/// waiting for its reply serves the requests that arrive meanwhile on its own stack (nested
/// callbacks), each one a level. A request that would go deeper gets no reply and is traced.
inline constexpr int kMaxNestingDepth = 16;

/// Requests that in-process pairs hand on down one thread's stack at once (each a call and a serve
/// on that stack). A request that would go deeper gets no reply and is traced.
inline constexpr int kMaxInProcessNesting = 64;

/// Requests of one connection that the serving threads read and serve at once, at the most. At
/// its share the serving threads read no new request of the connection until one is answered (the
/// sender's writes wait). The share (each such request holds a serving thread) is the connection's
/// fair part of kMaxServingThreads among the connections that hold more than one, with one part
/// kept free for a newcomer, and at most this: so that connections that flood requests and never
/// read the replies leave threads to the others, however many they are; a connection that holds
/// none may always have one. A caller of this end that waits for its own reply reads on whatever
/// the share: a callback of its call is served on its stack, any other request is queued for the
/// serving threads (kMaxBytesQueued), never refused.
inline constexpr int kMaxRequestsInService = 32;

/// Bytes of the requests of one connection that the serving threads read and serve at once, held
/// the same way.
inline constexpr std::size_t kMaxBytesInService = 4 * std::size_t{frame::kMaxPayload};

/// Bytes of the requests of one connection that its waiting callers read and queued for the
/// serving threads, not yet taken up. A peer that sends more while this end waits for it floods:
/// its connection is lost, and traced.
inline constexpr std::size_t kMaxBytesQueued = 4 * std::size_t{frame::kMaxPayload};

/// The size to which a connection's frame buffer shrinks back once a larger frame has been taken
/// out of it and little is left buffered: an idle connection holds at most this much for frames,
/// whatever it once received. Frames of up to about half of it never need a larger buffer.
inline constexpr std::size_t kFrameBufferBase = 128 * 1024;

///@{
/// Streams that a thread keeps for reuse (RegistryHandler's Allocate, Free, Received, Recycle): at
/// most kKeptStreams, each of at most kLargestKeptStream bytes; a larger stream is freed when done.
inline constexpr std::size_t kKeptStreams = 8;
inline constexpr std::size_t kLargestKeptStream = 4096;
///@}

/// Bytes held for frames in the whole process: what every connection's frame buffer holds above
/// kFrameBufferBase, and the requests of more than kLargestKeptStream bytes in service (each from
/// when it is copied out of the buffer until its stream is freed). Room for 16 requests of the
/// largest size arriving at once (each held twice while it is copied out). At the budget the
/// newcomer is not the one that goes: the peer process that holds the most of it in partial frames
/// (a connection whose process the system does not tell counts alone) loses the connection with
/// its oldest one, traced, up to kMaxLossesForRoom for one frame, and the bytes it held are taken once its loss is
/// seen. Only when the process that needs the room holds as much as any other, or no room comes,
/// is its connection closed and traced with the bytes held: the peer sees the connection end, its
/// calls get the empty reply. Nothing waits for the budget, so nothing can hang on it; a lost
/// connection gives its share back when the loss is seen.
inline constexpr std::size_t kMaxFrameBytesHeld = 32 * std::size_t{frame::kMaxPayload};

/// Connections lost at most to make room in kMaxFrameBytesHeld for one frame.
inline constexpr int kMaxLossesForRoom = 4;

/// Bytes of kMaxFrameBytesHeld that the connections of one peer process hold at once (the process
/// as the system tells it, as for kMaxConnectionsPerPeerProcess): a quarter, room for 8 frames of
/// the largest size. A connection of a process at its share whose buffer would grow, or whose
/// request does not fit, is closed and traced with what the process holds, as at the budget; the
/// other processes keep three quarters of the budget. Connections whose peer process the system
/// does not tell (and, on Windows, those to this process itself) count against the budget alone.
inline constexpr std::size_t kMaxFrameBytesOfOneProcess = kMaxFrameBytesHeld / 4;
///@{
/// Bytes of the requests of more than kLargestKeptStream bytes that the process's serving threads
/// decode and serve at once, over every connection: decoding one may cost many times its bytes (a
/// list of 16 MiB of small records, about ten times). A serving thread whose large request does not
/// fit beside those in service waits for its turn before it decodes it, in the order the requests
/// came, its bytes held undecoded; a request goes ahead alone when none is in service. A thread
/// whose own serve holds bytes of it takes no more: a callback served on the stack of its large
/// serve goes ahead. A wait longer than kLargeRequestWait goes ahead without its turn (traced), so
/// that serves which hold the bytes while they wait for a peer hold the others back for that long
/// at most. Room for one request of the largest size, or many smaller ones.
inline constexpr std::size_t kMaxLargeRequestBytesInService = frame::kMaxPayload;
inline constexpr std::chrono::milliseconds kLargeRequestWait{10000};
///@}

/// Threads of the process that serve requests and read sockets for them, shared by every
/// connection; a connection that is idle has none. More requests wait until one is free.
inline constexpr int kMaxServingThreads = 128;
static_assert(4 * kMaxRequestsInService <= kMaxServingThreads, "one connection holds at most a quarter of the pool");

/// How long a reply or a callback waits for the peer to read it: a frame not written within it
/// ends its connection (traced), so that a peer that stopped reading does not hold the thread that
/// writes to it. Also how long the writers queued behind it wait at most.
inline constexpr std::chrono::seconds kWriteDeadline{5};

/// Connections that one listening server holds at once (or fewer, as MaxConnections says). A peer
/// that finds them all held takes the place of the connection idle longest among those that hold
/// nothing (no object registered beyond the root, no proxy, no call waiting, no request read or in
/// service, nothing buffered): that one is lost, traced. Only when none is idle is the peer refused
/// (closed before the greeting) and traced.
inline constexpr std::size_t kMaxConnections = 256;

/// Descriptors that a process keeps for its own files (its logs, the poller, the listening
/// sockets, its own connections as a client) beside the connections of a listening server: a
/// listening server whose process may have fewer than kMaxConnections plus these open holds that
/// many fewer connections. A listening server raises the soft limit of descriptors (RLIMIT_NOFILE)
/// to the hard limit when it starts; Windows has no such limit.
inline constexpr std::size_t kDescriptorReserve = 64;

/// Connections of one peer process that one listening server holds at once (the process as the
/// system tells it: SO_PEERCRED, GetNamedPipeClientProcessId). The process's next connection is
/// refused (closed before the greeting, so that its connect reports a refusal) and traced with its
/// process id; a count of the connections is released when the loss of one is seen. A program with
/// several clients stays far below it; one process that floods leaves three quarters of
/// kMaxConnections to the others.
inline constexpr std::size_t kMaxConnectionsPerPeerProcess = 64;

/// Peer processes that the frame budget keeps a count for at once: those of one listening server
/// at its cap of connections, and as many more. A process holds its place while it holds bytes of
/// the budget. A process that finds none free is refused as one over its share (closed, traced).
inline constexpr std::size_t kFrameBudgetProcesses = 2 * kMaxConnections;

/// How often a listening server traces the peers it refuses (at either cap of connections), and
/// the idle connections it closes for newcomers: the first is traced at once, then at most one line
/// per this interval, saying how many were refused (closed) since the last line.
inline constexpr std::chrono::milliseconds kRefusalTraceInterval{1000};

///@{
/// How often the runtime writes one kind of line that a peer can cause (a malformed frame, a
/// deadline passed, a peer refused, a greeting not sent, ...), with tracing off or on: kPeerLogBurst
/// lines at once, then one line per kPeerLogInterval; the lines not written are counted, and the
/// next line of that kind says how many ("(N more since the last line)"). A peer that reconnects
/// and misbehaves in a loop costs a few lines a second.
inline constexpr std::chrono::milliseconds kPeerLogInterval{1000};
inline constexpr int kPeerLogBurst = 3;
///@}

/// How long the connecting end waits for the server's greeting (the first bytes on a connection:
/// the peer that connects says nothing before it). Beyond it the connect fails as refused. The
/// server sends its greeting at once, never waiting for a peer that does not read: a connection
/// that cannot take its 8 bytes without waiting is closed.
inline constexpr std::chrono::milliseconds kGreetingTimeout{10000};

/// How long a server waits for the lock of its socket (the socket's path with ".lock"), which a
/// server of the service holds only while it looks at the socket file, replaces a stale one and
/// binds its own, and while it removes its own at its stop. Each holder writes its process id into
/// the lock file. Beyond it a server that starts does not serve, and says which process holds the
/// lock; one that stops leaves its socket file, which the next server replaces as stale.
inline constexpr std::chrono::milliseconds kEndpointLockWait{3000};

/// How long a connection to a monitor service (Monitor.h) has to send its first request, which a
/// monitor sends at once: the greeting's time. Beyond it the connection is closed, traced, so that
/// a peer that connects and says nothing holds no connection; the monitor is the first connection
/// that asks, so such a peer never keeps a monitor out meanwhile either.
inline constexpr std::chrono::milliseconds kMonitorAskDeadline = kGreetingTimeout;

/// How long a frame that has begun may take to arrive whole, counted from when this end found it
/// incomplete with nothing more to read. Beyond it the connection is lost (traced, and noted for an
/// attached monitor): a peer that sends part of a frame and goes silent holds no connection or
/// buffer. A 16 MiB frame over a local socket takes a small fraction of it on a loaded machine. A
/// connection idle between frames has no deadline.
inline constexpr std::chrono::milliseconds kFrameDeadline{5000};

/// How long a serving thread keeps reading its connection after a serve, in case the next request
/// follows, before it goes back to the pool and the socket is watched again.
inline constexpr std::chrono::milliseconds kReadLinger{10};

/// How long a serving thread with nothing to do stays before it ends.
inline constexpr std::chrono::milliseconds kIdleThreadLinger{1000};

/// How long a thread that waits for a frame (a caller for its reply, a serving thread for the next
/// request) polls the socket before it blocks, while polling pays (PollPolicy.h): a reply that
/// comes within the budget costs no sleep and wake-up. 0 turns polling off. The setting is
/// PollBudget() / SetPollBudget() (Socket.h), starting from FENWARI_RUNTIME_POLL_US.
inline constexpr std::chrono::microseconds kDefaultPollBudget{20};
/// The most that the setting takes: a larger budget is cut to it.
inline constexpr std::chrono::microseconds kMaxPollBudget{1000};

/// The longest runtime directory in the home directory ($HOME/.fenwari-runtime, the fallback when
/// neither XDG_RUNTIME_DIR nor `/run/user/<uid>` gives one; Socket.h): with a longer home the
/// fallback is `/tmp/fenwari-<uid>`, so that a socket name of 23 characters still fits the 104 bytes
/// of the smallest socket address.
inline constexpr std::size_t kMaxHomeRuntimeDirectory = 80;

/// Threads of the process that spin at once while they wait (polling a socket, or for a reply that
/// another thread hands over): one fewer than the processor's hardware threads, at least 1, so
/// that the peer they wait for has a core. Others block at once.
int MaxSpinningThreads();

/// Connections that a listening server of this process holds at once: kMaxConnections, or fewer
/// when the descriptors the process may have (as the last listening server to start found them)
/// leave fewer beside kDescriptorReserve (at least 1), or what SetMaxConnectionsForTesting set.
std::size_t MaxConnections();

/// Serving threads of the process now (without the one that watches the sockets).
int ServingThreads();

/// Bytes of the process now held against kMaxFrameBytesHeld.
std::size_t FrameBytesHeld();

/// Bytes that the connections of peer process `process` now hold against kMaxFrameBytesOfOneProcess.
std::size_t FrameBytesHeldBy(std::uint32_t process);

/// For tests: the share of one peer process of the frame budget from now on (tests whose peers are
/// all of one process; kMaxFrameBytesOfOneProcess gives the default back).
void SetFrameBytesOfOneProcessForTesting(std::size_t bytes);

/// For tests: the frame deadline of every connection of the process from now on (kFrameDeadline
/// gives the default back).
void SetFrameDeadlineForTesting(std::chrono::milliseconds deadline);

/// For tests: how long a server of this process waits for its socket's lock from now on
/// (kEndpointLockWait gives the default back).
void SetEndpointLockWaitForTesting(std::chrono::milliseconds wait);

/// For tests: how long a connection to a monitor service of this process has to ask, for the
/// connections made from now on (kMonitorAskDeadline gives the default back).
void SetMonitorAskDeadlineForTesting(std::chrono::milliseconds deadline);

/// For tests: the connections a listening server of this process holds of one peer process (tests
/// whose clients are all of their own process; kMaxConnectionsPerPeerProcess gives it back).
void SetMaxConnectionsPerPeerProcessForTesting(std::size_t count);

/// For tests: at most `count` connections held by a listening server of this process, so that a
/// test reaches the cap with few (kMaxConnections gives the default back).
void SetMaxConnectionsForTesting(std::size_t count);

/// For tests: the next `count` starts of a serving thread fail as if the system had refused them.
void FailThreadStartsForTesting(int count);

}  // namespace ostrel_standin
