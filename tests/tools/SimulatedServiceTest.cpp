// The simulated service driven as its operators and clients would, in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/Platform.h"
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
#include "service/Threads.h"
#include "support/Gate.h"

namespace {

using namespace quelt::iface::fenwari;
using namespace fenwari_tools;
using quelt::iface::fenwari::testkit::SimulatedService;

// Runs the simulated service, its clients and its operator in one process, and checks what
// observers are told, what the service keeps and what it logs. The fixture publishes a service and
// registers the client tester; Observer and the settings providers act as the client's objects,
// and Recorder collects their notifications and the service's log. Notifications arrive
// asynchronously, so the tests wait with WaitForClients before reading a recorder. Many tests push
// a cap one step beyond its limit and compare the exact remainder. The last two tests need no
// service and check how settings text and files are parsed.
constexpr std::chrono::seconds kPatience{10};

// A list of lines that other threads may append to. Add, Size and Has take the lock; tests that
// read lines directly do so after WaitForClients, when the notifications they expect have been
// delivered.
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

// One object takes all four kinds of notification and writes each as a line with its own prefix. A
// single recorder therefore shows both what arrived and in which order across the kinds.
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
    // Only a reference is held, so the recorder must outlive the observer, including any
    // notification still on its way.
    Recorder& seen_;
};

class SimulatedServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The callback writes to the fixture's log through this, so the service must not log after
        // the fixture is gone. The log is declared before the service and is therefore destroyed
        // after it.
        service = std::make_shared<SimulatedService>([this](const std::string& line) { log.Add(line); });
        // Publishing has to come first, because Connect looks for the published service and the
        // assertion below needs a root.
        service->Publish();
        root = IPeripherals::Connect();
        ASSERT_TRUE(root);
        session = root->registerClient("tester");
        ASSERT_TRUE(session);
    }
    void TearDown() override {
        // The client's objects are released before the service is withdrawn, session first and
        // then the root it came from, so that they end while the service is still reachable.
        session.reset();
        root.reset();
        service->Withdraw();
    }

    Recorder log;
    std::shared_ptr<SimulatedService> service;
    std::shared_ptr<IPeripherals> root;
    std::shared_ptr<IServerSession> session;
};

// Four operator commands go to one observer registered for three kinds. The comparison is of the
// whole list, so an extra, missing or reordered notification fails.
TEST_F(SimulatedServiceTest, OperatorActionsReachEveryObserverOfTheClient) {
    Recorder seen;
    auto observer = std::make_shared<Observer>(seen);
    session->registerButtonObserver(observer);
    session->registerPrimarySleepButtonObserver(observer);
    session->registerPeripheralsStateObserver(observer);

    EXPECT_TRUE(RunCommand(*service, "press BUTTON_GO", [](const std::string&) {}));
    RunCommand(*service, "sleep", [](const std::string&) {});
    // The first three words after the command are type, code and MRI; the rest of the line, spaces
    // included, is the message.
    RunCommand(*service, "error ERRORTYPE_MRE E42 MRI-7 paper jam in tray 2", [](const std::string&) {});
    RunCommand(*service, "clear", [](const std::string&) {});
    // Commands return before the observers have been told, so without this wait the list below
    // could still be incomplete.
    ASSERT_TRUE(service->WaitForClients(kPatience));

    EXPECT_EQ(seen.lines,
              (std::vector<std::string>{
                  "button BUTTON_GO",
                  "sleep",
                  "errors [Error; error_type=ERRORTYPE_MRE; code=E42; mri=MRI-7; message=paper jam in tray 2]",
                  "errors []",
              }));
    // The return value says whether the panel goes on: true after press, false after quit.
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

// Every command of the table that --help, the manual and the help line are written from is one the
// panel runs.
TEST_F(SimulatedServiceTest, EveryDocumentedCommandRuns) {
    for (const auto& command : OperatorCommands()) {
        const std::string name = command.name;
        // Only press and error need arguments to succeed; the other commands run by their bare
        // name. A new documented command with mandatory arguments needs a case here, or its
        // complaint may go unnoticed.
        const std::string line = name == "press"   ? "press BUTTON_GO"
                                 : name == "error" ? "error ERRORTYPE_PE E1 MRI-1 paper jam"
                                                   : name;
        Recorder replies;
        const bool goesOn = RunCommand(*service, line, [&](const std::string& reply) { replies.Add(reply); });
        EXPECT_EQ(goesOn, name != "quit") << line;
        EXPECT_FALSE(replies.Has("unknown")) << line;
    }
    Recorder replies;
    RunCommand(*service, "help", [&](const std::string& reply) { replies.Add(reply); });
    EXPECT_EQ(replies.lines, std::vector<std::string>{CommandHelp()});
}

// The lights are set through the fixture's session and observed through another connection, so the
// notification must cross from one client to another. A single line is expected, which also means
// that registering the observer tells it nothing by itself.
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
    // The order in which clients are listed is not part of what is tested, so the names are sorted
    // before they are compared.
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
    // The call returns the old value, false at the start, and the getter below shows that the new
    // one was stored.
    EXPECT_FALSE(console->setMultiTouchConsole(true)) << "returns the previous setting";
    EXPECT_TRUE(console->getMultiTouchConsole());
    EXPECT_EQ(console->getVersion(), SimulatedService::kConsoleVersion);
    EXPECT_EQ(console->getModel(), SimulatedService::kConsoleModel);
}

