// The counts that a listening server admits peers by (Admissions): both caps of connections, what
// gives room back, the refusal lines, traced at most once per interval; which connection makes room
// for a newcomer at the cap; and the cap that the process's descriptors allow.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Admissions.h"
#include "ostrel_standin/Limits.h"

namespace {

using ostrel_standin::Admissions;
using ostrel_standin::kDescriptorReserve;
using ostrel_standin::kMaxConnections;
using ostrel_standin::kMaxConnectionsPerPeerProcess;
using ostrel_standin::kRefusalTraceInterval;

constexpr std::uint32_t kFlooder = 4242;
constexpr std::uint32_t kOther = 4343;
constexpr std::uint32_t kUnknown = 0;  // the system does not tell the peer's process

class AdmissionsTest : public ::testing::Test {
protected:
    // Admits `count` connections of `process`, each only after HasRoom said yes.
    void Admit(std::uint32_t process, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_TRUE(Room(process)) << "connection " << i + 1 << " of process " << process;
            admissions_.Admitted(process);
        }
    }
    // HasRoom at the test's clock; the line it gave is in trace_.
    bool Room(std::uint32_t process) { return admissions_.HasRoom(process, now_, trace_); }

    Admissions admissions_;
    Admissions::Clock::time_point now_ = Admissions::Clock::now();
    std::string trace_;
};

TEST_F(AdmissionsTest, OneProcessIsRefusedAtItsCapWhileOthersAreAdmitted) {
    Admit(kFlooder, kMaxConnectionsPerPeerProcess);
    EXPECT_EQ(admissions_.HeldOf(kFlooder), kMaxConnectionsPerPeerProcess);
    EXPECT_FALSE(Room(kFlooder));
    EXPECT_EQ(trace_, "refused a peer of process 4242: " + std::to_string(kMaxConnectionsPerPeerProcess) +
                          " connections of that process, the cap (kMaxConnectionsPerPeerProcess)");
    EXPECT_TRUE(Room(kOther));
    EXPECT_TRUE(trace_.empty());
    EXPECT_TRUE(Room(kUnknown)) << "a peer whose process is unknown meets only the server's cap";
    Admit(kOther, 1);
    Admit(kUnknown, 1);

    // One of its connections lost, the process has room for one more, not two.
    admissions_.Released(kFlooder);
    Admit(kFlooder, 1);
    EXPECT_FALSE(Room(kFlooder));
    EXPECT_EQ(admissions_.Held(), kMaxConnectionsPerPeerProcess + 2);
}

TEST_F(AdmissionsTest, TheServerRefusesEveryPeerAtItsCapUntilAConnectionGoes) {
    const std::size_t unknown = kMaxConnections - kMaxConnectionsPerPeerProcess;
    Admit(kFlooder, kMaxConnectionsPerPeerProcess);
    Admit(kUnknown, unknown);
    const std::string atCap =
        "refused a peer: " + std::to_string(kMaxConnections) + " connections, the cap (kMaxConnections)";
    for (const std::uint32_t process : {kUnknown, kOther, kFlooder}) {
        SCOPED_TRACE(process);
        now_ += kRefusalTraceInterval;  // each refusal traced
        EXPECT_FALSE(Room(process));
        EXPECT_EQ(trace_, atCap) << "the server's cap is named, whichever the process";
    }

    // A connection of unknown process goes: room for any but the process at its own cap.
    admissions_.Released(kUnknown);
    EXPECT_FALSE(Room(kFlooder));
    EXPECT_TRUE(Room(kOther));
    admissions_.Admitted(kOther);
    EXPECT_FALSE(Room(kUnknown));

    // The server lost them all.
    admissions_.Clear();
    EXPECT_EQ(admissions_.Held(), 0u);
    EXPECT_EQ(admissions_.HeldOf(kFlooder), 0u);
    Admit(kFlooder, kMaxConnectionsPerPeerProcess);
}

