#pragma once

/// @file
/// TestClock, a clock that a test moves on by hand, and Deadline, a limit measured on it or on the
/// steady clock: what the kit's waits, the loopback's timed faults and the simulated service's
/// timers are measured on.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace quelt::iface::fenwari::testkit {

/// A clock that a test moves on by hand, for the kit's timed faults (Loopback::UseClock), the
/// simulated service's timers (SimulatedService::UseClock) and the kit's waits (WaitFor): a delay,
/// a hold or a limit measured on it ends when the test has advanced it far enough, however little
/// time has passed, so that a test of an hour's delay takes no hour. Shared by std::shared_ptr.
class TestClock {
public:
    /// The time on the clock: zero at the start, moved only by Advance.
    std::chrono::milliseconds Now() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return now_;
    }
    /// Moves the clock on by `by` (a negative step is ignored). Nobody is told: what measures
    /// time on the clock looks at it every couple of milliseconds (kTestClockLook).
    void Advance(std::chrono::milliseconds by) {
        if (by.count() <= 0) return;
        std::lock_guard<std::mutex> guard(mutex_);
        now_ += by;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::milliseconds now_{0};
};

/// How often what measures time on a TestClock looks at it.
inline constexpr std::chrono::milliseconds kTestClockLook{2};

/// How long, in real time, a wait on a TestClock goes on while nobody advances the clock: the
/// clock cannot run the wait's limit out then, and what the program's and the service's threads
/// do without it takes milliseconds, so the wait fails after this rather than never.
inline constexpr std::chrono::milliseconds kStillClockWait{1000};

/// A limit from now, measured on the steady clock or on a test clock. A wait looks at Passed
/// after each wake-up and sleeps at most until NextLook. Used by one thread.
class Deadline {
public:
    /// What a wait does while a test clock stands still.
    enum class OnStillClock {
        /// Waits for the clock however long it stands still: a timer of the service, which a
        /// test runs out by advancing the clock.
        Wait,
        /// Gives up after kStillClockWait of real time without the clock moving: a wait of the
        /// test's own thread, which would otherwise hang.
        GiveUp,
    };

    /// `limit` from now on `clock`, or on the steady clock without one.
    explicit Deadline(std::chrono::milliseconds limit, std::shared_ptr<const TestClock> clock = nullptr,
                      OnStillClock still = OnStillClock::GiveUp)
        : limit_(limit), clock_(std::move(clock)), still_(still), realStart_(std::chrono::steady_clock::now()) {
        if (clock_) lastSeen_ = start_ = clock_->Now();
        lastMoved_ = realStart_;
    }

    /// Whether the limit has passed on its clock, or the wait gave up on a clock that stood still.
    bool Passed() {
        const auto now = std::chrono::steady_clock::now();
        if (!clock_) return now - realStart_ >= limit_;
        const auto at = clock_->Now();
        if (at != lastSeen_) {
            lastSeen_ = at;
            lastMoved_ = now;
        }
        if (at - start_ >= limit_) return true;
        stoodStill_ = still_ == OnStillClock::GiveUp && now - lastMoved_ >= kStillClockWait;
        return stoodStill_;
    }
    /// When to look at Passed again at the latest, waking every `every` (and, on a test clock,
    /// every kTestClockLook to see it move).
    std::chrono::steady_clock::time_point NextLook(std::chrono::milliseconds every) const {
        const auto now = std::chrono::steady_clock::now();
        if (clock_) return now + std::min(every, kTestClockLook);
        return std::min(realStart_ + limit_, now + every);
    }
    /// The limit, on its clock.
    std::chrono::milliseconds Limit() const { return limit_; }
    /// The test clock it is measured on; null for the steady clock.
    const std::shared_ptr<const TestClock>& Clock() const { return clock_; }
    /// The first words of a wait's failure: "waited 200 ms", "waited 200 ms on the test clock" or,
    /// when it gave up on a clock that stood still, "waited 1000 ms while the test clock stood
    /// still at 5 ms (200 ms on it were the limit)".
    std::string Waited() const {
        const std::string limit = std::to_string(limit_.count()) + " ms";
        if (!clock_) return "waited " + limit;
        if (!stoodStill_) return "waited " + limit + " on the test clock";
        return "waited " + std::to_string(kStillClockWait.count()) + " ms while the test clock stood still at " +
               std::to_string(lastSeen_.count()) + " ms (" + limit + " on it were the limit)";
    }
    /// Whether Passed gave up on a clock that stood still.
    bool StoodStill() const { return stoodStill_; }

private:
    const std::chrono::milliseconds limit_;
    const std::shared_ptr<const TestClock> clock_;
    const OnStillClock still_;
    const std::chrono::steady_clock::time_point realStart_;
    std::chrono::milliseconds start_{0};
    std::chrono::milliseconds lastSeen_{0};
    std::chrono::steady_clock::time_point lastMoved_;
    bool stoodStill_ = false;
};

}  // namespace quelt::iface::fenwari::testkit
