#include "PeerLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "ostrel_standin/Limits.h"
#include "ostrel_standin/RegistryHandler.h"

namespace ostrel_standin {

namespace {

constexpr std::int64_t kWhole = std::numeric_limits<std::int64_t>::min();

PeerLineLimiter& OfProcess() {
    static PeerLineLimiter limiter(kPeerLogInterval, kPeerLogBurst);
    return limiter;
}

}  // namespace

PeerLineLimiter::PeerLineLimiter(std::chrono::nanoseconds interval, int burst)
    : interval_(interval.count()), ahead_(interval.count() * (std::max(burst, 1) - 1)) {
    Reset();
}

void PeerLineLimiter::Reset() {
    for (Kind& kind : kinds_) {
        kind.wholeAt.store(kWhole, std::memory_order_relaxed);
        kind.untold.store(0, std::memory_order_relaxed);
    }
}

bool PeerLineLimiter::Admit(PeerLine which, TimePoint now, char* line, std::size_t size) {
    Kind& kind = kinds_[static_cast<std::size_t>(which)];
    const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::int64_t wholeAt = kind.wholeAt.load(std::memory_order_relaxed);
    for (;;) {
        const std::int64_t from = std::max(wholeAt, at);
        if (from - at > ahead_) {
            kind.untold.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (kind.wholeAt.compare_exchange_weak(wholeAt, from + interval_, std::memory_order_relaxed)) break;
    }
    const std::size_t untold = kind.untold.exchange(0, std::memory_order_relaxed);
    if (untold == 0 || size == 0) return true;
    char said[64];
    const int length = std::snprintf(said, sizeof said, " (%zu more since the last line)", untold);
    if (length <= 0 || static_cast<std::size_t>(length) >= size) return true;
    const std::size_t room = size - 1 - static_cast<std::size_t>(length);
    const std::size_t kept = std::min(std::strlen(line), room);
    std::memcpy(line + kept, said, static_cast<std::size_t>(length) + 1);
    return true;
}

void PeerLog(PeerLine kind, int level, const char* format, ...) {
    if (RuntimeTraceLevel() < level) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (!OfProcess().Admit(kind, std::chrono::steady_clock::now(), line, sizeof line)) return;
    std::fprintf(stderr, "fenwari runtime: %s\n", line);
}

void ResetPeerLogForTesting() {
    OfProcess().Reset();
}

}  // namespace ostrel_standin