// A flood of refusals takes a line at the first and then one per interval, saying how many went
// untraced; each cap counts its own.
TEST_F(AdmissionsTest, RefusalsAreTracedAtMostOncePerIntervalWithTheCountBetween) {
    Admit(kFlooder, kMaxConnectionsPerPeerProcess);
    const std::string ofProcess = "refused a peer of process 4242: " + std::to_string(kMaxConnectionsPerPeerProcess) +
                                  " connections of that process, the cap (kMaxConnectionsPerPeerProcess)";
    EXPECT_FALSE(Room(kFlooder));
    EXPECT_EQ(trace_, ofProcess);
    for (int i = 0; i < 3; ++i) {
        now_ += kRefusalTraceInterval / 4;
        EXPECT_FALSE(Room(kFlooder));
        EXPECT_EQ(trace_, "") << "refusal " << i + 2 << " within the interval";
    }
    now_ += kRefusalTraceInterval / 4;
    EXPECT_FALSE(Room(kFlooder));
    EXPECT_EQ(trace_, ofProcess + " (3 more refused since the last line)");
    now_ += kRefusalTraceInterval;
    EXPECT_FALSE(Room(kFlooder));
    EXPECT_EQ(trace_, ofProcess) << "none went untraced since the last line";

    // The server's cap, reached now, is traced at once: its refusals are counted apart.
    Admit(kUnknown, kMaxConnections - kMaxConnectionsPerPeerProcess);
    EXPECT_FALSE(Room(kOther));
    EXPECT_EQ(trace_, "refused a peer: " + std::to_string(kMaxConnections) + " connections, the cap (kMaxConnections)");
    EXPECT_FALSE(Room(kOther));
    EXPECT_EQ(trace_, "");
}

using Occupant = Admissions::Occupant;
using std::chrono::seconds;

