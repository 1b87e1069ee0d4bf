// The fake service as a user's test drives it: published through the library's entry point, its
// clients connected with IPeripherals::Connect in this process, every call crossing the library's
// proxies and stubs.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fenwari/IPeripherals.h"
#include "fenwari/testing/FakeService.h"
#include "fenwari/testing/Fakes.h"
#include "fenwari/testing/IsolatedRuntime.h"
#include "fenwari/testing/TestClock.h"
#include "fenwari/testing/Values.h"
#include "fenwari/testing/Wait.h"
#include "ostrel/IProxy.h"
#include "ostrel_standin/Socket.h"
#include "support/Gate.h"
#include "support/ServiceRuntime.h"
#include "trace_standin/Capture.h"

namespace {

using namespace quelt::iface::fenwari;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace testkit = quelt::iface::fenwari::testkit;

// The cast is not checked, so the root has to be a proxy of the library and not an implementation.
std::shared_ptr<quelt::proglibs::ostrel::ConnectionHandler> ConnectionOf(const std::shared_ptr<IPeripherals>& root) {
    return std::dynamic_pointer_cast<quelt::proglibs::ostrel::IProxy>(root)->GetConnectionHandler();
}

// Calls that do not return until the gate opens, as into a client that stalls. It opens at the
// latest when it goes, so that a failed check leaves no sender stuck; the calls hold the gate.
class StallGate {
public:
    ~StallGate() { Open(); }
    // A fake's onCall that stalls.
    std::function<void(const char*)> Stall() const {
        return [gate = gate_](const char*) { gate->Enter(); };
    }
    bool WaitEntered(int calls = 1) { return gate_->AwaitEntered(calls); }
    void Open() { gate_->Open(); }
    // Opens after `delay` on a thread of its own, for a test whose fault would wait for the gate.
    void OpenAfter(std::chrono::milliseconds delay) const {
        std::thread([gate = gate_, delay] {
            std::this_thread::sleep_for(delay);
            gate->Open();
        }).detach();
    }

private:
    const std::shared_ptr<testing_support::Gate> gate_ = std::make_shared<testing_support::Gate>();
};

// A client as a program under test would be: it lights the lamp of the button that was pressed.
class LightsWhatIsPressed : public IButtonNotifications {
public:
    explicit LightsWhatIsPressed(std::weak_ptr<IServerSession> session) : session_(std::move(session)) {}
    // Only the two buttons in the map have a lamp: BUTTON_GO turns on LIGHT_GO_BUTTON, while a
    // button outside the map, or a session already gone, leads to no call.
    void notifyButton(Button button) override {
        const std::map<Button, Light> lamps = {{BUTTON_GO, LIGHT_GO_BUTTON}, {BUTTON_HO_STOP, LIGHT_HO_STOP_BUTTON}};
        auto session = session_.lock();  // weakly: the session holds this observer
        if (session && lamps.count(button))
            session->updateLights({testkit::MakeLightUpdate(lamps.at(button), LIGHTSTATE_ON)});
    }

private:
    std::weak_ptr<IServerSession> session_;
};

// Publishes a fresh FakeService in-process for each test and connects one root to it. Tests that
// need a second client connection make their own with IPeripherals::Connect.
class FakeServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime.Ok());
        // Published before connecting, since Connect looks for the service that is there at that
        // moment.
        service->Publish();
        root = IPeripherals::Connect();
        ASSERT_TRUE(root);
    }
    // Withdrawn and let go of by the library: nothing of the kit keeps the service alive.
    void TearDown() override {
        // The order matters: the client lets go first, then the service is withdrawn, then the
        // library forgets it. Only after that is the fixture's own pointer the last one expected.
        root.reset();
        service->Withdraw();
        testing_support::ForgetServer();
        // Watches the service without owning it, so that dropping the fixture's reference on the
        // next line shows whether another is left.
        std::weak_ptr<testkit::FakeService> left = service;
        service.reset();
        EXPECT_TRUE(left.expired()) << "something still holds the service";
    }

    // Declared first, so the runtime is set up before the service is made and is destroyed after
    // it.
    testkit::IsolatedRuntime runtime{ostrel_standin::Transport::InProcess};
    std::shared_ptr<testkit::FakeService> service = std::make_shared<testkit::FakeService>();
    std::shared_ptr<IPeripherals> root;
};

