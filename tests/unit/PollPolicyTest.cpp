// When a connection's reader polls before it blocks: the policy alone, without sockets or clocks,
// driven by recorded sequences of reply times on simulated machines.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "PollPolicy.h"

namespace {

using namespace std::chrono_literals;
using ostrel_standin::PollPolicy;
using Duration = PollPolicy::Duration;

constexpr std::chrono::microseconds kBudget{20};
// A reply that never comes: the wait ends at the reader's linger, empty-handed.
constexpr Duration kIdle = 10ms;

struct Outcome {
    int waits = 0;
    int polled = 0;      // waits that polled
    int found = 0;       // waits whose bytes a poll found
    int overBudget = 0;  // waits that took longer than the budget
    Duration spun{0};    // time spent polling
    Duration waited{0};  // the waits' whole time
    bool pollingAtEnd = false;
};

// Plays `replies` (each the time until the peer's bytes arrive) against the policy on a machine
// whose sleep and wake-up takes `wake`: a wait that polls for L finds bytes that arrive within L,
// else it blocks and returns `wake` after they arrive.
Outcome Play(PollPolicy& policy, const std::vector<Duration>& replies, Duration wake,
             std::chrono::microseconds budget = kBudget) {
    Outcome out;
    for (const Duration reply : replies) {
        const Duration poll = policy.PollFor(budget);
        const bool idle = reply == kIdle;
        Duration waited;
        if (poll > Duration::zero() && reply <= poll) {
            policy.Found(reply);
            ++out.found;
            out.spun += reply;
            waited = reply;
        } else {
            waited = idle ? reply : reply + wake;
            if (poll > Duration::zero()) {
                policy.RanOut(poll, waited - poll, !idle);
                out.spun += poll;
            } else {
                policy.Blocked(waited, !idle, budget);
            }
        }
        out.polled += poll > Duration::zero();
        out.overBudget += waited > budget;
        out.waited += waited;
        ++out.waits;
    }
    out.pollingAtEnd = policy.Polling();
    return out;
}

std::vector<Duration> Repeat(std::vector<Duration> pattern, int times) {
    std::vector<Duration> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
    return out;
}

std::vector<Duration> Then(std::vector<Duration> first, const std::vector<Duration>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Where the rule lands for each kind of peer. The bounds are the rule's promises: a fast peer is
// polled for at every wait; one that is slow or idle costs at most a few polls and then one per
// PollPolicy::kMaxProbeGap waits; one that is fast again after a slow phase is polled for again
// within kMaxProbeGap waits; a mixed peer is polled for where that is cheaper than waking up.
TEST(PollPolicy, WhereEachPeerLands) {
    constexpr Duration kWake = 30us;  // the machine of the measurements: a wake-up dearer than the budget
    const Duration fast = 5us, slow = 200us;
    struct Case {
        const char* name;
        std::vector<Duration> replies;
        Duration wake;
        double minFoundShare;  // of all waits
        double maxFoundShare;
        Duration maxSpinPerWait;
        bool pollingAtEnd;
    };
    const Duration probeCost = Duration(kBudget) / PollPolicy::kMaxProbeGap;
    const Case cases[] = {
        {"fast", Repeat({fast}, 1000), kWake, 1.0, 1.0, fast, true},
        {"slow", Repeat({slow}, 1000), kWake, 0.0, 0.0, 2 * probeCost, false},
        {"idle", Repeat({kIdle}, 1000), kWake, 0.0, 0.0, 2 * probeCost, false},
        // Every other reply slow: polling still finds the fast half, as a wake-up costs more than a poll.
        {"alternating", Repeat({fast, slow}, 500), kWake, 0.45, 0.5, kBudget, true},
        // Fast now and then after a long slow phase: fast peers are found again.
        {"slow, then fast", Then(Repeat({slow}, 1000), Repeat({fast}, 1000)), kWake, 0.45, 0.5, kBudget, true},
        {"fast, then slow", Then(Repeat({fast}, 1000), Repeat({slow}, 1000)), kWake, 0.5, 0.5, fast / 2 + 2 * probeCost,
         false},
        {"fast, then idle", Then(Repeat({fast}, 1000), Repeat({kIdle}, 1000)), kWake, 0.5, 0.5,
         fast / 2 + 2 * probeCost, false},
        // A fast peer with one slow reply in twenty (a busy machine): polling stays on.
        {"fast with outliers", Repeat(Then(Repeat({fast}, 19), {slow}), 50), kWake, 0.9, 0.95, kBudget, true},
    };
    for (const Case& c : cases) {
        PollPolicy policy;
        const Outcome out = Play(policy, c.replies, c.wake);
        const double found = static_cast<double>(out.found) / out.waits;
        EXPECT_GE(found, c.minFoundShare) << c.name;
        EXPECT_LE(found, c.maxFoundShare) << c.name;
        EXPECT_LE(out.spun / out.waits, c.maxSpinPerWait) << c.name << ": " << (out.spun / out.waits).count() << " ns";
        EXPECT_EQ(out.pollingAtEnd, c.pollingAtEnd) << c.name;
    }
}

// After a slow phase the policy polls again within one probe gap, however long the phase lasted,
// and without a blocking wait that ends within the budget (a wake-up here takes longer than it).
TEST(PollPolicy, RecoversWithinAProbeGapAfterASlowPhase) {
    for (const int slowWaits : {1, 10, 100, 10000}) {
        PollPolicy policy;
        Play(policy, Repeat({200us}, slowWaits), 30us);
        int waits = 0;
        while (!policy.Polling() && waits <= PollPolicy::kMaxProbeGap) Play(policy, {5us}, 30us), ++waits;
        EXPECT_TRUE(policy.Polling()) << slowWaits << " slow waits";
        EXPECT_LE(waits, PollPolicy::kMaxProbeGap) << slowWaits << " slow waits";
        // And stays on while the peer is fast.
        const Outcome after = Play(policy, Repeat({5us}, 100), 30us);
        EXPECT_EQ(after.found, 100) << slowWaits << " slow waits";
    }
}

// With a budget longer than a wake-up, a blocked wait that ends within it shows that a poll would
// have found the bytes: after a slow phase the next probe comes within a quarter of the gap, not
// the whole of it.
TEST(PollPolicy, ABlockedWaitWithinTheBudgetBringsTheProbeNearer) {
    constexpr std::chrono::microseconds kLong{1000};
    // Slow phases that end at every point between two probes.
    int most = 0;
    for (int extra = 0; extra < PollPolicy::kMaxProbeGap; ++extra) {
        PollPolicy policy;
        Play(policy, Repeat({3ms}, 500 + extra), 30us, kLong);
        ASSERT_FALSE(policy.Polling());
        int waits = 0;
        while (!policy.Polling() && waits <= PollPolicy::kMaxProbeGap) Play(policy, {10us}, 30us, kLong), ++waits;
        most = std::max(most, waits);
    }
    EXPECT_LE(most, PollPolicy::kMaxProbeGap / 4 + 2);
}

// Whether a mix of replies found and missed is polled for depends on what a wake-up costs: where
// it is dear, a found reply is worth the polls that ran out; where it is cheap, it is not.
TEST(PollPolicy, TheWakeUpCostDecidesForAMixedPeer) {
    const std::vector<Duration> mixed = Repeat({8us, 40us}, 500);
    PollPolicy dear;
    const Outcome onDear = Play(dear, mixed, 40us);
    PollPolicy cheap;
    const Outcome onCheap = Play(cheap, mixed, 2us);
    EXPECT_GT(onDear.found, 400) << "wake-up 40 µs";
    EXPECT_LT(onCheap.found, 100) << "wake-up 2 µs";
    EXPECT_LT(onCheap.spun, onDear.spun);
    // The policy learns the wake-up cost from the waits that block.
    EXPECT_LT(cheap.WakeCost(), dear.WakeCost());
}

TEST(PollPolicy, ABudgetOfZeroNeverPolls) {
    PollPolicy policy;
    for (int i = 0; i < 3 * PollPolicy::kMaxProbeGap; ++i) {
        EXPECT_EQ(policy.PollFor(0us), Duration::zero()) << i;
        policy.Blocked(30us, true, 0us);
    }
}

}  // namespace
