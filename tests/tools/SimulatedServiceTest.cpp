// The simulated service driven as its operators and clients would, in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "ctl/Settings.h"
#include "fenwari/IButtonNotifications.h"
#include "fenwari/IPeripheralsLightNotifications.h"
#include "fenwari/IPeripheralsStateNotifications.h"
#include "fenwari/IPrimarySleepButtonNotifications.h"
#include "fenwari/ToString.h"
#include "fenwari/testing/SimulatedService.h"
#include "ostrel/IProxy.h"
#include "ostrel_standin/Socket.h"
#include "panel/Commands.h"
#include "panel/LogBuffer.h"
#include "support/Gate.h"

namespace {

using namespace quelt::iface::fenwari;
using namespace fenwari_tools;
using quelt::iface::fenwari::testkit::SimulatedService;

constexpr std::chrono::seconds kPatience{10};

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> lines;
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back(line);
    }
    std::size_t Size() {
        std::lock_guard<std::mutex> guard(mutex);
        return lines.size();
    }
    bool Has(const std::string& part) {
        std::lock_guard<std::mutex> guard(mutex);
        return std::any_of(lines.begin(), lines.end(),
                           [&](auto& line) { return line.find(part) != std::string::npos; });
    }
};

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

class SimulatedServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_shared<SimulatedService>([this](const std::string& line) { log.Add(line); });
        service->Publish();
        root = IPeripherals::Connect();
        ASSERT_TRUE(root);
        session = root->registerClient("tester");
        ASSERT_TRUE(session);
    }
    void TearDown() override {
        session.reset();
        root.reset();
        service->Withdraw();
    }

    Recorder log;
    std::shared_ptr<SimulatedService> service;
    std::shared_ptr<IPeripherals> root;
    std::shared_ptr<IServerSession> session;
};

TEST_F(SimulatedServiceTest, OperatorActionsReachEveryObserverOfTheClient) {
    Recorder seen;
    auto observer = std::make_shared<Observer>(seen);
    session->registerButtonObserver(observer);
    session->registerPrimarySleepButtonObserver(observer);
    session->registerPeripheralsStateObserver(observer);

    EXPECT_TRUE(RunCommand(*service, "press BUTTON_GO", [](const std::string&) {}));
    RunCommand(*service, "sleep", [](const std::string&) {});
    RunCommand(*service, "error ERRORTYPE_MRE E42 MRI-7 paper jam in tray 2", [](const std::string&) {});
    RunCommand(*service, "clear", [](const std::string&) {});
    ASSERT_TRUE(service->WaitForClients(kPatience));

    EXPECT_EQ(seen.lines,
              (std::vector<std::string>{
                  "button BUTTON_GO",
                  "sleep",
                  "errors [Error; error_type=ERRORTYPE_MRE; code=E42; mri=MRI-7; message=paper jam in tray 2]",
                  "errors []",
              }));
    EXPECT_FALSE(RunCommand(*service, "quit", [](const std::string&) {}));
}

TEST_F(SimulatedServiceTest, UnknownCommandsAndNamesAreExplained) {
    Recorder replies;
    auto reply = [&](const std::string& line) { replies.Add(line); };
    RunCommand(*service, "press BUTTON_FOO", reply);
    RunCommand(*service, "error WARNING x y z", reply);
    RunCommand(*service, "dance", reply);
    EXPECT_TRUE(replies.Has("unknown button 'BUTTON_FOO'; buttons: BUTTON_OPEN_TRAY"));
    EXPECT_TRUE(replies.Has("unknown error type 'WARNING'"));
    EXPECT_TRUE(replies.Has("unknown command 'dance'"));
}

TEST_F(SimulatedServiceTest, LightsSetByOneClientAreKeptAndToldToEveryLightObserver) {
    Recorder seen;
    auto observer = std::make_shared<Observer>(seen);
    auto otherRoot = IPeripherals::Connect();
    auto otherSession = otherRoot->registerClient("other");
    otherSession->registerPeripheralsLightObserver(observer);

    LightUpdate usb;
    usb.setLightName(LIGHT_USB);
    usb.setState(LIGHTSTATE_BLINK);
    session->updateLights({usb});
    ASSERT_TRUE(service->WaitForClients(kPatience));

    EXPECT_EQ(service->Snapshot().lights.at(LIGHT_USB), LIGHTSTATE_BLINK);
    EXPECT_EQ(seen.lines,
              std::vector<std::string>{"lights [LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK]"});
    auto clients = service->Snapshot().clients;
    std::sort(clients.begin(), clients.end());
    EXPECT_EQ(clients, (std::vector<std::string>{"other", "tester"}));
}