// The occupant that LongestIdle closes for a newcomer: the one idle longest of those that hold
// nothing and are quiet, none when none is.
TEST(LongestIdle, IsTheOneQuietLongestOfThoseThatHoldNothing) {
    const auto now = Admissions::Clock::now();
    const Occupant busy{true, std::nullopt};          // holds nothing, a call or request in progress
    const Occupant holder{false, now - seconds(90)};  // quiet, but the peer holds an object
    struct Case {
        const char* what;
        std::vector<Occupant> occupants;
        std::optional<std::size_t> chosen;
        seconds idleFor;
    };
    const Case cases[] = {
        {"no connection", {}, std::nullopt, seconds(0)},
        {"none idle: busy or holding", {busy, holder, busy}, std::nullopt, seconds(0)},
        {"the longest idle, wherever it is",
         {{true, now - seconds(5)}, holder, {true, now - seconds(30)}, busy, {true, now - seconds(10)}},
         2,
         seconds(30)},
        {"holding for longer does not count", {holder, {true, now - seconds(1)}}, 1, seconds(1)},
        {"the first of equals", {busy, {true, now - seconds(7)}, {true, now - seconds(7)}}, 1, seconds(7)},
        {"quiet since now: idle for nothing, still idle", {busy, {true, now}}, 1, seconds(0)},
        {"a time beyond now counts as none", {{true, now + seconds(3)}}, 0, seconds(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto chosen = Admissions::LongestIdle(c.occupants, now);
        ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
        if (!chosen) continue;
        EXPECT_EQ(chosen->index, *c.chosen);
        EXPECT_EQ(chosen->idleFor, c.idleFor);
    }
}

// A connection of a process at its own cap is not made room for: only the server's cap is.
TEST_F(AdmissionsTest, TheCapsSayWhetherAnIdleConnectionMayMakeRoom) {
    Admit(kFlooder, kMaxConnectionsPerPeerProcess);
    EXPECT_TRUE(admissions_.ProcessAtCap(kFlooder));
    EXPECT_FALSE(admissions_.ProcessAtCap(kOther));
    EXPECT_FALSE(admissions_.ProcessAtCap(kUnknown));
    EXPECT_FALSE(admissions_.AtCap());
    Admit(kUnknown, kMaxConnections - kMaxConnectionsPerPeerProcess - 1);
    EXPECT_FALSE(admissions_.AtCap());
    Admit(kOther, 1);
    EXPECT_TRUE(admissions_.AtCap());
    admissions_.Released(kOther);
    EXPECT_FALSE(admissions_.AtCap());
}

// Connections closed for newcomers are traced like refusals: the first at once, with the connection
// and how long it was idle, then one line per interval with the count closed between.
TEST_F(AdmissionsTest, ConnectionsClosedForNewcomersAreTracedAtMostOncePerInterval) {
    const std::string atCap =
        " for a new peer: " + std::to_string(kMaxConnections) + " connections, the cap (kMaxConnections)";
    admissions_.Evicted("server connection 7", std::chrono::milliseconds(1500), now_, trace_);
    EXPECT_EQ(trace_, "closed server connection 7 (idle for 1500 ms, holding nothing)" + atCap);
    for (int i = 0; i < 2; ++i) {
        now_ += kRefusalTraceInterval / 4;
        admissions_.Evicted("server connection 8", seconds(2), now_, trace_);
        EXPECT_EQ(trace_, "") << "closed " << i + 2 << " within the interval";
    }
    now_ += kRefusalTraceInterval / 2;
    admissions_.Evicted("server connection 9", seconds(3), now_, trace_);
    EXPECT_EQ(trace_, "closed server connection 9 (idle for 3000 ms, holding nothing)" + atCap +
                          " (2 more closed since the last line)");

    // Refusals are counted apart: the first is traced at once.
    Admit(kUnknown, kMaxConnections);
    EXPECT_FALSE(Room(kOther));
    EXPECT_EQ(trace_, "refused a peer: " + std::to_string(kMaxConnections) + " connections, the cap (kMaxConnections)");
}

// The cap fits the descriptors: kMaxConnections while they leave kDescriptorReserve beside it, fewer
// below, never 0.
TEST(ConnectionCapFor, LeavesTheReserveOfDescriptorsToTheProcess) {
    struct Case {
        std::size_t descriptors;
        std::size_t cap;
    };
    const Case cases[] = {
        {SIZE_MAX, kMaxConnections},
        {1048576, kMaxConnections},
        {kMaxConnections + kDescriptorReserve, kMaxConnections},
        {kMaxConnections + kDescriptorReserve - 1, kMaxConnections - 1},
        {kDescriptorReserve + 20, 20},
        {kDescriptorReserve + 1, 1},
        {kDescriptorReserve, 1},
        {0, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(ostrel_standin::ConnectionCapFor(c.descriptors), c.cap) << c.descriptors;
}

// The process's cap, lowered by its descriptors or by a test, is the one Admissions counts to, and its
// refusal says it was lowered.
TEST_F(AdmissionsTest, ALoweredCapIsTheOneCountedTo) {
    struct Restore {
        ~Restore() {
            ostrel_standin::FitConnectionsToDescriptors(SIZE_MAX);
            ostrel_standin::SetMaxConnectionsForTesting(kMaxConnections);
        }
    } restore;
    ostrel_standin::FitConnectionsToDescriptors(kDescriptorReserve + 5);
    EXPECT_EQ(ostrel_standin::MaxConnections(), 5u);
    Admit(kOther, 5);
    EXPECT_TRUE(admissions_.AtCap());
    EXPECT_FALSE(Room(kUnknown));
    EXPECT_EQ(trace_,
              "refused a peer: 5 connections, the cap (kMaxConnections, lowered to fit the process's descriptors)");

    ostrel_standin::SetMaxConnectionsForTesting(3);
    EXPECT_EQ(ostrel_standin::MaxConnections(), 3u) << "the lower of the two";
    ostrel_standin::FitConnectionsToDescriptors(SIZE_MAX);
    EXPECT_EQ(ostrel_standin::MaxConnections(), 3u);
    ostrel_standin::SetMaxConnectionsForTesting(kMaxConnections);
    EXPECT_EQ(ostrel_standin::MaxConnections(), kMaxConnections);
    EXPECT_FALSE(admissions_.AtCap());
}

}  // namespace
