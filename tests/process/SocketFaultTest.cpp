// The service under faults over the socket: clients killed at random points, a server killed while
// clients wait, a slow provider, implementations that answer after their client has gone, and
// peers that flood requests without reading. In each, nothing hangs or crashes, and the survivors'
// registries and objects balance.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fenwari/Protocol.h"
#include "ostrel_standin/Frame.h"
#include "ostrel_standin/Socket.h"
#include "support/ChildProcess.h"
#include "support/LiveService.h"
#include "support/ServiceRuntime.h"
#include "support/SocketTestSupport.h"
#include "support/ValueBuilders.h"
#include "trace_standin/Capture.h"

namespace {

// Threads that other connections may start meanwhile (the bystander's spare readers come and go
// with scheduling); far fewer than the 64 readers of a flooded connection, whose going is checked.
constexpr int kOtherThreads = 8;

namespace fw = quelt::iface::fenwari;
namespace proto = quelt::iface::fenwari::protocol;
using namespace testing_support::live;
using testing_support::ChildProcess;
using testing_support::SignalParent;
using testing_support::SignalPipe;
using Bytes = std::vector<std::uint8_t>;

const std::string kSocketTransport = "FENWARI_RUNTIME_TRANSPORT=socket";

// A client's WSD print settings provider, counted; getEnabled may be held at a gate.
std::shared_ptr<FakeWsdPrintSettings> Provider(const std::shared_ptr<Census>& census, Gate* gate = nullptr) {
    auto provider = LiveProvider(census);
    if (gate)
        provider->onCall = [gate](const char* method) {
            if (std::string(method) == "getEnabled") gate->Enter();
        };
    return provider;
}

[[noreturn]] void SleepForever() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// ---- The children's side -------------------------------------------------------------------

// A long scripted session, round after round, until it is killed.
int ScriptedClient() {
    auto census = std::make_shared<Census>();
    for (int round = 0;; ++round) {
        auto client = LiveClient::Connect("child-" + std::to_string(round), census);
        if (!client) return 2;
        if (round == 0) SignalParent('c');
        auto provider = Provider(census);
        client->root->registerWsdPrintSettings("wsd", provider);  // the server reads it meanwhile
        if (!client->Works()) return 3;
        client->session->updateLights({testing_support::MakeLightUpdate(fw::LIGHT_USB, fw::LIGHTSTATE_ON)});
        client->root->unregisterWsdPrintSettings(provider);
    }
}

// Serves; every registerWsdPrintSettings tells the parent and never returns.
int ServerThatHoldsProviders() {
    auto census = std::make_shared<Census>();
    auto server = std::make_shared<LiveServer>(census);
    server->onWsd = [](const std::shared_ptr<fw::IWsdPrintSettings>&) {
        SignalParent('h');
        SleepForever();
    };
    server->Start();
    SignalParent('r');
    SleepForever();
}

[[maybe_unused]] const bool roles =
    testing_support::ChildRoles({{"fault-client", ScriptedClient}, {"fault-server", ServerThatHoldsProviders}});

// ---- The tests --------------------------------------------------------------------------------

using socket_test::ThreadsOfThisProcess;

using SocketFaults = LiveSocketTest;

TEST_F(SocketFaults, ClientKilledAtRandomPointsOfALongSession) {
    constexpr unsigned kSeed = 1229;
    constexpr int kRounds = 10;
    std::printf("kill delays from seed %u\n", kSeed);
    std::mt19937 random(kSeed);
    std::uniform_int_distribution<int> delayMs(0, 40);

    StartServer();
    // The server reads every provider it is given: a call back into the client in the middle of
    // the client's call.
    server_->onWsd = [](const std::shared_ptr<fw::IWsdPrintSettings>& provider) { provider->getEnabled(); };
    auto bystander = LiveClient::Connect("bystander", census_);
    ASSERT_NE(bystander, nullptr);
    const int bystanderObjects = census_->Live();  // its session, console and observer
    auto bystanderEnd = server_->SessionOf("bystander")->ServerEnd().lock();
    ASSERT_NE(bystanderEnd, nullptr);

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        SignalPipe signals;
        ChildProcess child("fault-client", {kSocketTransport, signals.Environment()});
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(signals.Expect('c'));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        child.Kill();
        EXPECT_EQ(child.Wait(), testing_support::kKilled);
        // Every session, console and provider proxy of the dead client goes with its connection.
        EXPECT_TRUE(WaitFor("the dead client's objects to go", [&] { return census_->Live() == bystanderObjects; }))
            << census_->Live() - bystanderObjects << " objects of the dead client left";
        // Its connection's server end went too, or is left with empty registries.
        EXPECT_TRUE(WaitFor("the dead client's server end to go or be left empty", [&] {
            for (auto& end : census_->LiveServerEnds()) {
                auto registries = Registries(end);
                if (end != bystanderEnd && (registries->LiveStubs() != 0 || registries->LiveProxies() != 0))
                    return false;
            }
            return true;
        }));
        EXPECT_TRUE(bystander->Works());
    }
    EXPECT_TRUE(
        WaitFor("the server ends of the dead clients to go", [&] { return census_->LiveServerEnds().size() == 1; }));
    bystanderEnd.reset();
    ExpectRetired(std::move(bystander), *server_, "bystander", *census_);
}

