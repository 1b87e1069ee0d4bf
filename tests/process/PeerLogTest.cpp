// What a peer that misbehaves in a loop leaves on standard error, with tracing off: a few lines of
// each kind a second, each saying how many like it were not written, whichever end misbehaves (a
// client that reconnects with bad frames, a server of another protocol that a client keeps
// connecting to).

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PeerLog.h"
#include "ostrel_standin/Frame.h"
#include "ostrel_standin/Limits.h"
#include "ostrel_standin/Socket.h"
#include "support/LiveService.h"
#include "support/SocketTestSupport.h"

namespace {

using namespace testing_support::live;
using ostrel_standin::kPeerLogBurst;
using ostrel_standin::kPeerLogInterval;
using socket_test::Bytes;
using socket_test::RawListener;
using socket_test::RawPeer;
using socket_test::StderrCapture;
using Clock = std::chrono::steady_clock;

// The lines of standard error that contain `marker`: how many, and how many more they say went
// unwritten.
struct Said {
    std::size_t lines = 0;
    std::size_t untold = 0;
};

Said LinesOf(const std::string& text, const std::string& marker) {
    static const std::string kMore = " more since the last line)";
    Said said;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(marker) == std::string::npos) continue;
        ++said.lines;
        const auto more = line.rfind(kMore);
        const auto open = more == std::string::npos ? more : line.rfind(" (", more);
        if (open != std::string::npos) said.untold += std::stoul(line.substr(open + 2));
    }
    return said;
}

std::size_t RuntimeLines(const std::string& text) {
    return LinesOf(text, "fenwari runtime: ").lines;
}

// The most lines of one kind within `took`: the burst, then one per interval begun.
std::size_t MostLinesOfAKind(Clock::duration took) {
    return static_cast<std::size_t>(kPeerLogBurst) + static_cast<std::size_t>(took / kPeerLogInterval) + 1;
}

Bytes OverTheCap() {
    std::uint8_t header[ostrel_standin::frame::kHeaderSize];
    ostrel_standin::frame::EncodeHeader(
        {1, ostrel_standin::frame::Kind::Request, ostrel_standin::frame::kMaxPayload + 1}, header);
    return Bytes(header, header + sizeof header);
}

using PeerLogOfAServer = LiveSocketTest;

// A client that reconnects 500 times, each time with a bad frame of one of three kinds: the
// service closes each connection and goes on serving, and says so in a few lines of each kind; the
// line of each kind written after a quiet interval counts every one not written.
TEST_F(PeerLogOfAServer, APeerThatReconnectsWithBadFramesLeavesAFewLines) {
    StartServer();
    auto bystander = LiveClient::Connect("bystander", census_);
    ASSERT_NE(bystander, nullptr);
    ASSERT_TRUE(bystander->Works());
    struct Kind {
        const char* marker;  // what its line says
        Bytes frame;
        std::size_t sent = 0;
    };
    std::vector<Kind> kinds = {
        {"malformed frame (bad magic)", Bytes(16, 0x5a)},
        {"over the frame cap of", OverTheCap()},
        {"that nobody waits for", socket_test::FrameBytes(ostrel_standin::frame::Kind::Reply, 99, {})},
    };
    StderrCapture errors;
    ostrel_standin::ResetPeerLogForTesting();
    const auto start = Clock::now();
    auto send = [&](Kind& kind) {
        RawPeer peer(ostrel_standin::SocketPath("FENWARI"));
        ASSERT_TRUE(peer.Connected());
        ASSERT_EQ(peer.Read(8).size(), 8u) << "the greeting";
        ASSERT_TRUE(peer.Write(kind.frame));
        ASSERT_TRUE(peer.ClosedByPeer()) << kind.marker;
        ++kind.sent;
    };
    for (int i = 0; i < 500; ++i) {
        send(kinds[static_cast<std::size_t>(i) % kinds.size()]);
        if (HasFatalFailure()) return;
    }
    const auto took = Clock::now() - start;
    const std::string flood = errors.SoFar();
    std::printf("500 peers with bad frames in %lld ms: %zu lines, %zu bytes on standard error\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                RuntimeLines(flood), flood.size());
    for (const Kind& kind : kinds) {
        const Said said = LinesOf(flood, kind.marker);
        EXPECT_GE(said.lines, 1u) << kind.marker;
        EXPECT_LE(said.lines, MostLinesOfAKind(took)) << kind.marker << "\n" << flood;
    }
    EXPECT_LE(RuntimeLines(flood), kinds.size() * MostLinesOfAKind(took)) << flood;
    // After a quiet interval the next line of each kind says how many went unwritten.
    std::this_thread::sleep_for(kPeerLogInterval);
    for (Kind& kind : kinds) send(kind);
    const std::string text = errors.Text();
    for (const Kind& kind : kinds) {
        const Said said = LinesOf(text, kind.marker);
        EXPECT_EQ(said.lines + said.untold, kind.sent) << kind.marker << "\n" << text;
    }
    EXPECT_TRUE(bystander->Works());
    ExpectRetired(std::move(bystander), *server_, "bystander", *census_);
}

// A client that keeps connecting to a server that speaks another protocol: the connects fail, and
// the client's standard error gets a few lines, the one after a quiet interval counting the rest.
TEST(PeerLogOfAClient, AServerOfAnotherProtocolLeavesAFewLines) {
    socket_test::IsolatedRuntime dir{ostrel_standin::Transport::Socket};
    ASSERT_TRUE(dir.Ok());
    RawListener listener(dir.SocketFile());
    ASSERT_TRUE(listener.Ok());
    constexpr int kConnects = 200;
    std::thread fake([&] {
        for (int i = 0; i < kConnects + 1; ++i) {
            RawPeer peer(listener.Accept());
            if (!peer.Connected()) return;
            peer.Write({'H', 'T', 'T', 'P', '/', '1', '.', '1'});
            peer.ClosedByPeer();
        }
    });
    StderrCapture errors;
    ostrel_standin::ResetPeerLogForTesting();
    const auto start = Clock::now();
    int connected = 0;
    for (int i = 0; i < kConnects; ++i)
        if (socket_test::TestClient().handler) ++connected;
    const auto took = Clock::now() - start;
    const std::string flood = errors.SoFar();
    const std::string marker = "speaks another protocol";
    EXPECT_EQ(connected, 0);
    EXPECT_GE(LinesOf(flood, marker).lines, 1u) << flood;
    EXPECT_LE(RuntimeLines(flood), MostLinesOfAKind(took)) << flood;
    std::this_thread::sleep_for(kPeerLogInterval);
    EXPECT_FALSE(socket_test::TestClient().handler);
    fake.join();
    const std::string text = errors.Text();
    const Said said = LinesOf(text, marker);
    EXPECT_EQ(said.lines + said.untold, static_cast<std::size_t>(kConnects + 1)) << text;
}

}  // namespace
