#include "LargeRequests.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "ostrel_standin/Limits.h"
#include "ostrel_standin/RegistryHandler.h"

namespace ostrel_standin {

namespace {

// A request larger than this gives what its dispatch freed back to the system at its slot's end.
constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;

// The slots that this thread's serves hold one of (the innermost, if of several).
thread_local const LargeRequests* holding = nullptr;

}  // namespace

LargeRequests& LargeRequests::OfProcess() {
    static LargeRequests slots(kMaxLargeRequestsInService, kLargeRequestWait);
    return slots;
}

bool LargeRequests::Large(std::size_t bytes) {
    return bytes > kLargestKeptStream;
}

int LargeRequests::Held() {
    const fenwari_locks::Lock lock(mutex_);
    return held_;
}

bool LargeRequests::Take() {
    fenwari_locks::UniqueLock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    while (held_ >= slots_)
        if (!lock.WaitUntil(freed_, deadline) && held_ >= slots_) return false;
    ++held_;
    return true;
}

void LargeRequests::Give() {
    {
        const fenwari_locks::Lock lock(mutex_);
        --held_;
    }
    freed_.notify_one();
}

LargeRequests::Slot::Slot(LargeRequests& slots, std::size_t bytes) : slots_(slots), outer_(holding), bytes_(bytes) {
    if (!Large(bytes) || holding == &slots_) return;
    if (!slots_.Take()) {
        overran_ = true;
        RuntimeLog(1, "a request of %zu bytes waited %lld ms for one of the %d slots of large requests; served without",
                   bytes, static_cast<long long>(slots_.wait_.count()), slots_.slots_);
        return;
    }
    holds_ = true;
    holding = &slots_;
}

LargeRequests::Slot::~Slot() {
    if (!holds_) return;
    holding = outer_;
#if defined(__GLIBC__)
    // What the dispatch decoded is freed by now, into this thread's arena of the allocator, which
    // keeps it (small blocks are not merged back at a free): given back to the system before the
    // next large request is decoded, maybe by another thread in an arena of its own.
    if (bytes_ > kTrimAfterBytes) malloc_trim(0);
#endif
    slots_.Give();
}

}  // namespace ostrel_standin
