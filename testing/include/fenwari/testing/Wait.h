#pragma once

/// @file
/// Bounded waits for what happens on another thread or in another process: a notification that
/// the service sends, a call that a client makes in reaction. A wait that runs out fails with what
/// it waited for and for how long, never hangs.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "fenwari/testing/Printers.h"

namespace quelt::iface::fenwari::testkit {

/// How long a wait of the kit lasts unless it is given a limit: generous, so that a slow machine or
/// a sanitizer build does not fail a test that is right, and bounded, so that a fault fails it.
inline constexpr std::chrono::milliseconds kDefaultWait{10000};

/// Polls `done` every 2 ms until it holds or `limit` has passed; gives its final answer.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kDefaultWait) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

/// The failure of a wait for `what` that ran out after `limit`: "waited 10000 ms for the USB light
/// to blink; it did not happen".
inline ::testing::AssertionResult WaitRanOut(const std::string& what, std::chrono::milliseconds limit) {
    return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what << "; it did not happen";
}

/// Eventually(done, limit) as a test's assertion: on failure it says what it waited for and how
/// long, for example "waited 10000 ms for the USB light to blink; it did not happen".
///     ASSERT_TRUE(WaitFor("the USB light to blink", [&] { return ...; }));
inline ::testing::AssertionResult WaitFor(const std::string& what, const std::function<bool()>& done,
                                          std::chrono::milliseconds limit = kDefaultWait) {
    if (Eventually(done, limit)) return ::testing::AssertionSuccess();
    return WaitRanOut(what, limit);
}

/// A clock that a test moves on by hand, for the kit's timed faults (Loopback::UseClock): a delay
/// or a hold measured on it ends when the test has advanced it far enough, however little time
/// has passed, so that a test of an hour's delay takes no hour. Shared by std::shared_ptr.
class TestClock {
public:
    /// The time on the clock: zero at the start, moved only by Advance.
    std::chrono::milliseconds Now() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return now_;
    }
    /// Moves the clock on by `by` (a negative step is ignored).
    void Advance(std::chrono::milliseconds by) {
        if (by.count() <= 0) return;
        std::lock_guard<std::mutex> guard(mutex_);
        now_ += by;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::milliseconds now_{0};
};

}  // namespace quelt::iface::fenwari::testkit