TEST_F(SimulatedServiceTest, ConsoleKeepsItsSettings) {
    auto console = session->registerConsoleObserver();
    ASSERT_TRUE(console);
    ConsoleAttributes attributes;
    attributes.setBrightness(80);
    console->setAttributes(attributes);
    EXPECT_EQ(console->getAttributes(), attributes);
    EXPECT_FALSE(console->setMultiTouchConsole(true)) << "returns the previous setting";
    EXPECT_TRUE(console->getMultiTouchConsole());
    EXPECT_EQ(console->getVersion(), SimulatedService::kConsoleVersion);
    EXPECT_EQ(console->getModel(), SimulatedService::kConsoleModel);
}

TEST_F(SimulatedServiceTest, ProvidersAreReadWithPasswordsMaskedAndRecognisedWhenWithdrawn) {
    Settings settings;
    std::string problem;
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
    root->registerSnmpSettings("office", snmp);
    root->registerWsdPrintSettings("office", wsd);
    ASSERT_TRUE(service->WaitForClients(kPatience));

    EXPECT_TRUE(log.Has("snmp office: enabled=1"));
    EXPECT_TRUE(log.Has("communities=[Community; community_name=public; readwrite=0]"));
    EXPECT_TRUE(log.Has("authorisations=[Authorisation; user=admin; password=***; readwrite=1]"));
    EXPECT_FALSE(log.Has("s3cret"));
    EXPECT_TRUE(
        log.Has("wsd office: enabled=1 metadata_version=0 endpoint_reference_address= "
                "x_address=http://printer:5357/ instance_id=12"));
    EXPECT_EQ(service->Snapshot().snmpProviders, std::vector<std::string>{"office"});

    root->unregisterSnmpSettings(snmp);
    root->unregisterWsdPrintSettings(wsd);
    EXPECT_TRUE(log.Has("unregisterSnmpSettings office"));
    EXPECT_TRUE(log.Has("unregisterWsdPrintSettings office"));
    EXPECT_TRUE(service->Snapshot().snmpProviders.empty());
    EXPECT_TRUE(service->Snapshot().wsdProviders.empty());
}

// An observer that does not return from notifyButton until its gate opens, as a stalled client.
struct StalledObserver : IButtonNotifications {
    void notifyButton(Button) override { gate.Enter(); }
    testing_support::Gate gate;
};

