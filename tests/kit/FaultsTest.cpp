// Failures rehearsed on a loopback: faults on the calls of a method, callbacks held back, broken
// connections, a service that restarts, and what a teardown reports of what the program kept.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fenwari/testing/FakeService.h"
#include "fenwari/testing/Fakes.h"
#include "fenwari/testing/Loopback.h"
#include "fenwari/testing/Values.h"
#include "ostrel_standin/Socket.h"
#include "trace_standin/Capture.h"

namespace {

namespace fw = quelt::iface::fenwari;
namespace kit = quelt::iface::fenwari::testkit;
using namespace std::chrono_literals;
using kit::Fault;

// A root that hands out a session with a console, all fakes logging into one log.
struct Fakes {
    // Declared first on purpose: members are initialised in declaration order, and the three fakes
    // below are each built with this log.
    std::shared_ptr<kit::CallLog> log = std::make_shared<kit::CallLog>();
    std::shared_ptr<kit::FakePeripherals> root = std::make_shared<kit::FakePeripherals>(log);
    std::shared_ptr<kit::FakeServerSession> session = std::make_shared<kit::FakeServerSession>(log);
    std::shared_ptr<kit::FakeConsole> console = std::make_shared<kit::FakeConsole>(log);
    // The root answers registerClient with this session, and the session hands out this console.
    // Version 42 lets a test tell a served getVersion from an empty reply, which yields 0.
    Fakes() {
        root->session = session;
        session->console = console;
        console->version = 42;
    }
    // Counts by prefix, so "Peripherals.registerClient" matches a logged line whatever arguments
    // follow the name. A method whose name merely begins the same way would be counted too.
    std::size_t Seen(const std::string& call) const {
        const auto calls = log->Calls();
        return static_cast<std::size_t>(std::count_if(
            calls.begin(), calls.end(), [&](const std::string& line) { return line.rfind(call, 0) == 0; }));
    }
};

// A null root, or an object that is no proxy of the library, fails the cast and counts as not
// connected.
bool Connected(const std::shared_ptr<fw::IPeripherals>& root) {
    auto proxy = std::dynamic_pointer_cast<quelt::proglibs::ostrel::IProxy>(root);
    return proxy && ostrel_standin::IsConnected(proxy->GetConnectionHandler());
}

// Runs during static initialisation, so the name is known before a test asks for
// InChild{"restartable"}. The factory builds a fresh root and session on each call, so nothing is
// carried from one served instance to the next.
const bool registered = kit::ChildService("restartable", [] {
    auto service = std::make_shared<kit::FakePeripherals>();
    service->session = std::make_shared<kit::FakeServerSession>();
    return service;
});

// The tests on this fixture read the fakes directly, which works because both transports keep the
// service in this process.
class FaultsOver : public ::testing::TestWithParam<kit::Over> {};
// GoogleTest accepts only letters, digits and underscores in these names, so the printed form of
// the transport has to keep to them.
INSTANTIATE_TEST_SUITE_P(Transports, FaultsOver, ::testing::Values(kit::Over::InProcess, kit::Over::Socket),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// What each fault does to one call of a method with a result: what the caller gets, whether the
// service saw the call, and whether the connection is still there afterwards.
TEST_P(FaultsOver, EachFaultActsOnTheNamedMethodOnly) {
    // answered and served are separate because a call can be carried out and its reply still be
    // lost: BreakAfter expects served true, answered false.
    struct Case {
        Fault fault;
        bool answered;  // the caller gets the session
        bool served;    // the service saw the call
        bool connected;
    };
    const Case cases[] = {
        {Fault::EmptyReply("registerClient"), false, false, true},
        {Fault::MalformedReply("registerClient"), false, false, true},
        {Fault::BreakBefore("registerClient"), false, false, false},
        {Fault::BreakAfter("registerClient"), false, true, false},
        {Fault::Delay("registerClient", 20ms), true, true, true},
        {Fault::EmptyReply("getVersion"), true, true, true},  // another method: no effect here
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.fault.Describe());
        // Fakes, loopback and connection are made anew for each case, since a broken connection or
        // a leftover fault would distort the next one and the call counts start from zero.
        Fakes fakes;
        kit::Loopback loopback(fakes.root, GetParam());
        auto root = loopback.Connect();
        ASSERT_TRUE(root);
        // Inject returns an id for Hits and Remove; 0 means that the fault was refused.
        const int fault = loopback.Inject(test.fault);
        ASSERT_NE(fault, 0);
        trace_standin::Capture capture;
        auto session = root->registerClient("client");
        EXPECT_EQ(session != nullptr, test.answered);
        EXPECT_EQ(fakes.Seen("Peripherals.registerClient"), test.served ? 1u : 0u);
        EXPECT_EQ(Connected(root), test.connected);
        EXPECT_EQ(capture.Fatals().size(), test.answered ? 0u : 1u) << "a lost call is reported, once";
        // Hits counts the calls the fault acted on, not the calls made: the getVersion case stays
        // at 0 although registerClient was called.
        EXPECT_EQ(loopback.Hits(fault), test.fault.Method() == "registerClient" ? 1 : 0);
        // Both proxies go before the teardown, which otherwise reports them as objects the program
        // still holds.
        session.reset();
        root.reset();
        EXPECT_TRUE(loopback.TearDown());
    }
}

TEST_P(FaultsOver, AFaultAppliesForItsCountOrUntilRemoved) {
    Fakes fakes;
    kit::Loopback loopback(fakes.root, GetParam());
    auto root = loopback.Connect();
    ASSERT_TRUE(root);
    auto session = root->registerClient("client");
    ASSERT_TRUE(session);
    auto console = session->registerConsoleObserver();
    ASSERT_TRUE(console);
    trace_standin::Capture capture;

    // The first two calls use the fault up and get 0, the empty reply for a number; the third
    // reaches the console and gets its 42.
    const int twice = loopback.Inject(Fault::EmptyReply("getVersion").Times(2));
    EXPECT_EQ(console->getVersion(), 0);
    EXPECT_EQ(console->getVersion(), 0);
    EXPECT_EQ(console->getVersion(), 42);
    EXPECT_EQ(loopback.Hits(twice), 2);

    // Without Times the fault stays until it is removed. The method may be named with its
    // interface, as here, or alone, as above.
    const int always = loopback.Inject(Fault::EmptyReply("IConsole.getModel"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(console->getModel(), 0);
    loopback.Remove(always);
    EXPECT_EQ(console->getModel(), fakes.console->model);
    // The count can still be read after the fault is removed, and the call made since has not
    // added to it.
    EXPECT_EQ(loopback.Hits(always), 3);
    // Each empty reply is reported as one fatal error: two from getVersion and three from
    // getModel.
    EXPECT_EQ(capture.Fatals().size(), 5u);
}

TEST_P(FaultsOver, ADelayedReplyComesLateAndRemovingTheDelayReleasesIt) {
    Fakes fakes;
    kit::Loopback loopback(fakes.root, GetParam());
    // The root proxy is a temporary that ends with this statement; the session goes on working
    // without it.
    auto session = loopback.Connect()->registerClient("client");
    ASSERT_TRUE(session);
    auto console = session->registerConsoleObserver();
    ASSERT_TRUE(console);

    // Times(1) lets the next call use this delay up, so that it does not also act on the call
    // under the hour's delay further down.
    loopback.Inject(Fault::Delay("getVersion", 50ms).Times(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(console->getVersion(), 42);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    // A delay longer than any test: removed, the call goes on at once.
    const int forever = loopback.Inject(Fault::Delay("getVersion", std::chrono::hours(1)));
    // Atomic because the caller thread writes it while this thread reads it before the join.
    std::atomic<int> version{0};
    std::thread caller([&] { version = console->getVersion(); });
    // Without this wait the check for 0 could pass merely because the thread had not made its call
    // yet.
    ASSERT_TRUE(kit::WaitFor("the delayed call to arrive", [&] { return loopback.Hits(forever) == 1; }));
    EXPECT_EQ(version.load(), 0);
    // Has to come before the join, which would otherwise wait out the hour.
    loopback.Remove(forever);
    caller.join();
    EXPECT_EQ(version.load(), 42);
}

// On the test's clock an hour's delay ends when the test has moved the clock on by an hour.
TEST_P(FaultsOver, ADelayOnTheTestsClockEndsWhenTheClockHasBeenAdvanced) {
    Fakes fakes;
    kit::Loopback loopback(fakes.root, GetParam());
    auto session = loopback.Connect()->registerClient("client");
    ASSERT_TRUE(session);
    auto console = session->registerConsoleObserver();
    ASSERT_TRUE(console);
    auto clock = std::make_shared<kit::TestClock>();
    loopback.UseClock(clock);

    const int delay = loopback.Inject(Fault::Delay("getVersion", std::chrono::hours(1)));
    std::atomic<bool> returned{false};
    std::atomic<int> version{0};
    std::thread caller([&] {
        version = console->getVersion();
        // Set after version, so whoever sees returned as true also finds the version stored.
        returned = true;
    });
    // The clock is moved only once the call is waiting, so that both advances, 59 minutes and 1
    // minute, fall within its delay.
    ASSERT_TRUE(kit::WaitFor("the delayed call to arrive", [&] { return loopback.Hits(delay) == 1; }));
    clock->Advance(std::chrono::minutes(59));
    EXPECT_FALSE(returned.load()) << "59 minutes on the clock are not an hour";
    clock->Advance(std::chrono::minutes(1));
    caller.join();
    EXPECT_EQ(version.load(), 42);
    // The clock moves by Advance alone, so it reads exactly 59 + 1 minutes, however long the test
    // really took.
    EXPECT_EQ(clock->Now(), std::chrono::hours(1));
}

TEST_P(FaultsOver, CallbacksHeldBackArriveWhenTheHoldEnds) {
    Fakes fakes;
    kit::Loopback loopback(fakes.root, GetParam());
    auto session = loopback.Connect()->registerClient("client");
    ASSERT_TRUE(session);
    auto observer = std::make_shared<kit::FakeButtonNotifications>();
    session->registerButtonObserver(observer);
    // The service's side of the observer: calling it sends a callback to the program, which is the
    // direction that HoldCallbacks acts on.
    auto back = fakes.session->ButtonObserver();
    ASSERT_TRUE(back);

    const int hold = loopback.Inject(Fault::HoldCallbacks(std::chrono::hours(1)));
    // notifyButton does not return while the callback is held, so it needs a thread of its own;
    // the hold is removed before that thread is joined.
    std::thread service([&] { back->notifyButton(fw::BUTTON_GO); });
    ASSERT_TRUE(kit::WaitFor("the callback to arrive", [&] { return loopback.Hits(hold) == 1; }));
    EXPECT_EQ(observer->CallCount(), 0u) << "held back";
    session->signalSession();  // calls to the service go on meanwhile
    EXPECT_EQ(fakes.Seen("ServerSession.signalSession"), 1u);
    loopback.Remove(hold);
    service.join();
    EXPECT_EQ(observer->CallCount(), 1u);
    // fakes is declared before loopback and so outlives it. The service's references to the
    // observer are therefore let go by hand before the loopback ends.
    back.reset();
    fakes.session->Drop();
}

TEST_P(FaultsOver, BrokenConnectionsAnswerEmptyAndANewConnectionIsServed) {
    Fakes fakes;
    kit::Loopback loopback(fakes.root, GetParam());
    auto root = loopback.Connect();
    ASSERT_TRUE(root);
    loopback.BreakConnections();
    EXPECT_FALSE(Connected(root));
    {
        // Keeps the expected report of the lost call within this block, where its text is checked
        // to name the method.
        trace_standin::Capture capture;
        EXPECT_EQ(root->registerClient("lost"), nullptr);
        ASSERT_EQ(capture.Fatals().size(), 1u);
        EXPECT_NE(capture.Fatals()[0].text.find("Peripherals.registerClient"), std::string::npos);
    }
    EXPECT_EQ(fakes.Seen("Peripherals.registerClient"), 0u);
    // The broken proxy is not revived; the program has to connect again, and the same root then
    // serves the new connection.
    auto again = loopback.Connect();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->registerClient("again"));
}

TEST_P(FaultsOver, ARestartedServiceSeesOnlyWhatTheProgramDidAfterIt) {
    auto first = std::make_shared<kit::FakeService>();
    kit::Loopback loopback(first, GetParam());
    auto root = loopback.Connect();
    ASSERT_TRUE(root);
    auto before = root->registerClient("job-manager");
    ASSERT_TRUE(before);
    // Makes sure that the first service really had the client, so that its empty list at the end
    // shows a loss.
    ASSERT_TRUE(first->WaitForClient("job-manager"));

    auto second = std::make_shared<kit::FakeService>();
    loopback.Restart(second);
    EXPECT_FALSE(Connected(root)) << "the program's connection is lost with the service it reached";
    // Not registered again yet: the wait says what the new service did not see.
    const auto missing = second->WaitForClient("job-manager", 100ms);
    EXPECT_FALSE(missing);
    EXPECT_NE(std::string(missing.message()).find("for a client named 'job-manager' to register; it did not happen"),
              std::string::npos)
        << missing.message();

    before.reset();
    root = loopback.Connect();
    ASSERT_TRUE(root);
    auto after = root->registerClient("job-manager");
    ASSERT_TRUE(after);
    EXPECT_TRUE(second->WaitForClient("job-manager"));
    EXPECT_EQ(first->Clients(), std::vector<std::string>{}) << "the first service lost its client";
}

TEST(Faults, AServiceInAChildProcessRestartsAndCallbacksThereCanBeHeld) {
    kit::Loopback loopback(kit::InChild{"restartable"});
    auto root = loopback.Connect();
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->registerClient("before"));
    // Takes no new service, unlike a restart within this process: the child serves again under its
    // registered name.
    loopback.Restart();
    EXPECT_FALSE(Connected(root));
    root = loopback.Connect();
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->registerClient("after"));
    // Faults on calls to the service are refused when it runs in a child, while a hold on
    // callbacks is accepted and gets an id.
    EXPECT_NONFATAL_FAILURE(loopback.Inject(Fault::EmptyReply("registerClient")), "served there");
    EXPECT_NE(loopback.Inject(Fault::HoldCallbacks(10ms)), 0);
}

TEST(Faults, AMethodThatNoInterfaceHasFailsTheTest) {
    Fakes fakes;
    kit::Loopback loopback(fakes.root);
    // The macro demands exactly one failure. Inject supplies it; the inner EXPECT_EQ must pass, so
    // a result other than 0 would add a second failure and be noticed.
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(loopback.Inject(Fault::Delay("registerClients", 1ms)), 0),
                            "no interface has a method 'registerClients'");
    // The name exists, but the qualifier has to fit as well: registerClient is called on the root,
    // not on a console.
    EXPECT_NONFATAL_FAILURE(loopback.Inject(Fault::EmptyReply("Console.registerClient")), "no interface has");
    EXPECT_EQ(Fault::EmptyReply("getVersion").Times(1).Describe(), "the empty reply to getVersion (1 call)");
}

// What the program still holds when the loopback ends is reported over every transport, by its
// interface: a session kept in a variable, or kept by an observer that holds it.
TEST(HeldObjects, ASessionKeptIsReportedOverEveryTransport) {
    for (const auto over : {kit::Over::InProcess, kit::Over::Socket, kit::Over::ChildProcess}) {
        SCOPED_TRACE(::testing::PrintToString(over));
        Fakes fakes;
        // Held by pointer because the two kinds are constructed differently, and so that the
        // loopback can be ended before the fake session drops what it has.
        auto loopback = over == kit::Over::ChildProcess ? std::make_unique<kit::Loopback>(kit::InChild{"restartable"})
                                                        : std::make_unique<kit::Loopback>(fakes.root, over);
        // The root proxy is gone at the end of this statement, which leaves the session as the one
        // object in the expected "1 object(s)".
        auto kept = loopback->Connect()->registerClient("keeper");
        ASSERT_TRUE(kept);
        const auto result = loopback->TearDown();
        EXPECT_FALSE(result);
        EXPECT_NE(std::string(result.message())
                      .find("1 object(s) that the program still holds on the loopback's "
                            "connections"),
                  std::string::npos)
            << result.message();
        EXPECT_NE(std::string(result.message()).find("\n  ServerSession #1 on a client end"), std::string::npos)
            << result.message();
        kept.reset();
        loopback.reset();
        fakes.session->Drop();
    }
}

TEST(HeldObjects, AnObserverThatHoldsItsOwnSessionIsReported) {
    // Closes a cycle: the session's registration keeps the observer, and the observer keeps the
    // session.
    struct Holding : kit::FakeButtonNotifications {
        std::shared_ptr<fw::IServerSession> session;
    };
    auto service = std::make_shared<kit::FakeService>();
    kit::Loopback loopback(service, kit::Over::Socket);
    {
        auto session = loopback.Connect()->registerClient("cycle");
        ASSERT_TRUE(session);
        auto observer = std::make_shared<Holding>();
        observer->session = session;
        session->registerButtonObserver(observer);
        // The local variable accounts for one reference, so a count above 1 shows that the
        // registration holds the observer too. From then on the cycle survives the end of this
        // block.
        ASSERT_TRUE(service->WaitFor("the observer to be registered", [&] { return observer.use_count() > 1; }));
    }
    const auto result = loopback.TearDown();
    EXPECT_FALSE(result);
    EXPECT_NE(std::string(result.message()).find("ServerSession #1 on a client end"), std::string::npos)
        << result.message();
}

// A loopback's failures point at the test's line that made it, not into the kit.
TEST(HeldObjects, TheFailureOfALoopbackLeftToItsEndIsReportedAtTheTestsLine) {
    Fakes fakes;
    std::shared_ptr<fw::IServerSession> kept;
    ::testing::TestPartResultArray failures;
    int line = 0;
    {
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        // The loopback must stay on the line directly after this one, or the recorded number no
        // longer matches.
        line = __LINE__ + 1;
        kit::Loopback loopback(fakes.root, kit::Over::Socket);
        // At the end of this block the loopback is destroyed before intercept, so its failure is
        // caught in failures. kept lives outside the block and is what the loopback finds still
        // held.
        kept = loopback.Connect()->registerClient("keeper");
    }
    // An assertion, since reading result 0 from an empty array would abort the program.
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(std::string(failures.GetTestPartResult(0).file_name()), __FILE__);
    EXPECT_EQ(failures.GetTestPartResult(0).line_number(), line);
    kept.reset();
    fakes.session->Drop();
}

}  // namespace

