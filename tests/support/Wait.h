#pragma once

// Waiting in tests: one limit for everything a test waits for, generous enough for the sanitizer
// builds and Wine, so that a fault fails the test instead of hanging it. The kit's bounded wait
// with the tests' limit.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "fenwari/testing/Wait.h"

namespace testing_support {

inline constexpr std::chrono::seconds kPatience{20};

// Polls `done` until it holds or the limit runs out, for what a transport does on a thread of its
// own (objects let go, connections closed, calls answered). A wait that runs out says what it
// waited for and how long: "waited 20000 ms for the connection's end to go; it did not happen".
//     EXPECT_TRUE(WaitFor("the connection's end to go", [&] { return end.expired(); }));
inline ::testing::AssertionResult WaitFor(const std::string& what, const std::function<bool()>& done) {
    return quelt::iface::fenwari::testkit::WaitFor(what, done, kPatience);
}

}  // namespace testing_support
