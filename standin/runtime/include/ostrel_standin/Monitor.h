#pragma once

/// @file
/// The monitor's view of a serving process: while a monitor is attached, the runtime copies every
/// call that crosses the process's socket or pipe connections (requests and replies in both
/// directions, with their timing and nesting) and what happens to the connections into a bounded
/// buffer, which the monitor drains. Nothing is copied while no monitor is attached: a call then
/// costs one check.
///
/// A serving process offers the buffer on a service of its own next to each service it serves,
/// named MonitorService(name), with the same endpoint rules and the same peer check as the
/// service. The monitor sends a request to object 0 and gets a batch (Batch below). Four bytes
/// after the request's 9-byte header, when it has them, are how many bytes to capture of each
/// request and reply from then on (u32, little-endian, at most kMonitorMaxCallBytes); without them
/// it stays as it is, kMonitorCallBytes when the monitor attaches;
/// a batch that came back empty means nothing happened since the last one. One monitor at a time:
/// a connection that sends a request while no monitor is attached is the monitor until it goes,
/// and the requests of any other get the empty reply. A connection that sends none within kMonitorAskDeadline
/// (Limits.h) is closed.
///
/// What the buffer holds is bounded (kMonitorEvents, kMonitorBytes, kMonitorCallBytes); when the
/// monitor falls behind or stalls, the oldest events are dropped and counted, and the next batch
/// says how many.
///
/// Batch layout, integers little-endian:
///
///     0..3    magic 'F' 'W' 'M' 'N'
///     4..7    version, 1
///     8..15   events dropped before this batch's first
///     16..19  event count
///     then per event:
///       u8 kind, u8 replied (1: a reply came, 0: the empty reply or none), u16 reserved
///       u64 id, u64 parent (the call on whose thread's stack this one ran, 0 for none)
///       u64 connection, u32 peer process id (0 unknown)
///       i64 start (ns since the epoch), i64 duration (ns)
///       u32 request length, u32 captured, captured bytes
///       u32 reply length, u32 captured, captured bytes
///       u32 text length, text (what happened, for the events that are not calls)

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel_standin {

/// Events the buffer holds at once.
inline constexpr std::size_t kMonitorEvents = 4096;
/// Bytes of requests and replies the buffer holds at once.
inline constexpr std::size_t kMonitorBytes = 8u * 1024u * 1024u;
/// Bytes captured of one request or one reply unless the monitor asks for another number; the rest
/// is counted, not kept.
inline constexpr std::size_t kMonitorCallBytes = 64u * 1024u;
/// The most bytes a monitor may ask to capture of one request or one reply: two of them and the
/// rest of an event stay far within a frame.
inline constexpr std::size_t kMonitorMaxCallBytes = 1024u * 1024u;
/// Bytes of one batch, at most.
inline constexpr std::size_t kMonitorBatchBytes = 1024u * 1024u;

/// The name of the service on which the process serving `serviceName` offers its calls.
std::string MonitorService(const std::string& serviceName);

/// Whether `serviceName` names a monitor service: neither end of its connections is watched.
bool IsMonitorService(const std::string& serviceName);

/// Whether a server offers the monitor's service: unless FENWARI_RUNTIME_MONITOR is "off" (read
/// at each registration).
bool MonitorEndpointOn();

/// Describes a call for the call trace (FENWARI_RUNTIME_TRACE=2) from its bytes: the method with
/// its arguments and its result decoded. A program that links the tools' call decoder installs one;
/// without one the trace names the method and the sizes. Set it before calls are traced.
using CallDescriber = std::string (*)(const std::uint8_t* request, std::size_t requestSize, const std::uint8_t* reply,
                                      std::size_t replySize, bool replied);
/// Installs the describer of calls for the call trace (CallDescriber).
void SetCallDescriber(CallDescriber describer);

/// The monitor's batches of events (ostrel_standin/Monitor.h) and their wire form.
namespace monitor {

/// What an event of a batch tells.
enum class Kind : std::uint8_t {
    Served = 1,     ///< A request from the peer, served here.
    Sent = 2,       ///< A request sent to the peer from here.
    Connected = 3,  ///< A peer connected.
    Lost = 4,       ///< A connection was lost (text: why).
    Refused = 5,    ///< A request got the empty reply unserved (text: which cap).
    Malformed = 6,  ///< The peer sent bytes that are not a frame (text: what is wrong).
};

/// One event of a batch: a call, or what happened to a connection.
struct Event {
    /// What the event tells.
    Kind kind = Kind::Served;
    /// Whether a reply came (false: the empty reply or none).
    bool replied = false;
    /// The call's id.
    std::uint64_t id = 0;
    /// The call on whose thread's stack this one ran, 0 for none.
    std::uint64_t parent = 0;
    /// The connection, numbered by the serving process.
    std::uint64_t connection = 0;
    /// The peer's process id (0 unknown).
    std::uint32_t peerProcess = 0;
    /// When the call started, in nanoseconds since the epoch.
    std::int64_t startNs = 0;
    /// How long the call took, in nanoseconds.
    std::int64_t durationNs = 0;
    /// The length of the request.
    std::uint32_t requestLength = 0;
    /// The request's first bytes, as many as the monitor asked for (kMonitorCallBytes) at most.
    std::vector<std::uint8_t> request;
    /// The length of the reply.
    std::uint32_t replyLength = 0;
    /// The reply's first bytes, as the request's.
    std::vector<std::uint8_t> reply;
    /// What happened, for the events that are not calls.
    std::string text;
};

/// What a monitor receives at a time: the events since the last batch.
struct Batch {
    /// Events dropped before this batch's first.
    std::uint64_t lost = 0;
    /// The events, oldest first.
    std::vector<Event> events;
};

/// Encodes a batch (the serving side) and decodes one (the monitor): false, with `error` set, for
/// bytes that are not a whole batch of this version; never reads beyond `size` nor allocates
/// beyond what the bytes hold.
std::vector<std::uint8_t> Encode(const Batch& batch);
/// Decodes a batch that Encode made (see Encode).
bool Decode(const std::uint8_t* data, std::size_t size, Batch& batch, std::string& error);

}  // namespace monitor

}  // namespace ostrel_standin
