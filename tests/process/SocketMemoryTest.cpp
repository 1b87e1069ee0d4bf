// What large frames cost a service process in resident memory, read from /proc/PID/status of a
// service in a child process while raw peers send it requests of the largest frame size to an
// unknown object (each answered with the empty reply): idle connections that once received one
// hold no more than their base buffer, concurrent ones stay within the frame budget and give
// their memory back to the system when they go, and a peer whose frame does not fit the budget
// is closed. Linux only (/proc).
//
// Under AddressSanitizer and ThreadSanitizer the resident memory says nothing of the runtime's
// (shadow memory, quarantined blocks): the flows run, the memory bounds are not asserted.

#include <gtest/gtest.h>

#ifdef __linux__

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrel_standin/Frame.h"
#include "ostrel_standin/Limits.h"
#include "support/ChildProcess.h"
#include "support/SocketTestSupport.h"

namespace {

using namespace socket_test;
using namespace testing_support;
using ostrel_standin::kFrameBufferBase;
using ostrel_standin::kMaxFrameBytesHeld;
namespace frame = ostrel_standin::frame;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMeasured = false;
#else
constexpr bool kMeasured = true;
#endif
#else
constexpr bool kMeasured = true;
#endif

constexpr std::size_t kMiB = 1024 * 1024;
// What the service may hold beyond its frames and base buffers between two readings: its heap,
// the stacks and malloc arenas of the serving threads it starts (about 50 MiB seen with 96 idle
// connections), and a margin for a loaded machine.
constexpr std::size_t kSlack = 128 * kMiB;
// The idle connections that once received a frame of the largest size.
constexpr std::size_t kIdlePeers = 96;
// The peers whose largest frames arrive at once.
constexpr std::size_t kConcurrentPeers = 16;
// Resident memory of the service above what it had before the peers came: while its peers are
// idle (each keeps its base buffer), and at its peak (the budget, plus every base buffer).
constexpr std::size_t IdleBound(std::size_t peers) {
    return peers * kFrameBufferBase + kSlack;
}
constexpr std::size_t PeakBound(std::size_t peers) {
    return kMaxFrameBytesHeld + peers * kFrameBufferBase + kSlack;
}

const std::string kSocketTransport = "FENWARI_RUNTIME_TRANSPORT=socket";

int MemoryServer() {
    // Every peer of these tests is the test's own process.
    ostrel_standin::SetMaxConnectionsPerPeerProcessForTesting(ostrel_standin::kMaxConnections);
    ostrel_standin::SetFrameBytesOfOneProcessForTesting(kMaxFrameBytesHeld);
    TestServer server;
    server.Start();
    SignalParent('r');
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A service whose peers hold frames for long, each peer process within its share of the budget.
int SharingServer() {
    ostrel_standin::SetFrameDeadlineForTesting(std::chrono::minutes(1));
    TestServer server;
    server.Start();
    SignalParent('r');
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Frames of the largest size that a hostile process leaves a byte short: one more than the budget holds.
constexpr std::size_t kHostileFrames = kMaxFrameBytesHeld / frame::kMaxPayload + 1;

int LargeFrames();

[[maybe_unused]] const bool roles =
    ChildRoles({{"memory-server", MemoryServer}, {"sharing-server", SharingServer}, {"large-frames", LargeFrames}});

struct Memory {
    std::size_t resident = 0;  // VmRSS
    std::size_t peak = 0;      // VmHWM
};

std::string MiB(std::size_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
    return text;
}

// The service's largest request: to object 999, which nobody registered.
const Bytes& LargeRequestPayload() {
    static const Bytes payload = [] {
        Bytes bytes(frame::kMaxPayload, 0);
        bytes[0] = 0xE7;
        bytes[1] = 0x03;
        return bytes;
    }();
    return payload;
}

// The service in a child process, its standard error in a file.
class Service {
public:
    explicit Service(const char* role = "memory-server")
        : log_(std::tmpfile()), child_(role, {kSocketTransport, signals_.Environment()}, fileno(log_)) {}
    ~Service() { std::fclose(log_); }

    bool Ready() { return child_.Started() && signals_.Expect('r'); }

    Memory Read() const {
        std::ifstream status("/proc/" + std::to_string(child_.Pid()) + "/status");
        Memory memory;
        std::string line;
        while (std::getline(status, line)) {
            std::istringstream fields(line);
            std::string name;
            std::size_t kib = 0;
            fields >> name >> kib;
            if (name == "VmRSS:") memory.resident = kib * 1024;
            if (name == "VmHWM:") memory.peak = kib * 1024;
        }
        return memory;
    }

    std::string Log() {
        std::fflush(log_);
        std::rewind(log_);
        std::string text;
        char chunk[4096];
        std::size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, log_)) > 0) text.append(chunk, got);
        return text;
    }

private:
    std::FILE* log_;
    SignalPipe signals_;
    ChildProcess child_;
};

