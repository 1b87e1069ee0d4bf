// The per-client queue of the simulated service, driven step by step without threads.
#include <gtest/gtest.h>

#include "service/Outbox.h"

namespace {

using quelt::iface::fenwari::testkit::Outbox;
using State = Outbox<int>::State;

// Follows the states through a whole round. Post asks for a wake-up only from Idle; while the box
// is Pending or Delivering, the sender comes back for the next item by itself.
TEST(Outbox, TheSenderIsWokenOnlyWhenItWaitsAndTakesInOrder) {
    Outbox<int> box(4);
    EXPECT_EQ(box.Current(), State::Idle);
    EXPECT_FALSE(box.Take()) << "nothing to take";
    EXPECT_TRUE(box.Post(1).wakeSender);
    EXPECT_FALSE(box.Post(2).wakeSender) << "already pending";
    EXPECT_EQ(box.Current(), State::Pending);

    auto first = box.Take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->item, 1);
    EXPECT_EQ(box.Current(), State::Delivering);
    EXPECT_FALSE(box.Post(3).wakeSender) << "the sender is busy and takes it next";
    // Ends the delivery. Items 2 and 3 are still queued, so the box returns to Pending and not to
    // Idle.
    box.Delivered();
    EXPECT_EQ(box.Current(), State::Pending);
    EXPECT_EQ(box.Take()->item, 2);
    box.Delivered();
    EXPECT_EQ(box.Take()->item, 3);
    box.Delivered();
    EXPECT_EQ(box.Current(), State::Idle);
    EXPECT_TRUE(box.Post(4).wakeSender) << "idle again";
}

TEST(Outbox, AClientThatDoesNotKeepUpLosesItsOldestCallsAndHearsHowMany) {
    Outbox<int> box(3);
    box.Post(0);
    auto inCall = box.Take();  // the sender is stuck in call 0
    ASSERT_TRUE(inCall);
    std::vector<bool> startedLosing;
    // The call being delivered takes no room. Calls 1 to 3 fill the box, then 4, 5 and 6 each push
    // out the oldest, and only call 4 reports that losing began.
    for (int call = 1; call <= 6; ++call) startedLosing.push_back(box.Post(call).startedLosing);
    EXPECT_EQ(startedLosing, (std::vector<bool>{false, false, false, true, false, false}))
        << "reported once per episode";
    EXPECT_EQ(box.PendingCount(), 3u);

    box.Delivered();
    auto next = box.Take();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->item, 4) << "calls 1 to 3 were dropped";
    EXPECT_EQ(next->lostBefore, 3u);
    box.Delivered();
    // The count of three was handed over with call 4, so it starts again from zero.
    EXPECT_EQ(box.Take()->lostBefore, 0u);
    box.Delivered();
    // Takes the last call, 6, so that 7 to 9 fit and 10 is the first to overflow.
    box.Take();
    box.Delivered();
    box.Post(7);
    box.Post(8);
    box.Post(9);
    EXPECT_TRUE(box.Post(10).startedLosing) << "a new episode is reported again";
}

TEST(Outbox, ClosingDropsWhatIsPendingAndRefusesMore) {
    struct Case {
        const char* name;
        int posted;
        bool inCall;
        std::size_t dropped;
    };
    const Case cases[] = {
        {"idle", 0, false, 0},
        {"pending", 2, false, 2},
        {"delivering", 3, true, 2},
    };
    // A call already taken is not counted as dropped: of three posted, one is in progress and two
    // are lost.
    for (const auto& c : cases) {
        Outbox<int> box(4);
        for (int call = 0; call < c.posted; ++call) box.Post(call);
        if (c.inCall) box.Take();
        EXPECT_EQ(box.Close(), c.dropped) << c.name;
        EXPECT_EQ(box.Current(), State::Closed) << c.name;
        // The late return of that call must not reopen the box.
        if (c.inCall) box.Delivered();  // the call in progress returns
        EXPECT_EQ(box.Current(), State::Closed) << c.name;
        EXPECT_FALSE(box.Take()) << c.name;
        EXPECT_FALSE(box.Post(9).accepted) << c.name;
        EXPECT_EQ(box.PendingCount(), 0u) << c.name;
    }
}

}  // namespace
