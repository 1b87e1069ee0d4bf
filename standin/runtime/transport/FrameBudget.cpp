#include "FrameBudget.h"

#include <atomic>

#include "ostrel_standin/Limits.h"
#include "ostrel_standin/RegistryHandler.h"

namespace ostrel_standin {

namespace {

std::atomic<std::size_t> held{0};

// Gives the request's share back when its stream is destroyed.
struct GiveBackWithStream {
    std::size_t bytes;
    void operator()(quelt::proglibs::ostrel::ByteStream* stream) const {
        delete stream;
        frame_budget::Give(bytes);
    }
};

}  // namespace

std::size_t FrameBytesHeld() {
    return held.load(std::memory_order_relaxed);
}

namespace frame_budget {

bool Take(std::size_t bytes) {
    std::size_t now = held.load(std::memory_order_relaxed);
    do {
        if (bytes > kMaxFrameBytesHeld - now) return false;
    } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

void Give(std::size_t bytes) {
    if (bytes > 0) held.fetch_sub(bytes, std::memory_order_relaxed);
}

RequestHold::RequestHold(std::size_t size) : size_(size) {
    if (size_ <= kLargestKeptStream) return;
    ok_ = Take(size_);
    if (ok_) taken_ = size_;
}

RequestHold::~RequestHold() {
    Give(taken_);
}

std::shared_ptr<quelt::proglibs::ostrel::ByteStream> RequestHold::Stream(const void* data) {
    if (taken_ == 0) return RegistryHandler::Received(data, size_);
    auto* stream = new quelt::proglibs::ostrel::ByteStream(data, size_);
    const std::size_t bytes = taken_;
    taken_ = 0;
    // Should the control block not be allocated, the deleter runs and gives the share back.
    return std::shared_ptr<quelt::proglibs::ostrel::ByteStream>(stream, GiveBackWithStream{bytes});
}

void TraceRefused(const std::string& label, std::size_t bytes) {
    RuntimeLog(0,
               "%s: %zu bytes more for a frame do not fit the frame budget of the process (kMaxFrameBytesHeld, %zu "
               "bytes; %zu held now); closing it",
               label.c_str(), bytes, kMaxFrameBytesHeld, FrameBytesHeld());
}

}  // namespace frame_budget

}  // namespace ostrel_standin
