#pragma once

// Whether a thread that waits polls before it blocks: the decision without the I/O. A connection
// has one for its reads (one thread's at a time) and one for its callers that wait for a reply
// that the reading thread hands over.
//
// Polling is worth it only while the peer answers within the budget: then the wait costs no sleep
// and wake-up. A poll that runs out of its budget turns polling off, so a slow or idle peer costs
// at most one budget of spinning; a blocking wait that ends within the budget turns it on again.

#include <chrono>
#include <thread>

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

// A hint to the processor in a loop that waits for another core.
inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// One wait of a thread with its policy: polls first when the policy says so and a SpinSlot is
// free, and then tells the policy how the wait went. Made and ended where the policy may be
// touched (under its connection's lock, or by the one reader); the poll itself touches only
// this object.
//     PolledWait wait(policy, budget);
//     if (!wait.Poll(ready)) ...block until ready...;
//     wait.Done(arrived);
class PolledWait {
public:
    using Clock = std::chrono::steady_clock;

    PolledWait(PollPolicy& policy, std::chrono::microseconds budget)
        : policy_(policy),
          budget_(budget),
          pollFor_(policy.PollFor(budget)),
          slot_(pollFor_.count() > 0),
          start_(budget.count() > 0 ? Clock::now() : Clock::time_point()) {
        if (!slot_) pollFor_ = PollPolicy::Duration::zero();
    }
    PolledWait(const PolledWait&) = delete;
    PolledWait& operator=(const PolledWait&) = delete;

    // This wait polls before it blocks.
    bool Polls() const { return pollFor_.count() > 0; }
    // Calls `ready` until it is true (the wait is over) or the poll's time has run out (false: the
    // caller blocks now). At once false when this wait does not poll.
    template <class Ready>
    bool Poll(Ready&& ready) {
        if (!Polls()) return false;
        for (;;) {
            if (ready()) {
                found_ = true;
                break;
            }
            if (Clock::now() - start_ >= pollFor_) break;
            // With a core to spare this returns at once; on a busy machine it lets the threads
            // this one waits for run first (a pause instead measured a third fewer calls per
            // second with 16 client processes).
            std::this_thread::yield();
        }
        slot_.Release();
        return found_;
    }
    // The wait is over; `arrived`: a blocking wait that followed ended as it should (bytes, a
    // wake-up), not for want of them.
    void Done(bool arrived) {
        if (Polls()) {
            if (found_)
                policy_.Polled();
            else
                policy_.RanOut();
        } else if (arrived && budget_.count() > 0) {
            policy_.Blocked(Clock::now() - start_, budget_);
        }
    }

private:
    PollPolicy& policy_;
    const std::chrono::microseconds budget_;
    PollPolicy::Duration pollFor_;
    SpinSlot slot_;
    const Clock::time_point start_;
    bool found_ = false;
};

}  // namespace ostrel_standin
