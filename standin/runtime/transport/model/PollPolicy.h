#pragma once

// Whether a thread that waits polls before it blocks, and for how long: the decision without the
// I/O and without a clock (the times are passed in). A connection has one for its reads (one
// thread's at a time) and one for its callers that wait for a reply that the reading thread hands
// over.
//
// Polling pays while the bytes come soon enough: a wait that finds them by polling saves a sleep
// and a wake-up (the machine's wake-up cost) and spends the time it polled; a poll that runs out
// spends its whole length and sleeps anyway. The policy keeps the balance of the two as credit:
//   - a poll that finds the bytes after t adds the wake-up cost minus t;
//   - a poll that runs out subtracts its length;
//   - the credit is capped, so a peer that turns slow costs a few polls, not as many as it had
//     been fast;
//   - at no credit polling is off; every so many waits one polls anyway (a probe), the gap between
//     probes doubling while they find nothing and at each turn off (up to kMaxProbeGap waits), and
//     halving whenever the credit reaches its cap. So a slow or idle peer costs at most one poll
//     per kMaxProbeGap waits, and a peer that is fast again is polled for again within that many
//     waits. A probe that finds the bytes turns polling on; a blocked wait that ended within the
//     budget (it would have been found) brings the next probe nearer.
// The wake-up cost is learnt from the waits that block: how long a blocked wait took after it
// stopped polling, tracked quickly downwards and slowly upwards, within bounds.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace ostrel_standin {

class PollPolicy {
public:
    using Duration = std::chrono::nanoseconds;

    // The wake-up cost assumed before a blocked wait has shown one, and its bounds.
    static constexpr Duration kFirstWakeCost = std::chrono::microseconds(20);
    static constexpr Duration kMinWakeCost = std::chrono::microseconds(2);
    static constexpr Duration kMaxWakeCost = std::chrono::microseconds(100);
    // The most credit kept: about as many polls that run out as turn a fast peer's polling off.
    static constexpr Duration kMaxCredit = std::chrono::microseconds(100);
    // The longest gap, in waits, between probes while polling is off.
    static constexpr int kMaxProbeGap = 64;

    // How long the next wait polls before it blocks: `budget` while polling is on or this wait is
    // a probe, else 0. Called once per wait.
    Duration PollFor(std::chrono::microseconds budget) {
        if (budget.count() <= 0) return Duration::zero();
        if (polling_) return budget;
        if (--untilProbe_ > 0) return Duration::zero();
        untilProbe_ = 0;
        return budget;
    }

    // A wait that polled found the bytes after `after`.
    void Found(Duration after) {
        if (!polling_) {
            // A probe that finds the bytes turns polling on.
            polling_ = true;
            credit_ = Duration::zero();
        }
        credit_ += wakeCost_ - after;
        if (credit_ >= kMaxCredit) {
            // Polling has paid for a while: after a later turn off, probes start sooner again.
            credit_ = kMaxCredit;
            probeGap_ = std::max(probeGap_ / 2, 1);
        }
        if (credit_ < Duration::zero()) TurnOff();
    }
    // A wait polled for `polled` without finding the bytes, then blocked for `blocked`; `arrived`:
    // that ended with bytes (not a timeout or a failure).
    void RanOut(Duration polled, Duration blocked, bool arrived) {
        if (arrived) LearnWakeCost(blocked);
        if (!polling_) {
            // A probe that ran out: the next comes after twice as many waits.
            probeGap_ = std::min(probeGap_ * 2, kMaxProbeGap);
            untilProbe_ = probeGap_;
            return;
        }
        credit_ -= polled;
        if (credit_ < Duration::zero()) TurnOff();
    }
    // A wait that did not poll blocked for `blocked`; `budget`: how long it would have polled. One
    // that ended within it would have been found by a poll: the next probe comes sooner, within a
    // quarter of the gap (a budget longer than a wake-up thus recovers at once; a peer whose fast
    // and slow replies alternate still probes at most once in a quarter gap).
    void Blocked(Duration blocked, bool arrived, Duration budget) {
        if (!arrived) return;
        LearnWakeCost(blocked);
        if (!polling_ && blocked <= budget) untilProbe_ = std::min(untilProbe_, probeGap_ / 4 + 1);
    }

