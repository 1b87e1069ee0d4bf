#pragma once

// Whether a thread that waits for a connection's next bytes polls before it blocks: the decision
// without the I/O, one per connection (its reads are one thread's at a time).
//
// Polling is worth it only while the peer answers within the budget: then the wait costs no sleep
// and wake-up. A poll that runs out of its budget turns polling off, so a slow or idle peer costs
// at most one budget of spinning; a blocking wait that ends within the budget turns it on again.

#include <chrono>

namespace ostrel_standin {

class PollPolicy {
public:
    using Duration = std::chrono::nanoseconds;

    // How long the next wait polls before it blocks: the budget while polling is on, else 0.
    Duration PollFor(std::chrono::microseconds budget) const {
        return polling_ && budget.count() > 0 ? Duration(budget) : Duration::zero();
    }
    // The poll found bytes within its budget: polling stays on.
    void Polled() { polling_ = true; }
    // The poll ran out of its budget: the wait blocks, and later ones block at once.
    void RanOut() { polling_ = false; }
    // A wait that did not poll found bytes after `waited`.
    void Blocked(Duration waited, std::chrono::microseconds budget) {
        if (budget.count() > 0 && waited <= Duration(budget)) polling_ = true;
    }

    bool Polling() const { return polling_; }

private:
    bool polling_ = true;
};

}  // namespace ostrel_standin
