// An object handed out again while the client's proxy for it is being destroyed and its release
// is on the way: the new arrival gets a live proxy, the object is never released early, and the
// counts end at zero. In-process and over the socket.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "ostrel_standin/InProcess.h"
#include "ostrel_standin/Socket.h"
#include "support/LiveService.h"
#include "support/ServiceRuntime.h"
#include "trace_standin/Capture.h"

namespace {

namespace fw = quelt::iface::fenwari;
namespace ostrel = quelt::proglibs::ostrel;
using namespace testing_support::live;

struct Mode {
    const char* name;
    ostrel_standin::Transport transport;
};

void PrintTo(const Mode& mode, std::ostream* out) {
    *out << mode.name;
}

class ReferencesInFlight : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override { server_->Start(); }
    void TearDown() override {
        server_.reset();
        LiveServer::StopAndForget();
        EXPECT_TRUE(WaitFor("every object to go", [&] { return census_->Live() == 0; }))
            << census_->Live() << " objects left";
    }

    testing_support::IsolatedRuntime runtime_{GetParam().transport};
    std::shared_ptr<Census> census_ = std::make_shared<Census>();
    std::shared_ptr<LiveServer> server_ = std::make_shared<LiveServer>(census_);
};

TEST_P(ReferencesInFlight, AnObjectHandedOutWhileItsProxyDiesArrivesLive) {
    constexpr unsigned kSeed = 6021;
    constexpr int kRounds = 200;
    std::printf("random delays from seed %u\n", kSeed);
    std::mt19937 random(kSeed);
    std::uniform_int_distribution<int> delayUs(0, 300);

    auto client = LiveClient::Connect("in-flight", census_);
    ASSERT_NE(client, nullptr);
    client->console.reset();
    auto serverEnd = Registries(server_->SessionOf("in-flight")->ServerEnd().lock());
    auto clientEnd = Registries(client->handler);
    ASSERT_NE(serverEnd, nullptr);
    ASSERT_NE(clientEnd, nullptr);
    // Root and session on the server; the client's observer on the client.
    ASSERT_TRUE(WaitFor("the server's end to hold both stubs", [&] { return serverEnd->LiveStubs() == 2; }));

    trace_standin::Capture capture;
    for (int round = 0; round < kRounds; ++round) {
        auto first = client->session->registerConsoleObserver();
        ASSERT_NE(first, nullptr);
        const int dropAfter = delayUs(random);
        const int fetchAfter = delayUs(random);
        std::thread dropper([&first, dropAfter] {
            std::this_thread::sleep_for(std::chrono::microseconds(dropAfter));
            first.reset();  // the proxy goes and sends its release
        });
        std::this_thread::sleep_for(std::chrono::microseconds(fetchAfter));
        auto second = client->session->registerConsoleObserver();
        dropper.join();
        ASSERT_NE(second, nullptr) << "round " << round;
        ASSERT_EQ(second->getVersion(), 12) << "round " << round << ": the console was released under its proxy";
        // The arrival is the connection's one proxy of the console: the dying proxy did not take it
        // out of the registry.
        auto third = client->session->registerConsoleObserver();
        ASSERT_EQ(third, second) << "round " << round;
        third.reset();
        second.reset();
        ASSERT_TRUE(WaitFor("both stubs on the server's end and both proxies on the client's",
                            [&] { return serverEnd->LiveStubs() == 2 && clientEnd->LiveProxies() == 2; }))
            << "round " << round << ": " << serverEnd->LiveStubs() << " server stubs, " << clientEnd->LiveProxies()
            << " client proxies";
    }
    EXPECT_TRUE(capture.Fatals().empty()) << capture.Fatals().front().text;
    EXPECT_EQ(census_->Consoles(), 1) << "the session's one console";

    serverEnd.reset();
    clientEnd.reset();
    client->console = client->session->registerConsoleObserver();
    EXPECT_TRUE(client->Works());
    ExpectRetired(std::move(client), *server_, "in-flight", *census_);
}

INSTANTIATE_TEST_SUITE_P(Transports, ReferencesInFlight,
                         ::testing::Values(Mode{"InProcess", ostrel_standin::Transport::InProcess}
#ifndef _WIN32
                                           ,
                                           Mode{"Socket", ostrel_standin::Transport::Socket}
#endif
                                           ),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

// The registry itself: a dying proxy's removal leaves the successor that arrived meanwhile.
class BareProxy : public ostrel::IProxy {
public:
    std::shared_ptr<ostrel::ConnectionHandler> GetConnectionHandler() const override { return nullptr; }
    void AddReference() override { ++references; }
    void Release() override {}
    int references = 1;
};

TEST(ProxyRegistry, ADyingProxysRemovalLeavesItsSuccessor) {
    auto pair = ostrel_standin::InProcessPair::Make();
    auto& end = *pair.client;
    int made = 0;
    auto factory = [&made]() -> std::shared_ptr<ostrel::IProxy> {
        ++made;
        return std::make_shared<BareProxy>();
    };
    auto dying = end.GetOrCreateProxy(5, factory);
    ASSERT_NE(dying, nullptr);
    dying.reset();  // destroyed, its RemoveProxy not yet run
    auto successor = end.GetOrCreateProxy(5, factory);
    ASSERT_NE(successor, nullptr);
    EXPECT_EQ(made, 2);
    end.RemoveProxy(5);  // the dying proxy's removal arrives late
    EXPECT_EQ(end.LiveProxies(), 1u);
    EXPECT_EQ(end.GetOrCreateProxy(5, factory), successor) << "the successor is still found";
    EXPECT_EQ(dynamic_cast<BareProxy&>(*successor).references, 2);
    EXPECT_EQ(made, 2);
    successor.reset();
    end.RemoveProxy(5);
    EXPECT_EQ(end.LiveProxies(), 0u);
}

}  // namespace