// A raw peer of the service that sends whole frames, or the start of one.
class Peer {
public:
    Peer() : raw_(ostrel_standin::SocketPath(kService)) {}

    bool Connect() { return raw_.Connected() && raw_.Read(8).size() == 8; }

    // Sends a request and reads its reply: true for the empty reply to call `callId`.
    bool Call(std::uint64_t callId, const Bytes& payload) {
        if (!raw_.Write(FrameBytes(frame::Kind::Request, callId, payload))) return false;
        const Bytes reply = raw_.Read(frame::kHeaderSize);
        frame::Header header;
        return reply.size() == frame::kHeaderSize && !frame::DecodeHeader(reply.data(), header) &&
               header.kind == frame::Kind::EmptyReply && header.callId == callId;
    }

    // Sends all of a request of the largest size but its last byte: false when the service closed first.
    bool SendAllButTheLastByte() {
        Bytes bytes = FrameBytes(frame::Kind::Request, 1, LargeRequestPayload());
        bytes.pop_back();
        return raw_.Write(bytes);
    }

    bool ClosedByService(int guardMs) { return raw_.ClosedByPeer(guardMs); }

private:
    RawPeer raw_;
};

// A hostile process: kHostileFrames connections, each sends all of a request of the largest size
// but its last byte. It tells the parent 'r' and ends, once told to stop, with the number of
// connections that the service left open.
int LargeFrames() {
    std::vector<std::unique_ptr<Peer>> peers;
    for (std::size_t i = 0; i < kHostileFrames; ++i) {
        peers.push_back(std::make_unique<Peer>());
        if (!peers.back()->Connect()) return 100;
        peers.back()->SendAllButTheLastByte();
    }
    int open = 0;
    for (auto& peer : peers)
        if (!peer->ClosedByService(500)) ++open;
    SignalParent('r');
    WaitForStop();
    return open;
}

class SocketMemory : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.Ok());
        ASSERT_TRUE(service.Ready());
        before = service.Read();
    }

    // Waits until the service's resident memory is within `bound` of what it had before the peers.
    ::testing::AssertionResult BackWithin(std::size_t bound, Memory& now) {
        return WaitFor("the service's resident memory to be back within " + MiB(bound) + " of where it started", [&] {
            now = service.Read();
            return now.resident <= before.resident + bound;
        });
    }

    IsolatedRuntime dir{ostrel_standin::Transport::Socket};
    Service service;
    Memory before;
};

// 96 connections each send one request of the largest size, one after the other, and stay: each
// holds its base buffer, not its largest frame (before the buffers shrank back: 1.6 GiB).
TEST_F(SocketMemory, IdleConnectionsKeepOnlyTheirBaseBuffers) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (std::size_t i = 0; i < kIdlePeers; ++i) {
        peers.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(peers.back()->Connect()) << "peer " << i;
        ASSERT_TRUE(peers.back()->Call(i + 1, LargeRequestPayload())) << "peer " << i;
    }
    const Memory idle = service.Read();
    std::printf("%zu idle connections after a 16 MiB request each: resident %s (+%s), peak +%s\n", kIdlePeers,
                MiB(idle.resident).c_str(), MiB(idle.resident - before.resident).c_str(),
                MiB(idle.peak - before.resident).c_str());
    // Still served, with small requests now.
    EXPECT_TRUE(peers.front()->Call(1000, Bytes{0xE7, 0x03, 0, 0, 1}));
    EXPECT_TRUE(peers.back()->Call(1000, Bytes{0xE7, 0x03, 0, 0, 1}));
    if (kMeasured) {
        EXPECT_LE(idle.resident, before.resident + IdleBound(kIdlePeers));
        EXPECT_LE(idle.peak, before.resident + PeakBound(kIdlePeers));
    }
}

