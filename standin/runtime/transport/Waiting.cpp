#include "Waiting.h"

namespace ostrel_standin {

namespace {

constexpr int kLockTries = 200;

class System final : public Waits {
public:
    void Lock(std::unique_lock<std::mutex>& lock) override { waiting::Lock(lock); }
    void Await(std::unique_lock<std::mutex>& lock, Signal& signal, PollPolicy& policy,
               std::chrono::microseconds budget) override {
        waiting::Await(lock, signal, policy, budget);
    }
};

}  // namespace

namespace waiting {

void Lock(std::unique_lock<std::mutex>& lock) {
    if (lock.try_lock()) return;
    {
        const SpinSlot slot(true, SpinSlot::kLock);
        for (int i = 0; slot && i < kLockTries; ++i) {
            Pause();
            if (lock.try_lock()) return;
        }
    }
    lock.lock();
}

void Await(std::unique_lock<std::mutex>& lock, Signal& signal, PollPolicy& policy, std::chrono::microseconds budget) {
    PolledWait wait(policy, budget);
    if (wait.Polls()) {
        // While the holder hands replies and the role on in time, a caller that spins for them
        // costs no sleep and wake-up.
        lock.unlock();
        const bool given = wait.Poll([&] { return signal.Given(); });
        lock.lock();
        if (given) {
            wait.Done(true);
            return;
        }
    }
    // Woken with the lock held: the next step needs no second acquisition.
    signal.wakeUp.wait(lock, [&] { return signal.woken.load(std::memory_order_relaxed); });
    wait.Done(true);
}

}  // namespace waiting

Waits& SystemWaits() {
    static System* waits = new System;
    return *waits;
}

}  // namespace ostrel_standin
