#pragma once

// The process-wide budget of bytes held for frames (kMaxFrameBytesHeld, Limits.h): what the frame
// buffers of every connection hold above kFrameBufferBase, and the large requests in service. Only
// what is beyond the small sizes takes from it, so a small frame costs no atomic operation.

#include <cstddef>
#include <memory>
#include <string>

#include "ostrel/ByteStream.h"

namespace ostrel_standin::frame_budget {

// Takes `bytes` from the budget: false, and nothing taken, when they do not fit.
bool Take(std::size_t bytes);
// Gives back bytes taken.
void Give(std::size_t bytes);

// The budget's share of one request of `size` bytes, taken at construction when the request is
// larger than kLargestKeptStream (false when it does not fit), given back when the hold goes
// unless Stream moved it into the stream.
class RequestHold {
public:
    explicit RequestHold(std::size_t size);
    ~RequestHold();
    RequestHold(const RequestHold&) = delete;
    RequestHold& operator=(const RequestHold&) = delete;

    explicit operator bool() const { return ok_; }
    // The request copied from `data` (`size` bytes, as constructed); a large one holds the share
    // until the stream is destroyed.
    std::shared_ptr<quelt::proglibs::ostrel::ByteStream> Stream(const void* data);

private:
    const std::size_t size_;
    std::size_t taken_ = 0;
    bool ok_ = true;
};

// Traces that `bytes` more for a frame do not fit the budget, on `label`'s connection, which is closed.
void TraceRefused(const std::string& label, std::size_t bytes);

}  // namespace ostrel_standin::frame_budget
