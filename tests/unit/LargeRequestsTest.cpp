// The process-wide bound on the bytes of large requests in service. LargeRequestLine, driven
// step by step: who goes ahead, who waits, in which order the line moves. LargeRequests, with
// threads: a large request waits for its turn, a small one and a nested one on a thread that holds
// bytes do not, the bytes go back however the scope ends, and a wait beyond its bound goes ahead.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "LargeRequests.h"
#include "ostrel_standin/Limits.h"

namespace {

using ostrel_standin::kLargestKeptStream;
using ostrel_standin::LargeRequestLine;
using ostrel_standin::LargeRequests;
using Tickets = std::vector<LargeRequestLine::Ticket>;
using namespace std::chrono_literals;

// One byte past the largest size that is let through without counting, so each slot of this size
// has to take bytes from the bound. A bound of kLarge has room for one such request, 2 * kLarge
// for two.
constexpr std::size_t kLarge = kLargestKeptStream + 1;

TEST(LargeRequestLine, RequestsGoAheadWhileTheirBytesFitAndWaitInTheOrderTheyCame) {
    // Arrive answers true when the request goes ahead at once and false when it joins the line.
    // The ticket numbers are the caller's own, and End and GiveUp hand them back in `ahead`.
    LargeRequestLine line(100);
    EXPECT_TRUE(line.Arrive(1, 60));
    EXPECT_TRUE(line.Arrive(2, 40)) << "60 + 40 fit a budget of 100";
    EXPECT_FALSE(line.Arrive(3, 30));
    EXPECT_FALSE(line.Arrive(4, 1)) << "a small one that would fit waits behind the one before it";
    EXPECT_EQ(line.Held(), 100u);
    EXPECT_EQ(line.Waiting(), 2u);

    Tickets ahead;
    // End is told bytes, not a ticket, so a caller gives back just what it arrived with. Here 100
    // - 40 leaves 60, then 30 makes 90 and 1 makes 91.
    line.End(40, ahead);
    EXPECT_EQ(ahead, (Tickets{3, 4})) << "40 back: 30 and then 1 fit beside the 60";
    EXPECT_EQ(line.Held(), 91u);
    EXPECT_EQ(line.Going(), 3u);
    EXPECT_EQ(line.Waiting(), 0u);
}

TEST(LargeRequestLine, ARequestOverTheBudgetGoesAheadAloneAndHoldsTheRestBack) {
    LargeRequestLine line(100);
    EXPECT_TRUE(line.Arrive(1, 150)) << "nothing held: any size goes ahead, alone";
    EXPECT_FALSE(line.Arrive(2, 1));
    Tickets ahead;
    line.End(150, ahead);
    EXPECT_EQ(ahead, (Tickets{2}));

    EXPECT_TRUE(line.Arrive(3, 10));
    EXPECT_FALSE(line.Arrive(4, 150)) << "beside anything held it waits";
    EXPECT_FALSE(line.Arrive(5, 10)) << "and so does whoever comes after it";
    ahead.clear();
    // The 1 belongs to request 2, which went ahead when the 150 ended. It brings the held bytes
    // from 11 to 10.
    line.End(1, ahead);
    EXPECT_TRUE(ahead.empty()) << "10 still held: the 150 still does not fit";
    line.End(10, ahead);
    EXPECT_EQ(ahead, (Tickets{4})) << "alone now; the 10 behind it waits again";
    ahead.clear();
    // Request 5 could not join the 150 that ran alone, so its turn comes with this End.
    line.End(150, ahead);
    EXPECT_EQ(ahead, (Tickets{5}));
    EXPECT_EQ(line.Going(), 1u);
}

TEST(LargeRequestLine, OneThatGivesUpLeavesTheLineAndThoseBehindItMayGoAhead) {
    LargeRequestLine line(100);
    ASSERT_TRUE(line.Arrive(1, 80));
    ASSERT_FALSE(line.Arrive(2, 50));
    ASSERT_FALSE(line.Arrive(3, 20));
    ASSERT_FALSE(line.Arrive(4, 30));
    Tickets ahead;
    // The 50 blocked the front, since 80 + 50 is over 100. Without it the 20 fills the budget
    // exactly, and the 30 keeps waiting.
    EXPECT_TRUE(line.GiveUp(2, ahead));
    EXPECT_EQ(ahead, (Tickets{3})) << "with the 50 gone from the front, the 20 fits beside the 80";
    EXPECT_FALSE(line.GiveUp(2, ahead)) << "only once";
    EXPECT_FALSE(line.GiveUp(3, ahead)) << "nor one that went ahead";
    ahead.clear();
    EXPECT_TRUE(line.GiveUp(4, ahead)) << "from the middle or the end as well";
    EXPECT_TRUE(ahead.empty());
    EXPECT_EQ(line.Waiting(), 0u);
    // Two requests went ahead, so two Ends bring the line back to zero. Those that gave up held
    // nothing and need none.
    line.End(80, ahead);
    line.End(20, ahead);
    EXPECT_EQ(line.Held(), 0u);
    EXPECT_EQ(line.Going(), 0u);
}

// Runs a serve of `bytes` on its own thread that holds its bytes until `release` is set.
struct Serve {
    Serve(LargeRequests& bound, std::size_t bytes, std::atomic<bool>& release)
        : thread([&bound, bytes, &release, this] {
              // The slot's constructor is where a large request waits, so `begun` stays false for
              // as long as the thread is in the line.
              const LargeRequests::Slot slot(bound, bytes);
              // Stored before `begun`, so a test that has seen `begun` reads the final answer
              // here.
              holds = slot.Holds();
              begun = true;
              while (!release) std::this_thread::sleep_for(1ms);
          }) {}
    // The join returns after the thread leaves its loop, so `release` has to be set before a Serve
    // goes out of scope.
    ~Serve() { thread.join(); }
    std::atomic<bool> begun{false};
    std::atomic<bool> holds{false};
    // Declared last because members are initialized in this order: the thread writes both flags
    // through `this` and must not start before they exist.
    std::thread thread;
};

bool Eventually(const std::atomic<bool>& flag) {
    // Polls up to 5000 times with a sleep of at least 1 ms, then returns the flag as it is, so a
    // missed event fails the test instead of hanging it.
    for (int i = 0; i < 5000 && !flag; ++i) std::this_thread::sleep_for(1ms);
    return flag;
}

bool EventuallyWaiting(LargeRequests& bound, std::size_t waiting) {
    for (int i = 0; i < 5000 && bound.Waiting() != waiting; ++i) std::this_thread::sleep_for(1ms);
    return bound.Waiting() == waiting;
}

TEST(LargeRequests, ALargeRequestWaitsForItsTurnAndASmallOneNever) {
    LargeRequests bound(kLarge, 60s);
    std::atomic<bool> releaseFirst{false}, releaseSecond{false};
    Serve first(bound, kLarge, releaseFirst);
    // Without this wait the second Serve could reach the bound first and the roles would swap.
    ASSERT_TRUE(Eventually(first.begun));
    EXPECT_TRUE(first.holds);
    EXPECT_EQ(bound.Held(), kLarge);
    {
        // Taken while the budget is full and on a thread that holds nothing, so its size alone
        // lets it through.
        const LargeRequests::Slot small(bound, kLargestKeptStream);
        EXPECT_FALSE(small.Holds()) << "a request of kLargestKeptStream bytes is not large";
    }
    Serve second(bound, kLarge, releaseSecond);
    // `begun` being false would also fit a thread that has not started yet. The waiting count
    // shows that it really stands in the line.
    ASSERT_TRUE(EventuallyWaiting(bound, 1));
    EXPECT_FALSE(second.begun) << "the second large request waits while the bytes are held";
    releaseFirst = true;
    ASSERT_TRUE(Eventually(second.begun)) << "and goes ahead once they are given back";
    // Holding bytes tells a turn that came from a wait that ran out, which goes ahead with none.
    EXPECT_TRUE(second.holds);
    EXPECT_EQ(bound.Held(), kLarge);
    releaseSecond = true;
}

TEST(LargeRequests, AsManyAtOnceAsTheirBytesFit) {
    LargeRequests bound(2 * kLarge, 60s);
    std::atomic<bool> release{false};
    Serve a(bound, kLarge, release), b(bound, kLarge, release);
    ASSERT_TRUE(Eventually(a.begun) && Eventually(b.begun));
    EXPECT_EQ(bound.Held(), 2 * kLarge);
    // One flag ends both serves, and it is set before their destructors join.
    release = true;
}

TEST(LargeRequests, ANestedLargeRequestOnAThreadThatHoldsBytesGoesAhead) {
    LargeRequests bound(kLarge, 60s);
    {
        const LargeRequests::Slot outer(bound, kLarge);
        ASSERT_TRUE(outer.Holds());
        {
            // With the bytes held by this very thread, a wait would never end.
            const LargeRequests::Slot nested(bound, kLarge);
            // Neither holding nor overrun: it went ahead at once and uncounted, so the held bytes
            // stay at kLarge instead of doubling.
            EXPECT_FALSE(nested.Holds());
            EXPECT_FALSE(nested.Overran());
            EXPECT_EQ(bound.Held(), kLarge);
        }
        EXPECT_EQ(bound.Held(), kLarge) << "the nested one's end gives back nothing";
        // Bytes of another bound are taken all the same, and this thread holds the first again after it.
        LargeRequests others(kLarge, 60s);
        {
            const LargeRequests::Slot other(others, kLarge);
            EXPECT_TRUE(other.Holds());
        }
        // Had the slot on the other bound wiped out what this thread holds here, this one would
        // join the line behind its own thread's bytes.
        const LargeRequests::Slot again(bound, kLarge);
        EXPECT_FALSE(again.Holds());
    }
    EXPECT_EQ(bound.Held(), 0u);
    const LargeRequests::Slot after(bound, kLarge);
    EXPECT_TRUE(after.Holds()) << "once its serve ends the thread takes bytes again";
}

TEST(LargeRequests, TheBytesGoBackWhenTheScopeEndsByAnException) {
    LargeRequests bound(kLarge, 60s);
    EXPECT_THROW(
        {
            const LargeRequests::Slot slot(bound, kLarge);
            ASSERT_TRUE(slot.Holds());
            throw std::runtime_error("dispatch failed");
        },
        std::runtime_error);
    // Unwinding destroys the slot before EXPECT_THROW catches, so the bytes are already back.
    EXPECT_EQ(bound.Held(), 0u);
    auto early = [&bound]() -> bool {
        const LargeRequests::Slot slot(bound, kLarge);
        return slot.Holds();
    };
    EXPECT_TRUE(early());
    EXPECT_EQ(bound.Held(), 0u) << "nor does a return keep it";
    // If the thread were still marked as holding bytes, this slot would pass as a nested one and
    // Holds() would be false.
    EXPECT_TRUE(early()) << "this thread takes them again";
}

TEST(LargeRequests, AWaitBeyondItsBoundGoesAheadWithoutItsTurn) {
    LargeRequests bound(kLarge, 50ms);
    std::atomic<bool> release{false};
    Serve holder(bound, kLarge, release);
    ASSERT_TRUE(Eventually(holder.begun));
    // Read before the slot is made, so the measured time covers the whole wait. The holder keeps
    // its bytes throughout, which leaves the 50 ms bound as what ends it.
    const auto begun = std::chrono::steady_clock::now();
    {
        const LargeRequests::Slot late(bound, kLarge);
        EXPECT_GE(std::chrono::steady_clock::now() - begun, 50ms);
        EXPECT_FALSE(late.Holds());
        EXPECT_TRUE(late.Overran());
    }
    EXPECT_EQ(bound.Held(), kLarge) << "the one that went ahead gives back nothing";
    release = true;
}

}  // namespace