TEST_F(SocketFaults, ServerKilledWhileSeveralClientsWait) {
    SignalPipe signals;
    ChildProcess child("fault-server", {kSocketTransport, signals.Environment()});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(signals.Expect('r'));

    constexpr int kClients = 3;
    std::vector<std::unique_ptr<LiveClient>> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(LiveClient::Connect("waiting-" + std::to_string(c), census_));
        ASSERT_NE(clients.back(), nullptr);
    }
    std::atomic<int> returned{0};
    std::vector<std::thread> waiting;
    for (auto& client : clients)
        waiting.emplace_back([&, raw = client.get()] {
            raw->root->registerWsdPrintSettings("wsd", Provider(census_));
            ++returned;
        });
    for (int c = 0; c < kClients; ++c) ASSERT_TRUE(signals.Expect('h'));
    EXPECT_EQ(census_->Providers(), kClients);

    child.Kill();
    const auto allReturned =
        WaitFor("every call into the killed providers to return", [&] { return returned == kClients; });
    EXPECT_TRUE(allReturned);
    if (!allReturned) std::abort();  // the threads cannot be joined
    for (auto& thread : waiting) thread.join();
    EXPECT_EQ(child.Wait(), testing_support::kKilled);

    // The survivors: every provider and observer released, calls with a result report the loss.
    EXPECT_TRUE(WaitFor("every provider to be released, every observer kept",
                        [&] { return census_->Providers() == 0 && census_->Observers() == kClients; }));
    for (auto& client : clients) {
        trace_standin::Capture capture;
        EXPECT_EQ(client->console->getVersion(), 0);
        EXPECT_EQ(capture.Fatals().size(), 1u);
        auto registries = Registries(client->handler);
        EXPECT_EQ(registries->LiveStubs(), 0u);
        EXPECT_EQ(registries->LiveProxies(), 3u) << "root, session and console, still held";
    }
    std::vector<std::weak_ptr<quelt::proglibs::ostrel::ConnectionHandler>> ends;
    for (auto& client : clients) ends.push_back(client->handler);
    clients.clear();
    EXPECT_TRUE(WaitFor("every client's connection end to go", [&] {
        for (auto& end : ends)
            if (!end.expired()) return false;
        return true;
    }));
}

