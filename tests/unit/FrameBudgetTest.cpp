// The process-wide budget of bytes held for frames: what it gives and refuses, and the share of a
// large request (RequestHold), held while the request is in service and given back however it ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "FrameBudget.h"
#include "ostrel_standin/Limits.h"

namespace {

using ostrel_standin::FrameBytesHeld;
using ostrel_standin::FrameBytesHeldBy;
using ostrel_standin::kFrameBudgetProcesses;
using ostrel_standin::kLargestKeptStream;
using ostrel_standin::kMaxFrameBytesHeld;
using ostrel_standin::kMaxFrameBytesOfOneProcess;
using Bound = ostrel_standin::frame_budget::Bound;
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

// Peer process ids of these tests, far from this process's own.
constexpr std::uint32_t kProcess = 0x7A000001;
constexpr std::uint32_t kOther = 0x7A000002;

TEST(FrameBudget, TheBoundThatRefusesIsTheBudgetsThenTheProcesss) {
    constexpr std::size_t kShare = 100;
    struct Case {
        std::size_t total, ofProcess, share, bytes;
        Bound bound;
    } const cases[] = {
        {0, 0, kShare, kShare, Bound::None},
        {0, 0, kShare, kShare + 1, Bound::Share},
        {0, 60, kShare, 40, Bound::None},
        {0, 60, kShare, 41, Bound::Share},
        {0, kShare, kShare, 1, Bound::Share},
        {0, kShare + 5, kShare, 1, Bound::Share},  // a share lowered below what the process holds
        {kMaxFrameBytesHeld - 40, 60, kShare, 40, Bound::None},
        {kMaxFrameBytesHeld - 39, 60, kShare, 40, Bound::Budget},
        {kMaxFrameBytesHeld, 0, kShare, 1, Bound::Budget},
        {kMaxFrameBytesHeld - 10, kShare, kShare, 20, Bound::Budget},  // both: the budget's is said
        {kMaxFrameBytesHeld - 10, 1000, 0, 10, Bound::None},           // a process not counted
        {kMaxFrameBytesHeld - 10, 0, 0, 11, Bound::Budget},
        {0, 0, 0, kMaxFrameBytesHeld + 1, Bound::Budget},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frame_budget::Refusing(c.total, c.ofProcess, c.share, c.bytes), c.bound)
            << "total " << c.total << ", of the process " << c.ofProcess << " of " << c.share << ", " << c.bytes
            << " more";
}

// A process at its share is refused while another process takes; what it gives back it can take
// again; the bytes of a process whose id is not known count against the budget alone.
TEST(FrameBudget, AProcessHoldsAtMostItsShareAndLeavesTheRestToOthers) {
    const std::size_t before = FrameBytesHeld();
    ASSERT_LE(before + 2 * kMaxFrameBytesOfOneProcess, kMaxFrameBytesHeld);
    ASSERT_TRUE(frame_budget::Take(kMaxFrameBytesOfOneProcess - 10, kProcess));
    EXPECT_EQ(FrameBytesHeldBy(kProcess), kMaxFrameBytesOfOneProcess - 10);
    EXPECT_FALSE(frame_budget::Take(11, kProcess));
    EXPECT_EQ(FrameBytesHeldBy(kProcess), kMaxFrameBytesOfOneProcess - 10) << "a refusal takes nothing";
    EXPECT_EQ(FrameBytesHeld(), before + kMaxFrameBytesOfOneProcess - 10) << "nor from the budget";
    EXPECT_TRUE(frame_budget::Take(10, kProcess)) << "the share's last byte fits";
    EXPECT_FALSE(frame_budget::Take(1, kProcess));

    EXPECT_TRUE(frame_budget::Take(kMaxFrameBytesOfOneProcess, kOther)) << "another process has its own share";
    EXPECT_TRUE(frame_budget::Take(kMaxFrameBytesOfOneProcess, 0)) << "the unknown are not held to a share";
    EXPECT_EQ(FrameBytesHeldBy(0), 0u);
    EXPECT_EQ(FrameBytesHeld(), before + 3 * kMaxFrameBytesOfOneProcess);
    frame_budget::Give(kMaxFrameBytesOfOneProcess, 0);
    frame_budget::Give(kMaxFrameBytesOfOneProcess, kOther);
    EXPECT_EQ(FrameBytesHeldBy(kOther), 0u);

    frame_budget::Give(100, kProcess);
    EXPECT_FALSE(frame_budget::Take(101, kProcess));
    EXPECT_TRUE(frame_budget::Take(100, kProcess)) << "what is given back can be taken again";
    frame_budget::Give(kMaxFrameBytesOfOneProcess, kProcess);
    EXPECT_EQ(FrameBytesHeldBy(kProcess), 0u);
    EXPECT_EQ(FrameBytesHeld(), before);
}

// Processes each within their share are still bound by the budget: the one that finds it spent
// is refused and takes nothing, and takes once another gives back.
TEST(FrameBudget, TheBudgetBoundsAllProcessesTogether) {
    const std::size_t before = FrameBytesHeld();
    const std::size_t left = kMaxFrameBytesHeld - before;
    std::vector<std::uint32_t> processes;
    std::size_t taken = 0;
    for (std::uint32_t process = kProcess; taken + kMaxFrameBytesOfOneProcess <= left; ++process) {
        ASSERT_TRUE(frame_budget::Take(kMaxFrameBytesOfOneProcess, process)) << process;
        processes.push_back(process);
        taken += kMaxFrameBytesOfOneProcess;
    }
    const std::uint32_t last = processes.back() + 1;
    if (left > taken) {
        ASSERT_TRUE(frame_budget::Take(left - taken, last));
    }
    EXPECT_EQ(FrameBytesHeld(), kMaxFrameBytesHeld);
    const std::uint32_t newcomer = last + 1;
    EXPECT_FALSE(frame_budget::Take(1, newcomer)) << "within its share, beyond the budget";
    EXPECT_EQ(FrameBytesHeldBy(newcomer), 0u) << "the refusal took nothing of its share";
    frame_budget::Give(1000, processes.front());
    EXPECT_TRUE(frame_budget::Take(1000, newcomer));
    frame_budget::Give(1000, newcomer);
    frame_budget::Give(kMaxFrameBytesOfOneProcess - 1000, processes.front());
    for (std::size_t i = 1; i < processes.size(); ++i) frame_budget::Give(kMaxFrameBytesOfOneProcess, processes[i]);
    if (left > taken) frame_budget::Give(left - taken, last);
    EXPECT_EQ(FrameBytesHeld(), before);
    for (const std::uint32_t process : processes) EXPECT_EQ(FrameBytesHeldBy(process), 0u);
}

// At the budget, room is made for a newcomer before it is refused: the room maker is asked to lose
// a holder (up to kMaxLossesForRoom times), and the bytes it gave back are taken. A process at its
// own share is refused without asking.
namespace made {
int asked = 0;
std::size_t freeable = 0;  // what the next losses give back, as a lost connection's buffer would
std::uint32_t freeableOf = 0;
bool GiveBackOne(std::uint32_t) {
    ++asked;
    if (freeable == 0) return false;
    const std::size_t bytes = std::min(freeable, kMaxFrameBytesHeld / 8);
    frame_budget::Give(bytes, freeableOf);
    freeable -= bytes;
    return true;
}
}  // namespace made

TEST(FrameBudget, AtTheBudgetRoomIsMadeBeforeANewcomerIsRefused) {
    const auto before = frame_budget::SetRoomMaker(&made::GiveBackOne);
    const std::size_t held = FrameBytesHeld();
    const std::uint32_t hostile = kProcess + 900, newcomer = kProcess + 901;
    constexpr std::size_t kEighth = kMaxFrameBytesHeld / 8;
    made::freeableOf = hostile;
    // The hostile process takes what is left of the budget, whatever its share.
    auto fill = [&] {
        ostrel_standin::SetFrameBytesOfOneProcessForTesting(kMaxFrameBytesHeld);
        const bool filled = frame_budget::Take(kMaxFrameBytesHeld - FrameBytesHeld(), hostile);
        ostrel_standin::SetFrameBytesOfOneProcessForTesting(kMaxFrameBytesOfOneProcess);
        return filled;
    };
    const struct {
        const char* what;
        std::size_t freeable;  // what the holders that can be lost hold
        std::size_t bytes;
        std::uint32_t process;
        bool taken;
        int asked;
    } cases[] = {
        {"one holder lost makes room", kEighth, kEighth, newcomer, true, 1},
        {"two holders lost", 2 * kEighth, 2 * kEighth, newcomer, true, 2},
        {"nobody to lose: refused", 0, 1, newcomer, false, 1},
        {"over its own share: nobody else pays", kMaxFrameBytesHeld, kMaxFrameBytesOfOneProcess + 1, newcomer, false,
         0},
        {"no more losses than kMaxLossesForRoom", kMaxFrameBytesHeld, (ostrel_standin::kMaxLossesForRoom + 1) * kEighth,
         0, false, ostrel_standin::kMaxLossesForRoom},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(fill()) << c.what << ": " << FrameBytesHeld() << " held, " << FrameBytesHeldBy(hostile)
                            << " by the hostile one";
        ASSERT_EQ(FrameBytesHeld(), kMaxFrameBytesHeld);
        made::asked = 0;
        made::freeable = c.freeable;
        EXPECT_EQ(frame_budget::Take(c.bytes, c.process), c.taken) << c.what;
        EXPECT_EQ(made::asked, c.asked) << c.what;
        if (c.taken)
            frame_budget::Give(c.bytes, c.process);
        else
            EXPECT_EQ(FrameBytesHeldBy(newcomer), 0u) << c.what << ": the refusal took nothing";
    }
    frame_budget::Give(FrameBytesHeldBy(hostile), hostile);
    EXPECT_EQ(FrameBytesHeld(), held);
    frame_budget::SetRoomMaker(before);
}

// Whom the room maker loses: a connection of the process that holds the most in partial frames
// (one whose process is not told counts alone), its oldest frame; nobody when the process that
// needs room holds as much as any other.
TEST(FrameBudget, TheHolderOfTheMostPartialFramesMakesRoomWithItsOldestFrame) {
    using Frames = std::vector<frame_budget::PartialFrame>;
    constexpr std::size_t M = std::size_t{1} << 20;
    const struct {
        const char* what;
        Frames frames;
        std::uint32_t process;
        std::optional<std::size_t> chosen;
    } cases[] = {
        {"nobody holds any", {}, 7, std::nullopt},
        {"the process with the most, its oldest frame",
         {{1, 16 * M, 30}, {2, 16 * M, 20}, {2, 16 * M, 10}, {3, 20 * M, 5}},
         7,
         2},
        {"a frame not yet found incomplete is the newest", {{2, 16 * M, 0}, {2, 16 * M, 40}}, 7, 1},
        {"a process that holds as much as any other is itself refused",
         {{1, 16 * M, 10}, {7, 16 * M, 20}},
         7,
         std::nullopt},
        {"one that holds less has room made", {{1, 17 * M, 10}, {7, 16 * M, 20}}, 7, 0},
        {"connections whose process is not told count alone", {{0, 10 * M, 1}, {0, 10 * M, 2}, {4, 15 * M, 3}}, 7, 2},
        {"and the largest of them goes before a smaller process", {{0, 20 * M, 9}, {4, 15 * M, 3}}, 7, 0},
        {"a newcomer not told: the most of all others", {{0, 5 * M, 1}, {4, 6 * M, 3}}, 0, 1},
        {"frames of no bytes are none", {{4, 0, 1}}, 7, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(frame_budget::ChooseToMakeRoom(c.frames, c.process), c.chosen) << c.what;
}

// With every place of the table held by a process that holds bytes, a new process is refused; a
// place whose process gave all back goes to the next process, and its former one finds another.
TEST(FrameBudget, WithTheTableFullANewProcessIsRefusedUntilAPlaceIsGivenBack) {
    const std::size_t before = FrameBytesHeld();
    const std::uint32_t first = 0x7B000000;
    for (std::uint32_t i = 0; i < kFrameBudgetProcesses; ++i)
        ASSERT_TRUE(frame_budget::Take(kLargestKeptStream, first + i)) << "process " << i;
    const std::uint32_t newcomer = first + kFrameBudgetProcesses;
    EXPECT_FALSE(frame_budget::Take(kLargestKeptStream, newcomer));
    EXPECT_EQ(FrameBytesHeld(), before + kFrameBudgetProcesses * kLargestKeptStream);
    EXPECT_TRUE(frame_budget::Take(1, first + 7)) << "a process that has a place takes on";
    frame_budget::Give(kLargestKeptStream + 1, first + 7);
    ASSERT_TRUE(frame_budget::Take(kLargestKeptStream, newcomer)) << "the place given back";
    EXPECT_EQ(FrameBytesHeldBy(newcomer), kLargestKeptStream);
    EXPECT_FALSE(frame_budget::Take(1, first + 7)) << "its former process finds none free now";
    frame_budget::Give(kLargestKeptStream, newcomer);
    EXPECT_TRUE(frame_budget::Take(1, first + 7));
    frame_budget::Give(1, first + 7);
    for (std::uint32_t i = 0; i < kFrameBudgetProcesses; ++i)
        if (i != 7) frame_budget::Give(kLargestKeptStream, first + i);
    EXPECT_EQ(FrameBytesHeld(), before);
    for (std::uint32_t i = 0; i <= kFrameBudgetProcesses; ++i) EXPECT_EQ(FrameBytesHeldBy(first + i), 0u) << i;
}

// Threads of many processes, more than the table has places, take and give at once, places going
// from process to process: no process is ever seen beyond its share, and all comes back.
TEST(FrameBudget, ConcurrentProcessesStayWithinTheirSharesAndGiveAllBack) {
    const std::size_t before = FrameBytesHeld();
    constexpr int kThreads = 8;
    constexpr std::uint32_t kProcesses = 3 * kFrameBudgetProcesses;
    const std::size_t chunk = kMaxFrameBytesOfOneProcess / 2 + 1;  // two of one process do not fit
    std::atomic<int> beyond{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (std::uint32_t round = 0; round < 2000; ++round) {
                // Two threads share each process at a time, so that their takes race.
                const std::uint32_t process = 0x7C000000 + (round * 7 + static_cast<std::uint32_t>(t / 2)) % kProcesses;
                if (!frame_budget::Take(chunk, process)) continue;
                if (FrameBytesHeldBy(process) > kMaxFrameBytesOfOneProcess) ++beyond;
                frame_budget::Give(chunk, process);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(beyond.load(), 0);
    EXPECT_EQ(FrameBytesHeld(), before);
    for (std::uint32_t i = 0; i < kProcesses; ++i) ASSERT_EQ(FrameBytesHeldBy(0x7C000000 + i), 0u) << i;
}

}  // namespace
