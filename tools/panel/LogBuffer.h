#pragma once

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/TextForms.h"
#include "fenwari_locks/Locks.h"

namespace fenwari_tools {

// The panel's event log: printed line by line on standard output, or kept for the terminal view.
// Lines are made printable and cut to kLineLimit characters, so that the kept lines are bounded
// whatever a client sends.
class LogBuffer {
public:
    static constexpr std::size_t kKept = 200;
    static constexpr std::size_t kLineLimit = 512;

    explicit LogBuffer(bool print) : print_(print) {}

    void Add(const std::string& text) {
        const std::string line = Shortened(text, kLineLimit);
        fenwari_locks::Lock guard(mutex_);
        if (print_) {
            std::fprintf(stdout, "%s\n", line.c_str());
            std::fflush(stdout);
        }
        lines_.push_back(line);
        while (lines_.size() > kKept) lines_.pop_front();
        changed_ = true;
    }

    std::vector<std::string> Last(std::size_t count) const {
        fenwari_locks::Lock guard(mutex_);
        std::size_t from = lines_.size() > count ? lines_.size() - count : 0;
        return std::vector<std::string>(lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end());
    }

    // True once after each change.
    bool TakeChanged() { return changed_.exchange(false); }

private:
    const bool print_;
    mutable fenwari_locks::Mutex mutex_;  // also keeps the printed lines whole
    std::deque<std::string> lines_ FENWARI_GUARDED_BY(mutex_);
    std::atomic<bool> changed_{true};
};

}  // namespace fenwari_tools
