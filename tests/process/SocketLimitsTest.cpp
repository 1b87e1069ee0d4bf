// Each bound of the socket transport (ostrel_standin/Limits.h, the table of limits in docs/stand-ins.md)
// reached, with what the caller sees and what the runtime traces; and five attacks of hostile or
// faulty peers repeated: the service stays alive and serves other clients, its descriptors and
// threads back near idle.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PeerLog.h"
#include "fenwari/Protocol.h"
#include "ostrel_standin/Frame.h"
#include "ostrel_standin/Limits.h"
#include "ostrel_standin/Socket.h"
#include "support/ChildProcess.h"
#include "support/LiveService.h"
#include "support/ServiceRuntime.h"
#include "support/SocketTestSupport.h"
#include "support/Wait.h"
#include "trace_standin/Capture.h"

namespace {

namespace fw = quelt::iface::fenwari;
namespace proto = quelt::iface::fenwari::protocol;
using namespace testing_support::live;
using socket_test::StderrCapture;
using Bytes = std::vector<std::uint8_t>;
using ostrel_standin::kDescriptorReserve;
using ostrel_standin::kFrameDeadline;
using ostrel_standin::kMaxBytesInService;
using ostrel_standin::kMaxConnections;
using ostrel_standin::kMaxConnectionsPerPeerProcess;
using ostrel_standin::kMaxNestingDepth;
using ostrel_standin::kMaxRequestsInService;
using ostrel_standin::kMaxServingThreads;

using socket_test::DescriptorsOfThisProcess;
using socket_test::ThreadsOfThisProcess;

using Clock = std::chrono::steady_clock;

// ---- The children's side ----

// Connections that one flooding process opens.
constexpr int kFloodConnections = 300;

// Part of a request of 100 bytes: within its header (odd `n`) or within its body.
Bytes PartOfAFrame(int n) {
    Bytes frame =
        socket_test::FrameBytes(ostrel_standin::frame::Kind::Request, static_cast<std::uint64_t>(n) + 1, Bytes(100, 7));
    frame.resize(n % 2 ? 7 : ostrel_standin::frame::kHeaderSize + 3);
    return frame;
}

// One process opens kFloodConnections connections to the service and, with `partial`, sends part
// of a frame on each one greeted. It tells the parent 'r', holds them until told to stop and ends
// with the number greeted.
int Flood(bool partial) {
    std::vector<std::unique_ptr<socket_test::RawPeer>> peers;
    int greeted = 0;
    for (int i = 0; i < kFloodConnections; ++i) {
        auto peer = std::make_unique<socket_test::RawPeer>(ostrel_standin::SocketPath("FENWARI"));
        if (!peer->Connected() || peer->Read(8, 5000).size() != 8) continue;  // refused
        ++greeted;
        if (partial && !peer->Write(PartOfAFrame(i))) return 200;
        peers.push_back(std::move(peer));
    }
    testing_support::SignalParent('r');
    if (partial) {
        // The server closes every one at the frame deadline.
        for (auto& peer : peers)
            if (!peer->ClosedByPeer()) return 201;
        testing_support::SignalParent('c');
    }
    testing_support::WaitForStop();
    return greeted;
}

int FloodIdle() {
    return Flood(false);
}

int FloodPartial() {
    return Flood(true);
}

// Connections that a process of idle peers holds.
constexpr int kIdlePeers = 2;

// A process with kIdlePeers connections to the service, greeted, that send nothing. It tells the
// parent 'r', then '0' + i as the service closes its connection i; once all are closed it waits to
// be told to stop.
int IdlePeers() {
    std::vector<std::unique_ptr<socket_test::RawPeer>> peers;
    for (int i = 0; i < kIdlePeers; ++i) {
        peers.push_back(std::make_unique<socket_test::RawPeer>(ostrel_standin::SocketPath("FENWARI")));
        if (!peers.back()->Connected() || peers.back()->Read(8, 5000).size() != 8) return 100 + i;
    }
    testing_support::SignalParent('r');
    std::vector<bool> closed(kIdlePeers, false);
    for (int left = kIdlePeers; left > 0;) {
        for (int i = 0; i < kIdlePeers; ++i) {
            if (closed[i] || !peers[i]->ClosedByPeer(5)) continue;
            closed[i] = true;
            --left;
            testing_support::SignalParent(static_cast<char>('0' + i));
        }
    }
    testing_support::WaitForStop();
    return 0;
}

// Descriptors of the process that serves with few (FewDescriptorsServer): the soft limit below the
// hard one, which leaves room for kFewConnections beside kDescriptorReserve.
constexpr std::size_t kFewConnections = 3;

// A service in a process whose soft limit of descriptors is below a hard limit that leaves room for
// kFewConnections. It checks that starting the service raised the soft limit to the hard one and
// fitted the cap of connections to it, tells the parent 'r' and serves until told to stop.
int FewDescriptorsServer() {
#ifdef _WIN32
    return 99;
#else
    const rlimit few{kDescriptorReserve + 1, kDescriptorReserve + kFewConnections};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 100;
    socket_test::TestServer server;
    server.Start();
    rlimit now{};
    if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != few.rlim_max) return 101;
    if (ostrel_standin::MaxConnections() != kFewConnections) return 102;
    testing_support::SignalParent('r');
    testing_support::WaitForStop();
    return 0;
#endif
}

[[maybe_unused]] const bool roles = testing_support::ChildRoles({{"flood-idle", FloodIdle},
                                                                 {"flood-partial", FloodPartial},
                                                                 {"idle-peers", IdlePeers},
                                                                 {"few-descriptors", FewDescriptorsServer}});

unsigned long ThisProcess() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// ---- The tests ----

