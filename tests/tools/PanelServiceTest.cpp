// The simulated service driven as its operators and clients would, in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "ctl/Settings.h"
#include "fenwari/IButtonNotifications.h"
#include "fenwari/IPeripheralsLightNotifications.h"
#include "fenwari/IPeripheralsStateNotifications.h"
#include "fenwari/IPrimarySleepButtonNotifications.h"
#include "fenwari/ToString.h"
#include "panel/Commands.h"
#include "panel/PanelService.h"

namespace {

using namespace quelt::iface::fenwari;
using namespace fenwari_tools;

// Add and Has take the same mutex, so a line can be added on another thread while a test searches
// the list.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> lines;
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back(line);
    }
    bool Has(const std::string& part) {
        std::lock_guard<std::mutex> guard(mutex);
        return std::any_of(lines.begin(), lines.end(),
                           [&](auto& line) { return line.find(part) != std::string::npos; });
    }
};

// One object takes all four kinds of notification and writes them to a single list, so a test can
// check their order across kinds. It holds only a reference, so the Recorder must outlive it; the
// tests declare the Recorder first.
struct Observer : IButtonNotifications,
                  IPrimarySleepButtonNotifications,
                  IPeripheralsStateNotifications,
                  IPeripheralsLightNotifications {
    explicit Observer(Recorder& seen) : seen_(seen) {}
    void notifyButton(Button button) override { seen_.Add("button " + ToString(button)); }
    void notifyPrimarySleepButton() override { seen_.Add("sleep"); }
    void notifyPeripheralsState(const std::vector<Error>& errors) override { seen_.Add("errors " + ToString(errors)); }
    void notifyLightUpdates(const std::vector<LightUpdate>& updates) override {
        seen_.Add("lights " + ToString(updates));
    }
    Recorder& seen_;
};

class PanelServiceTest : public ::testing::Test {
protected:
    // The service must be published before Connect can find it. If an assertion fails here,
    // GoogleTest skips the test body, so the tests can use root and session without checking them.
    void SetUp() override {
        service = std::make_shared<PanelService>([this](const std::string& line) { log.Add(line); });
        service->Publish();
        root = IPeripherals::Connect();
        ASSERT_TRUE(root);
        session = root->registerClient("tester");
        ASSERT_TRUE(session);
    }
    // Lets go of the session and the root while the service is still published, then withdraws it,
    // so that the next test can publish its own.
    void TearDown() override {
        session.reset();
        root.reset();
        service->Withdraw();
    }

    // Declared before the service, whose callback writes to it: members are destroyed in reverse
    // order, so the log is still there while the service goes away.
    Recorder log;
    std::shared_ptr<PanelService> service;
    std::shared_ptr<IPeripherals> root;
    std::shared_ptr<IServerSession> session;
};

TEST_F(PanelServiceTest, OperatorActionsReachEveryObserverOfTheClient) {
    Recorder seen;
    auto observer = std::make_shared<Observer>(seen);
    session->registerButtonObserver(observer);
    session->registerPrimarySleepButtonObserver(observer);
    session->registerPeripheralsStateObserver(observer);

    // RunCommand returns true as long as the operator's loop should go on; "quit" at the end of
    // the test is what gives false.
    EXPECT_TRUE(RunCommand(*service, "press BUTTON_GO", [](const std::string&) {}));
    RunCommand(*service, "sleep", [](const std::string&) {});
    // The first three words after the command are the type, the code and the MRI. Everything after
    // them is the message, spaces included.
    RunCommand(*service, "error ERRORTYPE_MRE E42 MRI-7 paper jam in tray 2", [](const std::string&) {});
    RunCommand(*service, "clear", [](const std::string&) {});

    // The whole list is compared right after the commands return, so the notifications must have
    // arrived by then. An extra, missing or reordered one fails. Clearing is told as an empty list
    // of errors.
    EXPECT_EQ(seen.lines,
              (std::vector<std::string>{
                  "button BUTTON_GO",
                  "sleep",
                  "errors [Error; error_type=ERRORTYPE_MRE; code=E42; mri=MRI-7; message=paper jam in tray 2]",
                  "errors []",
              }));
    EXPECT_FALSE(RunCommand(*service, "quit", [](const std::string&) {}));
}

TEST_F(PanelServiceTest, UnknownCommandsAndNamesAreExplained) {
    Recorder replies;
    // Collects the answers given to the operator, which come through this callback and not through
    // the service's log.
    auto reply = [&](const std::string& line) { replies.Add(line); };
    RunCommand(*service, "press BUTTON_FOO", reply);
    // The line has as many words as a valid one, so the unknown type is the only thing to complain
    // about.
    RunCommand(*service, "error WARNING x y z", reply);
    RunCommand(*service, "dance", reply);
    EXPECT_TRUE(replies.Has("unknown button 'BUTTON_FOO'; buttons: BUTTON_OPEN_TRAY"));
    EXPECT_TRUE(replies.Has("unknown error type 'WARNING'"));
    EXPECT_TRUE(replies.Has("unknown command 'dance'"));
}

