// The process-wide budget of bytes held for frames: what it gives and refuses, and the share of a
// large request (RequestHold), held while the request is in service and given back however it ends.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "FrameBudget.h"
#include "ostrel_standin/Limits.h"

namespace {

using ostrel_standin::FrameBytesHeld;
using ostrel_standin::kLargestKeptStream;
using ostrel_standin::kMaxFrameBytesHeld;
namespace frame_budget = ostrel_standin::frame_budget;
using Bytes = std::vector<std::uint8_t>;

TEST(FrameBudget, GivesUpToTheWholeBudgetAndRefusesBeyondIt) {
    const std::size_t before = FrameBytesHeld();
    const std::size_t left = kMaxFrameBytesHeld - before;
    EXPECT_FALSE(frame_budget::Take(left + 1));
    EXPECT_EQ(FrameBytesHeld(), before) << "a refusal takes nothing";
    ASSERT_TRUE(frame_budget::Take(left - 10));
    EXPECT_EQ(FrameBytesHeld(), kMaxFrameBytesHeld - 10);
    EXPECT_FALSE(frame_budget::Take(11));
    EXPECT_TRUE(frame_budget::Take(10)) << "the last byte fits";
    EXPECT_FALSE(frame_budget::Take(1));
    EXPECT_TRUE(frame_budget::Take(0));
    frame_budget::Give(10);
    EXPECT_TRUE(frame_budget::Take(10)) << "what is given back can be taken again";
    frame_budget::Give(left);
    EXPECT_EQ(FrameBytesHeld(), before);
}

// A request of more than kLargestKeptStream bytes holds its size from the frame until the hold or
// the stream made from it goes, whichever holds it last; a smaller one takes nothing.
TEST(FrameBudget, ARequestHoldsItsShareUntilItsStreamOrItselfGoes) {
    const std::size_t before = FrameBytesHeld();
    const std::size_t large = 3 * kLargestKeptStream;
    const Bytes payload(large, 0x5A);

    {
        frame_budget::RequestHold small(kLargestKeptStream);
        ASSERT_TRUE(small);
        EXPECT_EQ(FrameBytesHeld(), before);
        auto stream = small.Stream(payload.data());
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->Size(), kLargestKeptStream);
        EXPECT_EQ(FrameBytesHeld(), before);
    }

    {
        // Not served (the connection failed first): the hold gives the share back as it goes.
        frame_budget::RequestHold unserved(large);
        ASSERT_TRUE(unserved);
        EXPECT_EQ(FrameBytesHeld(), before + large);
    }
    EXPECT_EQ(FrameBytesHeld(), before) << "a hold destroyed without a stream kept its share";

    std::shared_ptr<quelt::proglibs::ostrel::ByteStream> stream;
    {
        frame_budget::RequestHold served(large);
        ASSERT_TRUE(served);
        stream = served.Stream(payload.data());
    }
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->Size(), large);
    EXPECT_EQ(stream->Data()[large - 1], 0x5A);
    EXPECT_EQ(FrameBytesHeld(), before + large) << "the stream holds the share once the hold has gone";
    auto second = stream;
    stream.reset();
    EXPECT_EQ(FrameBytesHeld(), before + large) << "while a copy of the stream lives";
    second.reset();
    EXPECT_EQ(FrameBytesHeld(), before) << "the stream's share came back with it";
}

// A request that does not fit is refused, takes nothing and gives nothing back (which would let
// the next one overdraw the budget); once room is made, the same size fits.
TEST(FrameBudget, ARequestBeyondTheBudgetIsRefusedAndTakesNothing) {
    const std::size_t spare = 8 * kLargestKeptStream;
    const std::size_t spent = kMaxFrameBytesHeld - FrameBytesHeld() - spare;
    ASSERT_TRUE(frame_budget::Take(spent));
    {
        frame_budget::RequestHold tooLarge(spare + 1);
        EXPECT_FALSE(tooLarge);
        EXPECT_EQ(FrameBytesHeld(), kMaxFrameBytesHeld - spare);
        frame_budget::RequestHold small(kLargestKeptStream);
        EXPECT_TRUE(small) << "a small request takes nothing from the budget, whatever is left";
    }
    EXPECT_EQ(FrameBytesHeld(), kMaxFrameBytesHeld - spare) << "the refused hold gave back what it never took";
    {
        frame_budget::RequestHold fits(spare);
        ASSERT_TRUE(fits);
        EXPECT_EQ(FrameBytesHeld(), kMaxFrameBytesHeld);
        frame_budget::RequestHold next(kLargestKeptStream + 1);
        EXPECT_FALSE(next) << "the budget is spent";
    }
    EXPECT_EQ(FrameBytesHeld(), kMaxFrameBytesHeld - spare) << "the hold gave its share back";
    frame_budget::Give(spent);
    frame_budget::RequestHold again(spare + 1);
    EXPECT_TRUE(again);
}

}  // namespace
