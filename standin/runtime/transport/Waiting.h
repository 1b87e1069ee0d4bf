#pragma once

// How the threads of a connection wait: for one of its locks, and for a wake-up that another
// thread gives (a caller for its reply or the read role). Like the reads of ConnectionIo, each wait
// polls first, as its PollPolicy says and only while a SpinSlot is free, and then blocks: at most
// MaxSpinningThreads() threads of the process spin at once, whatever they wait for. Waits is the
// connection's view of it, which a test's scheduler replaces with its own hand-over.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "PollPolicy.h"

namespace ostrel_standin {

// A wake-up that one thread waits for and another gives, both holding the same lock.
struct Signal {
    std::condition_variable wakeUp;
    std::atomic<bool> woken{false};

    void Reset() { woken.store(false, std::memory_order_relaxed); }
    void Give() {
        woken.store(true, std::memory_order_release);
        wakeUp.notify_one();
    }
    bool Given() const { return woken.load(std::memory_order_acquire); }
};

namespace waiting {

// Takes the mutex of `lock` (made with std::defer_lock): the lock is held for a transition at a
// time, well under a microsecond, so a thread that finds it taken tries again a little, while a
// SpinSlot is free, before it sleeps on it (a sleep and a wake-up).
void Lock(std::unique_lock<std::mutex>& lock);
// With `lock` held: returns, holding it again, once `signal` is given. Polls the signal first, the
// lock let go, for up to `budget` as `policy` says.
void Await(std::unique_lock<std::mutex>& lock, Signal& signal, PollPolicy& policy, std::chrono::microseconds budget);

}  // namespace waiting

class Waits {
public:
    virtual ~Waits() = default;
    virtual void Lock(std::unique_lock<std::mutex>& lock) = 0;
    virtual void Await(std::unique_lock<std::mutex>& lock, Signal& signal, PollPolicy& policy,
                       std::chrono::microseconds budget) = 0;
};

// The waits of waiting:: (every connection but a test's).
Waits& SystemWaits();

}  // namespace ostrel_standin
