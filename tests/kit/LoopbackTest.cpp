// The loopback: an implementation published through the library's entry points and reached
// through IPeripherals::Connect, in-process, over the socket and in a child process, torn down
// with a check of what was left.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "fenwari/IServerSession.h"
#include "fenwari/testing/Fakes.h"
#include "fenwari/testing/Loopback.h"
#include "fenwari/testing/Values.h"
#include "support/LiveService.h"
#include "trace_standin/Capture.h"

namespace {

namespace fw = quelt::iface::fenwari;
namespace kit = quelt::iface::fenwari::testkit;
using testing_support::live::Gate;

// A root that hands out a session with a console, all fakes logging into one log.
struct FakeService {
    // Declared first, because the initialisers of the members below pass it on.
    std::shared_ptr<kit::CallLog> log = std::make_shared<kit::CallLog>();
    std::shared_ptr<kit::FakePeripherals> root = std::make_shared<kit::FakePeripherals>(log);
    std::shared_ptr<kit::FakeServerSession> session = std::make_shared<kit::FakeServerSession>(log);
    std::shared_ptr<kit::FakeConsole> console = std::make_shared<kit::FakeConsole>(log);
    FakeService() {
        // The root hands out the session and the session the console, so the root alone keeps both
        // alive.
        root->session = session;
        session->console = console;
    }
};

// Served by children of this program: a console that answers 77, and a root that fails the
// child's run when a client registers.
const bool registered = kit::ChildService("console-77",
                                          [] {
                                              FakeService service;
                                              service.console->version = 77;
                                              return service.root;
                                          }) &&
                        kit::ChildService("failing", [] {
                            struct Failing : kit::FakePeripherals {
                                std::shared_ptr<fw::IServerSession> registerClient(std::string name) override {
                                    ADD_FAILURE() << "deliberate failure in the child for " << name;
                                    return session;
                                }
                            };
                            auto failing = std::make_shared<Failing>();
                            failing->session = std::make_shared<kit::FakeServerSession>();
                            return failing;
                        });

class LoopbackOver : public ::testing::TestWithParam<kit::Over> {};

INSTANTIATE_TEST_SUITE_P(Transports, LoopbackOver, ::testing::Values(kit::Over::InProcess, kit::Over::Socket),
                         [](const auto& info) { return info.param == kit::Over::InProcess ? "InProcess" : "Socket"; });

// Ends with nothing but the test's own references on the implementation, so that the last check
// speaks for the library and the runtime.
TEST_P(LoopbackOver, CarriesCallsAndCallbacksAndLetsTheImplementationGo) {
    FakeService service;
    std::weak_ptr<kit::FakePeripherals> root = service.root;
    kit::Loopback loopback(service.root, GetParam());
    // Only the socket transport has a file to name, so an empty endpoint belongs to the in-process
    // case.
    EXPECT_EQ(loopback.Endpoint().empty(), GetParam() == kit::Over::InProcess);

    auto client = loopback.Connect();
    ASSERT_TRUE(client);
    EXPECT_NE(static_cast<void*>(client.get()), static_cast<void*>(service.root.get()))
        << "a proxy of the library, not the implementation itself";
    auto session = client->registerClient("loopback-test");
    ASSERT_TRUE(session);
    session->updateLights({kit::MakeLightUpdate(fw::LIGHT_USB, fw::LIGHTSTATE_BLINK)});
    EXPECT_EQ(session->registerConsoleObserver()->getVersion(), service.console->version);

    // An observer of the client's, called back by the service through a proxy of its own.
    auto observer = std::make_shared<kit::FakeButtonNotifications>(service.log);
    session->registerButtonObserver(observer);
    // What the service received when the client registered; calling it goes the opposite way, from
    // the service to the client.
    auto back = service.session->ButtonObserver();
    ASSERT_TRUE(back);
    EXPECT_NE(back.get(), observer.get()) << "the service holds a proxy, not the client's object";
    back->notifyButton(fw::BUTTON_GO);
    EXPECT_EQ(observer->CallCount(), 1u);
    // Dropped before the teardown, which would otherwise find the proxy's counterpart in this
    // process still registered.
    back.reset();

    const auto calls = service.log->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "ServerSession.updateLights([LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK])"),
              calls.end());

    // The client side lets go first, since TearDown fails on any object still registered beyond
    // those there before the loopback.
    session.reset();
    client.reset();
    EXPECT_TRUE(loopback.TearDown());
    service.session->Drop();
    // Assigning a new set of fakes drops the test's last reference on the old root.
    service = FakeService();
    EXPECT_TRUE(root.expired()) << "the library or the runtime still holds the implementation";
}

