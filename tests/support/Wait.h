#pragma once

// Waiting in tests: one limit for everything a test waits for, generous enough for the sanitizer
// builds and Wine, so that a fault fails the test instead of hanging it.

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

inline constexpr std::chrono::seconds kPatience{20};

// Polls `done` until it holds or the limit runs out; gives its final answer. For what a transport
// does on a thread of its own (objects let go, connections closed, calls answered).
inline bool Eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace testing_support
