// testkit::Replay over the recorded session of the kit's example (a job panel: registerClient,
// registerButtonObserver, registerConsoleObserver, getVersion, then updateLights when GO came):
// the calls made as recorded match over either transport, and each way of straying from the
// recording is reported as the first difference, naming both calls.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "fenwari/IConsole.h"
#include "fenwari/IServerSession.h"
#include "fenwari/testing/Fakes.h"
#include "fenwari/testing/Loopback.h"
#include "fenwari/testing/Replay.h"
#include "fenwari/testing/Values.h"

namespace {

namespace fw = quelt::iface::fenwari;
using fw::testkit::Loopback;
using fw::testkit::Over;
using fw::testkit::Replay;

// The program of the recording: the light it sets when GO comes, and what it does after.
// It reaches its session weakly: the session holds it as its observer.
struct Panel : fw::IButtonNotifications {
    std::weak_ptr<fw::IServerSession> session;
    fw::LightState state = fw::LIGHTSTATE_BLINK;
    std::int32_t version = -1;  // what the console answered
    void notifyButton(fw::Button) override {
        if (auto held = session.lock()) held->updateLights({fw::testkit::MakeLightUpdate(fw::LIGHT_USB, state)});
    }
};

// Makes the recorded calls up to `calls` of them (of the five), with the panel's light state; what
// the console answered, -1 before it was asked.
std::int32_t Program(Replay& replay, std::shared_ptr<fw::IPeripherals> root, int calls, fw::LightState state,
                     const std::string& name = "job-panel") {
    auto panel = std::make_shared<Panel>();
    panel->state = state;
    const auto session = root->registerClient(name);
    panel->session = session;
    if (calls < 2 || !session) return panel->version;
    session->registerButtonObserver(panel);
    if (calls < 3) return panel->version;
    auto console = session->registerConsoleObserver();
    if (calls < 4 || !console) return panel->version;
    panel->version = console->getVersion();
    if (calls < 5) return panel->version;
    if (!replay.Received().buttons) {
        ADD_FAILURE() << "the replay received no button observer";
        return panel->version;
    }
    replay.Received().buttons->notifyButton(fw::BUTTON_GO);
    return panel->version;
}

class ReplayOver : public ::testing::TestWithParam<Over> {};
INSTANTIATE_TEST_SUITE_P(Transport, ReplayOver, ::testing::Values(Over::InProcess, Over::Socket));

TEST_P(ReplayOver, TheRecordedCallsMatchWhateverObjectIdsTheRuntimeChooses) {
    Replay replay(JOB_PANEL_CAPTURE);
    EXPECT_EQ(replay.Client(), "job-panel");  // the first client that registered
    EXPECT_EQ(replay.RecordedCalls(), 5u);
    EXPECT_EQ(replay.Callbacks(), std::vector<std::string>{"ButtonNotifications.notifyButton(BUTTON_GO)"});
    Loopback loopback(replay.Service(), GetParam());
    EXPECT_EQ(Program(replay, loopback.Connect(), 5, fw::LIGHTSTATE_BLINK), 3);  // as recorded
    EXPECT_TRUE(replay.Matched());
    EXPECT_EQ(replay.MatchedCalls(), 5u);
    EXPECT_EQ(replay.FirstDifference(), "");
}

TEST(Replay, ReportsTheFirstCallThatStraysFromTheRecording) {
    struct Case {
        const char* name;
        std::function<void(Replay&, std::shared_ptr<fw::IPeripherals>)> program;
        std::string difference;
    };
    const std::vector<Case> cases = {
        {"another argument",
         [](Replay& r, std::shared_ptr<fw::IPeripherals> root) { Program(r, root, 5, fw::LIGHTSTATE_ON); },
         "call 5 of job-panel: the program called ServerSession.updateLights([LightUpdate; light_name=LIGHT_USB; "
         "state=LIGHTSTATE_ON]) where the capture has ServerSession.updateLights([LightUpdate; light_name=LIGHT_USB; "
         "state=LIGHTSTATE_BLINK])"},
        {"another name",
         [](Replay& r, std::shared_ptr<fw::IPeripherals> root) {
             Program(r, root, 5, fw::LIGHTSTATE_BLINK, "job-pane");
         },
         "call 1 of job-panel: the program called Peripherals.registerClient(job-pane) where the capture has "
         "Peripherals.registerClient(job-panel)"},
        {"another method",
         [](Replay&, std::shared_ptr<fw::IPeripherals> root) {
             auto session = root->registerClient("job-panel");
             ASSERT_TRUE(session);
             session->setFirstFlag(true);
         },
         "call 2 of job-panel: the program called ServerSession.setFirstFlag(1) where the capture has "
         "ServerSession.registerButtonObserver(a reference)"},
        {"a call beyond the recording",
         [](Replay& r, std::shared_ptr<fw::IPeripherals> root) {
             Program(r, root, 5, fw::LIGHTSTATE_BLINK);
             root->registerClient("again");
         },
         "call 6 of job-panel: the program called Peripherals.registerClient(again), beyond the 5 calls of the "
         "capture"},
        {"calls left out",
         [](Replay& r, std::shared_ptr<fw::IPeripherals> root) { Program(r, root, 2, fw::LIGHTSTATE_BLINK); },
         "the program made 2 of the 5 calls of job-panel in the capture; the next would have been "
         "ServerSession.registerConsoleObserver"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Replay replay(JOB_PANEL_CAPTURE, "job-panel");
        Loopback loopback(replay.Service());
        c.program(replay, loopback.Connect());
        const ::testing::AssertionResult matched = replay.Matched();
        EXPECT_FALSE(matched);
        EXPECT_EQ(matched.message(), c.difference);
    }
}

TEST(Replay, AfterADifferenceEveryCallGetsTheEmptyResultAndTheFirstDifferenceStays) {
    Replay replay(JOB_PANEL_CAPTURE, "job-panel");
    Loopback loopback(replay.Service());
    auto session = loopback.Connect()->registerClient("someone else");
    ASSERT_TRUE(session);  // the replay's session still, so that the program goes on
    auto console = session->registerConsoleObserver();
    ASSERT_TRUE(console);
    EXPECT_EQ(console->getVersion(), 0);  // not the recorded 3
    EXPECT_EQ(replay.MatchedCalls(), 0u);
    EXPECT_EQ(replay.FirstDifference(),
              "call 1 of job-panel: the program called Peripherals.registerClient(someone else) where the capture has "
              "Peripherals.registerClient(job-panel)");
}

TEST(Replay, ACaptureItCannotUseFailsTheTestSayingWhy) {
    struct Case {
        const char* name;
        std::string file;
        std::string client;
        std::string failure;
    };
    // A file of this test's own: ctest runs the tests in parallel.
    const std::string cut = ::testing::TempDir() + "replay-cut-" +
                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".fwcap";
    {
        std::ifstream in(JOB_PANEL_CAPTURE, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 3);
    }
    const std::vector<Case> cases = {
        {"no such file", ::testing::TempDir() + "no-such.fwcap", "", "cannot read the capture"},
        {"no such client", JOB_PANEL_CAPTURE, "nobody", "holds no call of a client registered as nobody"},
        {"cut short", cut, "job-panel", "the capture ends inside the record at byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NONFATAL_FAILURE(Replay(c.file, c.client), c.failure);
    }
    // A cut capture still replays the calls before the cut.
    std::unique_ptr<Replay> replay;
    EXPECT_NONFATAL_FAILURE(replay = std::make_unique<Replay>(cut, "job-panel"), "ends inside");
    EXPECT_EQ(replay->RecordedCalls(), 5u);
}

namespace callbacks {

// The watching client of scripts/demo.sh as recorded (demo-watch.fwcap): it registered four
// observers and its SNMP and WSD providers, answered the service's reads of them from
// tools/demo.settings and received GO, the sleep button and an error.
struct Watcher {
    std::shared_ptr<fw::testkit::CallLog> log = std::make_shared<fw::testkit::CallLog>();
    std::shared_ptr<fw::testkit::FakeSnmpSettings> snmp = std::make_shared<fw::testkit::FakeSnmpSettings>(log);
    std::shared_ptr<fw::testkit::FakeWsdPrintSettings> wsd = std::make_shared<fw::testkit::FakeWsdPrintSettings>(log);
    std::shared_ptr<fw::testkit::FakeButtonNotifications> buttons =
        std::make_shared<fw::testkit::FakeButtonNotifications>(log);
    std::shared_ptr<fw::testkit::FakePrimarySleepButtonNotifications> sleep =
        std::make_shared<fw::testkit::FakePrimarySleepButtonNotifications>(log);
    std::shared_ptr<fw::testkit::FakePeripheralsStateNotifications> state =
        std::make_shared<fw::testkit::FakePeripheralsStateNotifications>(log);
    std::shared_ptr<fw::testkit::FakePeripheralsLightNotifications> lights =
        std::make_shared<fw::testkit::FakePeripheralsLightNotifications>(log);

    Watcher() {
        snmp->enabled = snmp->jobMib = snmp->v1v2c = snmp->queltMib = true;
        snmp->v1v2cWrite = snmp->mavrelMib = snmp->ppmPpgMib = false;
        snmp->communities = {fw::testkit::MakeCommunity("public", false)};
        snmp->authorisations = {fw::testkit::MakeAuthorisation("operator", "n0t-shown", true)};
        snmp->engineId = "80001f8880e9630000d61ff449";
        wsd->enabled = true;
        wsd->metaDataVersion = 3;
        wsd->endPoint = "urn:uuid:6f1c9a2e-4b7d-4c1e-9a51-0d2f7c3e8b10";
        wsd->xAddress = "http://printer.local:5357/wsd";
        wsd->instanceId = 17;
    }

    // Registers as the recorded client did, observers first (`observers` false: none of them).
    void Register(const std::shared_ptr<fw::IPeripherals>& root, bool observers = true) {
        auto session = root->registerClient("demo-watch");
        ASSERT_TRUE(session);
        if (observers) {
            session->registerButtonObserver(buttons);
            session->registerPrimarySleepButtonObserver(sleep);
            session->registerPeripheralsStateObserver(state);
            session->registerPeripheralsLightObserver(lights);
        }
        root->registerSnmpSettings("demo-watch", snmp);
        root->registerWsdPrintSettings("demo-watch", wsd);
    }
};

TEST(ReplayCallbacks, MakesTheRecordedCallsIntoTheClientAndHoldsItsAnswersAgainstTheRecording) {
    Replay replay(DEMO_WATCH_CAPTURE, "demo-watch");
    ASSERT_EQ(replay.Callbacks().size(), 18u);
    EXPECT_EQ(replay.Callbacks().back(),
              "PeripheralsStateNotifications.notifyPeripheralsState([Error; error_type=ERRORTYPE_WARNING; code=W-17; "
              "mri=MRI-3; message=toner low])");
    Loopback loopback(replay.Service());
    Watcher watcher;
    watcher.Register(loopback.Connect());
    watcher.log->Take();
    EXPECT_TRUE(replay.PlayCallbacks());
    const auto calls = watcher.log->Calls();
    ASSERT_EQ(calls.size(), 18u);
    EXPECT_EQ(calls.front(), "SnmpSettings.getEnabled()");
    EXPECT_EQ(calls[15], "ButtonNotifications.notifyButton(2)");  // the fake logs the number
    EXPECT_EQ(replay.MatchedCalls(), 7u);                         // registerClient, four observers, two providers
}

TEST(ReplayCallbacks, SaysWhichCallIntoTheClientWentOtherwise) {
    struct Case {
        const char* name;
        std::function<void(Watcher&)> change;
        bool observers;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"another answer", [](Watcher& w) { w.wsd->xAddress = "http://elsewhere/"; }, true,
         "call 14 into demo-watch, WsdPrintSettings.getXAddress(): the program answered http://elsewhere/ where the "
         "capture has http://printer.local:5357/wsd"},
        {"another list", [](Watcher& w) { w.snmp->communities.clear(); }, true,
         "call 5 into demo-watch, SnmpSettings.getV1V2cCommunities(): the program answered [] where the capture has "
         "[Community; community_name=public; readwrite=0]"},
        {"no observer", [](Watcher&) {}, false,
         "call 16 into demo-watch, ButtonNotifications.notifyButton(BUTTON_GO): the program registered no "
         "ButtonNotifications to make it on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Replay replay(DEMO_WATCH_CAPTURE, "demo-watch");
        Loopback loopback(replay.Service());
        Watcher watcher;
        c.change(watcher);
        watcher.Register(loopback.Connect(), c.observers);
        const ::testing::AssertionResult played = replay.PlayCallbacks();
        EXPECT_FALSE(played);
        EXPECT_EQ(played.message(), c.failure);
    }
}

}  // namespace callbacks

}  // namespace
