#pragma once

// A gate that a call waits at until the test opens it, as into a peer that stalls: the test learns
// when calls have reached it and lets them through when it chooses.

#include <condition_variable>
#include <mutex>

#include "support/Wait.h"

namespace testing_support {

// A call that enters waits until the test opens the gate, or until the wait limit runs out so that
// a failed test leaves no thread stuck in it.
class Gate {
public:
    void Enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait_for(lock, kPatience, [&] { return open_; });
    }
    void Open() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until `count` calls have entered, at most the wait limit; false when fewer had.
    bool AwaitEntered(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return entered_ >= count; });
    }
    int Entered() {
        std::lock_guard<std::mutex> guard(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

}  // namespace testing_support
