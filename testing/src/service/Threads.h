#pragma once

// How the simulated service and the panel start their threads: the system may refuse one
// (std::system_error), and every caller handles that by dropping what the thread was for.

#include <functional>
#include <thread>

namespace quelt::iface::fenwari::testkit {

// A thread running `body`; throws std::system_error when the system refuses it.
std::thread StartThread(std::function<void()> body);

// For tests: the next `count` calls of StartThread throw as if the system had refused them.
void FailThreadStartsForTesting(int count);

}  // namespace quelt::iface::fenwari::testkit
