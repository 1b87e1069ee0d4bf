// The socket I/O of one connected end (ConnectionIo) over a socket pair, the peer end driven by the
// test: a wait for room ends at the write deadline and a read at the read linger, so that a peer
// that stops reading or says nothing never holds the thread that waits on it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "ConnectionIo.h"

namespace {

using ostrel_standin::Channel;
using ostrel_standin::ConnectionIo;
using Clock = std::chrono::steady_clock;

// Far beyond the limits set below: only a wait that does not end meets it. The wait is then
// ended by shutting the socket.
constexpr std::chrono::seconds kHang{3};

class ConnectionIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        io_ = std::make_unique<ConnectionIo>(ends[0]);
        peer_ = ends[1];
        // A small buffer, filled with little.
        const int size = 4096;
        setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    void TearDown() override {
        if (peer_ >= 0) close(peer_);
    }

    // Runs `wait` (a Send or Receive that may block) on a thread of its own; a wait still going
    // after kHang is ended with Shutdown and reported as not ended.
    template <typename Wait>
    ::testing::AssertionResult EndsByItself(Wait wait, Channel::Status& status, Clock::duration& took) {
        const auto start = Clock::now();
        auto done = std::async(std::launch::async, wait);
        if (done.wait_for(kHang) != std::future_status::ready) {
            io_->Shutdown();
            status = done.get();
            return ::testing::AssertionFailure() << "the wait had not ended after " << kHang.count() << " s";
        }
        status = done.get();
        took = Clock::now() - start;
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<ConnectionIo> io_;
    int peer_ = -1;
};

TEST_F(ConnectionIoTest, ASendThatFindsNoRoomEndsAtTheWriteDeadline) {
    const std::chrono::milliseconds deadline{100};
    io_->SetWriteDeadline(deadline);
    const std::vector<std::uint8_t> bytes(64 * 1024, 0x42);
    const Channel::Part part{bytes.data(), bytes.size()};
    std::size_t sent = 0;
    std::size_t filled = 0;
    Channel::Status status;
    while ((status = io_->Send(&part, 1, true, sent)) == Channel::Status::Done) filled += sent;
    ASSERT_EQ(status, Channel::Status::Blocked) << "a send at once reports a full socket";
    ASSERT_GT(filled, 0u);

    // The peer reads nothing: the waiting send finds no room.
    Clock::duration took{};
    ASSERT_TRUE(EndsByItself([&] { return io_->Send(&part, 1, false, sent); }, status, took))
        << "a send without room waited past its write deadline of " << deadline.count() << " ms";
    EXPECT_EQ(status, Channel::Status::Blocked);
    EXPECT_EQ(sent, 0u);
    EXPECT_GE(took, deadline - std::chrono::milliseconds(10)) << "it waited for room until the deadline";

    // Once the peer reads, the same send goes.
    std::vector<std::uint8_t> drain(filled);
    std::size_t drained = 0;
    while (drained < filled) {
        const ssize_t got = read(peer_, drain.data(), drain.size());
        ASSERT_GT(got, 0);
        drained += static_cast<std::size_t>(got);
    }
    EXPECT_EQ(io_->Send(&part, 1, false, sent), Channel::Status::Done);
    EXPECT_GT(sent, 0u);
}

TEST_F(ConnectionIoTest, AReceiveOfNothingEndsAtTheReadLinger) {
    const std::chrono::milliseconds linger{100};
    io_->SetReadLinger(linger);
    std::uint8_t area[64];
    std::size_t got = 0;
    Channel::Status status;
    Clock::duration took{};
    ASSERT_TRUE(EndsByItself([&] { return io_->Receive(area, sizeof area, got); }, status, took))
        << "a receive of nothing waited past its read linger of " << linger.count() << " ms";
    EXPECT_EQ(status, Channel::Status::Blocked);
    EXPECT_EQ(got, 0u);

    const std::uint8_t byte = 7;
    ASSERT_EQ(write(peer_, &byte, 1), 1);
    EXPECT_EQ(io_->Receive(area, sizeof area, got), Channel::Status::Done);
    EXPECT_EQ(got, 1u);
    close(peer_);
    peer_ = -1;
    EXPECT_EQ(io_->Receive(area, sizeof area, got), Channel::Status::Closed);
}

}  // namespace
