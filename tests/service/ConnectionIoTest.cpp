// The socket I/O of one connected end (ConnectionIo) over a socket pair, the peer end driven by the
// test: a wait for room ends at the write deadline and a read at the read linger, so that a peer
// that stops reading or says nothing never holds the thread that waits on it; a frame's parts
// arrive whole and in order whether they are copied into one buffer (small frames) or sent as
// they are, and a peer that has closed is told apart from a failure.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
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

// Sizes of a frame's parts: around the size up to which the parts are copied into one buffer
// (256 bytes), one part alone, and the most parts a send takes.
const std::vector<std::vector<std::size_t>> kFrames = {
    {16}, {16, 9}, {16, 8, 25}, {16, 240}, {16, 241}, {16, 8, 4000}, {1, 2, 3, 250}, {1, 2, 3, 251},
};

// Each part's bytes distinct from the others', so that a part out of place shows.
std::vector<std::vector<std::uint8_t>> PartsOf(const std::vector<std::size_t>& sizes) {
    std::vector<std::vector<std::uint8_t>> parts;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        parts.emplace_back(sizes[i]);
        for (std::size_t at = 0; at < sizes[i]; ++at) parts[i][at] = static_cast<std::uint8_t>(i * 64 + at % 61);
    }
    return parts;
}

std::string Shape(const std::vector<std::size_t>& sizes) {
    std::string shape;
    for (std::size_t size : sizes) shape += (shape.empty() ? "" : "+") + std::to_string(size);
    return shape;
}

TEST_F(ConnectionIoTest, AFramesPartsArriveWholeAndInOrder) {
    // A send that found no room would fail the test at this deadline rather than hang it.
    io_->SetWriteDeadline(std::chrono::milliseconds(2000));
    for (const auto& sizes : kFrames) {
        const auto parts = PartsOf(sizes);
        std::vector<Channel::Part> pieces;
        std::vector<std::uint8_t> expected;
        for (const auto& part : parts) {
            pieces.push_back({part.data(), part.size()});
            expected.insert(expected.end(), part.begin(), part.end());
        }
        std::size_t sent = 0;
        std::size_t total = 0;
        // What does not go at once goes in later sends of the rest, as a connection's writer does.
        std::size_t first = 0;
        std::size_t skip = 0;
        while (total < expected.size()) {
            std::vector<Channel::Part> rest(pieces.begin() + static_cast<std::ptrdiff_t>(first), pieces.end());
            rest[0].data = static_cast<const std::uint8_t*>(rest[0].data) + skip;
            rest[0].size -= skip;
            ASSERT_EQ(io_->Send(rest.data(), rest.size(), false, sent), Channel::Status::Done) << Shape(sizes);
            ASSERT_GT(sent, 0u) << Shape(sizes);
            total += sent;
            for (skip += sent; first < pieces.size() && skip >= pieces[first].size; ++first) skip -= pieces[first].size;
        }
        EXPECT_EQ(total, expected.size()) << Shape(sizes);
        std::vector<std::uint8_t> received(expected.size());
        std::size_t got = 0;
        while (got < received.size()) {
            const ssize_t n = read(peer_, received.data() + got, received.size() - got);
            ASSERT_GT(n, 0) << Shape(sizes);
            got += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(received, expected) << "the frame " << Shape(sizes) << " arrived otherwise than sent";
    }
}

TEST_F(ConnectionIoTest, ASendToAPeerThatClosedSaysClosed) {
    close(peer_);
    peer_ = -1;
    for (const auto& sizes : {std::vector<std::size_t>{16, 9}, std::vector<std::size_t>{16, 4000}}) {
        const auto parts = PartsOf(sizes);
        std::vector<Channel::Part> pieces;
        for (const auto& part : parts) pieces.push_back({part.data(), part.size()});
        std::size_t sent = 1;
        EXPECT_EQ(io_->Send(pieces.data(), pieces.size(), true, sent), Channel::Status::Closed) << Shape(sizes);
        EXPECT_EQ(sent, 0u) << Shape(sizes);
    }
}

}  // namespace
