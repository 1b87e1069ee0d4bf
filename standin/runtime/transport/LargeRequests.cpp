#include "LargeRequests.h"

#include <algorithm>
#include <cassert>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "PeerLog.h"
#include "ostrel_standin/Limits.h"

namespace ostrel_standin {

namespace {

// A request larger than this gives what its dispatch freed back to the system at its slot's end.
constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;

// The bound whose bytes this thread's serves hold (the innermost, if of several).
thread_local const LargeRequests* holding = nullptr;

}  // namespace

bool LargeRequestLine::Arrive(Ticket ticket, std::size_t bytes) {
    if (waiting_.empty() && Fits(bytes)) {
        held_ += bytes;
        ++going_;
        Check();
        return true;
    }
    waiting_.push_back({ticket, bytes});
    Check();
    return false;
}

void LargeRequestLine::End(std::size_t bytes, std::vector<Ticket>& ahead) {
    assert(going_ > 0 && held_ >= bytes);
    held_ -= bytes;
    --going_;
    MoveLine(ahead);
}

bool LargeRequestLine::GiveUp(Ticket ticket, std::vector<Ticket>& ahead) {
    const auto it =
        std::find_if(waiting_.begin(), waiting_.end(), [ticket](const Waiter& w) { return w.ticket == ticket; });
    if (it == waiting_.end()) return false;
    waiting_.erase(it);
    MoveLine(ahead);
    return true;
}

void LargeRequestLine::MoveLine(std::vector<Ticket>& ahead) {
    while (!waiting_.empty() && Fits(waiting_.front().bytes)) {
        held_ += waiting_.front().bytes;
        ++going_;
        ahead.push_back(waiting_.front().ticket);
        waiting_.pop_front();
    }
    Check();
}

void LargeRequestLine::Check() const {
    assert(going_ > 0 || held_ == 0);
    assert(waiting_.empty() || !Fits(waiting_.front().bytes));
    assert(held_ <= budget_ || going_ == 1);
}

LargeRequests& LargeRequests::OfProcess() {
    static LargeRequests bound(kMaxLargeRequestBytesInService, kLargeRequestWait);
    return bound;
}

bool LargeRequests::Large(std::size_t bytes) {
    return bytes > kLargestKeptStream;
}

std::size_t LargeRequests::Held() {
    const fenwari_locks::Lock lock(mutex_);
    return line_.Held();
}

std::size_t LargeRequests::Waiting() {
    const fenwari_locks::Lock lock(mutex_);
    return line_.Waiting();
}

void LargeRequests::Admit() {
    admitted_.insert(admitted_.end(), ahead_.begin(), ahead_.end());
    ahead_.clear();
}

bool LargeRequests::Take(std::size_t bytes) {
    fenwari_locks::UniqueLock lock(mutex_);
    const LargeRequestLine::Ticket ticket = next_++;
    if (line_.Arrive(ticket, bytes)) return true;
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    for (;;) {
        const auto it = std::find(admitted_.begin(), admitted_.end(), ticket);
        if (it != admitted_.end()) {
            admitted_.erase(it);
            return true;
        }
        if (!lock.WaitUntil(turn_, deadline) &&
            std::find(admitted_.begin(), admitted_.end(), ticket) == admitted_.end()) {
            line_.GiveUp(ticket, ahead_);
            const bool moved = !ahead_.empty();
            Admit();
            lock.unlock();
            if (moved) turn_.notify_all();
            return false;
        }
    }
}

void LargeRequests::Give(std::size_t bytes) {
    bool moved;
    {
        const fenwari_locks::Lock lock(mutex_);
        line_.End(bytes, ahead_);
        moved = !ahead_.empty();
        Admit();
    }
    if (moved) turn_.notify_all();
}

LargeRequests::Slot::Slot(LargeRequests& bound, std::size_t bytes) : bound_(bound), outer_(holding), bytes_(bytes) {
    if (!Large(bytes) || holding == &bound_) return;
    if (!bound_.Take(bytes)) {
        overran_ = true;
        PeerLog(PeerLine::LargeRequestWait, 1,
                "a request of %zu bytes waited %lld ms for its turn among the large requests in service; served "
                "without it",
                bytes, static_cast<long long>(bound_.wait_.count()));
        return;
    }
    holds_ = true;
    holding = &bound_;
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
    bound_.Give(bytes_);
}

}  // namespace ostrel_standin