TEST_F(PanelServiceTest, LightsSetByOneClientAreKeptAndToldToEveryLightObserver) {
    Recorder seen;
    auto observer = std::make_shared<Observer>(seen);
    // The observer belongs to a second client with its own connection, so the update has to travel
    // from one client through the service to another.
    auto otherRoot = IPeripherals::Connect();
    auto otherSession = otherRoot->registerClient("other");
    otherSession->registerPeripheralsLightObserver(observer);

    LightUpdate usb;
    usb.setLightName(LIGHT_USB);
    usb.setState(LIGHTSTATE_BLINK);
    session->updateLights({usb});

    // The service must keep the state as well as pass it on, so that it can still be read after
    // the call.
    EXPECT_EQ(service->Snapshot().lights.at(LIGHT_USB), LIGHTSTATE_BLINK);
    EXPECT_EQ(seen.lines,
              std::vector<std::string>{"lights [LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK]"});
    auto clients = service->Snapshot().clients;
    // Sorted first, because the order in which the service lists its clients is not part of what
    // is checked.
    std::sort(clients.begin(), clients.end());
    EXPECT_EQ(clients, (std::vector<std::string>{"other", "tester"}));
}

TEST_F(PanelServiceTest, ConsoleKeepsItsSettings) {
    auto console = session->registerConsoleObserver();
    ASSERT_TRUE(console);
    ConsoleAttributes attributes;
    attributes.setBrightness(80);
    console->setAttributes(attributes);
    // The attributes are compared as a whole, so those left unset must come back unset as well.
    EXPECT_EQ(console->getAttributes(), attributes);
    // The setter returns the old value, which is false in a new service; only the getter after it
    // shows that the change was made.
    EXPECT_FALSE(console->setMultiTouchConsole(true)) << "returns the previous setting";
    EXPECT_TRUE(console->getMultiTouchConsole());
    EXPECT_EQ(console->getVersion(), PanelService::kConsoleVersion);
    EXPECT_EQ(console->getModel(), PanelService::kConsoleModel);
}

TEST_F(PanelServiceTest, ProvidersAreReadWithPasswordsMaskedAndRecognisedWhenWithdrawn) {
    Settings settings;
    std::string problem;
    // Tries both spellings for enabled, true and yes, and a comment after a value, which must not
    // become part of the address. Keys left out, such as the metadata version, are expected below
    // as 0 or as empty text.
    ASSERT_TRUE(
        ParseSettings("snmp.enabled = true\n"
                      "snmp.community = public ro\n"
                      "snmp.authorisation = admin s3cret rw\n"
                      "snmp.v3_engine_id = 80001f88\n"
                      "wsd.enabled = yes\n"
                      "wsd.x_address = http://printer:5357/ # the transport address\n"
                      "wsd.instance_id = 12\n",
                      settings, problem))
        << problem;
    auto snmp = std::make_shared<SnmpProvider>(settings.snmp);
    auto wsd = std::make_shared<WsdProvider>(settings.wsd);
    // The service reads a provider when it is registered and logs what it finds. The checks follow
    // at once, so the reading must be finished when the call returns.
    root->registerSnmpSettings("office", snmp);
    root->registerWsdPrintSettings("office", wsd);

    EXPECT_TRUE(log.Has("snmp office: enabled=1"));
    EXPECT_TRUE(log.Has("communities=[Community; community_name=public; readwrite=0]"));
    EXPECT_TRUE(log.Has("authorisations=[Authorisation; user=admin; password=***; readwrite=1]"));
    // Searches the whole log, so the password may not appear in any other line either.
    EXPECT_FALSE(log.Has("s3cret"));
    EXPECT_TRUE(
        log.Has("wsd office: enabled=1 metadata_version=0 endpoint_reference_address= "
                "x_address=http://printer:5357/ instance_id=12"));
    EXPECT_EQ(service->Snapshot().snmpProviders, std::vector<std::string>{"office"});

    // Only the object is passed, without its name. The service must find the registration from the
    // object, and the log shows that it did by naming "office".
    root->unregisterSnmpSettings(snmp);
    root->unregisterWsdPrintSettings(wsd);
    EXPECT_TRUE(log.Has("unregisterSnmpSettings office"));
    EXPECT_TRUE(log.Has("unregisterWsdPrintSettings office"));
    EXPECT_TRUE(service->Snapshot().snmpProviders.empty());
    EXPECT_TRUE(service->Snapshot().wsdProviders.empty());
}

TEST(CtlSettings, MalformedLinesAreNamed) {
    struct Case {
        const char* text;
        const char* problem;
    };
    const Case cases[] = {
        {"snmp.enabled true", "line 1: expected key = value"},
        {"\n# comment\nsnmp.colour = red", "line 3: unknown key 'snmp.colour'"},
        {"snmp.enabled = maybe", "line 1: bad value 'maybe' for snmp.enabled"},
        {"snmp.community = public", "line 1: bad value 'public' for snmp.community"},
        {"snmp.community = public rx", "line 1: bad value 'public rx' for snmp.community"},
        {"snmp.authorisation = a b rw extra", "line 1: bad value 'a b rw extra' for snmp.authorisation"},
        {"wsd.instance_id = 12x", "line 1: bad value '12x' for wsd.instance_id"},
        {"wsd.metadata_version = 99999999999", "line 1: bad value '99999999999' for wsd.metadata_version"},
    };
    for (const auto& c : cases) {
        Settings settings;
        std::string problem;
        EXPECT_FALSE(ParseSettings(c.text, settings, problem)) << c.text;
        // The full message is compared here, not just its beginning.
        EXPECT_EQ(problem, c.problem) << c.text;
    }
}

}  // namespace