TEST_P(LoopbackOver, CallsAfterTearDownGetTheEmptyReplyAndEachLoopbackHasItsOwnEndpoint) {
    FakeService service;
    std::string first;
    std::shared_ptr<fw::IPeripherals> client;
    {
        kit::Loopback loopback(service.root, GetParam());
        first = loopback.Endpoint();
        client = loopback.Connect();
        ASSERT_TRUE(client);
        ASSERT_TRUE(loopback.TearDown());
    }
    {
        trace_standin::Capture capture;  // the lost call is reported: the test's own doing
        EXPECT_EQ(client->registerClient("too-late"), nullptr);
        EXPECT_FALSE(capture.Fatals().empty());
    }
    EXPECT_EQ(service.log->Calls(), std::vector<std::string>{});
    kit::Loopback second(service.root, GetParam());
    if (GetParam() == kit::Over::Socket) {
        EXPECT_NE(second.Endpoint(), first);
    }
    EXPECT_TRUE(second.Connect());
}

TEST_P(LoopbackOver, AnImplementationThatThrowsFailsTheTestNamingTheObject) {
    struct Throwing : kit::FakeServerSession {
        void signalSession() override { throw std::runtime_error("deliberately"); }
    };
    FakeService service;
    auto throwing = std::make_shared<Throwing>();
    service.root->session = throwing;
    kit::Loopback loopback(service.root, GetParam());
    auto session = loopback.Connect()->registerClient("thrower");
    ASSERT_TRUE(session);
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
        session->signalSession();
    }
    ASSERT_EQ(failures.size(), 1);
    const std::string message = failures.GetTestPartResult(0).message();
    EXPECT_NE(message.find("ServerSession #"), std::string::npos) << message;
    EXPECT_NE(message.find("threw while serving a request: deliberately"), std::string::npos) << message;
    EXPECT_EQ(std::string(failures.GetTestPartResult(0).file_name()), __FILE__) << "at the loopback's line";
    session->setFirstFlag(true);  // the connection goes on
    EXPECT_EQ(throwing->CallCount(), 1u);
}

// The call outlasts the limit and ends before the runtime would give up waiting for it: the
// teardown says so at its limit rather than waiting for the call.
TEST_P(LoopbackOver, TornDownWhileACallIsServedItSaysSoWithinItsLimit) {
    struct Blocking : kit::FakeServerSession {
        Gate* gate = nullptr;
        void signalSession() override { gate->Enter(); }
    };
    Gate gate;
    FakeService service;
    auto blocking = std::make_shared<Blocking>();
    blocking->gate = &gate;
    service.root->session = blocking;
    kit::Loopback loopback(service.root, GetParam());
    auto session = loopback.Connect()->registerClient("stuck");
    ASSERT_TRUE(session);
    std::thread caller([session] { session->signalSession(); });
    ASSERT_TRUE(gate.AwaitEntered(1));
    std::thread opener([&gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        gate.Open();
    });

    const auto result = loopback.TearDown(std::chrono::milliseconds(200));
    EXPECT_FALSE(result);
    EXPECT_NE(std::string(result.message()).find("1 call(s) still being served 200 ms after"), std::string::npos)
        << result.message();
    opener.join();
    caller.join();
}

