/*
 * Starts threads, first using up an atomic count of refusals that tests can set.
 */
#include "service/Threads.h"

#include <atomic>
#include <cerrno>
#include <system_error>

namespace quelt::iface::fenwari::testkit {

namespace {
std::atomic<int> failing{0};
}  // namespace

std::thread StartThread(std::function<void()> body) {
    // A failed exchange reloads `left`, so concurrent starts never spend the same refusal twice.
    for (int left = failing.load(); left > 0;)
        if (failing.compare_exchange_weak(left, left - 1))
            throw std::system_error(EAGAIN, std::generic_category(), "thread start refused for the test");
    return std::thread(std::move(body));
}

void FailThreadStartsForTesting(int count) {
    failing.store(count);
}

}  // namespace quelt::iface::fenwari::testkit