// 16 requests of the largest size at once, each on a connection of its own: all answered, the peak
// within the budget, and the memory back when the connections go (before: a 2.4 GiB peak and
// 1.6 GiB still resident after they closed).
TEST_F(SocketMemory, ConcurrentLargeRequestsStayWithinTheBudgetAndGiveTheMemoryBack) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (std::size_t i = 0; i < kConcurrentPeers; ++i) {
        peers.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(peers.back()->Connect()) << "peer " << i;
    }
    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (auto& peer : peers)
        threads.emplace_back([&, raw = peer.get()] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                go.wait(lock, [&] { return started; });
            }
            if (raw->Call(7, LargeRequestPayload())) ++answered;
        });
    {
        const std::lock_guard<std::mutex> guard(mutex);
        started = true;
    }
    go.notify_all();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), static_cast<int>(kConcurrentPeers));
    const Memory busy = service.Read();
    peers.clear();
    Memory after = service.Read();
    // The allocator's heaps of the many threads that served them may keep some of what they freed:
    // +3 MiB on a quiet machine, up to +162 MiB beside the whole process suite on 15 cores.
    const auto back = kMeasured ? BackWithin(IdleBound(0) + kSlack, after) : ::testing::AssertionSuccess();
    std::printf("%zu concurrent 16 MiB requests: peak +%s, resident +%s once answered, +%s once closed\n",
                kConcurrentPeers, MiB(busy.peak - before.resident).c_str(),
                MiB(busy.resident - before.resident).c_str(), MiB(after.resident - before.resident).c_str());
    if (kMeasured) {
        EXPECT_LE(busy.peak, before.resident + PeakBound(kConcurrentPeers));
        EXPECT_TRUE(back) << "resident +" << MiB(after.resident - before.resident);
    }
}

// Two peers more than the budget holds frames of the largest size each send all but the last
// byte of one: those whose buffer would go beyond the budget are closed and traced, the others
// stay; once they all go, the budget is back and a large request is answered again.
TEST_F(SocketMemory, APeerWhoseFrameDoesNotFitTheBudgetIsClosed) {
    const std::size_t fit = kMaxFrameBytesHeld / frame::kMaxPayload;
    const std::size_t count = fit + 2;
    std::vector<std::unique_ptr<Peer>> peers;
    for (std::size_t i = 0; i < count; ++i) {
        peers.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(peers.back()->Connect()) << "peer " << i;
    }
    std::atomic<std::size_t> closed{0};
    std::vector<std::thread> threads;
    for (auto& peer : peers)
        threads.emplace_back([&, raw = peer.get()] {
            // A peer whose write went through may still be closed at the buffer's last growth.
            if (!raw->SendAllButTheLastByte() || raw->ClosedByService(3000)) ++closed;
        });
    for (auto& thread : threads) thread.join();
    const Memory held = service.Read();
    const std::string log = service.Log();
    std::printf("%zu peers with 16 MiB frames but a byte: %zu closed; resident +%s, peak +%s\n", count, closed.load(),
                MiB(held.resident - before.resident).c_str(), MiB(held.peak - before.resident).c_str());
    EXPECT_GE(closed.load(), count - fit);
    EXPECT_LE(closed.load(), count - fit / 2);  // most of the budget holds frames
    EXPECT_NE(log.find("do not fit the frame budget of the process (kMaxFrameBytesHeld, " +
                       std::to_string(kMaxFrameBytesHeld) + " bytes;"),
              std::string::npos)
        << log;
    if (kMeasured) {
        EXPECT_LE(held.peak, before.resident + PeakBound(count));
    }

    peers.clear();
    EXPECT_TRUE(WaitFor("a new peer's large request to be answered", [] {
        Peer next;
        return next.Connect() && next.Call(9, LargeRequestPayload());
    }));
    Memory after = service.Read();
    const auto back = kMeasured ? BackWithin(IdleBound(0), after) : ::testing::AssertionSuccess();
    if (kMeasured) {
        EXPECT_TRUE(back) << "resident +" << MiB(after.resident - before.resident);
    }
}

