// The frame deadline of a connection whose serving threads are busy, on a clock of the test's: the
// peer's time to send a whole frame runs whatever this end's pool is doing, and only a frame whose
// rest has come (and waits to be read) is given more time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "Connection.h"
#include "Waiting.h"
#include "Watcher.h"
#include "ostrel_standin/Frame.h"
#include "ostrel_standin/Limits.h"

namespace {

using namespace ostrel_standin;
using namespace std::chrono_literals;

struct Peer {
    std::deque<std::uint8_t> sent;  // arrived at this end, not yet received
    Clock::TimePoint now = Clock::TimePoint(1s);
    Clock::TimePoint due{};
    bool posted = false;
    bool poolBusy = false;  // posts are taken up by nobody
};

class PeerChannel final : public Channel {
public:
    explicit PeerChannel(Peer& peer) : peer_(peer) {}
    std::uint32_t PeerProcessId() const override { return 0; }
    void SetReadLinger(std::chrono::microseconds) override {}
    void SetWriteDeadline(std::chrono::milliseconds) override {}
    Status Receive(std::uint8_t* area, std::size_t room, std::size_t& got) override {
        got = 0;
        while (got < room && !peer_.sent.empty()) {
            area[got++] = peer_.sent.front();
            peer_.sent.pop_front();
        }
        return got > 0 ? Status::Done : Status::Blocked;
    }
    std::size_t Pending() override { return peer_.sent.size(); }
    Status Send(const Part*, std::size_t, bool, std::size_t&) override { return Status::Failed; }
    void Shutdown() override {}
    void Close() override {}

private:
    Peer& peer_;
};

// A pool that reads at once, or, busy, takes nothing up.
class PeerWatcher final : public Watcher {
public:
    explicit PeerWatcher(Peer& peer) : peer_(peer) {}
    bool Watch(std::uint64_t, const std::shared_ptr<Watched>&) override { return true; }
    void Arm(std::uint64_t) override {}
    void Disarm(std::uint64_t) override {}
    void Forget(std::uint64_t) override {}
    bool Post(std::shared_ptr<Watched> connection) override {
        peer_.posted = true;
        if (!peer_.poolBusy) connection->Work();
        return true;
    }
    void LendStarted() override {}
    void ExpireAt(std::uint64_t, std::chrono::steady_clock::time_point when) override { peer_.due = when; }

private:
    Peer& peer_;
};

class PeerClock final : public Clock {
public:
    explicit PeerClock(const Peer& peer) : peer_(peer) {}
    TimePoint Now() const override { return peer_.now; }

private:
    const Peer& peer_;
};

std::vector<std::uint8_t> Request(std::size_t body) {
    frame::Header header;
    header.callId = 1;
    header.length = static_cast<std::uint32_t>(body);
    std::uint8_t encoded[frame::kHeaderSize];
    frame::EncodeHeader(header, encoded);
    std::vector<std::uint8_t> bytes(encoded, encoded + frame::kHeaderSize);
    bytes.resize(frame::kHeaderSize + body, 7);
    return bytes;
}

// A peer has sent the first 20 bytes of a request; the pool read them and went. Then the pool is
// busy, and the peer sends `more` bytes of the rest; the watch fires, and the frame's deadline
// comes: whether the connection is lost then.
bool LostAtTheDeadline(std::size_t more) {
    Peer peer;
    const PeerClock clock(peer);
    auto connection =
        std::make_shared<Connection>(std::make_unique<PeerChannel>(peer), std::make_unique<PeerWatcher>(peer),
                                     SystemWaits(), true, clock, Deadlines{kWriteDeadline, 100ms, kReadLinger});
    EXPECT_TRUE(connection->Start({}, nullptr));
    const std::vector<std::uint8_t> frame = Request(100);
    peer.sent.assign(frame.begin(), frame.begin() + 20);
    connection->Fired();  // the pool reads the 20 bytes and notes the frame begun
    EXPECT_NE(peer.due, Clock::TimePoint{}) << "no deadline noted";
    peer.poolBusy = true;
    peer.sent.assign(frame.begin() + 20, frame.begin() + 20 + static_cast<std::ptrdiff_t>(more));
    peer.posted = false;
    connection->Fired();
    EXPECT_TRUE(peer.posted) << "the bytes that came are handed to the pool";
    peer.now = peer.due;
    connection->FrameDue();
    const bool lost = connection->Lost();
    connection->Lose("the test ends");
    return lost;
}

TEST(FrameDeadline, APeerThatDripsAFrameIsLateWhileThePoolIsBusy) {
    EXPECT_TRUE(LostAtTheDeadline(1)) << "a frame still lacking bytes at its deadline";
}

TEST(FrameDeadline, AFrameWhoseRestCameInTimeWaitsForTheBusyPool) {
    EXPECT_FALSE(LostAtTheDeadline(Request(100).size() - 20)) << "the rest of the frame came before the deadline";
}

}  // namespace