// A provider whose getEnabled may be held at a gate or do something of its own.
class Provider : public fw::IWsdPrintSettings {
public:
    explicit Provider(Gate* gate = nullptr) : gate_(gate) {}
    bool getEnabled() override {
        ++calls;
        if (gate_) gate_->Enter();
        if (onEnabled) onEnabled();
        return true;
    }
    std::int32_t getMetaDataVersion() override { return 3; }
    std::string getEndPointReferenceAddress() override { return "urn:x"; }
    std::string getXAddress() override { return "http://x/"; }
    std::int32_t getWsdInstanceId() override { return 9; }

    std::atomic<int> calls{0};
    std::function<void()> onEnabled;

private:
    Gate* gate_;
};

// The request a flooding peer sends: registerClient with a name of `nameLength` bytes.
using socket_test::FloodingPeer;
using socket_test::FloodRequest;

class SocketLimits : public LiveSocketTest {
protected:
    void TearDown() override {
        ostrel_standin::FailThreadStartsForTesting(0);
        ostrel_standin::SetMaxConnectionsPerPeerProcessForTesting(ostrel_standin::kMaxConnectionsPerPeerProcess);
        ostrel_standin::SetMaxConnectionsForTesting(kMaxConnections);
        ostrel_standin::SetFrameDeadlineForTesting(ostrel_standin::kFrameDeadline);
        LiveSocketTest::TearDown();
    }

    // For a case whose many clients are all of this process, as the server is: only the caps of
    // the whole server apply.
    static void AnyConnectionsOfOneProcess() {
        ostrel_standin::SetMaxConnectionsPerPeerProcessForTesting(2 * kMaxConnections);
    }

    // The threads of the process once the serving threads that were busy have gone.
    static int IdleThreads() {
        EXPECT_TRUE(WaitFor("the serving threads to end", [] { return ostrel_standin::ServingThreads() == 0; }));
        return ThreadsOfThisProcess();
    }

    // After a flood that reached a cap: the runtime said `traced`, only the bystander's session is
    // left, and the bystander still works and retires cleanly.
    void ExpectOnlyTheBystanderLeft(const std::string& errors, const std::string& traced,
                                    std::unique_ptr<LiveClient> bystander) {
        EXPECT_NE(errors.find(traced), std::string::npos) << errors;
        EXPECT_TRUE(WaitFor("only the bystander's session to be left", [&] { return census_->Sessions() == 1; }));
        EXPECT_TRUE(bystander->Works());
        ExpectRetired(std::move(bystander), *server_, "bystander", *census_);
    }
};

// While the service waits for a client's provider (a serve of that client's call reads its
// callback's reply), 300 threads of the client call registerClient and 300 more ask the console's
// version: the service's waiting reader queues what it reads for the serving threads, and every
// call gets its session or version; nothing is reported lost.
TEST_F(SocketLimits, CallsOfAClientWhoseProviderTheServiceAwaitsAreAllAnswered) {
    StartServer();
    server_->onWsd = [](const std::shared_ptr<fw::IWsdPrintSettings>& provider) { provider->getEnabled(); };
    auto client = LiveClient::Connect("busy", census_);
    ASSERT_NE(client, nullptr);
    Gate gate;
    auto provider = std::make_shared<Provider>(&gate);
    std::thread awaited([&] { client->root->registerWsdPrintSettings("held", provider); });
    ASSERT_TRUE(gate.AwaitEntered(1));
    constexpr int kCalls = 300;
    std::atomic<int> sessions{0}, versions{0};
    StderrCapture errors;
    {
        trace_standin::Capture capture;
        std::vector<std::thread> callers;
        for (int i = 0; i < kCalls; ++i)
            callers.emplace_back([&, i] {
                if (client->root->registerClient("caller " + std::to_string(i))) ++sessions;
            });
        // And as many version queries at once, on the console's object of the same connection.
        for (int i = 0; i < kCalls; ++i)
            callers.emplace_back([&] {
                if (client->console->getVersion() == 12) ++versions;
            });
        for (auto& caller : callers) caller.join();
        EXPECT_EQ(sessions.load(), kCalls) << "calls answered with no session while the service awaited the provider";
        EXPECT_EQ(versions.load(), kCalls) << "version queries answered with the empty reply";
        EXPECT_TRUE(capture.Fatals().empty()) << capture.Fatals().front().text;
    }
    gate.Open();
    awaited.join();
    EXPECT_EQ(errors.Text().find("answered with no reply"), std::string::npos) << errors.Text();
    EXPECT_TRUE(client->Works());
}

// Unbounded nesting, on the public API: a provider whose getEnabled registers itself again, and
// a server that reads every provider it is given. The recursion ends at the nesting cap: the
// nested request beyond it gets the empty reply, the runtime says why, nothing runs out of stack.
TEST_F(SocketLimits, ARecursionOfCallbacksEndsAtTheNestingCap) {
    StartServer();
    server_->onWsd = [](const std::shared_ptr<fw::IWsdPrintSettings>& provider) { provider->getEnabled(); };
    auto bystander = LiveClient::Connect("bystander", census_);
    auto client = LiveClient::Connect("recursive", census_);
    ASSERT_NE(bystander, nullptr);
    ASSERT_NE(client, nullptr);
    for (int round = 0; round < 3; ++round) {
        auto provider = std::make_shared<Provider>();
        std::weak_ptr<Provider> weak = provider;
        auto root = client->root;
        provider->onEnabled = [weak, root] {
            if (auto self = weak.lock()) root->registerWsdPrintSettings("again", self);
        };
        StderrCapture errors;
        {
            trace_standin::Capture capture;  // getEnabled beyond the cap reports a lost connection
            client->root->registerWsdPrintSettings("first", provider);
        }
        const std::string text = errors.Text();
        EXPECT_NE(text.find("nested request"), std::string::npos) << text;
        EXPECT_NE(text.find(std::to_string(kMaxNestingDepth)), std::string::npos) << text;
        EXPECT_LE(provider->calls.load(), 2 * kMaxNestingDepth);
        EXPECT_GE(provider->calls.load(), kMaxNestingDepth / 2) << "nested calls need at least 8 levels";
        provider->onEnabled = nullptr;
        EXPECT_TRUE(client->Works()) << "the connection goes on";
        EXPECT_TRUE(bystander->Works());
    }
    // The refused requests' references stay with the client until its connection goes.
    client.reset();
    ExpectRetired(std::move(bystander), *server_, "bystander", *census_);
}