TEST_F(FakeServiceTest, AClientsReactionToAPressedButtonIsWaitedForUpToItsLastNotification) {
    auto reactor = root->registerClient("reactor");
    reactor->registerButtonObserver(std::make_shared<LightsWhatIsPressed>(reactor));
    // The watcher gets a connection of its own, so the reactor's light change has to travel from
    // one client through the service to another.
    auto watcherRoot = IPeripherals::Connect();
    auto watcher = watcherRoot->registerClient("watcher");
    auto calls = std::make_shared<testkit::CallLog>();
    watcher->registerPeripheralsLightObserver(std::make_shared<testkit::FakePeripheralsLightNotifications>(calls));
    // Makes sure the watcher is known to the service before the button is pressed, so that it can
    // be told of the light.
    ASSERT_TRUE(service->WaitForClient("watcher"));

    service->PressButton(BUTTON_GO);
    // The reaction comes from the client after the press, so the light is waited for and not read
    // at once.
    ASSERT_TRUE(service->WaitForLight(LIGHT_GO_BUTTON, LIGHTSTATE_ON));
    EXPECT_EQ(service->Lights().at(LIGHT_HO_STOP_BUTTON), LIGHTSTATE_OFF);
    EXPECT_EQ(service->LightsSetBy("reactor"), (std::map<Light, LightState>{{LIGHT_GO_BUTTON, LIGHTSTATE_ON}}));

    // The press reached the reactor, whose lights reach the watcher: a chain of calls over two
    // connections, all made once the wait returns.
    ASSERT_TRUE(service->WaitForNotifications());
    // The whole log is compared: the watcher hears of the one light that changed, once, and of no
    // other.
    EXPECT_EQ(calls->Calls(), std::vector<std::string>{"PeripheralsLightNotifications.notifyLightUpdates([LightUpdate; "
                                                       "light_name=LIGHT_GO_BUTTON; state=LIGHTSTATE_ON])"});
    EXPECT_TRUE(service->ClientsBeingCalled().empty());
}

