#pragma once

// The process-wide budget of bytes held for frames (kMaxFrameBytesHeld, Limits.h): what the frame
// buffers of every connection hold above kFrameBufferBase, and the large requests in service. Only
// what is beyond the small sizes takes from it, so a small frame costs no atomic operation. Each
// peer process holds at most its share of it (kMaxFrameBytesOfOneProcess), so that one process
// that sends many large frames leaves room for the others' requests.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/ByteStream.h"

namespace ostrel_standin::frame_budget {

// The bound that refuses `bytes` more, with `total` bytes held by the whole process and
// `ofProcess` by the peer process, whose share is `share` (0: a process that is not counted).
enum class Bound { None, Budget, Share };
Bound Refusing(std::size_t total, std::size_t ofProcess, std::size_t share, std::size_t bytes);

// Takes `bytes` from the budget for peer process `process` (0: not told, counted against the
// budget alone): false, and nothing taken, when they do not fit the budget or the process's share
// (kMaxFrameBytesOfOneProcess), or when the process has no place in the table of counts.
bool Take(std::size_t bytes, std::uint32_t process = 0);
// Gives back bytes taken for `process`.
void Give(std::size_t bytes, std::uint32_t process = 0);

// At the budget (not at a process's share), Take has room made before it refuses: up to
// kMaxLossesForRoom (Limits.h) times, it asks the room maker to lose one connection that holds part of a frame
// (ChooseToMakeRoom says which), and tries again. The transport sets it once; none: Take refuses.
using RoomMaker = bool (*)(std::uint32_t process);
// Returns the maker set before.
RoomMaker SetRoomMaker(RoomMaker maker);

// A connection that holds bytes of the budget for part of a frame, as the room maker sees it.
struct PartialFrame {
    std::uint32_t process;  // its peer process (0: not told: it counts alone)
    std::size_t bytes;      // of the budget, held by its frame buffer
    std::int64_t begunAt;   // when this end found the frame incomplete, on any clock (0: not yet)
};
// Which of `frames` loses its connection so that a frame of peer process `process` fits: one of
// the process that holds the most bytes in them (a connection whose process is not told counts as
// a process of its own), its oldest frame (one not yet found incomplete counts as the newest).
// None when `process` itself holds as much as any other (then it is the one over its part, and is
// refused), or when no other holds any.
std::optional<std::size_t> ChooseToMakeRoom(const std::vector<PartialFrame>& frames, std::uint32_t process);

// The budget's share of one request of `size` bytes, taken at construction when the request is
// larger than kLargestKeptStream (false when it does not fit), given back when the hold goes
// unless Stream moved it into the stream.
class RequestHold {
public:
    RequestHold(std::size_t size, std::uint32_t process = 0);
    ~RequestHold();
    RequestHold(const RequestHold&) = delete;
    RequestHold& operator=(const RequestHold&) = delete;

    explicit operator bool() const { return ok_; }
    // The request copied from `data` (`size` bytes, as constructed); a large one holds the share
    // until the stream is destroyed.
    std::shared_ptr<quelt::proglibs::ostrel::ByteStream> Stream(const void* data);

private:
    const std::size_t size_;
    const std::uint32_t process_;
    std::size_t taken_ = 0;
    bool ok_ = true;
};

// Traces that `bytes` more for a frame do not fit the budget or the share of peer process
// `process`, on `label`'s connection, which is closed.
void TraceRefused(const std::string& label, std::size_t bytes, std::uint32_t process = 0);

}  // namespace ostrel_standin::frame_budget
