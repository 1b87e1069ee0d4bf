#pragma once

// Waiting in tests: one limit for everything a test waits for, generous enough for the sanitizer
// builds and Wine, so that a fault fails the test instead of hanging it. The kit's bounded wait
// with the tests' limit.

#include <chrono>
#include <functional>

#include "fenwari/testing/Wait.h"

namespace testing_support {

inline constexpr std::chrono::seconds kPatience{20};

// Polls `done` until it holds or the limit runs out; gives its final answer. For what a transport
// does on a thread of its own (objects let go, connections closed, calls answered).
inline bool Eventually(const std::function<bool()>& done) {
    return quelt::iface::fenwari::testkit::Eventually(done, kPatience);
}

}  // namespace testing_support