TEST_F(SimulatedServiceTest, AStalledObserverHoldsUpNeitherTheOperatorNorOtherClients) {
    auto stalled = std::make_shared<StalledObserver>();
    session->registerButtonObserver(stalled);  // registered first, told first
    Recorder seen;
    auto otherRoot = IPeripherals::Connect();
    auto otherSession = otherRoot->registerClient("other");
    otherSession->registerButtonObserver(std::make_shared<Observer>(seen));

    service->PressButton(BUTTON_GO);
    ASSERT_TRUE(stalled->gate.AwaitEntered(1));
    // Each press reaches the other client while the stalled one still holds its first
    // notification (pressed one at a time, so that the other client's own bound is not reached).
    auto arrived = [&](std::size_t count) {
        for (int i = 0; i < 1000 && seen.Size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return seen.Size() == count;
    };
    ASSERT_TRUE(arrived(1));
    const std::size_t presses = SimulatedService::kPendingPerClient + 5;
    for (std::size_t i = 1; i < presses; ++i) {
        service->PressButton(BUTTON_HO_STOP);
        ASSERT_TRUE(arrived(i + 1)) << "press " << i << " did not reach the other client";
    }
    EXPECT_FALSE(service->WaitForClients(std::chrono::milliseconds(50))) << "the stalled client is still in its call";
    EXPECT_TRUE(log.Has("tester does not keep up: its oldest notifications are dropped"));

    stalled->gate.Open();
    ASSERT_TRUE(service->WaitForClients(kPatience));
    EXPECT_TRUE(log.Has("tester: 4 notifications dropped while it did not keep up"))
        << "1 in the call, " << SimulatedService::kPendingPerClient << " kept, the rest dropped";
}

TEST_F(SimulatedServiceTest, AButtonAClientSendsReachesEveryButtonObserverItsOwnIncluded) {
    Recorder own, other;
    session->registerButtonObserver(std::make_shared<Observer>(own));
    auto otherRoot = IPeripherals::Connect();
    auto otherSession = otherRoot->registerClient("other");
    otherSession->registerButtonObserver(std::make_shared<Observer>(other));

    session->sendButton(BUTTON_SOFT_ON_OFF);
    session->sendButton(static_cast<Button>(77));
    ASSERT_TRUE(service->WaitForClients(kPatience));
    EXPECT_EQ(own.lines, std::vector<std::string>{"button BUTTON_SOFT_ON_OFF"});
    EXPECT_EQ(other.lines, std::vector<std::string>{"button BUTTON_SOFT_ON_OFF"});
    EXPECT_TRUE(log.Has("button BUTTON_SOFT_ON_OFF sent by tester: telling 2 observers"));
    EXPECT_TRUE(log.Has("tester: sendButton of unknown button 77: ignored"));
}

TEST_F(SimulatedServiceTest, OnlyKnownLightsAreKeptAndOneRequestWritesLittleToTheLog) {
    Recorder seen;
    session->registerPeripheralsLightObserver(std::make_shared<Observer>(seen));
    std::vector<LightUpdate> updates;
    for (int value = 0; value < 200000; ++value) {
        LightUpdate update;
        update.setLightName(static_cast<Light>(value % 2 ? 1000 + value : LIGHT_USB));
        update.setState(value % 4 ? LIGHTSTATE_ON : LIGHTSTATE_BLINK);
        updates.push_back(update);
    }
    LightUpdate badState;
    badState.setLightName(LIGHT_GO_BUTTON);
    badState.setState(static_cast<LightState>(9));
    updates.push_back(badState);
    session->updateLights(updates);
    ASSERT_TRUE(service->WaitForClients(kPatience));

    const auto lights = service->Snapshot().lights;
    EXPECT_EQ(lights.size(), 12u);
    EXPECT_EQ(lights.at(LIGHT_USB), LIGHTSTATE_ON) << "the last state of the request";
    EXPECT_EQ(lights.at(LIGHT_GO_BUTTON), LIGHTSTATE_OFF) << "an unknown state is not kept";
    EXPECT_EQ(seen.lines, std::vector<std::string>{"lights [LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_ON]"});
    std::size_t written = 0;
    for (auto& line : log.lines) written += line.size();
    EXPECT_LT(written, 2000u);
    EXPECT_TRUE(
        log.Has("tester: updateLights [LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_ON] "
                "(200001 updates in the request)"));
    EXPECT_TRUE(log.Has("tester: 100001 updates of unknown lights or states ignored (1001=1, 1003=1, 1005=1, ...)"));
}

// Every line the service logs is cut to its limit, whatever a client's settings hold.
TEST_F(SimulatedServiceTest, ALogLineOfAClientsSettingsIsCutToTheLineLimit) {
    SnmpValues values;
    values.v3EngineId = std::string(1 << 20, 'e');
    auto snmp = std::make_shared<SnmpProvider>(values);
    root->registerSnmpSettings("huge", snmp);
    ASSERT_TRUE(service->WaitForClients(kPatience));
    ASSERT_TRUE(log.Has("snmp huge: enabled="));
    for (auto& line : log.lines)
        EXPECT_LE(line.size(), SimulatedService::kLineLimit + std::string("...(1048999 bytes)").size())
            << line.substr(0, 80);
    EXPECT_TRUE(log.Has("bytes)"));
    root->unregisterSnmpSettings(snmp);
}

TEST_F(SimulatedServiceTest, LongNamesAreShortenedWithTheirLengthAndMadePrintable) {
    const std::string huge(16 << 20, 'n');
    auto big = root->registerClient(huge);
    ASSERT_TRUE(big);
    auto escaping = root->registerClient("evil\x1b[2J\n");
    ASSERT_TRUE(escaping);
    auto clients = service->Snapshot().clients;
    std::sort(clients.begin(), clients.end());
    EXPECT_EQ(clients,
              (std::vector<std::string>{
                  "evil?[2J?", std::string(SimulatedService::kValueLimit, 'n') + "...(16777216 bytes)", "tester"}));
    for (auto& line : log.lines) EXPECT_LT(line.size(), 200u) << line.substr(0, 80);

    LogBuffer buffer(false);
    buffer.Add(huge);
    EXPECT_EQ(buffer.Last(1),
              std::vector<std::string>{std::string(LogBuffer::kLineLimit, 'n') + "...(16777216 bytes)"});
}

TEST_F(SimulatedServiceTest, ProvidersAndSessionsOfALostConnectionAreForgotten) {
    auto otherRoot = IPeripherals::Connect();
    auto otherSession = otherRoot->registerClient("gone");
    Recorder seen;
    otherSession->registerButtonObserver(std::make_shared<Observer>(seen));
    auto wsd = std::make_shared<WsdProvider>(WsdValues{});
    otherRoot->registerWsdPrintSettings("gone", wsd);
    auto snmp = std::make_shared<SnmpProvider>(SnmpValues{});
    otherRoot->registerSnmpSettings("gone", snmp);
    ASSERT_TRUE(service->WaitForClients(kPatience));
    EXPECT_EQ(service->Snapshot().clients.size(), 2u);

    auto handler = std::dynamic_pointer_cast<quelt::proglibs::ostrel::IProxy>(otherRoot)->GetConnectionHandler();
    ASSERT_TRUE(ostrel_standin::Disconnect(handler));
    const auto snapshot = service->Snapshot();
    EXPECT_EQ(snapshot.clients, std::vector<std::string>{"tester"});
    EXPECT_TRUE(snapshot.snmpProviders.empty());
    EXPECT_TRUE(snapshot.wsdProviders.empty());
    EXPECT_TRUE(log.Has("wsd provider gone forgotten: its client's connection is lost"));
    service->ReadSettings();
    EXPECT_TRUE(log.Has("no settings providers registered"));
}

TEST_F(SimulatedServiceTest, WhatAClientCanMakeThePanelKeepIsBounded) {
    std::vector<std::shared_ptr<IServerSession>> sessions;
    for (std::size_t i = 1; i < SimulatedService::kMaxSessions; ++i) sessions.push_back(root->registerClient("s"));
    EXPECT_TRUE(sessions.back());
    EXPECT_FALSE(root->registerClient("one too many"));
    EXPECT_TRUE(log.Has("registerClient one too many: refused, 64 sessions are open"));
    sessions.clear();
    EXPECT_TRUE(root->registerClient("room again")) << "ended sessions make room";

    Recorder seen;
    auto observer = std::make_shared<Observer>(seen);
    for (std::size_t i = 0; i <= SimulatedService::kMaxObserversPerKind; ++i) session->registerButtonObserver(observer);
    EXPECT_TRUE(log.Has("tester: registerButtonObserver: already 8 of them; ignored"));

    std::vector<std::shared_ptr<WsdProvider>> providers;
    for (std::size_t i = 0; i <= SimulatedService::kMaxProviders; ++i) {
        providers.push_back(std::make_shared<WsdProvider>(WsdValues{}));
        root->registerWsdPrintSettings("p", providers.back());
    }
    EXPECT_TRUE(log.Has("registerWsdPrintSettings p: refused, 32 providers are registered"));
    EXPECT_EQ(service->Snapshot().wsdProviders.size(), SimulatedService::kMaxProviders);

    for (std::size_t i = 0; i <= SimulatedService::kMaxErrors; ++i) {
        Error error;
        error.setCode("E" + std::to_string(i));
        service->RaiseError(error);
    }
    const auto errors = service->Snapshot().errors;
    ASSERT_EQ(errors.size(), SimulatedService::kMaxErrors);
    EXPECT_EQ(errors.front().getCode(), "E1") << "the oldest was dropped";
    ASSERT_TRUE(service->WaitForClients(kPatience));
    for (auto& provider : providers) root->unregisterWsdPrintSettings(provider);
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
        EXPECT_EQ(problem, c.problem) << c.text;
    }
}

}  // namespace