// Requests held in service: calls whose callbacks are never answered. The requests in service on the
// connection, nested ones counted, stay at the cap; the rest wait, queued or in the socket, and when
// the callbacks come back everything returns.
TEST_F(SocketLimits, UnansweredCallbacksKeepTheRequestsInServiceAtTheCap) {
    StartServer();
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    server_->onWsd = [&](const std::shared_ptr<fw::IWsdPrintSettings>& provider) {
        const int now = ++inside;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        provider->getEnabled();
        --inside;
    };
    auto bystander = LiveClient::Connect("bystander", census_);
    auto client = LiveClient::Connect("unanswering", census_);
    ASSERT_NE(bystander, nullptr);
    ASSERT_NE(client, nullptr);
    Gate gate;
    auto provider = std::make_shared<Provider>(&gate);
    constexpr int kCallers = 3 * kMaxRequestsInService;
    std::vector<std::thread> callers;
    StderrCapture errors;
    {
        trace_standin::Capture capture;
        for (int i = 0; i < kCallers; ++i)
            callers.emplace_back([&] { client->root->registerWsdPrintSettings("held", provider); });
        ASSERT_TRUE(gate.AwaitEntered(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LE(most.load(), kMaxRequestsInService) << "more requests in service than the cap";
        EXPECT_TRUE(bystander->Works());
        gate.Open();
        for (auto& caller : callers) caller.join();
    }
    std::printf("%d in service at most, %d callbacks reached the provider\n", most.load(), provider->calls.load());
    EXPECT_LE(most.load(), kMaxRequestsInService);
    EXPECT_TRUE(client->Works());
    EXPECT_TRUE(bystander->Works());
    (void)errors.Text();
    client.reset();
    ExpectRetired(std::move(bystander), *server_, "bystander", *census_);
}

// The cap of requests in service: a peer floods requests that the implementation holds. The
// server serves exactly the cap, says so once, and stops reading: the peer's writes stall.
TEST_F(SocketLimits, AtTheCapOfRequestsInServiceTheConnectionStopsReading) {
    StartServer();
    auto bystander = LiveClient::Connect("bystander", census_);
    ASSERT_NE(bystander, nullptr);
    Gate gate;
    census_->onRegisterClient = [&] { gate.Enter(); };
    StderrCapture errors;
    auto peer = std::make_unique<FloodingPeer>(FloodRequest());
    ASSERT_TRUE(peer->Connect());
    ASSERT_TRUE(peer->FloodUntilStalled()) << "the server kept reading at the cap";
    // The peer keeps writing meanwhile: a server slow to read is not mistaken for one at its cap.
    EXPECT_TRUE(WaitFor("the held requests to reach the cap", [&] {
        return peer->Flood() && gate.Entered() == kMaxRequestsInService;
    })) << gate.Entered();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(gate.Entered(), kMaxRequestsInService);
    EXPECT_TRUE(bystander->Works());
    gate.Open();
    peer.reset();
    IdleThreads();  // every held serve has ended (and made its session, gone with the connection)
    census_->onRegisterClient = nullptr;
    ExpectOnlyTheBystanderLeft(errors.Text(), std::to_string(kMaxRequestsInService) + " requests in service, its share",
                               std::move(bystander));
}

// The budget of bytes in service: the same flood with 4 MiB names holds far fewer requests than
// the cap, at most the budget's worth.
TEST_F(SocketLimits, TheBytesInServiceStayWithinTheBudget) {
    StartServer();
    auto bystander = LiveClient::Connect("bystander", census_);
    ASSERT_NE(bystander, nullptr);
    Gate gate;
    census_->onRegisterClient = [&] { gate.Enter(); };
    constexpr std::int32_t kName = 4 * 1024 * 1024;
    const int fits = static_cast<int>(kMaxBytesInService / kName);
    StderrCapture errors;
    auto peer = std::make_unique<FloodingPeer>(FloodRequest(kName));
    ASSERT_TRUE(peer->Connect());
    ASSERT_TRUE(peer->FloodUntilStalled()) << gate.Entered() << " held, " << peer->written << " bytes written";
    EXPECT_TRUE(WaitFor("the held requests to fill the frame budget", [&] {
        return peer->Flood() && gate.Entered() >= fits - 1;
    })) << gate.Entered();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(gate.Entered(), fits);
    EXPECT_LT(gate.Entered(), kMaxRequestsInService);
    EXPECT_TRUE(bystander->Works());
    gate.Open();
    peer.reset();
    IdleThreads();  // every held serve has ended (and made its session, gone with the connection)
    census_->onRegisterClient = nullptr;
    ExpectOnlyTheBystanderLeft(errors.Text(), "bytes held in service", std::move(bystander));
}

// Threads per process: 100 idle clients, both ends in this process, cost a handful of threads.
TEST_F(SocketLimits, AHundredIdleClientsCostAHandfulOfThreads) {
    AnyConnectionsOfOneProcess();
    StartServer();
    const int before = IdleThreads();
    std::vector<std::unique_ptr<LiveClient>> clients;
    for (int c = 0; c < 100; ++c) {
        clients.push_back(LiveClient::Connect("idle-" + std::to_string(c), census_));
        ASSERT_NE(clients.back(), nullptr);
        ASSERT_TRUE(clients.back()->Works());
    }
    const int idle = IdleThreads();
    std::printf("100 idle clients and their server ends: %d threads more\n", idle - before);
    EXPECT_LE(idle - before, 8);
    EXPECT_LE(ostrel_standin::ServingThreads(), kMaxServingThreads);
    for (int c = 0; c < 100; ++c) EXPECT_TRUE(clients[static_cast<std::size_t>(c)]->Works());
    for (int c = 0; c < 100; ++c)
        ExpectRetired(std::move(clients[static_cast<std::size_t>(c)]), *server_, "idle-" + std::to_string(c), *census_);
}

// The serving threads shared fairly: 4, 8 and 16 peers flood requests that the implementation
// holds (as serves that wait for a peer that never reads do, until the write deadline). Each
// connection takes at most its fair part among those that hold threads, and none takes more once
// only a part is left free: the threads held stay below the cap, and a bystander's call is served
// at once however many peers hold theirs.
TEST_F(SocketLimits, PeersThatHoldTheirServesLeaveAFairPartOfTheServingThreadsFree) {
    for (const int kPeers : {4, 8, 16}) {
        SCOPED_TRACE(std::to_string(kPeers) + " peers");
        StartServer();
        auto bystander = LiveClient::Connect("bystander", census_);
        ASSERT_NE(bystander, nullptr);
        Gate gate;
        census_->onRegisterClient = [&] { gate.Enter(); };
        StderrCapture errors;
        std::vector<std::unique_ptr<FloodingPeer>> peers;
        for (int p = 0; p < kPeers; ++p) {
            peers.push_back(std::make_unique<FloodingPeer>(FloodRequest()));
            ASSERT_TRUE(peers.back()->Connect());
            ASSERT_TRUE(peers.back()->FloodUntilStalled()) << "peer " << p;
        }
        // The held serves settle: no peer's flood gets another thread.
        int held = -1;
        EXPECT_TRUE(WaitFor("the held serves to settle", [&] {
            for (auto& peer : peers) peer->Flood();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const int now = gate.Entered();
            const bool settled = now == held;
            held = now;
            return settled;
        }));
        EXPECT_GE(held, kMaxRequestsInService) << "the peers are served";
        EXPECT_LT(ostrel_standin::ServingThreads(), kMaxServingThreads) << "the peers hold every serving thread";
        for (int round = 0; round < 3; ++round) {
            const auto asked = std::chrono::steady_clock::now();
            EXPECT_TRUE(bystander->Works());
            EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1)) << "round " << round;
        }
        // The peers go, then the held calls return: their threads come free.
        peers.clear();
        gate.Open();
        IdleThreads();
        census_->onRegisterClient = nullptr;
        EXPECT_TRUE(bystander->Works());
        ExpectRetired(std::move(bystander), *server_, "bystander", *census_);
        server_.reset();
        LiveServer::StopAndForget();
    }
}

