// When a connection's reader polls before it blocks: the policy alone, without sockets or clocks.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "ostrel_standin/PollPolicy.h"

namespace {

using namespace std::chrono_literals;
using ostrel_standin::PollPolicy;

TEST(PollPolicy, PollsWhileThePeerAnswersWithinTheBudget) {
    enum Step { Polled, RanOut, BlockedFast, BlockedSlow };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool pollsAfter;
    };
    const Case cases[] = {
        {"a fresh connection polls", {}, true},
        {"bytes found by polling keep it on", {Polled, Polled}, true},
        {"a poll that runs out turns it off", {Polled, RanOut}, false},
        {"a slow blocking wait leaves it off", {RanOut, BlockedSlow}, false},
        {"a blocking wait within the budget turns it on", {RanOut, BlockedFast}, true},
        {"and a later run-out off again", {RanOut, BlockedFast, RanOut}, false},
    };
    constexpr std::chrono::microseconds budget{50};
    for (const Case& c : cases) {
        PollPolicy policy;
        for (Step step : c.steps) {
            switch (step) {
                case Polled: policy.Polled(); break;
                case RanOut: policy.RanOut(); break;
                case BlockedFast: policy.Blocked(30us, budget); break;
                case BlockedSlow: policy.Blocked(51us, budget); break;
            }
        }
        EXPECT_EQ(policy.PollFor(budget), c.pollsAfter ? PollPolicy::Duration(budget) : PollPolicy::Duration::zero())
            << c.name;
    }
}

TEST(PollPolicy, ABudgetOfZeroNeverPolls) {
    PollPolicy policy;
    EXPECT_EQ(policy.PollFor(0us), PollPolicy::Duration::zero());
    policy.RanOut();
    policy.Blocked(0us, 0us);
    EXPECT_FALSE(policy.Polling());
    EXPECT_EQ(policy.PollFor(0us), PollPolicy::Duration::zero());
}

}  // namespace