TEST_F(FakeServiceTest, LightsSetByKeepsEachClientsLastStateOfEachLightBeyondItsSession) {
    auto left = root->registerClient("left");
    auto rightRoot = IPeripherals::Connect();
    auto right = rightRoot->registerClient("right");
    // LIGHT_USB is set twice by the same client, first to blink and then to on; only the later
    // state may show up in its record.
    left->updateLights({testkit::MakeLightUpdate(LIGHT_USB, LIGHTSTATE_BLINK),
                        testkit::MakeLightUpdate(LIGHT_GO_BUTTON, LIGHTSTATE_ON)});
    left->updateLights({testkit::MakeLightUpdate(LIGHT_USB, LIGHTSTATE_ON)});
    // Three updates in one call: the value 999 names no known light and is left out, while the
    // other two are kept.
    right->updateLights({testkit::MakeLightUpdate(LIGHT_ALERT_LAMP_RED, LIGHTSTATE_BLINK),
                         testkit::MakeLightUpdate(static_cast<Light>(999), LIGHTSTATE_ON),
                         testkit::MakeLightUpdate(LIGHT_GO_BUTTON, LIGHTSTATE_OFF)});

    const std::map<Light, LightState> leftSet{{LIGHT_USB, LIGHTSTATE_ON}, {LIGHT_GO_BUTTON, LIGHTSTATE_ON}};
    EXPECT_EQ(service->LightsSetBy("left"), leftSet);
    EXPECT_EQ(service->LightsSetBy("right"), (std::map<Light, LightState>{{LIGHT_ALERT_LAMP_RED, LIGHTSTATE_BLINK},
                                                                          {LIGHT_GO_BUTTON, LIGHTSTATE_OFF}}))
        << "the unknown light is not kept";
    EXPECT_TRUE(service->LightsSetBy("nobody").empty());
    // The combined state has an entry for each of the 12 known lights, whoever set them.
    // LIGHT_GO_BUTTON was set on by left and then off by right, so off stands.
    const auto lights = service->Lights();
    EXPECT_EQ(lights.size(), 12u);
    EXPECT_EQ(lights.at(LIGHT_GO_BUTTON), LIGHTSTATE_OFF) << "right set it last";
    EXPECT_EQ(lights.at(LIGHT_USB), LIGHTSTATE_ON);

    // Dropping the client's proxy ends its session, which the list of clients shows straight away.
    left.reset();
    EXPECT_EQ(service->Clients(), std::vector<std::string>{"right"});
    EXPECT_EQ(service->LightsSetBy("left"), leftSet) << "kept when the session ends";

    // Records of as many names as sessions can be open: each further client, its session ended,
    // drops the record of the name that set lights least recently among those without a session.
    for (std::size_t i = 0; i < testkit::SimulatedService::kMaxSessions; ++i) {
        auto passing = root->registerClient("client-" + std::to_string(i));
        // Each passing session ends with its turn of the loop, so only right's stays open beside
        // it and the limit on sessions is not reached.
        ASSERT_TRUE(passing);
        passing->updateLights({testkit::MakeLightUpdate(LIGHT_SLEEP_BUTTON, LIGHTSTATE_BLINK)});
    }
    EXPECT_TRUE(service->LightsSetBy("left").empty()) << "the oldest record of an ended session went first";
    EXPECT_TRUE(service->LightsSetBy("client-0").empty());
    EXPECT_EQ(service->LightsSetBy("client-1").size(), 1u);
    EXPECT_EQ(service->LightsSetBy("right").size(), 2u) << "its session is open";
    EXPECT_EQ(service->LightsSetBy("client-" + std::to_string(testkit::SimulatedService::kMaxSessions - 1)),
              (std::map<Light, LightState>{{LIGHT_SLEEP_BUTTON, LIGHTSTATE_BLINK}}));
}

TEST_F(FakeServiceTest, TheConsoleAsAClientSetItAndTheClientsInTheOrderTheyCame) {
    auto first = root->registerClient("first");
    auto second = root->registerClient("second");
    // The console is reached through the second client's session, while its values are read back
    // from the service as a whole.
    auto console = second->registerConsoleObserver();
    ASSERT_TRUE(console);
    ConsoleAttributes attributes;
    attributes.setBrightness(-7);
    attributes.setRefreshRate(60);
    console->setAttributes(attributes);
    console->setMultiTouchConsole(true);

    EXPECT_EQ(service->Attributes(), attributes);
    EXPECT_TRUE(service->MultiTouch());
    EXPECT_EQ(service->Clients(), (std::vector<std::string>{"first", "second"}));
    // The remaining client keeps its place in the list when the one before it leaves.
    first.reset();
    EXPECT_EQ(service->Clients(), std::vector<std::string>{"second"});
}

