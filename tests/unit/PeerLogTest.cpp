// The limit of the runtime's lines that a peer can cause, on a clock of the test's: a burst passes,
// the rest is counted, the count shows in the next line written, kinds are independent, and the
// count is exact when many threads write at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PeerLog.h"

namespace {

using namespace std::chrono_literals;
using ostrel_standin::PeerLine;
using ostrel_standin::PeerLineLimiter;
using TimePoint = PeerLineLimiter::TimePoint;

constexpr auto kInterval = 1s;
constexpr int kBurst = 3;
// Any time of the steady clock: the limiter only compares times.
const TimePoint kStart = TimePoint(1000h);

// A line written at `at`, or "-" when it is not written.
std::string Line(PeerLineLimiter& limiter, PeerLine kind, TimePoint at, const char* text = "bad frame") {
    char line[128];
    std::strcpy(line, text);
    return limiter.Admit(kind, at, line, sizeof line) ? std::string(line) : "-";
}

// How many were not written before the line, as the line says; 0 when it says nothing.
std::size_t Untold(const std::string& line) {
    const auto at = line.rfind(" (");
    if (at == std::string::npos || line.find(" more since the last line)", at) == std::string::npos) return 0;
    return std::stoul(line.substr(at + 2));
}

TEST(PeerLog, ABurstPassesTheRestIsCountedAndTheNextLineSaysHowMany) {
    PeerLineLimiter limiter(kInterval, kBurst);
    for (int i = 0; i < kBurst; ++i) EXPECT_EQ(Line(limiter, PeerLine::MalformedFrame, kStart), "bad frame") << i;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Line(limiter, PeerLine::MalformedFrame, kStart + 500ms), "-") << i;
    // One interval after the burst: one line, then none until the next interval.
    EXPECT_EQ(Line(limiter, PeerLine::MalformedFrame, kStart + 999ms), "-");
    EXPECT_EQ(Line(limiter, PeerLine::MalformedFrame, kStart + kInterval), "bad frame (11 more since the last line)");
    EXPECT_EQ(Line(limiter, PeerLine::MalformedFrame, kStart + kInterval), "-");
    EXPECT_EQ(Line(limiter, PeerLine::MalformedFrame, kStart + 2 * kInterval),
              "bad frame (1 more since the last line)");
    EXPECT_EQ(Line(limiter, PeerLine::MalformedFrame, kStart + 3 * kInterval), "bad frame") << "nothing left untold";
}

TEST(PeerLog, AfterAQuietSpellABurstPassesAgainButNoMore) {
    PeerLineLimiter limiter(kInterval, kBurst);
    for (int i = 0; i < kBurst + 5; ++i) Line(limiter, PeerLine::FrameDeadline, kStart);
    // However long the quiet, the allowance is one burst.
    const TimePoint later = kStart + 1h;
    EXPECT_EQ(Line(limiter, PeerLine::FrameDeadline, later), "bad frame (5 more since the last line)");
    for (int i = 1; i < kBurst; ++i) EXPECT_EQ(Line(limiter, PeerLine::FrameDeadline, later), "bad frame") << i;
    EXPECT_EQ(Line(limiter, PeerLine::FrameDeadline, later), "-");
}

TEST(PeerLog, KindsAreIndependent) {
    PeerLineLimiter limiter(kInterval, kBurst);
    for (int i = 0; i < kBurst + 4; ++i) Line(limiter, PeerLine::MalformedFrame, kStart);
    ASSERT_EQ(Line(limiter, PeerLine::MalformedFrame, kStart), "-");
    // Another kind has its whole burst, and says nothing of the first kind's count.
    for (int i = 0; i < kBurst; ++i)
        EXPECT_EQ(Line(limiter, PeerLine::WriteDeadline, kStart, "slow reader"), "slow reader") << i;
    EXPECT_EQ(Line(limiter, PeerLine::WriteDeadline, kStart, "slow reader"), "-");
    EXPECT_EQ(Line(limiter, PeerLine::MalformedFrame, kStart + kInterval), "bad frame (5 more since the last line)");
    EXPECT_EQ(Line(limiter, PeerLine::WriteDeadline, kStart + kInterval, "slow reader"),
              "slow reader (1 more since the last line)");
    // Reset gives every kind its burst back and drops the counts.
    for (int i = 0; i < 4; ++i) Line(limiter, PeerLine::MalformedFrame, kStart + kInterval);
    limiter.Reset();
    for (int i = 0; i < kBurst; ++i)
        EXPECT_EQ(Line(limiter, PeerLine::MalformedFrame, kStart + kInterval), "bad frame");
}

// A peer that causes a line every 10 ms for a minute: a line a second once the burst is spent, and
// every line caused is either written or counted in a line written.
TEST(PeerLog, ASteadyStreamIsOneLinePerIntervalAndEveryLineIsAccountedFor) {
    PeerLineLimiter limiter(kInterval, kBurst);
    constexpr int kCaused = 6000;
    std::size_t written = 0;
    std::size_t told = 0;
    TimePoint at = kStart;
    for (int i = 0; i < kCaused; ++i, at += 10ms) {
        const std::string line = Line(limiter, PeerLine::ClosedMidFrame, at);
        if (line == "-") continue;
        ++written;
        told += Untold(line);
    }
    EXPECT_GE(written, 60u);
    EXPECT_LE(written, kBurst + 60u);
    const std::string last = Line(limiter, PeerLine::ClosedMidFrame, at + kInterval);
    ASSERT_NE(last, "-");
    EXPECT_EQ(written + told + Untold(last), static_cast<std::size_t>(kCaused));
}

TEST(PeerLog, TheCountFitsALineThatFillsItsBuffer) {
    PeerLineLimiter limiter(kInterval, 1);
    char line[64];
    std::memset(line, 'x', sizeof line - 1);
    line[sizeof line - 1] = '\0';
    ASSERT_TRUE(limiter.Admit(PeerLine::FrameOverCap, kStart, line, sizeof line));
    ASSERT_FALSE(limiter.Admit(PeerLine::FrameOverCap, kStart, line, sizeof line));
    ASSERT_TRUE(limiter.Admit(PeerLine::FrameOverCap, kStart + kInterval, line, sizeof line));
    const std::string text(line);
    const std::string said = " (1 more since the last line)";
    EXPECT_EQ(text, std::string(sizeof line - 1 - said.size(), 'x') + said);
}

// Threads that write lines of one kind at once, all at one time: exactly a burst is written, and
// the next line counts every other.
TEST(PeerLog, LinesWrittenAtOnceFromManyThreadsAreCountedExactly) {
    PeerLineLimiter limiter(kInterval, kBurst);
    constexpr int kThreads = 8;
    constexpr int kEach = 5000;
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                if (Line(limiter, PeerLine::UnexpectedReply, kStart) != "-") ++written;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(written.load(), kBurst);
    const std::string next = Line(limiter, PeerLine::UnexpectedReply, kStart + kInterval);
    EXPECT_EQ(Untold(next), static_cast<std::size_t>(kThreads * kEach - kBurst)) << next;
}

}  // namespace
