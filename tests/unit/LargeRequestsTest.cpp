// The process-wide slots of large requests in service: a large request waits for one, a small one
// and a nested one on a thread that holds a slot do not, a slot goes back however its scope ends,
// and a wait beyond its bound goes ahead without one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "LargeRequests.h"
#include "ostrel_standin/Limits.h"

namespace {

using ostrel_standin::kLargestKeptStream;
using ostrel_standin::LargeRequests;
using namespace std::chrono_literals;

constexpr std::size_t kLarge = kLargestKeptStream + 1;

// Runs a serve of `bytes` on its own thread that holds its slot until `release` is set.
struct Serve {
    Serve(LargeRequests& slots, std::size_t bytes, std::atomic<bool>& release)
        : thread([&slots, bytes, &release, this] {
              const LargeRequests::Slot slot(slots, bytes);
              holds = slot.Holds();
              begun = true;
              while (!release) std::this_thread::sleep_for(1ms);
          }) {}
    ~Serve() { thread.join(); }
    std::atomic<bool> begun{false};
    std::atomic<bool> holds{false};
    std::thread thread;
};

bool Eventually(const std::atomic<bool>& flag) {
    for (int i = 0; i < 5000 && !flag; ++i) std::this_thread::sleep_for(1ms);
    return flag;
}

TEST(LargeRequests, ALargeRequestWaitsForAFreeSlotAndASmallOneNever) {
    LargeRequests slots(1, 60s);
    std::atomic<bool> releaseFirst{false}, releaseSecond{false};
    Serve first(slots, kLarge, releaseFirst);
    ASSERT_TRUE(Eventually(first.begun));
    EXPECT_TRUE(first.holds);
    EXPECT_EQ(slots.Held(), 1);
    {
        const LargeRequests::Slot small(slots, kLargestKeptStream);
        EXPECT_FALSE(small.Holds()) << "a request of kLargestKeptStream bytes is not large";
    }
    Serve second(slots, kLarge, releaseSecond);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(second.begun) << "the second large request waits while the only slot is held";
    releaseFirst = true;
    ASSERT_TRUE(Eventually(second.begun)) << "and takes the slot once it is given back";
    EXPECT_TRUE(second.holds);
    EXPECT_EQ(slots.Held(), 1);
    releaseSecond = true;
}

TEST(LargeRequests, AsManyAtOnceAsThereAreSlots) {
    LargeRequests slots(2, 60s);
    std::atomic<bool> release{false};
    Serve a(slots, kLarge, release), b(slots, kLarge, release);
    ASSERT_TRUE(Eventually(a.begun) && Eventually(b.begun));
    EXPECT_EQ(slots.Held(), 2);
    release = true;
}

TEST(LargeRequests, ANestedLargeRequestOnAThreadThatHoldsASlotGoesAhead) {
    LargeRequests slots(1, 60s);
    {
        const LargeRequests::Slot outer(slots, kLarge);
        ASSERT_TRUE(outer.Holds());
        {
            // With the only slot held by this very thread, a wait would never end.
            const LargeRequests::Slot nested(slots, kLarge);
            EXPECT_FALSE(nested.Holds());
            EXPECT_FALSE(nested.Overran());
            EXPECT_EQ(slots.Held(), 1);
        }
        EXPECT_EQ(slots.Held(), 1) << "the nested one's end gives back nothing";
        // A slot of other slots is taken all the same, and this thread's hold of the first is back after it.
        LargeRequests others(1, 60s);
        {
            const LargeRequests::Slot other(others, kLarge);
            EXPECT_TRUE(other.Holds());
        }
        const LargeRequests::Slot again(slots, kLarge);
        EXPECT_FALSE(again.Holds());
    }
    EXPECT_EQ(slots.Held(), 0);
    const LargeRequests::Slot after(slots, kLarge);
    EXPECT_TRUE(after.Holds()) << "once its serve ends the thread takes a slot again";
}

TEST(LargeRequests, ASlotGoesBackWhenItsScopeEndsByAnException) {
    LargeRequests slots(1, 60s);
    EXPECT_THROW(
        {
            const LargeRequests::Slot slot(slots, kLarge);
            ASSERT_TRUE(slot.Holds());
            throw std::runtime_error("dispatch failed");
        },
        std::runtime_error);
    EXPECT_EQ(slots.Held(), 0);
    auto early = [&slots]() -> bool {
        const LargeRequests::Slot slot(slots, kLarge);
        return slot.Holds();
    };
    EXPECT_TRUE(early());
    EXPECT_EQ(slots.Held(), 0) << "nor does a return keep it";
    EXPECT_TRUE(early()) << "this thread takes one again";
}

TEST(LargeRequests, AWaitBeyondItsBoundGoesAheadWithoutASlot) {
    LargeRequests slots(1, 50ms);
    std::atomic<bool> release{false};
    Serve holder(slots, kLarge, release);
    ASSERT_TRUE(Eventually(holder.begun));
    const auto begun = std::chrono::steady_clock::now();
    {
        const LargeRequests::Slot late(slots, kLarge);
        EXPECT_GE(std::chrono::steady_clock::now() - begun, 50ms);
        EXPECT_FALSE(late.Holds());
        EXPECT_TRUE(late.Overran());
    }
    EXPECT_EQ(slots.Held(), 1) << "the one that went ahead gives back nothing";
    release = true;
}

}  // namespace
