#pragma once

// Whether a thread that waits polls before it blocks: the decision without the I/O. A connection
// has one for its reads (one thread's at a time) and one for its callers that wait for a reply
// that the reading thread hands over.
//
// Polling is worth it only while the peer answers within the budget: then the wait costs no sleep
// and wake-up. A poll that runs out of its budget turns polling off, so a slow or idle peer costs
// at most one budget of spinning; a blocking wait that ends within the budget turns it on again.

#include <chrono>

namespace ostrel_standin {

class PollPolicy {
public:
    using Duration = std::chrono::nanoseconds;

    // How long the next wait polls before it blocks: the budget while polling is on, else 0.
    Duration PollFor(std::chrono::microseconds budget) const {
        return polling_ && budget.count() > 0 ? Duration(budget) : Duration::zero();
    }
    // The poll found bytes within its budget: polling stays on.
    void Polled() { polling_ = true; }
    // The poll ran out of its budget: the wait blocks, and later ones block at once.
    void RanOut() { polling_ = false; }
    // A wait that did not poll found bytes after `waited`.
    void Blocked(Duration waited, std::chrono::microseconds budget) {
        if (budget.count() > 0 && waited <= Duration(budget)) polling_ = true;
    }

    bool Polling() const { return polling_; }

private:
    bool polling_ = true;
};

// One of the process's threads that may spin at once (polling a socket, or waiting for a reply that
// another thread hands over), at most MaxSpinningThreads() (Limits.h): spinners beyond the cores
// would take the time of the threads they wait for. A thread that gets no slot blocks at once.
class SpinSlot {
public:
    // Takes a slot when `wanted` and one is free.
    explicit SpinSlot(bool wanted);
    ~SpinSlot();
    SpinSlot(const SpinSlot&) = delete;
    SpinSlot& operator=(const SpinSlot&) = delete;
    explicit operator bool() const { return taken_; }
    // Gives the slot back before the thread blocks.
    void Release();

private:
    bool taken_;
};

}  // namespace ostrel_standin