// Writes with a deadline, and a connection's share of the serving threads: two peers send
// requests and never read the replies. Each holds at most its share of the threads (blocked in
// their writes), a bystander is served within a second all along, and each peer's connection is
// closed at the write deadline, traced.
TEST_F(SocketLimits, PeersThatNeverReadHoldOnlyTheirShareAndEndAtTheWriteDeadline) {
    StartServer();
    auto bystander = LiveClient::Connect("bystander", census_);
    ASSERT_NE(bystander, nullptr);
    StderrCapture errors;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<FloodingPeer>> peers;
    for (int p = 0; p < 2; ++p) {
        peers.push_back(std::make_unique<FloodingPeer>(FloodRequest()));
        ASSERT_TRUE(peers.back()->Connect());
        ASSERT_TRUE(peers.back()->FloodUntilStalled()) << "peer " << p;
    }
    EXPECT_LE(ostrel_standin::ServingThreads(), 2 * (kMaxRequestsInService + 1));
    for (int round = 0; round < 5; ++round) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(bystander->Works());
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_LT(took, std::chrono::seconds(1)) << "round " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto deadlines = [&] {
        const std::string text = errors.SoFar();
        std::size_t found = 0;
        for (auto at = text.find("(the write deadline)"); at != std::string::npos;
             at = text.find("(the write deadline)", at + 1))
            ++found;
        return found;
    };
    EXPECT_TRUE(WaitFor("both write deadlines to be traced", [&] { return deadlines() == 2; })) << errors.SoFar();
    EXPECT_GE(std::chrono::steady_clock::now() - start, ostrel_standin::kWriteDeadline);
    // The peers find their connections closed.
    for (auto& peer : peers)
        EXPECT_TRUE(WaitFor("the peer to find its connection closed", [&] { return !peer->Flood(); }));
    peers.clear();
    IdleThreads();
    ExpectOnlyTheBystanderLeft(errors.Text(), "the peer did not read", std::move(bystander));
}