TEST_F(SocketFaults, ASlowProviderHoldsOnlyItsOwnCall) {
    StartServer();
    server_->onWsd = [](const std::shared_ptr<fw::IWsdPrintSettings>& provider) { provider->getEnabled(); };
    Gate gate;
    auto slow = LiveClient::Connect("slow", census_);
    ASSERT_NE(slow, nullptr);
    std::thread held([&] { slow->root->registerWsdPrintSettings("slow", Provider(census_, &gate)); });
    ASSERT_TRUE(gate.AwaitEntered(1));

    constexpr int kOthers = 3;
    std::vector<std::unique_ptr<LiveClient>> others;
    for (int c = 0; c < kOthers; ++c) {
        others.push_back(LiveClient::Connect("other-" + std::to_string(c), census_));
        ASSERT_NE(others.back(), nullptr);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (auto& other : others)
        callers.emplace_back([&, raw = other.get()] {
            for (int i = 0; i < 30; ++i)
                if (!raw->Works()) ++failures;
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(gate.Entered(), 1) << "the slow call is still held";

    gate.Open();
    held.join();
    EXPECT_TRUE(slow->Works());
    for (int c = 0; c < kOthers; ++c)
        ExpectRetired(std::move(others[c]), *server_, "other-" + std::to_string(c), *census_);
    ExpectRetired(std::move(slow), *server_, "slow", *census_);
}

TEST_F(SocketFaults, AnImplementationAnsweringAfterItsClientHasGone) {
    StartServer();
    auto client = LiveClient::Connect("gone", census_);
    ASSERT_NE(client, nullptr);
    auto serverEnd = server_->SessionOf("gone")->ServerEnd();
    const int consolesBefore = census_->Consoles();

    // A value and a new interface, each returned once the client's connection is closed.
    Gate valueGate;
    Gate interfaceGate;
    census_->onGetVersion = [&] { valueGate.Enter(); };
    census_->makeConsole = [&]() -> std::shared_ptr<fw::IConsole> {
        interfaceGate.Enter();
        return LiveConsole(census_);
    };
    std::atomic<int> version{-1};
    std::atomic<bool> consoleReturned{false};
    std::shared_ptr<fw::IConsole> lateConsole;
    std::thread valueCall([&] { version = client->console->getVersion(); });
    std::thread interfaceCall([&] {
        lateConsole = client->session->registerConsoleObserver();
        consoleReturned = true;
    });
    ASSERT_TRUE(valueGate.AwaitEntered(1));
    ASSERT_TRUE(interfaceGate.AwaitEntered(1));

    {
        trace_standin::Capture capture;
        ASSERT_TRUE(ostrel_standin::Disconnect(client->handler));
        valueCall.join();
        interfaceCall.join();
        EXPECT_EQ(version, 0);
        EXPECT_EQ(lateConsole, nullptr);
    }
    // The server's end is closed: its stubs are gone, though the two calls still run.
    EXPECT_TRUE(WaitFor("the server's end to let its stubs go", [&] {
        auto end = Registries(serverEnd.lock());
        return !end || end->LiveStubs() == 0;
    }));
    valueGate.Open();
    interfaceGate.Open();
    // The answers have nowhere to go: the new console is never registered, and everything the
    // session held goes.
    EXPECT_TRUE(WaitFor("every session and console to go",
                        [&] { return census_->Sessions() == 0 && census_->Consoles() == 0; }))
        << census_->Sessions() << " sessions, " << census_->Consoles() << " consoles (" << consolesBefore << " before)";
    EXPECT_TRUE(WaitFor("the server's end to go", [&] { return serverEnd.expired(); }));
    census_->onGetVersion = nullptr;
    census_->makeConsole = nullptr;
    client.reset();

    auto next = LiveClient::Connect("next", census_);
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->Works());
    ExpectRetired(std::move(next), *server_, "next", *census_);
}

// The registerClient request that a flooding peer sends.
using socket_test::FloodingPeer;
using socket_test::FloodRequest;

// A peer floods requests while the implementation blocks and reads none of the replies. The
// server serves at most its cap of concurrent requests, each on a reader thread; beyond that
// nobody reads the socket, so what the peer sends waits in the kernel's socket buffer and the
// peer's own writes stall: the server's threads and buffers stay bounded, and other connections
// are served all along.
TEST_F(SocketFaults, AFloodWhileTheImplementationBlocksStaysBounded) {
    StartServer();
    auto bystander = LiveClient::Connect("bystander", census_);
    ASSERT_NE(bystander, nullptr);
    Gate gate;
    census_->onRegisterClient = [&] { gate.Enter(); };
    const int threadsBefore = ThreadsOfThisProcess();

    auto peer = std::make_unique<FloodingPeer>(FloodRequest());
    ASSERT_TRUE(peer->Connect());
    ASSERT_TRUE(peer->Flood());
    ASSERT_TRUE(gate.AwaitEntered(1));
    EXPECT_TRUE(peer->FloodUntilStalled()) << "the server kept reading while every call was held";
    std::printf("the flood stalled after %zu bytes, %d calls held, %d threads more\n",
                static_cast<std::size_t>(peer->written), gate.Entered(), ThreadsOfThisProcess() - threadsBefore);
    EXPECT_LE(gate.Entered(), 64) << "more calls served at once than the cap of readers";
    EXPECT_LE(ThreadsOfThisProcess() - threadsBefore, 64 + kOtherThreads);
    EXPECT_LT(static_cast<std::size_t>(peer->written), 64u * 1024u * 1024u) << "the server buffered without bound";

    // Other connections are served meanwhile.
    EXPECT_TRUE(bystander->Works());

    // The flood ends: the held calls return, the peer takes every reply and goes, and the
    // sessions go with its connection.
    gate.Open();
    EXPECT_TRUE(peer->FinishAndReadReplies());
    EXPECT_EQ(census_->registerClientCalls, static_cast<int>(peer->framesStarted) + 1);
    peer.reset();
    EXPECT_TRUE(WaitFor("the flood's sessions to go", [&] { return census_->Sessions() == 1; }))
        << census_->Sessions() - 1 << " flood sessions left";
    census_->onRegisterClient = nullptr;
    EXPECT_TRUE(bystander->Works());
    ExpectRetired(std::move(bystander), *server_, "bystander", *census_);
}

// A peer that sends requests and stops reading their replies: the server's replies fill the
// peer's socket, the threads that write them wait, the server stops reading that connection, and
// the peer stalls; others are served, and when the peer closes, the waiting writes fail without
// a SIGPIPE and everything of that connection goes.
TEST_F(SocketFaults, APeerThatStopsReadingStallsOnlyItself) {
    StartServer();
    auto bystander = LiveClient::Connect("bystander", census_);
    ASSERT_NE(bystander, nullptr);
    const int threadsBefore = ThreadsOfThisProcess();

    auto peer = std::make_unique<FloodingPeer>(FloodRequest());
    ASSERT_TRUE(peer->Connect());
    EXPECT_TRUE(peer->FloodUntilStalled()) << "the server kept taking requests it could not answer";
    std::printf("the peer stalled after %zu bytes, %d sessions made, %d threads more\n",
                static_cast<std::size_t>(peer->written), census_->registerClientCalls - 1,
                ThreadsOfThisProcess() - threadsBefore);
    EXPECT_LE(ThreadsOfThisProcess() - threadsBefore, 64 + kOtherThreads);
    EXPECT_GT(census_->registerClientCalls, 1) << "served until the replies had nowhere to go";

    EXPECT_TRUE(bystander->Works());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(bystander->Works());

    peer.reset();
    EXPECT_TRUE(WaitFor("the peer's sessions to go", [&] { return census_->Sessions() == 1; }))
        << census_->Sessions() - 1 << " sessions of the peer left";
    EXPECT_TRUE(WaitFor("the threads that served the peer to end",
                        [&] { return ThreadsOfThisProcess() - threadsBefore <= kOtherThreads; }))
        << ThreadsOfThisProcess() - threadsBefore << " threads more";
    EXPECT_TRUE(bystander->Works());
    ExpectRetired(std::move(bystander), *server_, "bystander", *census_);
}

}  // namespace