TEST_F(FakeServiceTest, AProvidersSettingsAreReadAsValuesEachGetterOnce) {
    // Only the snmp fake writes to this log, so the reads of the wsd provider do not disturb the
    // list of getters compared below.
    auto calls = std::make_shared<testkit::CallLog>();
    auto snmp = std::make_shared<testkit::FakeSnmpSettings>(calls);
    snmp->enabled = true;
    snmp->jobMib = true;
    // Off while the write access beside it is on, so that a mix-up of the two getters would show
    // in the values read.
    snmp->v1v2c = false;
    snmp->v1v2cWrite = true;
    snmp->communities = {testkit::MakeCommunity("public", false), testkit::MakeCommunity("private", true)};
    snmp->authorisations = {testkit::MakeAuthorisation("admin", "s3cret", true)};
    snmp->engineId = "80001f88";
    snmp->queltMib = false;
    snmp->mavrelMib = true;
    snmp->ppmPpgMib = false;
    auto wsd = std::make_shared<testkit::FakeWsdPrintSettings>();
    wsd->enabled = false;
    wsd->metaDataVersion = -4;
    wsd->endPoint = "urn:uuid:7";
    wsd->xAddress = "http://printer:5357/";
    // The largest 32-bit signed value, which together with the negative version checks that
    // integers cross the proxies unchanged.
    wsd->instanceId = 2147483647;
    root->registerSnmpSettings("office", snmp);
    root->registerWsdPrintSettings("office", wsd);
    ASSERT_TRUE(service->WaitForProvider("office"));
    // The service reads the settings on its own when a provider registers. Those reads must be
    // over before the log is emptied, or they would mix with the read under test.
    ASSERT_TRUE(service->WaitForNotifications()) << "the reads made at registration";
    calls->Take();

    const auto read = service->ReadSnmpSettings("office", testkit::kDefaultWait);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->enabled);
    EXPECT_TRUE(read->jobMibEnabled);
    EXPECT_FALSE(read->v1v2cEnabled);
    EXPECT_TRUE(read->v1v2cWriteAccessEnabled);
    EXPECT_EQ(read->communities, snmp->communities);
    EXPECT_EQ(read->authorisations, snmp->authorisations) << "the password in clear";
    EXPECT_EQ(read->v3EngineId, "80001f88");
    EXPECT_FALSE(read->queltMibEnabled);
    EXPECT_TRUE(read->mavrelMibEnabled);
    EXPECT_FALSE(read->ppmPpgMibEnabled);
    const std::vector<std::string> getters{
        "SnmpSettings.getEnabled()",          "SnmpSettings.getJobMibEnabled()",
        "SnmpSettings.getV1V2cEnabled()",     "SnmpSettings.getV1V2cWriteAccessEnabled()",
        "SnmpSettings.getV1V2cCommunities()", "SnmpSettings.getAuthorisations()",
        "SnmpSettings.getV3EngineId()",       "SnmpSettings.getQueltMibEnabled()",
        "SnmpSettings.getMavrelMibEnabled()", "SnmpSettings.getPpmPpgMibEnabled()"};
    // Comparing the whole list checks the order too, and a getter called twice or left out would
    // fail it.
    EXPECT_EQ(calls->Take(), getters);
    const auto events = service->RecentEvents();
    ASSERT_FALSE(events.empty());
    // Looks at the newest event, so this has to come before the wsd read, which would add to the
    // events.
    EXPECT_THAT(events.back(), HasSubstr("snmp office: enabled=1 job_mib_enabled=1 v1v2c_enabled=0"))
        << "the read is logged as the panel's reads are";
    // The value handed to the test carries the password as it is; only the text of the event masks
    // it.
    EXPECT_THAT(events.back(), HasSubstr("password=***"));

    const auto wsdRead = service->ReadWsdPrintSettings("office", testkit::kDefaultWait);
    ASSERT_TRUE(wsdRead);
    EXPECT_FALSE(wsdRead->enabled);
    EXPECT_EQ(wsdRead->metaDataVersion, -4);
    EXPECT_EQ(wsdRead->endPointReferenceAddress, "urn:uuid:7");
    EXPECT_EQ(wsdRead->xAddress, "http://printer:5357/");
    EXPECT_EQ(wsdRead->wsdInstanceId, 2147483647);

    EXPECT_FALSE(service->ReadSnmpSettings("elsewhere", testkit::kDefaultWait)) << "no provider of that name";
    // Both kinds were registered as "office", yet withdrawing the snmp settings leaves the wsd
    // settings readable.
    root->unregisterSnmpSettings(snmp);
    EXPECT_FALSE(service->ReadSnmpSettings("office", testkit::kDefaultWait)) << "withdrawn";
    EXPECT_TRUE(service->ReadWsdPrintSettings("office", testkit::kDefaultWait)) << "the other kind stays";
    root->unregisterWsdPrintSettings(wsd);
}