// Peers that never read and come back: 4, 8 and 16 peers send requests and never read the
// replies; each one the service closes at the write deadline connects again and floods again. For
// longer than the deadline, a bystander is served within a second at every look, and the peers
// never hold every serving thread.
TEST_F(SocketLimits, PeersThatNeverReadAndReconnectLeaveABystanderServed) {
    for (const int kPeers : {4, 8, 16}) {
        SCOPED_TRACE(std::to_string(kPeers) + " peers");
        StartServer();
        auto bystander = LiveClient::Connect("bystander", census_);
        ASSERT_NE(bystander, nullptr);
        StderrCapture errors;
        std::vector<std::unique_ptr<FloodingPeer>> peers;
        for (int p = 0; p < kPeers; ++p) {
            peers.push_back(std::make_unique<FloodingPeer>(FloodRequest()));
            ASSERT_TRUE(peers.back()->Connect());
        }
        int renewed = 0;
        std::chrono::steady_clock::duration slowest{};
        // Longer than the deadline, and on until peers came back (a slow system closes them later).
        const auto begun = std::chrono::steady_clock::now();
        const auto enough = begun + ostrel_standin::kWriteDeadline + std::chrono::seconds(2);
        const auto most = begun + 4 * ostrel_standin::kWriteDeadline;
        for (auto now = begun; now < most && (now < enough || renewed == 0); now = std::chrono::steady_clock::now()) {
            for (auto& peer : peers)
                if (!peer->Flood()) {
                    peer = std::make_unique<FloodingPeer>(FloodRequest());
                    ASSERT_TRUE(peer->Connect()) << "a peer connects again";
                    ++renewed;
                }
            EXPECT_LT(ostrel_standin::ServingThreads(), kMaxServingThreads) << "the peers hold every serving thread";
            const auto asked = std::chrono::steady_clock::now();
            EXPECT_TRUE(bystander->Works());
            slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::printf("%d peers that never read: %d came back; the bystander's slowest call %.1f ms\n", kPeers, renewed,
                    std::chrono::duration<double, std::milli>(slowest).count());
        EXPECT_LT(slowest, std::chrono::seconds(1));
        EXPECT_GE(renewed, 1) << "the write deadline closed the peers, and they came back";
        peers.clear();
        IdleThreads();
        EXPECT_TRUE(bystander->Works());
        ExpectRetired(std::move(bystander), *server_, "bystander", *census_);
        server_.reset();
        LiveServer::StopAndForget();
    }
}

// Threads refused by the system: a serving thread that cannot be started closes its connection at once, the
// peer sees it closed, the runtime says why, and later peers are served.
TEST_F(SocketLimits, AThreadThatCannotBeStartedClosesItsConnection) {
    StartServer();
    // The thread that watches the sockets runs already: it is the serving threads that fail.
    auto bystander = LiveClient::Connect("bystander", census_);
    ASSERT_NE(bystander, nullptr);
    ASSERT_TRUE(bystander->Works());
    IdleThreads();
    StderrCapture errors;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(WaitFor("the serving threads to end", [] { return ostrel_standin::ServingThreads() == 0; }));
        socket_test::RawPeer peer(ostrel_standin::SocketPath("FENWARI"));
        ASSERT_TRUE(peer.Connected());
        ASSERT_EQ(peer.Read(8).size(), 8u);
        ostrel_standin::FailThreadStartsForTesting(1000);
        ASSERT_TRUE(peer.Write(socket_test::FrameBytes(ostrel_standin::frame::Kind::Request, 1, {0, 0, 0, 0, 1})));
        EXPECT_TRUE(peer.ClosedByPeer(5000)) << "the connection without a thread stays open";
        ostrel_standin::FailThreadStartsForTesting(0);
    }
    const std::string text = errors.Text();
    EXPECT_NE(text.find("no serving thread could be started"), std::string::npos) << text;
    auto next = LiveClient::Connect("next", census_);
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->Works());
    EXPECT_TRUE(bystander->Works());
    ExpectRetired(std::move(next), *server_, "next", *census_);
    ExpectRetired(std::move(bystander), *server_, "bystander", *census_);
}

// Connections per service: beyond the cap, with none of them idle (each has part of a frame), a
// peer is closed before the greeting and traced; once one goes, the next is let in.
TEST_F(SocketLimits, BeyondTheCapOfConnectionsNoneIdleAPeerIsRefused) {
    AnyConnectionsOfOneProcess();
    ostrel_standin::SetFrameDeadlineForTesting(std::chrono::seconds(60));
    StartServer();
    std::vector<std::unique_ptr<socket_test::RawPeer>> peers;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        peers.push_back(std::make_unique<socket_test::RawPeer>(ostrel_standin::SocketPath("FENWARI")));
        ASSERT_TRUE(peers.back()->Connected());
        ASSERT_EQ(peers.back()->Read(8).size(), 8u) << "peer " << i;
        ASSERT_TRUE(peers.back()->Write(PartOfAFrame(static_cast<int>(i))));
    }
    {
        StderrCapture errors;
        socket_test::RawPeer refused(ostrel_standin::SocketPath("FENWARI"));
        ASSERT_TRUE(refused.Connected());
        EXPECT_TRUE(refused.Read(8).empty());
        const std::string text = errors.Text();
        EXPECT_NE(text.find("refused a peer: " + std::to_string(kMaxConnections) + " connections, the cap"),
                  std::string::npos)
            << text;
    }
    StderrCapture quiet;  // the library client refused below reports it
    EXPECT_EQ(fw::IPeripherals::Connect(), nullptr);
    (void)quiet.Text();
    peers.pop_back();
    std::shared_ptr<fw::IPeripherals> root;
    EXPECT_TRUE(WaitFor("the service to admit a connection again",
                        [&] { return (root = fw::IPeripherals::Connect()) != nullptr; }));
    root.reset();
    peers.clear();  // the server forgets them as it sees each loss
    std::unique_ptr<LiveClient> next;
    EXPECT_TRUE(WaitFor("a further client to be admitted",
                        [&] { return (next = LiveClient::Connect("next", census_)) != nullptr; }));
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->Works());
    ExpectRetired(std::move(next), *server_, "next", *census_);
}