// Settings are parsed from text, offered by providers and read back by the service over the
// connection. The test follows them into the log line, where the password must not appear.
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
    // The service reads a provider's values after the registration call, so the log lines are
    // complete only after this wait.
    ASSERT_TRUE(service->WaitForClients(kPatience));

    EXPECT_TRUE(log.Has("snmp office: enabled=1"));
    EXPECT_TRUE(log.Has("communities=[Community; community_name=public; readwrite=0]"));
    EXPECT_TRUE(log.Has("authorisations=[Authorisation; user=admin; password=***; readwrite=1]"));
    EXPECT_FALSE(log.Has("s3cret"));
    // Values missing from the settings still appear: the metadata version as 0 and the endpoint
    // reference address as nothing after its equals sign. The comment after the address in the
    // settings text is not part of the value.
    EXPECT_TRUE(
        log.Has("wsd office: enabled=1 metadata_version=0 endpoint_reference_address= "
                "x_address=http://printer:5357/ instance_id=12"));
    EXPECT_EQ(service->Snapshot().snmpProviders, std::vector<std::string>{"office"});

    // Withdrawal passes the provider object, not its name. That the log says office shows that the
    // service found the same provider it had registered.
    root->unregisterSnmpSettings(snmp);
    root->unregisterWsdPrintSettings(wsd);
    EXPECT_TRUE(log.Has("unregisterSnmpSettings office"));
    EXPECT_TRUE(log.Has("unregisterWsdPrintSettings office"));
    EXPECT_TRUE(service->Snapshot().snmpProviders.empty());
    EXPECT_TRUE(service->Snapshot().wsdProviders.empty());
}