TEST_F(FakeServiceTest, AReadOfAClientThatDoesNotReturnCostsItsLimitAndALostClientGivesNothing) {
    auto stalledRoot = IPeripherals::Connect();
    auto stalled = std::make_shared<testkit::FakeWsdPrintSettings>();
    StallGate gate;
    stalled->onCall = gate.Stall();
    gate.OpenAfter(8s);  // a read that waited for the client would return then, too late
    stalledRoot->registerWsdPrintSettings("stalled", stalled);  // read at once: the sender stalls
    // The client must be stuck before the time is taken, otherwise the read might get through.
    ASSERT_TRUE(gate.WaitEntered());
    auto healthy = std::make_shared<testkit::FakeWsdPrintSettings>();
    root->registerWsdPrintSettings("healthy", healthy);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(service->ReadWsdPrintSettings("stalled", 200ms));
    const auto took = std::chrono::steady_clock::now() - started;
    // The two bounds tell the cases apart: at least the limit of 200 ms, yet under 5 s, well
    // before the gate would open by itself at 8 s.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
    const auto read = service->ReadWsdPrintSettings("healthy", testkit::kDefaultWait);
    ASSERT_TRUE(read) << "another client's provider is read meanwhile";
    EXPECT_EQ(read->xAddress, healthy->xAddress);

    // A read that the stalled client's full queue drops gives nothing then, not at its limit.
    const auto queuedAt = std::chrono::steady_clock::now();
    // Runs on a thread of its own, because the loop below has to fill the queue while this read is
    // waiting in it.
    auto dropped =
        std::async(std::launch::async, [&] { return service->ReadWsdPrintSettings("stalled", testkit::kDefaultWait); });
    // Each turn waits up to 1 ms for the read to end and otherwise queues more reads, at most 1000
    // times. The loop stops as soon as the queue has dropped the waiting read.
    for (int i = 0; i < 1000 && dropped.wait_for(1ms) != std::future_status::ready; ++i)
        service->ReadSettings();  // one more read for each provider
    EXPECT_FALSE(dropped.get());
    EXPECT_LT(std::chrono::steady_clock::now() - queuedAt, 5s);
    // Lets the stalled client work through its queue before the next part. The later opening by
    // the detached thread finds the gate open already.
    gate.Open();
    ASSERT_TRUE(service->WaitForNotifications());

    // The connection is lost in the middle of a read: the getters after it answer empty values,
    // which are not given as the provider's.
    auto leavingRoot = IPeripherals::Connect();
    auto leaving = std::make_shared<testkit::FakeWsdPrintSettings>();
    leavingRoot->registerWsdPrintSettings("leaving", leaving);
    // The reads made at registration must be over before onCall is set, or one of those would cut
    // the connection instead of the read under test.
    ASSERT_TRUE(service->WaitForNotifications());
    // Weak, so that the callback does not itself keep the connection alive.
    std::weak_ptr<quelt::proglibs::ostrel::ConnectionHandler> connection = ConnectionOf(leavingRoot);
    leaving->onCall = [connection](const char* method) {
        // Cuts the connection from inside a getter, so that the values read before it are real and
        // those after it would be empty.
        if (std::string(method) == "getXAddress") ostrel_standin::Disconnect(connection.lock());
    };
    const auto lostStarted = std::chrono::steady_clock::now();
    {
        // Takes in the fatal trace that a call on a lost connection makes, so that it can be
        // examined here.
        trace_standin::Capture capture;
        EXPECT_FALSE(service->ReadWsdPrintSettings("leaving", testkit::kDefaultWait));
        EXPECT_LT(std::chrono::steady_clock::now() - lostStarted, 5s) << "known as soon as the read ends";
        const auto fatals = capture.Fatals();
        // getWsdInstanceId is the one getter that follows getXAddress, hence exactly one fatal.
        ASSERT_EQ(fatals.size(), 1u) << "the last getter was called on the lost connection";
        EXPECT_THAT(fatals[0].text, HasSubstr("getWsdInstanceId"));
    }
    EXPECT_FALSE(service->ReadWsdPrintSettings("leaving", testkit::kDefaultWait)) << "forgotten";
    // The lost provider is gone from the list, and the other two keep the order in which they
    // registered.
    EXPECT_EQ(service->Snapshot().wsdProviders, (std::vector<std::string>{"stalled", "healthy"}));
    root->unregisterWsdPrintSettings(healthy);
    stalledRoot->unregisterWsdPrintSettings(stalled);
}

