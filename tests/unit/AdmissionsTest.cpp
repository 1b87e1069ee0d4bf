// The counts that a listening server admits peers by (Admissions): both caps of connections, what
// gives room back, and the refusal lines, traced at most once per interval.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Admissions.h"
#include "ostrel_standin/Limits.h"

namespace {

using ostrel_standin::Admissions;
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

}  // namespace
