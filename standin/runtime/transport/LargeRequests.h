#pragma once

// The process-wide bound on large requests in service at once (kMaxLargeRequestsInService,
// Limits.h): a serving thread that has a request of more than kLargestKeptStream bytes waits for a
// slot before it dispatches it, so that only so many are decoded at once (a list of 16 MiB decodes
// into many times its bytes); the others wait with their bytes undecoded.
//
// A thread that holds a slot takes no second one: a nested request (a callback) served on the
// stack of a thread whose own large serve holds a slot goes ahead on that slot, since the serve
// below it cannot end before it does. A thread that waits longer than kLargeRequestWait goes ahead
// without a slot (traced), so that serves which hold the slots while they wait for a peer (a
// callback whose answer needs another large request of this process) hold the others back for
// that long at most, never for ever.

#include <chrono>
#include <condition_variable>
#include <cstddef>

#include "fenwari_locks/Locks.h"

namespace ostrel_standin {

class LargeRequests {
public:
    LargeRequests(int slots, std::chrono::milliseconds wait) : slots_(slots), wait_(wait) {}
    LargeRequests(const LargeRequests&) = delete;
    LargeRequests& operator=(const LargeRequests&) = delete;

    // The process's slots: kMaxLargeRequestsInService, waited for kLargeRequestWait at most.
    static LargeRequests& OfProcess();

    // Whether a request of `bytes` takes a slot.
    static bool Large(std::size_t bytes);

    // Slots held now.
    int Held() FENWARI_EXCLUDES(mutex_);

    // A slot held for its scope when the request of `bytes` is large and this thread holds none of
    // these slots yet; nothing otherwise.
    class Slot {
    public:
        Slot(LargeRequests& slots, std::size_t bytes);
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        // Whether this one holds a slot (false for a small request, a nested one on a thread that
        // holds one, and one that went ahead after the wait).
        bool Holds() const { return holds_; }
        // Whether it went ahead without a slot after waiting kLargeRequestWait (or the wait given).
        bool Overran() const { return overran_; }

    private:
        LargeRequests& slots_;
        const LargeRequests* outer_ = nullptr;  // what this thread held before, given back after
        const std::size_t bytes_;
        bool holds_ = false;
        bool overran_ = false;
    };

private:
    // Takes a slot, waiting for one up to wait_: false when none came.
    bool Take() FENWARI_EXCLUDES(mutex_);
    void Give() FENWARI_EXCLUDES(mutex_);

    const int slots_;
    const std::chrono::milliseconds wait_;
    fenwari_locks::Mutex mutex_;
    std::condition_variable freed_;
    int held_ FENWARI_GUARDED_BY(mutex_) = 0;
};

}  // namespace ostrel_standin