TEST_F(FakeServiceTest, AWaitThatRunsOutSaysWhatItWaitedForWhatItFoundAndWhatHappened) {
    // This first part sets up the state the messages quote: a client that has lit a lamp, a second
    // client stuck in its button callback, and one button press.
    auto lamp = root->registerClient("lamp");
    lamp->updateLights({testkit::MakeLightUpdate(LIGHT_USB, LIGHTSTATE_ON)});
    StallGate gate;
    auto stalledRoot = IPeripherals::Connect();
    auto stalled = stalledRoot->registerClient("stalled");
    auto observer = std::make_shared<testkit::FakeButtonNotifications>();
    observer->onCall = gate.Stall();
    stalled->registerButtonObserver(observer);
    service->PressButton(BUTTON_GO);
    ASSERT_TRUE(gate.WaitEntered());

    // One wait that must run out, with the parts its message has to contain: what was waited for
    // and what was found instead.
    struct Case {
        const char* name;
        std::function<::testing::AssertionResult()> wait;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {"a light",
         [&] { return service->WaitForLight(LIGHT_USB, LIGHTSTATE_BLINK, 30ms); },
         {"waited 30 ms for LIGHT_USB to be LIGHTSTATE_BLINK; it did not happen", "now LIGHT_USB is LIGHTSTATE_ON"}},
        {"a client",
         [&] { return service->WaitForClient("ghost", 30ms); },
         {"waited 30 ms for a client named 'ghost' to register", "now the clients are lamp, stalled"}},
        {"a provider",
         [&] { return service->WaitForProvider("ghost", 30ms); },
         {"waited 30 ms for a provider named 'ghost' to register",
          "now the snmp providers are none and the wsd providers none"}},
        {"the notifications",
         [&] { return service->WaitForNotifications(30ms); },
         {"waited 30 ms for every call queued for the clients to be made",
          "now the clients still being called are stalled"}},
        {"anything",
         [&] {
             // A condition of the caller's own cannot be described by the service, so the message
             // falls back on a summary of lights, clients, errors and calls.
             return service->WaitFor(
                 "the sky to fall", [] { return false; }, 30ms);
         },
         {"waited 30 ms for the sky to fall",
          "now the lights on or blinking are LIGHT_USB=LIGHTSTATE_ON, the clients lamp, stalled",
          "0 errors open, the clients being called stalled"}},
    };
    for (const auto& c : cases) {
        const auto result = c.wait();
        EXPECT_FALSE(result) << c.name;
        for (const auto& part : c.says) EXPECT_THAT(result.message(), HasSubstr(part)) << c.name;
        // Common to all the cases: the message ends with the events, and the first registration
        // comes first among them.
        EXPECT_THAT(result.message(), HasSubstr("events, oldest first:\n    registerClient lamp\n")) << c.name;
        EXPECT_THAT(result.message(), HasSubstr("button BUTTON_GO pressed: telling 1 observer")) << c.name;
    }
    // The waits return an AssertionResult, so a plain EXPECT_TRUE carries the explanation into the
    // failure text. The macro catches that failure and checks it.
    EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(service->WaitForClient("ghost", 10ms)),
                            "waited 10 ms for a client named 'ghost' to register");

    // The record of events is bounded: the newest kept, the oldest dropped.
    gate.Open();
    ASSERT_TRUE(service->WaitForNotifications());
    // With the only button observer gone, the presses that follow tell 0 observers, as the last
    // event is expected to say.
    stalled.reset();
    // The presses and the events before them must exceed kRecentEvents for the oldest to drop out;
    // a larger bound would need more presses here.
    for (int i = 0; i < 150; ++i) service->PressButton(BUTTON_HO_STOP);
    const auto events = service->RecentEvents();
    ASSERT_EQ(events.size(), testkit::SimulatedService::kRecentEvents);
    EXPECT_EQ(events.back(), "button BUTTON_HO_STOP pressed: telling 0 observers");
    EXPECT_THAT(events, ::testing::Not(::testing::Contains("registerClient lamp")));
}

