#pragma once

// The monitor's view of a serving process: while a monitor is attached, the runtime copies every
// call that crosses the process's socket or pipe connections (requests and replies in both
// directions, with their timing and nesting) and what happens to the connections into a bounded
// buffer, which the monitor drains. Nothing is copied while no monitor is attached: a call then
// costs one check.
//
// A serving process offers the buffer on a service of its own next to each service it serves,
// named MonitorService(name), with the same endpoint rules and the same peer check as the
// service. One monitor at a time: a second one's connection has no root object and its requests
// get no reply. The monitor sends a request of any content to object 0 and gets a batch (Batch
// below); a batch that came back empty means nothing happened since the last one.
//
// What the buffer holds is bounded (kMonitorEvents, kMonitorBytes, kMonitorCallBytes); when the
// monitor falls behind or stalls, the oldest events are dropped and counted, and the next batch
// says how many.
//
// Batch layout, integers little-endian:
//   0..3    magic 'F' 'W' 'M' 'N'
//   4..7    version, 1
//   8..15   events dropped before this batch's first
//   16..19  event count
//   then per event:
//     u8 kind, u8 replied (1: a reply came, 0: the empty reply or none), u16 reserved
//     u64 id, u64 parent (the call on whose thread's stack this one ran, 0 for none)
//     u64 connection, u32 peer process id (0 unknown)
//     i64 start (ns since the epoch), i64 duration (ns)
//     u32 request length, u32 captured, captured bytes
//     u32 reply length, u32 captured, captured bytes
//     u32 text length, text (what happened, for the events that are not calls)

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel_standin {

// Events the buffer holds at once.
inline constexpr std::size_t kMonitorEvents = 4096;
// Bytes of requests and replies the buffer holds at once.
inline constexpr std::size_t kMonitorBytes = 8u * 1024u * 1024u;
// Bytes captured of one request or one reply; the rest is counted, not kept.
inline constexpr std::size_t kMonitorCallBytes = 64u * 1024u;
// Bytes of one batch, at most.
inline constexpr std::size_t kMonitorBatchBytes = 1024u * 1024u;

// The name of the service on which the process serving `serviceName` offers its calls.
std::string MonitorService(const std::string& serviceName);

// Whether `serviceName` names a monitor service: neither end of its connections is watched.
bool IsMonitorService(const std::string& serviceName);

// Whether a server offers the monitor's service: unless FENWARI_RUNTIME_MONITOR is "off" (read
// at each registration).
bool MonitorEndpointOn();

// Describes a call for the call trace (FENWARI_RUNTIME_TRACE=2) from its bytes: the method with
// its arguments and its result decoded. A program that links the tools' call decoder installs one;
// without one the trace names the method and the sizes. Set it before calls are traced.
using CallDescriber = std::string (*)(const std::uint8_t* request, std::size_t requestSize, const std::uint8_t* reply,
                                      std::size_t replySize, bool replied);
void SetCallDescriber(CallDescriber describer);

namespace monitor {

enum class Kind : std::uint8_t {
    Served = 1,     // a request from the peer, served here
    Sent = 2,       // a request sent to the peer from here
    Connected = 3,  // a peer connected
    Lost = 4,       // a connection was lost (text: why)
    Refused = 5,    // a request got the empty reply unserved (text: which cap)
    Malformed = 6,  // the peer sent bytes that are not a frame (text: what is wrong)
};

struct Event {
    Kind kind = Kind::Served;
    bool replied = false;
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    std::uint64_t connection = 0;
    std::uint32_t peerProcess = 0;
    std::int64_t startNs = 0;
    std::int64_t durationNs = 0;
    std::uint32_t requestLength = 0;
    std::vector<std::uint8_t> request;  // the first kMonitorCallBytes at most
    std::uint32_t replyLength = 0;
    std::vector<std::uint8_t> reply;
    std::string text;
};

struct Batch {
    std::uint64_t lost = 0;
    std::vector<Event> events;
};

// Encodes a batch (the serving side) and decodes one (the monitor): false, with `error` set, for
// bytes that are not a whole batch of this version; never reads beyond `size` nor allocates
// beyond what the bytes hold.
std::vector<std::uint8_t> Encode(const Batch& batch);
bool Decode(const std::uint8_t* data, std::size_t size, Batch& batch, std::string& error);

}  // namespace monitor

}  // namespace ostrel_standin
