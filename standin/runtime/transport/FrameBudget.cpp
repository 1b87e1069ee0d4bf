#include "FrameBudget.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>

#include "PeerLog.h"
#include "ostrel_standin/Limits.h"
#include "ostrel_standin/RegistryHandler.h"

namespace ostrel_standin {

namespace {

std::atomic<std::size_t> held{0};

#if defined(__GLIBC__)
std::atomic<int> largeFrees{0};
std::atomic<bool> trimming{false};

// Has the allocator give the free pages of its heaps back to the system. A large block freed is
// kept by glibc otherwise: once it has freed one that it had mapped, blocks of that size come
// from its heaps, which it keeps. One thread trims for every large free that comes meanwhile.
void ReturnFreedPages() {
    largeFrees.fetch_add(1, std::memory_order_acq_rel);
    while (!trimming.exchange(true, std::memory_order_acquire)) {
        while (largeFrees.exchange(0, std::memory_order_acq_rel) > 0) malloc_trim(0);
        trimming.store(false, std::memory_order_release);
        if (largeFrees.load(std::memory_order_acquire) == 0) break;
    }
}
#else
// Other allocators give large blocks back to the system by themselves.
void ReturnFreedPages() {}
#endif

// Gives the request's share back when its stream is destroyed, and its pages to the system.
struct GiveBackWithStream {
    std::size_t bytes;
    void operator()(quelt::proglibs::ostrel::ByteStream* stream) const {
        delete stream;
        frame_budget::Give(bytes);
        if (bytes >= kFrameBufferBase) ReturnFreedPages();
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
    PeerLog(PeerLine::FrameBudget, 0,
            "%s: %zu bytes more for a frame do not fit the frame budget of the process (kMaxFrameBytesHeld, %zu "
            "bytes; %zu held now); closing it",
            label.c_str(), bytes, kMaxFrameBytesHeld, FrameBytesHeld());
}

}  // namespace frame_budget

}  // namespace ostrel_standin