TEST_F(FakeServiceTest, AWaitReturnsWhenAnotherThreadMakesTheChange) {
    // Written by the client thread and read here only after the join, so it needs no lock.
    std::shared_ptr<IServerSession> late;
    std::thread client([&] {
        // Gives the main thread time to be waiting already when the light changes.
        std::this_thread::sleep_for(100ms);
        late = root->registerClient("late");
        late->updateLights({testkit::MakeLightUpdate(LIGHT_LIGHT_GUIDE_GREEN, LIGHTSTATE_BLINK)});
    });
    // Kept in a variable and checked after the join: an ASSERT that returned here would destroy a
    // joinable thread, which ends the program.
    const bool arrived = service->WaitUntil(
        [&] { return service->Lights().at(LIGHT_LIGHT_GUIDE_GREEN) == LIGHTSTATE_BLINK; }, testkit::kDefaultWait);
    client.join();
    EXPECT_TRUE(arrived);
    EXPECT_TRUE(service->WaitForClient("late", 0ms)) << "already true: no time needed";
    EXPECT_FALSE(service->WaitUntil([] { return false; }, 20ms));
    late.reset();
}

bool Logged(testkit::FakeService& service, const std::string& part) {
    const auto events = service.RecentEvents();
    return std::any_of(events.begin(), events.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// The service's timers, each on a client that stalls, run out when the test has advanced the
// service's clock by their limit, and not a millisecond before: short of it, nothing happens
// while the test's wait looks (for a read's turn, the second of real time that a wait on a clock
// standing still lasts).
TEST_F(FakeServiceTest, TheServicesTimersRunOutOnTheTestsClock) {
    enum class Timer { ReadTurn, ReadLimit };
    constexpr std::chrono::milliseconds kReadLimit = std::chrono::hours(1);
    struct Case {
        const char* name;
        Timer timer;
        std::chrono::milliseconds advance;
        bool runsOut;
    };
    const Case cases[] = {
        {"a read's turn, short of its wait", Timer::ReadTurn, testkit::SimulatedService::kReadTurnWait - 1ms, false},
        {"a read's turn, at its wait", Timer::ReadTurn, testkit::SimulatedService::kReadTurnWait, true},
        {"a read's limit, short of it", Timer::ReadLimit, kReadLimit - 100ms, false},
        {"a read's limit, at it", Timer::ReadLimit, kReadLimit, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(++round);
        auto clock = std::make_shared<testkit::TestClock>();
        service->UseClock(clock);
        StallGate gate;
        std::vector<std::shared_ptr<IPeripherals>> roots;
        std::vector<std::shared_ptr<testkit::FakeWsdPrintSettings>> providers;
        // A provider on a connection of its own, read at its registration; `stalls` once set.
        auto provide = [&](const std::string& name, const std::shared_ptr<std::atomic<bool>>& stalls) {
            roots.push_back(IPeripherals::Connect());
            auto provider = std::make_shared<testkit::FakeWsdPrintSettings>();
            provider->onCall = [stalls, stall = gate.Stall()](const char* method) {
                if (*stalls) stall(method);
            };
            providers.push_back(provider);
            roots.back()->registerWsdPrintSettings(name, provider);
        };
        const auto stalling = std::make_shared<std::atomic<bool>>(true);
        if (c.timer == Timer::ReadTurn) {
            // Both turns held by reads that stall; a third read waits for one.
            provide("holder-a" + tag, stalling);
            provide("holder-b" + tag, stalling);
            ASSERT_TRUE(gate.WaitEntered(2));
            provide("waiting" + tag, std::make_shared<std::atomic<bool>>(false));
            ASSERT_TRUE(service->WaitFor("the third read to wait for a turn",
                                         [&] { return Logged(*service, "waiting" + tag + ": waits for a turn"); }));
            clock->Advance(c.advance);
            // Short of its wait, it is not dropped while the clock stands still (the kit's wait
            // gives up after kStillClockWait of real time).
            const std::string dropped = "waiting" + tag + ": settings not read";
            EXPECT_EQ(service->WaitFor("the read to be dropped", [&] { return Logged(*service, dropped); }), c.runsOut);
            gate.Open();
            EXPECT_TRUE(service->WaitForNotifications());
            EXPECT_EQ(Logged(*service, dropped), c.runsOut);
            EXPECT_EQ(Logged(*service, "wsd waiting" + tag + ": enabled="), !c.runsOut);
        } else {
            const auto later = std::make_shared<std::atomic<bool>>(false);
            provide("stalled" + tag, later);
            ASSERT_TRUE(service->WaitForNotifications()) << "its registration's read";
            *later = true;
            auto read = std::async(std::launch::async,
                                   [&] { return service->ReadWsdPrintSettings("stalled" + tag, kReadLimit); });
            ASSERT_TRUE(gate.WaitEntered()) << "the read has begun, its limit measured";
            clock->Advance(c.advance);
            // The read, a wait of a test's thread too, would give up on a clock that stands still:
            // this one ticks a millisecond at each look, up to a millisecond short of the limit
            // (98 looks within the wait's limit and its last look after it).
            const auto over = [&] {
                clock->Advance(1ms);
                return read.wait_for(0s) == std::future_status::ready;
            };
            EXPECT_EQ(testkit::WaitFor("the read to give up", over, c.runsOut ? testkit::kDefaultWait : 98ms, clock),
                      c.runsOut)
                << "while the client still stalls";
            if (!c.runsOut) {
                EXPECT_EQ(clock->Now(), kReadLimit - 1ms);
            }
            gate.Open();
            EXPECT_EQ(read.get().has_value(), !c.runsOut) << "answered within the limit";
            EXPECT_TRUE(service->WaitForNotifications());
        }
        for (std::size_t i = 0; i < providers.size(); ++i) roots[i]->unregisterWsdPrintSettings(providers[i]);
    }
    service->UseClock(nullptr);
}

// The kit's waits on a test clock: the limit is test time, and a clock that nobody advances
// fails the wait after kStillClockWait of real time, saying so, rather than never.
TEST_F(FakeServiceTest, AWaitOnTheTestsClockEndsWhenTheClockPassesItsLimitOrStandsStill) {
    auto clock = std::make_shared<testkit::TestClock>();
    // A condition that moves the clock on as it is asked, as a test's other thread would.
    auto ticking = [clock](std::chrono::milliseconds step, std::chrono::milliseconds trueFrom) {
        return [clock, step, trueFrom] {
            clock->Advance(step);
            return clock->Now() >= trueFrom;
        };
    };
    const auto never = 1h;
    struct Case {
        const char* name;
        std::function<::testing::AssertionResult()> wait;
        bool holds;
        std::string says;
    };
    const Case cases[] = {
        {"the kit's wait, true in time", [&] { return testkit::WaitFor("noon", ticking(1s, 3s), 5s, clock); }, true,
         ""},
        {"the kit's wait, past its limit", [&] { return testkit::WaitFor("noon", ticking(1s, never), 5s, clock); },
         false, "waited 5000 ms on the test clock for noon; it did not happen"},
        {"the kit's wait, the clock standing still",
         [&] {
             return testkit::WaitFor(
                 "noon", [] { return false; }, never, clock);
         },
         false, "waited 1000 ms while the test clock stood still at "},
        {"the service's wait, past its limit", [&] { return service->WaitFor("noon", ticking(100ms, never), 200ms); },
         false, "waited 200 ms on the test clock for noon; it did not happen; now the lights"},
        {"the service's wait, the clock standing still", [&] { return service->WaitForClient("ghost", never); }, false,
         " ms (3600000 ms on it were the limit) for a client named 'ghost' to register; it did not happen, and "
         "nobody advanced the clock; now the clients are none"},
    };
    service->UseClock(clock);
    for (const auto& c : cases) {
        const auto result = c.wait();
        EXPECT_EQ(static_cast<bool>(result), c.holds) << c.name << ": " << result.message();
        EXPECT_THAT(result.message(), HasSubstr(c.says)) << c.name;
    }
    EXPECT_TRUE(testkit::Eventually(ticking(1s, 2s), 3s, clock));
    EXPECT_FALSE(testkit::Eventually(ticking(1s, never), 3s, clock));
    service->UseClock(nullptr);
    EXPECT_FALSE(service->WaitForClient("ghost", 10ms)) << "on the steady clock again";
}

}  // namespace