// An observer that does not return from notifyButton until its gate opens, as a stalled client.
struct StalledObserver : IButtonNotifications {
    // The call stays inside the gate, which keeps this client's sender busy and makes its later
    // notifications pile up.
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
    // The first press must already be inside the observer before more follow. Otherwise it would
    // still count among the waiting ones, and the number of dropped notifications below would
    // differ.
    ASSERT_TRUE(stalled->gate.AwaitEntered(1));
    // Each press reaches the other client while the stalled one still holds its first
    // notification (pressed one at a time, so that the other client's own bound is not reached).
    auto arrived = [&](std::size_t count) {
        // Polls for up to 1000 times 10 ms, about 10 seconds, and then asks for equality, so a
        // notification delivered twice fails as well as one that never came.
        for (int i = 0; i < 1000 && seen.Size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return seen.Size() == count;
    };
    ASSERT_TRUE(arrived(1));
    // The total includes the press made above, so the loop starts at 1. Five more than the pending
    // limit leaves 4 to drop: one is in the call and the limit's worth is kept.
    const std::size_t presses = SimulatedService::kPendingPerClient + 5;
    for (std::size_t i = 1; i < presses; ++i) {
        service->PressButton(BUTTON_HO_STOP);
        ASSERT_TRUE(arrived(i + 1)) << "press " << i << " did not reach the other client";
    }
    // The short wait is expected to run out, since the gate is still closed.
    EXPECT_FALSE(service->WaitForClients(std::chrono::milliseconds(50))) << "the stalled client is still in its call";
    EXPECT_TRUE(log.Has("tester does not keep up: its oldest notifications are dropped"));

    // Opening the gate lets the first call return and the kept ones follow. It must happen before
    // the fixture ends, or the client's sender would still be blocked then.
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
    // The value 77 is no known button. It must reach no observer, so each list below holds one
    // line, and only the log mentions it.
    session->sendButton(static_cast<Button>(77));
    ASSERT_TRUE(service->WaitForClients(kPatience));
    EXPECT_EQ(own.lines, std::vector<std::string>{"button BUTTON_SOFT_ON_OFF"});
    EXPECT_EQ(other.lines, std::vector<std::string>{"button BUTTON_SOFT_ON_OFF"});
    EXPECT_TRUE(log.Has("button BUTTON_SOFT_ON_OFF sent by tester: telling 2 observers"));
    EXPECT_TRUE(log.Has("tester: sendButton of unknown button 77: ignored"));
}

// One request of 200001 updates checks three things together: unknown lights and states are
// dropped, repeated updates of one light collapse to the last, and the log stays short however
// long the request is.
TEST_F(SimulatedServiceTest, OnlyKnownLightsAreKeptAndOneRequestWritesLittleToTheLog) {
    Recorder seen;
    session->registerPeripheralsLightObserver(std::make_shared<Observer>(seen));
    std::vector<LightUpdate> updates;
    for (int value = 0; value < 200000; ++value) {
        LightUpdate update;
        // Odd values give lights 1001, 1003 and so on, all unknown; even values give LIGHT_USB.
        // That makes 100000 updates to ignore, and the bad state added after the loop brings them
        // to 100001.
        update.setLightName(static_cast<Light>(value % 2 ? 1000 + value : LIGHT_USB));
        // For LIGHT_USB the states alternate: 0 blinks, 2 is on, 4 blinks. The last even value is
        // 199998, which leaves 2 when divided by 4, so the final state is on.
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
    // The size stays at the number of known lights; had the unknown ones been stored, the map
    // would have grown by 100000 entries.
    EXPECT_EQ(lights.size(), 12u);
    EXPECT_EQ(lights.at(LIGHT_USB), LIGHTSTATE_ON) << "the last state of the request";
    EXPECT_EQ(lights.at(LIGHT_GO_BUTTON), LIGHTSTATE_OFF) << "an unknown state is not kept";
    EXPECT_EQ(seen.lines, std::vector<std::string>{"lights [LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_ON]"});
    // The sum covers the whole log of the test, including the fixture's registration, not only the
    // line about this request.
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
    // One value of 1048576 bytes is far beyond the line limit, so the line that reports the
    // provider has to be cut.
    values.v3EngineId = std::string(1 << 20, 'e');
    auto snmp = std::make_shared<SnmpProvider>(values);
    root->registerSnmpSettings("huge", snmp);
    ASSERT_TRUE(service->WaitForClients(kPatience));
    ASSERT_TRUE(log.Has("snmp huge: enabled="));
    // The allowance beyond the limit is the note that gives the original length. The number in the
    // sample text matters only for its seven digits.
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
    // The escape character and the line break each become one question mark, while the printable
    // [2J stays. Printed raw, the name could have cleared the operator's terminal.
    auto escaping = root->registerClient("evil\x1b[2J\n");
    ASSERT_TRUE(escaping);
    auto clients = service->Snapshot().clients;
    std::sort(clients.begin(), clients.end());
    // The shortened name keeps kValueLimit characters and then states the full length, 16 << 20 =
    // 16777216 bytes. The list is in sorted order, e before n before t.
    EXPECT_EQ(clients,
              (std::vector<std::string>{
                  "evil?[2J?", std::string(SimulatedService::kValueLimit, 'n') + "...(16777216 bytes)", "tester"}));
    for (auto& line : log.lines) EXPECT_LT(line.size(), 200u) << line.substr(0, 80);

    // The panel's buffer applies a limit of its own, so a line added directly is cut too, even
    // though it did not pass through the service's log.
    LogBuffer buffer(false);
    buffer.Add(huge);
    EXPECT_EQ(buffer.Last(1),
              std::vector<std::string>{std::string(LogBuffer::kLineLimit, 'n') + "...(16777216 bytes)"});
}

TEST_F(SimulatedServiceTest, ProvidersAndSessionsOfALostConnectionAreForgotten) {
    auto otherRoot = IPeripherals::Connect();
    auto otherSession = otherRoot->registerClient("gone");
    Recorder seen;
    // Registering an observer is what ties the session to its connection; without one the service
    // could not tell which session to forget when the connection breaks.
    otherSession->registerButtonObserver(std::make_shared<Observer>(seen));
    auto wsd = std::make_shared<WsdProvider>(WsdValues{});
    otherRoot->registerWsdPrintSettings("gone", wsd);
    auto snmp = std::make_shared<SnmpProvider>(SnmpValues{});
    otherRoot->registerSnmpSettings("gone", snmp);
    ASSERT_TRUE(service->WaitForClients(kPatience));
    EXPECT_EQ(service->Snapshot().clients.size(), 2u);

    // The root is a proxy, and its connection handler lets the test break the link underneath
    // while the client's objects still exist. That imitates a client that vanished without
    // unregistering anything.
    auto handler = std::dynamic_pointer_cast<quelt::proglibs::ostrel::IProxy>(otherRoot)->GetConnectionHandler();
    ASSERT_TRUE(ostrel_standin::Disconnect(handler));
    // The snapshot follows Disconnect without a wait, so the service must have dropped the session
    // and both providers by the time that call returns.
    const auto snapshot = service->Snapshot();
    EXPECT_EQ(snapshot.clients, std::vector<std::string>{"tester"});
    EXPECT_TRUE(snapshot.snmpProviders.empty());
    EXPECT_TRUE(snapshot.wsdProviders.empty());
    EXPECT_TRUE(log.Has("wsd provider gone forgotten: its client's connection is lost"));
    service->ReadSettings();
    EXPECT_TRUE(log.Has("no settings providers registered"));
}

// The overall caps, reached by many client connections, each within its own share.
TEST_F(SimulatedServiceTest, WhatAClientCanMakeThePanelKeepIsBounded) {
    Recorder seen;
    auto observer = std::make_shared<Observer>(seen);
    session->registerButtonObserver(observer);
    std::vector<std::shared_ptr<IPeripherals>> roots;
    std::vector<std::shared_ptr<IServerSession>> sessions;
    // The extra 1 is the fixture's own session, so the loop stops at 63 and the cap of 64 is then
    // exactly reached.
    while (sessions.size() + 1 < SimulatedService::kMaxSessions) {
        // A new connection is opened after each full share of 8 sessions. The 63 sessions need 8
        // connections, and the last one holds 7.
        if (sessions.size() % SimulatedService::kMaxSessionsPerConnection == 0)
            roots.push_back(IPeripherals::Connect());
        sessions.push_back(roots.back()->registerClient("s"));
        ASSERT_TRUE(sessions.back());
        // The observer ties the session to its connection and keeps it out of the group without
        // observers, whose oldest members are ended to make room.
        sessions.back()->registerButtonObserver(observer);
    }
    // The last connection has only 7 sessions, one below its share, so this refusal can come only
    // from the overall cap.
    EXPECT_FALSE(roots.back()->registerClient("one too many"));
    EXPECT_TRUE(log.Has("registerClient one too many: refused, 64 sessions are open"));
    sessions.clear();
    EXPECT_TRUE(roots.back()->registerClient("room again")) << "ended sessions make room";

    // The session already has one button observer, so the eighth registration here would be the
    // ninth and is ignored. Registering the same object again counts like a new one.
    for (std::size_t i = 0; i < SimulatedService::kMaxObserversPerKind; ++i) session->registerButtonObserver(observer);
    EXPECT_TRUE(log.Has("tester: registerButtonObserver: already 8 of them; ignored"));

    std::vector<std::pair<std::shared_ptr<IPeripherals>, std::shared_ptr<WsdProvider>>> providers;
    for (std::size_t i = 0; i <= SimulatedService::kMaxProviders; ++i) {
        const std::size_t connection = i / SimulatedService::kMaxProvidersPerConnection;
        // The first 32 providers fill 8 connections with 4 each. The thirty-third falls to a
        // ninth, opened here, which has none yet, so the overall cap refuses it and not the
        // connection's share.
        if (connection == roots.size()) roots.push_back(IPeripherals::Connect());
        auto by = roots[connection];
        // The root is kept beside its provider because the provider must later be unregistered
        // through the connection that registered it.
        providers.emplace_back(by, std::make_shared<WsdProvider>(WsdValues{}));
        by->registerWsdPrintSettings("p", providers.back().second);
    }
    EXPECT_TRUE(log.Has("registerWsdPrintSettings p: refused, 32 providers are registered"));
    EXPECT_EQ(service->Snapshot().wsdProviders.size(), SimulatedService::kMaxProviders);

    // The loop runs once more than the cap, so E0 is pushed out and E1 becomes the oldest.
    for (std::size_t i = 0; i <= SimulatedService::kMaxErrors; ++i) {
        Error error;
        error.setCode("E" + std::to_string(i));
        service->RaiseError(error);
    }
    const auto errors = service->Snapshot().errors;
    ASSERT_EQ(errors.size(), SimulatedService::kMaxErrors);
    EXPECT_EQ(errors.front().getCode(), "E1") << "the oldest was dropped";
    ASSERT_TRUE(service->WaitForClients(kPatience));
    for (auto& [by, provider] : providers) by->unregisterWsdPrintSettings(provider);
}

// One client connection gets its share of sessions and providers, and sessions without observers,
// whose connection is unknown, cannot lock the others out.
TEST_F(SimulatedServiceTest, OneClientConnectionCannotTakeWhatBelongsToAll) {
    Recorder seen;
    auto observer = std::make_shared<Observer>(seen);
    session->registerButtonObserver(observer);
    std::vector<std::shared_ptr<IServerSession>> mine;
    // Starting at 1 counts the fixture's session, which comes from the same root and already has
    // an observer. Seven more fill the connection's share of 8.
    for (std::size_t i = 1; i < SimulatedService::kMaxSessionsPerConnection; ++i) {
        mine.push_back(root->registerClient("mine"));
        mine.back()->registerButtonObserver(observer);
    }
    // The session itself is granted, since its connection is unknown until it registers an
    // observer. Only that registration is refused, which leaves greedy among the sessions without
    // observers.
    auto greedy = root->registerClient("greedy");
    ASSERT_TRUE(greedy);
    greedy->registerButtonObserver(observer);
    EXPECT_TRUE(log.Has("greedy: registerButtonObserver: refused, 8 sessions of its connection have observers"));

    auto otherRoot = IPeripherals::Connect();
    Recorder goodSeen;
    auto good = otherRoot->registerClient("good");
    good->registerButtonObserver(std::make_shared<Observer>(goodSeen));

    std::vector<std::shared_ptr<IServerSession>> idle;
    // With greedy that makes 20 sessions without observers for 16 places. The oldest four have to
    // end: greedy when idle15 comes, then idle0, idle1 and idle2. The first one still open is
    // idle3.
    for (std::size_t i = 0; i < SimulatedService::kMaxSessionsWithoutObservers + 3; ++i) {
        idle.push_back(root->registerClient("idle" + std::to_string(i)));
        ASSERT_TRUE(idle.back()) << "sessions without observers make room for each other";
    }
    EXPECT_TRUE(log.Has("session of greedy ended: the oldest of 16 sessions without observers, for idle"));
    EXPECT_TRUE(log.Has("session of idle0 ended"));
    EXPECT_TRUE(log.Has("session of idle2 ended"));
    EXPECT_FALSE(log.Has("session of idle3 ended"));
    const auto clients = service->Clients();
    EXPECT_EQ(std::count(clients.begin(), clients.end(), "good"), 1);
    EXPECT_EQ(std::count(clients.begin(), clients.end(), "mine"), 7);
    // These are tester, the seven called mine, good and the 16 sessions without observers.
    EXPECT_EQ(clients.size(), 1 + 7 + 1 + SimulatedService::kMaxSessionsWithoutObservers);
    EXPECT_TRUE(otherRoot->registerClient("late"));

    LightUpdate on;
    on.setLightName(LIGHT_USB);
    on.setState(LIGHTSTATE_ON);
    // The client still holds its proxy to idle0, which the service has ended. A call on it must
    // not change the light, and it is logged with the reason.
    idle.front()->updateLights({on});
    EXPECT_TRUE(log.Has("idle0: updateLights ignored: the service ended this session"));
    EXPECT_EQ(service->Lights().at(LIGHT_USB), LIGHTSTATE_OFF);
    service->PressButton(BUTTON_GO);
    ASSERT_TRUE(service->WaitForClients(kPatience));
    EXPECT_TRUE(goodSeen.Has("button BUTTON_GO"));

    // Providers: a share per connection, a refused one named with its client and let go of at once.
    std::vector<std::shared_ptr<SnmpProvider>> kept;
    for (std::size_t i = 0; i < SimulatedService::kMaxProvidersPerConnection; ++i) {
        kept.push_back(std::make_shared<SnmpProvider>(SnmpValues{}));
        root->registerSnmpSettings("p", kept.back());
    }
    std::weak_ptr<ISnmpSettings> refused;
    {
        // The pointer is moved into the call so that the test keeps no reference of its own. The
        // weak pointer then expires only when the other holders have let go too.
        auto provider = std::make_shared<SnmpProvider>(SnmpValues{});
        refused = provider;
        root->registerSnmpSettings("p5", std::move(provider));
    }
    EXPECT_TRUE(log.Has("registerSnmpSettings p5 of client tester: refused, its connection has 4 of them"));
    // The release is waited for, because the last reference need not be gone at the moment the
    // registration returns.
    EXPECT_TRUE(service->WaitUntil([&] { return refused.expired(); }, kPatience)) << "released at once";
    auto elsewhere = std::make_shared<SnmpProvider>(SnmpValues{});
    otherRoot->registerSnmpSettings("q", elsewhere);
    EXPECT_EQ(service->Snapshot().snmpProviders.size(), SimulatedService::kMaxProvidersPerConnection + 1);
    ASSERT_TRUE(service->WaitForClients(kPatience));
    for (auto& provider : kept) root->unregisterSnmpSettings(provider);
    otherRoot->unregisterSnmpSettings(elsewhere);
}

// A provider's values of any size are rendered cut before the line is: a few elements of each
// list and each value cut to the value limit, so that the line is short before the line limit cuts
// it again.
TEST_F(SimulatedServiceTest, ProvidersValuesAreCutBeforeTheyAreRendered) {
    SnmpValues values;
    // A thousand names of 10000 characters make about 10 MB, so rendering all of it before cutting
    // would show in the length noted at the end of the line.
    for (int i = 0; i < 1000; ++i) {
        Community community;
        community.setCommunityName(std::string(10000, 'c'));
        values.communities.push_back(community);
    }
    values.v3EngineId = std::string(100000, 'e');
    auto provider = std::make_shared<SnmpProvider>(values);
    root->registerSnmpSettings("big", provider);
    ASSERT_TRUE(service->WaitForClients(kPatience));
    std::string line;
    // The loop keeps the last event that starts with the provider's prefix, in case there are
    // several.
    for (const auto& event : service->RecentEvents())
        if (event.rfind("snmp big:", 0) == 0) line = event;
    ASSERT_FALSE(line.empty());
    // Cut to the line limit, with the length it had: 10 MB of values rendered in a few kB at most
    // (kListLimit elements of two lists and three values, each within kValueLimit and its text).
    const std::size_t at = line.rfind("...(");
    ASSERT_NE(at, std::string::npos) << line;
    // The last note in the line is the one for the line itself, since shortened values inside it
    // carry notes of the same form. Conversion stops at the space after the digits.
    const std::size_t rendered = std::stoul(line.substr(at + 4));
    EXPECT_LT(rendered, 2 * SimulatedService::kListLimit * (SimulatedService::kValueLimit + 80) + 1000) << line;
    // The limit applies to the text of a whole element, not to the name alone: 26 characters up to
    // the equals sign of the name, 10000 for the name and 13 for the readwrite part make 10039.
    EXPECT_NE(line.find("ccc...(10039 bytes), Community;"), std::string::npos) << "each element cut: " << line;
    const auto read = service->ReadSnmpSettings("big", kPatience);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->communities.size(), 1000u) << "a test that waits for the values gets them whole";
    EXPECT_EQ(read->v3EngineId.size(), 100000u);
    root->unregisterSnmpSettings(provider);
}

// The system may refuse a thread: the call it was for is dropped and logged, the service goes on.
TEST_F(SimulatedServiceTest, ARefusedThreadCostsOnlyWhatItWasFor) {
    Recorder seen;
    session->registerButtonObserver(std::make_shared<Observer>(seen));
    // Earlier work for this client is finished first, so that the failure prepared next meets the
    // button press and nothing before it.
    ASSERT_TRUE(service->WaitForClients(kPatience));
    quelt::iface::fenwari::testkit::FailThreadStartsForTesting(1);
    // The press needs a sender thread, whose start is now refused. The call returns normally; the
    // notification is lost and the log says why, while the press after it is delivered again.
    service->PressButton(BUTTON_GO);
    EXPECT_TRUE(log.Has("tester: a call dropped: the system refused a sender thread (thread start refused"));
    ASSERT_TRUE(service->WaitForClients(kPatience));
    EXPECT_FALSE(seen.Has("button BUTTON_GO"));
    service->PressButton(BUTTON_HO_STOP);
    ASSERT_TRUE(service->WaitForClients(kPatience));
    EXPECT_TRUE(seen.Has("button BUTTON_HO_STOP")) << "the next call has its sender";

    quelt::iface::fenwari::testkit::FailThreadStartsForTesting(1);
    // Withdrawing needs a thread too. When that is refused the result is false and the service
    // stays published, so a client can still connect and a second attempt can succeed.
    EXPECT_FALSE(service->WithdrawWithin(std::chrono::milliseconds(500)));
    EXPECT_TRUE(log.Has("not withdrawn: the system refused a thread to withdraw on"));
    EXPECT_TRUE(IPeripherals::Connect()) << "still published";
    EXPECT_TRUE(service->WithdrawWithin(kPatience));
    service->Publish();  // for the fixture's end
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

// A settings file that cannot be read is named with the system's reason; one that is read is parsed,
// and a malformed line named with the file.
TEST(CtlSettings, AFileThatCannotBeReadIsNamedWithTheReason) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test runs at the same time from writing into each other's
    // files.
    const fs::path directory =
        fs::temp_directory_path() / ("fenwari-settings-test-" + std::to_string(platform::ProcessId()));
    fs::create_directories(directory);
    auto write = [&](const std::string& name, const std::string& text) {
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before its path is returned. Binary mode keeps line breaks at one byte on
        // Windows, which the sizes at the bound depend on.
        std::ofstream(directory / name, std::ios::binary) << text;
        return (directory / name).string();
    };
    const std::string missing = (directory / "missing.settings").string();
    const std::string good = write("good.settings", "# ours\nsnmp.enabled = true\n");
    const std::string bad = write("bad.settings", "snmp.enabled = true\nwsd.enabled = maybe\n");
    // Comments up to the bound are read; a byte more is refused before it is parsed.
    const std::string atBound = write("at-bound.settings", "#" + std::string(kMaxSettingsBytes - 2, 'x') + "\n");
    // The hash sign, kMaxSettingsBytes - 1 letters and the line break make one byte more than the
    // bound; the file before it has one letter less and hits the bound exactly.
    const std::string overBound = write("over-bound.settings", "#" + std::string(kMaxSettingsBytes - 1, 'x') + "\n");

    struct Case {
        std::string path;
        bool read;
        std::string problem;
    };
    const Case cases[] = {
        {missing, false, "cannot open settings file '" + missing + "': " + std::strerror(ENOENT)},
        {bad, false, bad + ": line 2: bad value 'maybe' for wsd.enabled"},
        {overBound, false, "settings file '" + overBound + "' is larger than 1 MiB"},
        {atBound, true, ""},
        {good, true, ""},
    };
    for (const auto& c : cases) {
        Settings settings;
        std::string problem;
        EXPECT_EQ(ReadSettingsFile(c.path, settings, problem), c.read) << c.path;
        EXPECT_EQ(problem, c.problem) << c.path;
    }
    // A directory: on POSIX systems it opens and cannot be read, on Windows it does not open.
    Settings settings;
    std::string problem;
    EXPECT_FALSE(ReadSettingsFile(directory.string(), settings, problem));
#ifdef _WIN32
    // Only the beginning is compared, because the reason Windows gives after it is not fixed here.
    EXPECT_EQ(problem.rfind("cannot open settings file '" + directory.string() + "': ", 0), 0u) << problem;
#else
    EXPECT_EQ(problem, "cannot read settings file '" + directory.string() + "': " + std::strerror(EISDIR));
#endif
    // Starting from empty settings makes sure that the flags below come from this file alone. It
    // has only an snmp key, so hasWsd must stay false.
    settings = Settings();
    ASSERT_TRUE(ReadSettingsFile(good, settings, problem));
    EXPECT_TRUE(settings.hasSnmp);
    EXPECT_TRUE(settings.snmp.enabled);
    EXPECT_FALSE(settings.hasWsd);
    fs::remove_all(directory);
}

}  // namespace