namespace {

// A provider whose every getter takes a while, so that the service is still reading it when the
// test ends.
struct SlowSnmpSettings : kit::FakeSnmpSettings {
    SlowSnmpSettings() {
        // The hook runs on each call of a getter, on the thread that serves it. It sets entered
        // before sleeping, so a waiting test wakes while the first read is still in progress.
        onCall = [this](const char*) {
            entered = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
    }
    std::atomic<bool> entered{false};
};

// The loopback's end is an orderly end: the service's read of a provider that it cuts short is
// not reported as a fatal error (the test's own capture, outside it, sees nothing).
TEST_P(FaultsOver, ATestThatEndsWhileTheServiceReadsAProviderReportsNothing) {
    // Outlives the inner block, so it would also see a report made when the loopback is destroyed,
    // after TearDown.
    trace_standin::Capture outside;
    {
        auto service = std::make_shared<kit::FakeService>();
        kit::Loopback loopback(service, GetParam());
        auto root = loopback.Connect();
        ASSERT_TRUE(root);
        auto provider = std::make_shared<SlowSnmpSettings>();
        root->registerSnmpSettings("slow", provider);
        // Without this the teardown could come before the read had begun, and there would be
        // nothing to cut short.
        ASSERT_TRUE(kit::WaitFor("the service to read the provider", [&] { return provider->entered.load(); }));
        root.reset();
        EXPECT_TRUE(loopback.TearDown());
        // Each call takes at least 10 ms, so ten in sequence would mean about 100 ms of reading
        // that the teardown had let run on.
        EXPECT_LT(provider->CallCount(), 10u) << "the read was cut short";
    }
    EXPECT_EQ(outside.Fatals().size(), 0u);
}

}  // namespace