    bool Polling() const { return polling_; }
    // The machine's wake-up cost as this policy has learnt it.
    Duration WakeCost() const { return wakeCost_; }

private:
    void TurnOff() {
        // Each turn off without a stretch of paying polls in between doubles the gap, so a peer
        // whose probes find it now and then but whose polls do not pay is probed more rarely.
        polling_ = false;
        credit_ = Duration::zero();
        probeGap_ = std::min(probeGap_ * 2, kMaxProbeGap);
        untilProbe_ = probeGap_;
    }
    void LearnWakeCost(Duration blocked) {
        const Duration seen = std::clamp(blocked, kMinWakeCost, kMaxWakeCost);
        // Down at once by a quarter of the way, up by a sixteenth: the least of the recent blocked
        // waits is nearest the wake-up itself (the others also waited for the peer).
        if (seen < wakeCost_)
            wakeCost_ -= (wakeCost_ - seen) / 4;
        else
            wakeCost_ += (seen - wakeCost_) / 16;
    }

    bool polling_ = true;
    Duration credit_ = kMaxCredit;
    Duration wakeCost_ = kFirstWakeCost;
    int probeGap_ = 1;    // waits between probes while polling is off
    int untilProbe_ = 0;  // waits left until the next probe
};

// One of the process's threads that may spin at once (polling a socket, waiting for a reply that
// another thread hands over, or trying a lock), at most MaxSpinningThreads() (Limits.h): spinners
// beyond the cores would take the time of the threads they wait for. A thread that gets no slot
// blocks at once. The pollers and the lock's tries are counted apart, each count on a cache line
// of its own, so that the lock's many short tries do not disturb the pollers' look at Crowded();
// the bound holds for both together.
class SpinSlot {
public:
    enum Kind { kPoll = 0, kLock = 1 };

    // Takes a slot when `wanted` and one is free.
    explicit SpinSlot(bool wanted, Kind kind = kPoll);
    ~SpinSlot();
    SpinSlot(const SpinSlot&) = delete;
    SpinSlot& operator=(const SpinSlot&) = delete;
    explicit operator bool() const { return taken_; }
    // Gives the slot back before the thread blocks.
    void Release();
    // More than one thread of the process polls now: they share the cores with the threads they
    // wait for (a connection's reader that hands them their replies, say), so each try yields.
    static bool Crowded();

private:
    Kind kind_;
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
        blockFrom_ = start_;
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
        Clock::time_point now = start_;
        for (;;) {
            if (ready()) {
                found_ = true;
                break;
            }
            now = Clock::now();
            if (now - start_ >= pollFor_) break;
            // A try costs what a core's pause does, as a raw poll's. It yields as well only while
            // spinners crowd the process: with 16 threads on one connection a pause alone measured
            // about a fifth fewer calls per second; with a core to spare, a yield per try measured
            // a slower call.
            Pause();
            if (SpinSlot::Crowded()) std::this_thread::yield();
        }
        slot_.Release();
        polled_ = now - start_;
        blockFrom_ = now;
        return found_;
    }
    // The wait is over; `arrived`: a blocking wait that followed ended as it should (bytes, a
    // wake-up), not for want of them.
    void Done(bool arrived) {
        if (start_ == Clock::time_point()) return;  // a budget of 0: nothing to learn
        if (found_) {
            policy_.Found(polled_);
            return;
        }
        const PollPolicy::Duration blocked = Clock::now() - blockFrom_;
        if (Polls())
            policy_.RanOut(polled_, blocked, arrived);
        else
            policy_.Blocked(blocked, arrived, budget_);
    }

private:
    PollPolicy& policy_;
    const PollPolicy::Duration budget_;
    PollPolicy::Duration pollFor_;
    SpinSlot slot_;
    const Clock::time_point start_;
    Clock::time_point blockFrom_;
    PollPolicy::Duration polled_ = PollPolicy::Duration::zero();
    bool found_ = false;
};

}  // namespace ostrel_standin
