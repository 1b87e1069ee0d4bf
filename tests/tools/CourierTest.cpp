// The per-client senders of the simulated service, bounded in number.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fenwari/IPeripherals.h"
#include "fenwari/testing/SimulatedService.h"
#include "ostrel/IProxy.h"
#include "service/Courier.h"
#include "support/Gate.h"

namespace {

using namespace quelt::iface::fenwari;
using namespace quelt::iface::fenwari::testkit;

// The courier's calls that stall, as into a client that does not return, wait at a gate.
using testing_support::Gate;

TEST(Courier, AtTheSenderBoundIdleSendersAreRetiredAndACallForAFurtherClientIsDroppedWhileAllAreBusy) {
    auto service = std::make_shared<SimulatedService>(nullptr);
    service->Publish();
    std::vector<std::shared_ptr<IPeripherals>> roots;
    std::vector<std::shared_ptr<Courier::Connection>> clients;
    for (int i = 0; i < 3; ++i) {
        roots.push_back(IPeripherals::Connect());
        ASSERT_TRUE(roots.back());
        clients.push_back(
            std::dynamic_pointer_cast<quelt::proglibs::ostrel::IProxy>(roots.back())->GetConnectionHandler());
    }
    std::mutex logMutex;
    std::vector<std::string> log;
    std::atomic<int> done{0};
    Gate first, second;  // outlive the courier, whose senders may be in them
    {
        Courier courier(
            [&](const std::string& line) {
                std::lock_guard<std::mutex> guard(logMutex);
                log.push_back(line);
            },
            2);
        struct Opener {
            Gate &first, &second;
            ~Opener() {
                first.Open();
                second.Open();
            }
        } opener{first, second};  // before the courier ends, also when a check fails
        const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };

        courier.Post(clients[0], "a", [&] { first.Enter(); });
        ASSERT_TRUE(first.AwaitEntered(1));
        courier.Post(clients[1], "b", [&] { ++done; });
        ASSERT_TRUE(WaitFor("b's call to be done, a's still in its call",
                            [&] { return done.load() == 1 && courier.Busy() == 1; }));
        courier.Post(clients[2], "c", [&] { ++done; });  // b's idle sender makes room
        ASSERT_TRUE(WaitFor("c's call to be done, a's still in its call",
                            [&] { return done.load() == 2 && courier.Busy() == 1; }));
        courier.Post(clients[1], "b", [&] { second.Enter(); });  // and now c's
        ASSERT_TRUE(second.AwaitEntered(1));
        EXPECT_EQ(courier.Senders(), 2u);

        courier.Post(clients[2], "c", [&] { done += 100; });  // a and b are both in calls
        {
            std::lock_guard<std::mutex> guard(logMutex);
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back(), "c: a call dropped: all 2 senders are in calls to clients that have not returned");
        }
        first.Open();
        second.Open();
        ASSERT_TRUE(courier.WaitIdle(soon()));
        EXPECT_EQ(done.load(), 2) << "the dropped call was not made";
        courier.Post(clients[2], "c", [&] { ++done; });
        ASSERT_TRUE(courier.WaitIdle(soon()));
        EXPECT_EQ(done.load(), 3) << "room again once a sender is idle";
    }
    roots.clear();
    service->Withdraw();
}

}  // namespace
