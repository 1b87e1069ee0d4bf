#pragma once

/// @file
/// Bounded waits for what happens on another thread or in another process: a notification that
/// the service sends, a call that a client makes in reaction. A wait that runs out fails with what
/// it waited for and for how long, never hangs.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fenwari/testing/Printers.h"
#include "fenwari/testing/TestClock.h"

namespace quelt::iface::fenwari::testkit {

/// How long a wait of the kit lasts unless it is given a limit: generous, so that a slow machine or
/// a sanitizer build does not fail a test that is right, and bounded, so that a fault fails it.
inline constexpr std::chrono::milliseconds kDefaultWait{10000};

/// Polls `done` every 2 ms until it holds or `deadline` has passed (see Eventually); gives its
/// final answer, and the deadline then tells how the wait ended.
inline bool EventuallyWithin(const std::function<bool()>& done, Deadline& deadline) {
    while (!done()) {
        if (deadline.Passed()) return done();
        std::this_thread::sleep_until(deadline.NextLook(std::chrono::milliseconds(2)));
    }
    return true;
}

/// Polls `done` every 2 ms until it holds or `limit` has passed; gives its final answer. With a
/// test clock the limit is measured on it, and the wait gives up after kStillClockWait of real
/// time in which nobody advanced the clock.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kDefaultWait,
                       std::shared_ptr<const TestClock> clock = nullptr) {
    Deadline deadline(limit, std::move(clock));
    return EventuallyWithin(done, deadline);
}

/// The failure of a wait for `what` that ran out after `limit`: "waited 10000 ms for the USB light
/// to blink; it did not happen".
inline ::testing::AssertionResult WaitRanOut(const std::string& what, std::chrono::milliseconds limit) {
    return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what << "; it did not happen";
}

/// The failure of a wait for `what` that ran out at `deadline`, in the words of Deadline::Waited:
/// "waited 200 ms on the test clock for the USB light to blink; it did not happen", and on a
/// test clock that stood still "...; it did not happen, and nobody advanced the clock".
inline ::testing::AssertionResult WaitRanOut(const std::string& what, const Deadline& deadline) {
    auto failure = ::testing::AssertionFailure() << deadline.Waited() << " for " << what << "; it did not happen";
    if (deadline.StoodStill()) failure << ", and nobody advanced the clock";
    return failure;
}

/// Eventually(done, limit, clock) as a test's assertion: on failure it says what it waited for and
/// how long, for example "waited 10000 ms for the USB light to blink; it did not happen".
///     ASSERT_TRUE(WaitFor("the USB light to blink", [&] { return ...; }));
/// With a test clock the limit is test time: the wait fails once the test has advanced the clock
/// by it, or after kStillClockWait of real time in which nobody did.
inline ::testing::AssertionResult WaitFor(const std::string& what, const std::function<bool()>& done,
                                          std::chrono::milliseconds limit = kDefaultWait,
                                          std::shared_ptr<const TestClock> clock = nullptr) {
    Deadline deadline(limit, std::move(clock));
    if (EventuallyWithin(done, deadline)) return ::testing::AssertionSuccess();
    return WaitRanOut(what, deadline);
}

}  // namespace quelt::iface::fenwari::testkit