// A client of another process is served: a 1 MiB request and one of the largest size.
void ExpectAnInnocentClientServed() {
    Peer innocent;
    ASSERT_TRUE(innocent.Connect());
    Bytes request(1024 * 1024, 0);
    request[0] = 0xE7;
    request[1] = 0x03;
    EXPECT_TRUE(innocent.Call(1, request)) << "a 1 MiB request";
    EXPECT_TRUE(innocent.Call(2, LargeRequestPayload())) << "a request of the largest size";
}

// A hostile process holds frames of the largest size, a byte short each, on more connections than
// the whole budget holds: it keeps those that fit its share (the others are closed, traced with
// its process id), and a client of another process is still served, a 1 MiB request and one of
// the largest size (before the shares: the budget spent, the client's connection closed).
TEST(SocketMemoryShares, AProcessThatHoldsLargeFramesLeavesTheBudgetToOthers) {
    IsolatedRuntime dir{ostrel_standin::Transport::Socket};
    ASSERT_TRUE(dir.Ok());
    Service service("sharing-server");
    ASSERT_TRUE(service.Ready());
    SignalPipe signals;
    StopPipe stop;
    ChildProcess hostile("large-frames", {kSocketTransport, signals.Environment(), stop.Environment()});
    ASSERT_TRUE(hostile.Started());
    stop.Started();
    ASSERT_TRUE(signals.Expect('r'));

    ExpectAnInnocentClientServed();
    const std::string log = service.Log();
    EXPECT_NE(log.find("do not fit the share of its peer process " + std::to_string(hostile.Pid()) +
                       " of the frame budget (kMaxFrameBytesOfOneProcess, " +
                       std::to_string(ostrel_standin::kMaxFrameBytesOfOneProcess) + " bytes;"),
              std::string::npos)
        << log;

    stop.Stop();
    const int open = hostile.Wait();
    const std::size_t share = ostrel_standin::kMaxFrameBytesOfOneProcess / frame::kMaxPayload;
    std::printf("%zu hostile 16 MiB frames but a byte: %d left open (a share holds %zu)\n", kHostileFrames, open,
                share);
    EXPECT_LE(open, static_cast<int>(share));
    EXPECT_GE(open, static_cast<int>(share) - 2) << "most of the share holds frames";
}

// Four hostile processes, each holding frames of the largest size a byte short each up to its
// share, hold the whole budget between them: a client of another process is still served, a 1 MiB
// request and one of the largest size, as the connection of a hostile process with the oldest
// frame makes room (traced); before, the newcomer's connection was the one closed.
TEST(SocketMemoryShares, AtTheBudgetTheHolderOfTheMostMakesRoomNotTheNewcomer) {
    IsolatedRuntime dir{ostrel_standin::Transport::Socket};
    ASSERT_TRUE(dir.Ok());
    Service service("sharing-server");
    ASSERT_TRUE(service.Ready());
    constexpr int kHostile = kMaxFrameBytesHeld / ostrel_standin::kMaxFrameBytesOfOneProcess;
    SignalPipe signals;
    StopPipe stop;
    std::vector<std::unique_ptr<ChildProcess>> hostile;
    for (int i = 0; i < kHostile; ++i) {
        hostile.push_back(std::make_unique<ChildProcess>(
            "large-frames", std::vector<std::string>{kSocketTransport, signals.Environment(), stop.Environment()}));
        ASSERT_TRUE(hostile.back()->Started());
    }
    stop.Started();
    for (int i = 0; i < kHostile; ++i) ASSERT_TRUE(signals.Expect('r')) << "hostile process " << i;

    ExpectAnInnocentClientServed();
    const std::string log = service.Log();
    EXPECT_NE(log.find("closing it to make room for a frame of another peer"), std::string::npos) << log;

    stop.Stop();
    int open = 0;
    for (auto& child : hostile) open += child->Wait();
    std::printf("%d hostile processes with 16 MiB frames but a byte: %d left open\n", kHostile, open);
    EXPECT_LE(static_cast<std::size_t>(open) * frame::kMaxPayload, kMaxFrameBytesHeld);
}

}  // namespace

#endif  // __linux__