// The cap filled by idle connections of other processes: each newcomer takes the place of the
// connection idle longest among those that hold nothing, and is connected and served within a
// second. Older connections that hold objects, or part of a frame, stay; one used after the others
// connected is idle for less time than they and goes after them. Once only connections that hold
// something are left, a newcomer is refused.
TEST_F(SocketLimits, AtTheCapTheConnectionIdleLongestMakesRoomForANewcomer) {
    constexpr auto kBound = std::chrono::seconds(1);
    constexpr auto kPatience = std::chrono::milliseconds(2000);
    constexpr std::size_t kCap = 3 + 2 * kIdlePeers;  // the holder, the half frame, the used peer, two processes'
    constexpr int kNewcomers = 2 * kIdlePeers + 1;
    ostrel_standin::SetMaxConnectionsForTesting(kCap);
    ostrel_standin::SetFrameDeadlineForTesting(std::chrono::seconds(60));
    StartServer();
    auto holder = LiveClient::Connect("holder", census_);
    ASSERT_NE(holder, nullptr);
    socket_test::RawPeer halfFrame(ostrel_standin::SocketPath("FENWARI"));
    ASSERT_EQ(halfFrame.Read(8).size(), 8u);
    ASSERT_TRUE(halfFrame.Write(PartOfAFrame(1)));
    socket_test::RawPeer used(ostrel_standin::SocketPath("FENWARI"));
    ASSERT_EQ(used.Read(8).size(), 8u);

    testing_support::SignalPipe firstSignals;
    testing_support::SignalPipe secondSignals;
    testing_support::StopPipe stop;
    testing_support::ChildProcess first("idle-peers", {firstSignals.Environment(), stop.Environment()});
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(firstSignals.Expect('r'));
    testing_support::ChildProcess second("idle-peers", {secondSignals.Environment(), stop.Environment()});
    ASSERT_TRUE(second.Started());
    stop.Started();
    ASSERT_TRUE(secondSignals.Expect('r'));
    // A call to an object nobody registered: the empty reply, and nothing held.
    ASSERT_TRUE(used.Write(socket_test::FrameBytes(ostrel_standin::frame::Kind::Request, 1, {0xE7, 0x03, 0, 0})));
    const Bytes reply = used.Read(ostrel_standin::frame::kHeaderSize);
    ostrel_standin::frame::Header header;
    ASSERT_EQ(reply.size(), ostrel_standin::frame::kHeaderSize);
    ASSERT_EQ(ostrel_standin::frame::DecodeHeader(reply.data(), header), nullptr);
    EXPECT_EQ(header.kind, ostrel_standin::frame::Kind::EmptyReply);
    // The serving thread reads on for kReadLinger after its reply: the connection is idle once it
    // has let go.
    std::this_thread::sleep_for(10 * ostrel_standin::kReadLinger);

    StderrCapture errors;
    // Who is closed for each newcomer, in order: a child's connection ('0' + i), or the used peer.
    const std::pair<testing_support::SignalPipe*, char> closings[kNewcomers] = {
        {&firstSignals, '0'}, {&firstSignals, '1'}, {&secondSignals, '0'}, {&secondSignals, '1'}, {nullptr, 0}};
    std::vector<std::pair<std::string, std::unique_ptr<LiveClient>>> newcomers;
    for (int n = 0; n < kNewcomers; ++n) {
        SCOPED_TRACE("newcomer " + std::to_string(n));
        const auto start = Clock::now();
        auto newcomer = LiveClient::Connect("newcomer " + std::to_string(n), census_);
        const bool works = newcomer && newcomer->Works();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        std::printf("newcomer %d connected and served in %lld ms\n", n, static_cast<long long>(took.count()));
        EXPECT_TRUE(works);
        EXPECT_LT(took, kBound);
        const auto [child, connection] = closings[n];
        if (child)
            EXPECT_TRUE(child->Expect(connection, kPatience)) << "connection " << connection << " of that child";
        else
            EXPECT_TRUE(used.ClosedByPeer(static_cast<int>(kPatience.count()))) << "the used peer";
        if (newcomer) newcomers.emplace_back("newcomer " + std::to_string(n), std::move(newcomer));
    }
    EXPECT_FALSE(halfFrame.ClosedByPeer(0)) << "a connection with part of a frame is not idle";
    EXPECT_TRUE(holder->Works());
    {
        StderrCapture quiet;  // the library client refused reports it
        EXPECT_EQ(fw::IPeripherals::Connect(), nullptr) << "every connection holds something";
    }
    const std::string text = errors.Text();
    const std::size_t lines = Occurrences(
        text, "holding nothing) for a new peer: " + std::to_string(kCap) + " connections, the cap (kMaxConnections");
    std::printf("%zu lines for %d connections closed\n", lines, kNewcomers);
    EXPECT_GE(lines, 1u) << text;
    EXPECT_LE(lines, 3u) << text;
    stop.Stop();
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    for (auto& [name, newcomer] : newcomers) ExpectRetired(std::move(newcomer), *server_, name, *census_);
    ExpectRetired(std::move(holder), *server_, "holder", *census_);
}

// A service in a process with few descriptors: starting it raises the soft limit to the hard one,
// and its cap of connections leaves kDescriptorReserve of them to the process (the child checks
// both); the peer beyond the cap is refused, traced with the lowered cap.
TEST_F(SocketLimits, TheCapOfConnectionsFitsTheDescriptorsOfTheProcess) {
#ifdef _WIN32
    GTEST_SKIP() << "a process's handles have no limit to fit";
#else
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    testing_support::SignalPipe signals;
    testing_support::StopPipe stop;
    testing_support::ChildProcess server(
        "few-descriptors", {"FENWARI_RUNTIME_TRANSPORT=socket", signals.Environment(), stop.Environment()},
        fileno(log));
    ASSERT_TRUE(server.Started());
    stop.Started();
    ASSERT_TRUE(signals.Expect('r', std::chrono::seconds(5))) << "the child ended with " << server.Wait();
    std::vector<std::unique_ptr<socket_test::RawPeer>> peers;
    for (std::size_t i = 0; i < kFewConnections; ++i) {
        peers.push_back(std::make_unique<socket_test::RawPeer>(ostrel_standin::SocketPath("FENWARI")));
        ASSERT_EQ(peers.back()->Read(8).size(), 8u) << "peer " << i;
        ASSERT_TRUE(peers.back()->Write(PartOfAFrame(static_cast<int>(i))));  // not idle
    }
    socket_test::RawPeer refused(ostrel_standin::SocketPath("FENWARI"));
    EXPECT_TRUE(refused.Read(8).empty());
    stop.Stop();
    EXPECT_EQ(server.Wait(), 0);
    std::rewind(log);
    std::string text;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, log)) > 0;) text.append(chunk, got);
    std::fclose(log);
    EXPECT_NE(text.find("refused a peer: " + std::to_string(kFewConnections) +
                        " connections, the cap (kMaxConnections, lowered to fit the process's descriptors)"),
              std::string::npos)
        << text;
#endif
}