// An object still registered when the loopback goes fails the test, named: here a session on an
// in-process connection that the test made itself, which the loopback does not close (over the
// socket, the server's stop loses it).
TEST(Loopback, AnObjectLeftRegisteredFailsTheTestNamingIt) {
    FakeService service;
    kit::Loopback loopback(service.root);
    auto own = fw::IPeripherals::Connect();
    ASSERT_TRUE(own);
    auto kept = own->registerClient("kept");
    ASSERT_TRUE(kept);

    const auto result = loopback.TearDown(std::chrono::milliseconds(200));
    EXPECT_FALSE(result);
    const std::string message = result.message();
    // The session and the root of that connection.
    EXPECT_NE(message.find("2 object(s) still registered with the runtime:"), std::string::npos) << message;
    EXPECT_NE(message.find("\n  ServerSession #1 on a server end"), std::string::npos) << message;
    EXPECT_NE(message.find("\n  Peripherals #0 on a server end"), std::string::npos) << message;
    kept.reset();
    own.reset();
}

TEST(Loopback, OnlyOneLivesAtATime) {
    FakeService service;
    kit::Loopback first(service.root);
    // The second constructor adds the single failure expected. Its destructor adds none and leaves
    // the slot with the first, because the second never owned it.
    EXPECT_NONFATAL_FAILURE({ kit::Loopback second(std::make_shared<kit::FakePeripherals>()); },
                            "a Loopback is alive already");
    auto client = first.Connect();
    ASSERT_TRUE(client);
    // The refused loopback has not disturbed the first one's service or connection.
    EXPECT_TRUE(client->registerClient("still-served"));
}

TEST(Loopback, ServesAnImplementationInAChildProcess) {
    kit::Loopback loopback(kit::InChild{"console-77"});
    EXPECT_EQ(loopback.Transport(), kit::Over::ChildProcess);
    // The root is a temporary that goes at the end of the statement; the session works on without
    // it.
    auto session = loopback.Connect()->registerClient("parent");
    ASSERT_TRUE(session);
    // The fake is set to 77 only in the factory that the child runs, so the answer comes from
    // there.
    EXPECT_EQ(session->registerConsoleObserver()->getVersion(), 77);
    session.reset();
    // Success also requires that the child ended with code 0, so nothing failed or was left behind
    // in it.
    EXPECT_TRUE(loopback.TearDown());
}

TEST(Loopback, AFailureInTheChildProcessFailsTheTest) {
    ::testing::internal::CaptureStdout();
    kit::Loopback loopback(kit::InChild{"failing"});
    auto client = loopback.Connect();
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->registerClient("parent"));
    client.reset();
    const auto result = loopback.TearDown();
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result);
    // The child's lines, each marked as its own, without the banner of its GoogleTest run.
    EXPECT_NE(output.find("[child serving 'failing'] " __FILE__), std::string::npos) << output;
    EXPECT_NE(output.find("[child serving 'failing'] deliberate failure in the child for parent\n"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("Running"), std::string::npos) << output;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("[child serving 'failing'] ", 0), 0u) << "an unmarked line: " << line;
    // Its failure is carried into the result, where it was raised.
    EXPECT_NE(std::string(result.message()).find("the child process serving 'failing' ended with exit code 1"),
              std::string::npos)
        << result.message();
    EXPECT_NE(std::string(result.message()).find("what failed in it: " __FILE__), std::string::npos)
        << result.message();
    EXPECT_NE(std::string(result.message()).find(": deliberate failure in the child for parent"), std::string::npos)
        << result.message();
}

TEST(Loopback, AChildServiceThatWasNeverRegisteredFailsClearly) {
    // Code 3 is what Serve returns for an unknown name. The constructor drops the child after
    // reporting, so the destructor adds no second failure, which the macro would not accept.
    EXPECT_NONFATAL_FAILURE({ kit::Loopback loopback(kit::InChild{"no-such-service"}); },
                            "the child process serving 'no-such-service' did not start serving (exit code 3");
    // Its own words are shown, marked as the child's (GoogleTest's banner before them is not).
}

}  // namespace
