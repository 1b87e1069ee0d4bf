// A recursion of callbacks through the in-process pair (unbounded nesting, without sockets): a
// provider whose getEnabled registers itself again with a server that reads every provider. The
// recursion ends at kMaxInProcessNesting with the empty reply and the runtime's trace; the stack
// never runs out and the connection goes on.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "ostrel_standin/Limits.h"
#include "support/LiveService.h"
#include "support/ServiceRuntime.h"
#include "support/Wait.h"
#include "trace_standin/Capture.h"

namespace {

namespace fw = quelt::iface::fenwari;
using namespace testing_support::live;

class Recursive : public fw::IWsdPrintSettings {
public:
    explicit Recursive(std::shared_ptr<fw::IPeripherals> root) : root_(std::move(root)) {}
    bool getEnabled() override {
        ++calls;
        if (recurse)
            if (auto self = self_.lock()) root_->registerWsdPrintSettings("again", self);
        return true;
    }
    std::int32_t getMetaDataVersion() override { return 3; }
    std::string getEndPointReferenceAddress() override { return "urn:x"; }
    std::string getXAddress() override { return "http://x/"; }
    std::int32_t getWsdInstanceId() override { return 9; }

    std::weak_ptr<Recursive> self_;
    std::atomic<int> calls{0};
    bool recurse = true;

private:
    std::shared_ptr<fw::IPeripherals> root_;
};

TEST(InProcessNesting, ARecursionOfCallbacksEndsAtTheCap) {
    testing_support::IsolatedRuntime runtime{ostrel_standin::Transport::InProcess};
    auto census = std::make_shared<Census>();
    {
        auto server = std::make_shared<LiveServer>(census);
        server->onWsd = [](const std::shared_ptr<fw::IWsdPrintSettings>& provider) { provider->getEnabled(); };
        server->Start();
        auto client = LiveClient::Connect("recursive", census);
        ASSERT_NE(client, nullptr);
        for (int round = 0; round < 2; ++round) {
            auto provider = std::make_shared<Recursive>(client->root);
            provider->self_ = provider;
            {
                trace_standin::Capture capture;
                client->root->registerWsdPrintSettings("first", provider);
            }
            // Each level is a call and a serve on the one stack: two requests.
            EXPECT_EQ(provider->calls.load(), ostrel_standin::kMaxInProcessNesting / 2);
            provider->recurse = false;
            EXPECT_TRUE(client->Works());
        }
        client.reset();
        server.reset();
        LiveServer::StopAndForget();
    }
    EXPECT_TRUE(WaitFor("every object to go", [&] { return census->Live() == 0; }))
        << census->Live() << " objects left";
}

}  // namespace