// Descriptors of lost connections: clients that each register a provider and go, while the server keeps every
// provider's proxy. Each lost connection releases its descriptors at once; the kept proxies see a
// lost connection (the empty reply, releases dropped).
TEST_F(SocketLimits, ALostConnectionReleasesItsDescriptorsWhateverProxiesLive) {
    StartServer();
    std::mutex mutex;
    std::vector<std::shared_ptr<fw::IWsdPrintSettings>> kept;
    server_->onWsd = [&](const std::shared_ptr<fw::IWsdPrintSettings>& provider) {
        std::lock_guard<std::mutex> guard(mutex);
        kept.push_back(provider);
    };
    auto bystander = LiveClient::Connect("bystander", census_);
    ASSERT_NE(bystander, nullptr);
    const int descriptorsBefore = DescriptorsOfThisProcess();
    constexpr int kClients = 300;
    for (int c = 0; c < kClients; ++c) {
        auto root = fw::IPeripherals::Connect();
        ASSERT_NE(root, nullptr) << "client " << c << " refused";
        root->registerWsdPrintSettings("wsd", std::make_shared<Provider>());
        // The client's process ends: its connection goes, its provider with it.
        auto handler = dynamic_cast<quelt::proglibs::ostrel::IProxy&>(*root).GetConnectionHandler();
        ostrel_standin::Disconnect(handler);
    }
    EXPECT_TRUE(WaitFor("the descriptors of the lost connections to be closed",
                        [&] { return DescriptorsOfThisProcess() <= descriptorsBefore + 4; }))
        << DescriptorsOfThisProcess() - descriptorsBefore << " descriptors more with " << kClients << " proxies kept";
    {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(kept.size(), static_cast<std::size_t>(kClients));
        trace_standin::Capture capture;
        EXPECT_FALSE(kept.front()->getEnabled()) << "a proxy of a lost connection gets the empty reply";
    }
    EXPECT_TRUE(bystander->Works());
    {
        std::lock_guard<std::mutex> guard(mutex);
        kept.clear();  // releases of lost connections: dropped, nothing sent
    }
    EXPECT_TRUE(bystander->Works());
    ExpectRetired(std::move(bystander), *server_, "bystander", *census_);
}

// The frame deadline: a peer that sends part of a frame and goes silent, or trickles a frame too
// slowly, is closed once the deadline has passed since its frame was found incomplete (not
// before), with the reason traced. Connections idle between frames, a raw one and a library
// client's, stay.
TEST_F(SocketLimits, AFrameLeftIncompleteClosesItsConnectionAtTheFrameDeadline) {
    constexpr auto kDeadline = std::chrono::milliseconds(300);
    ostrel_standin::SetFrameDeadlineForTesting(kDeadline);
    StartServer();
    auto bystander = LiveClient::Connect("bystander", census_);
    ASSERT_NE(bystander, nullptr);
    ASSERT_TRUE(bystander->Works());
    socket_test::RawPeer idle(ostrel_standin::SocketPath("FENWARI"));
    ASSERT_EQ(idle.Read(8).size(), 8u);
    const Bytes request = socket_test::FrameBytes(ostrel_standin::frame::Kind::Request, 1, {0, 0, 0, 0, 1});
    const Bytes whole = socket_test::FrameBytes(ostrel_standin::frame::Kind::Request, 2, Bytes(100, 7));
    struct Row {
        const char* what;
        Bytes bytes;
        bool trickle;  // one byte per quarter of the deadline
    };
    Bytes behind = request;
    behind.insert(behind.end(), whole.begin(), whole.begin() + 7);
    const std::vector<Row> rows = {
        {"within the header", Bytes(whole.begin(), whole.begin() + 7), false},
        {"within the body", Bytes(whole.begin(), whole.begin() + ostrel_standin::frame::kHeaderSize + 3), false},
        {"within a header behind a whole request", behind, false},
        {"a frame trickled a byte at a time", whole, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StderrCapture errors;
        ostrel_standin::ResetPeerLogForTesting();  // each row's line is written
        socket_test::RawPeer peer(ostrel_standin::SocketPath("FENWARI"));
        ASSERT_EQ(peer.Read(8).size(), 8u);
        const auto start = Clock::now();
        bool closed = false;
        if (row.trickle) {
            std::size_t sent = 0;
            for (; sent < row.bytes.size() && !closed; ++sent) {
                if (!peer.Write({row.bytes[sent]})) break;
                closed = peer.ClosedByPeer(static_cast<int>(kDeadline.count() / 4));
            }
            EXPECT_LT(sent, row.bytes.size()) << "the whole frame went in";
            if (!closed) closed = peer.ClosedByPeer();
        } else {
            ASSERT_TRUE(peer.Write(row.bytes));
            closed = peer.ClosedByPeer();
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        std::printf("%s: closed after %lld ms (deadline %lld ms)\n", row.what, static_cast<long long>(took.count()),
                    static_cast<long long>(kDeadline.count()));
        EXPECT_TRUE(closed);
        EXPECT_GE(took, kDeadline) << "closed before the deadline";
        const std::string text = errors.Text();
        EXPECT_NE(text.find("still incomplete, beyond the frame deadline of 300 ms"), std::string::npos) << text;
    }
    EXPECT_FALSE(idle.ClosedByPeer(0)) << "an idle connection was closed";
    EXPECT_TRUE(bystander->Works()) << "a library client idle between frames";
    ExpectRetired(std::move(bystander), *server_, "bystander", *census_);
}

// Connections of one peer process: at the cap its next one is refused before the greeting, also
// a library client's connect, traced with the process id; the refusals that follow are counted
// into one line a second; once one of its connections goes, the process is let in again.
TEST_F(SocketLimits, BeyondTheConnectionsOfOneProcessItsNextPeerIsRefused) {
    StartServer();
    std::vector<std::unique_ptr<socket_test::RawPeer>> peers;
    for (std::size_t i = 0; i < kMaxConnectionsPerPeerProcess; ++i) {
        peers.push_back(std::make_unique<socket_test::RawPeer>(ostrel_standin::SocketPath("FENWARI")));
        ASSERT_EQ(peers.back()->Read(8).size(), 8u) << "peer " << i;
    }
    const std::string refusal = "refused a peer of process " + std::to_string(ThisProcess()) + ": " +
                                std::to_string(kMaxConnectionsPerPeerProcess) + " connections of that process, the cap";
    {
        StderrCapture errors;
        for (int i = 0; i < 20; ++i) {
            socket_test::RawPeer refused(ostrel_standin::SocketPath("FENWARI"));
            ASSERT_TRUE(refused.Connected());
            EXPECT_TRUE(refused.Read(8).empty());
        }
        EXPECT_EQ(fw::IPeripherals::Connect(), nullptr);
        EXPECT_NE(ostrel_standin::LastConnectProblem().find("refused"), std::string::npos)
            << ostrel_standin::LastConnectProblem();
        const std::string text = errors.Text();
        EXPECT_EQ(Occurrences(text, refusal), 1u) << text;
    }
    {
        StderrCapture errors;
        std::this_thread::sleep_for(ostrel_standin::kRefusalTraceInterval);
        socket_test::RawPeer refused(ostrel_standin::SocketPath("FENWARI"));
        EXPECT_TRUE(refused.Read(8).empty());
        const std::string text = errors.Text();
        // The first refusal's line, then this one's: the 19 raw peers and the library's connect.
        const std::string counted = refusal + " (kMaxConnectionsPerPeerProcess) (";
        const std::size_t at = text.find(counted);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_GE(std::stoul(text.substr(at + counted.size())), 20u) << text;
        EXPECT_NE(text.find(" more refused since the last line)", at), std::string::npos) << text;
    }
    peers.pop_back();  // its count goes when the server sees the loss
    std::unique_ptr<LiveClient> next;
    EXPECT_TRUE(WaitFor("a further client to be admitted", [&] {
        StderrCapture quiet;
        return (next = LiveClient::Connect("next", census_)) != nullptr;
    }));
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->Works());
    ExpectRetired(std::move(next), *server_, "next", *census_);
}

// One process floods the service with kFloodConnections connections, idle or each with part of a
// frame: it holds kMaxConnectionsPerPeerProcess of them, its refusals take a line or two, and a
// bystander of another process connects and is served within a second, round after round. The
// connections with part of a frame are closed at the frame deadline (the child waits for it).
TEST_F(SocketLimits, AProcessThatFloodsConnectionsLeavesRoomForOthers) {
    constexpr auto kBound = std::chrono::seconds(1);
    constexpr auto kDeadline = std::chrono::milliseconds(2000);
    for (const char* role : {"flood-idle", "flood-partial"}) {
        SCOPED_TRACE(role);
        const bool partial = std::string(role) == "flood-partial";
        ostrel_standin::SetFrameDeadlineForTesting(kDeadline);
        StartServer();
        StderrCapture errors;
        testing_support::SignalPipe signals;
        testing_support::StopPipe stop;
        testing_support::ChildProcess flood(role, {signals.Environment(), stop.Environment()});
        ASSERT_TRUE(flood.Started());
        stop.Started();
        ASSERT_TRUE(signals.Expect('r'));
        for (int round = 0; round < 5; ++round) {
            const auto start = Clock::now();
            auto bystander = LiveClient::Connect("bystander", census_);
            const bool works = bystander && bystander->Works();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            std::printf("%s: bystander %d connected and served in %lld ms\n", role, round,
                        static_cast<long long>(took.count()));
            EXPECT_TRUE(works);
            EXPECT_LT(took, kBound);
            if (bystander) ExpectRetired(std::move(bystander), *server_, "bystander", *census_);
        }
        if (partial) {
            EXPECT_TRUE(signals.Expect('c')) << "a connection with part of a frame was left open";
        }
        stop.Stop();
        EXPECT_EQ(flood.Wait(), static_cast<int>(kMaxConnectionsPerPeerProcess));
        const std::string text = errors.Text();
        const std::size_t lines = Occurrences(text, "connections of that process, the cap");
        std::printf("%s: %zu lines for %zu refusals\n", role, lines, kFloodConnections - kMaxConnectionsPerPeerProcess);
        EXPECT_GE(lines, 1u) << text;
        EXPECT_LE(lines, 3u) << text;
        if (partial) {
            // Every one closed at the deadline (the child saw it), in a few lines: a burst, then
            // one a second over the second or so in which the deadlines fall.
            const std::size_t deadlines = Occurrences(text, "beyond the frame deadline");
            EXPECT_GE(deadlines, 1u) << text;
            EXPECT_LE(deadlines, static_cast<std::size_t>(ostrel_standin::kPeerLogBurst) + 2) << text;
        }
        server_.reset();
        LiveServer::StopAndForget();
    }
}

// Frames over the cap: a request over the frame cap from a library client. The runtime says so
// with the request's size and the cap; the call returns the empty reply; the connection goes on.
// A void call over the cap is traced the same way.
TEST_F(SocketLimits, ARequestOverTheFrameCapIsTracedAndTheConnectionGoesOn) {
    StartServer();
    auto client = LiveClient::Connect("big", census_);
    ASSERT_NE(client, nullptr);
    const std::string huge(ostrel_standin::frame::kMaxPayload + 1, 'x');
    for (int round = 0; round < 2; ++round) {
        StderrCapture errors;
        {
            trace_standin::Capture capture;
            EXPECT_EQ(client->root->registerClient(huge), nullptr);
            client->root->registerWsdPrintSettings(huge, std::make_shared<Provider>());
        }
        const std::string text = errors.Text();
        EXPECT_NE(text.find("exceeds the frame cap of " + std::to_string(ostrel_standin::frame::kMaxPayload)),
                  std::string::npos)
            << text;
        std::size_t count = 0;
        for (std::size_t at = text.find("exceeds the frame cap"); at != std::string::npos;
             at = text.find("exceeds the frame cap", at + 1))
            ++count;
        EXPECT_EQ(count, 2u) << "the void call too";
        EXPECT_TRUE(client->Works()) << "the connection is fine";
    }
    client.reset();  // the unsent call's provider stays with the client until its connection goes
}

}  // namespace
