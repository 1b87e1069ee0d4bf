// The whole service as a client program and a server program use it, through IPeripherals::Connect
// and IPeripherals::RegisterServer only, over each transport of the runtime: every method of every
// interface in both directions, and afterwards nothing left on either side.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fenwari/IPeripherals.h"
#include "fenwari/ToString.h"
#include "ostrel/ostrel.h"
#include "support/Fakes.h"
#include "support/IsolatedRuntime.h"
#include "support/ServiceRuntime.h"
#include "support/ValueBuilders.h"
#include "support/Wait.h"
#include "trace_standin/Capture.h"

namespace {

namespace fw = quelt::iface::fenwari;
namespace ostrel = quelt::proglibs::ostrel;
using namespace fw;
using namespace testing_support;

// The server program's root: each client gets a session and a console of its own, which the root
// does not keep, so that they go when the client lets go of them.
class ServerRoot : public FakePeripherals, public std::enable_shared_from_this<ServerRoot> {
public:
    // The base is initialised before log_, so it gets a copy of the pointer while log still holds
    // it; the move into log_ comes after. Moving in the base initialiser instead would leave log_
    // null.
    explicit ServerRoot(std::shared_ptr<CallLog> log) : FakePeripherals(log), log_(std::move(log)) {}

    // shared_from_this() needs a shared_ptr that already owns the object, so Start can run neither
    // in the constructor nor on a root that lives on the stack.
    void Start() { RegisterServer(shared_from_this()); }
    // Static, because the test calls it after it has reset its own pointer to the root.
    static void Stop() { UnregisterServer(); }

    // The base call is there for its entry in the log, and its return value is dropped. The
    // session owns its console and the caller owns the session; the root keeps only a weak
    // pointer, so the client's release decides how long both live.
    std::shared_ptr<IServerSession> registerClient(std::string clientName) override {
        FakePeripherals::registerClient(std::move(clientName));
        auto console = std::make_shared<FakeConsole>(log_);
        console->attributes.setBrightness(70);
        console->attributes.setDebounceValue(-2);
        console->version = 12;
        console->model = 3400;
        auto made = std::make_shared<FakeServerSession>(log_);
        made->console = console;
        // Session() takes the same mutex, so a thread that reads while a client registers gets a
        // whole pointer, either the old or the new one.
        std::lock_guard<std::mutex> guard(mutex_);
        // Each registration overwrites this, so Session() answers for the client that registered
        // last.
        firstSession_ = made;
        return made;
    }

    // The session of the client; empty once it is gone.
    std::shared_ptr<FakeServerSession> Session() const {
        std::lock_guard<std::mutex> guard(mutex_);
        // The caller gets a strong pointer and extends the session's life for as long as it holds
        // it.
        return firstSession_.lock();
    }

private:
    // Shared with every session and console made here, so their calls form one ordered list with
    // the root's, and the Live and Made counts cover all three.
    std::shared_ptr<CallLog> log_;
    std::weak_ptr<FakeServerSession> firstSession_;
};

// Builds a provider whose answers differ only in the engine id. Fields not set here keep the
// fake's defaults, which read as 1010 for the first four flags and 1 for the Quelt flag; with the
// two set below, the last three read 110.
std::shared_ptr<FakeSnmpSettings> SnmpProvider(const std::shared_ptr<CallLog>& log, const std::string& engineId) {
    auto snmp = std::make_shared<FakeSnmpSettings>(log);
    snmp->communities = {MakeCommunity("public", false), MakeCommunity("private", true)};
    // The percent sign must come through unchanged; it would not if the text were ever used as a
    // format string.
    snmp->authorisations = {MakeAuthorisation("admin", "s3cr%t", true)};
    snmp->engineId = engineId;
    snmp->mavrelMib = true;
    snmp->ppmPpgMib = false;
    return snmp;
}

std::shared_ptr<FakeWsdPrintSettings> WsdProvider(const std::shared_ptr<CallLog>& log, const std::string& address) {
    auto wsd = std::make_shared<FakeWsdPrintSettings>(log);
    wsd->metaDataVersion = 4;
    // The length is given because the text holds a zero byte: nine characters of "urn:uuid:", then
    // 0 and 0x7f, make 11. Built from the bare literal, the string would stop after nine.
    wsd->endPoint = std::string("urn:uuid:\0\x7f", 11);
    wsd->xAddress = address;
    // Negative, so that a lost sign shows in the text that the server reads.
    wsd->instanceId = -8;
    return wsd;
}

// The server program reads every setting of every registered provider, in name order.
std::vector<std::string> ReadProviders(const FakePeripherals& root) {
    std::vector<std::string> read;
    for (auto& [name, p] : root.Registered<ISnmpSettings>()) {
        std::string line = name + ": ";
        // One call per statement keeps the calls in this order. The operands of a single long +
        // expression may be evaluated in any order, and the provider's log is later compared entry
        // by entry with snmpGetters.
        line += ToString(p->getEnabled());
        line += ToString(p->getJobMibEnabled());
        line += ToString(p->getV1V2cEnabled());
        line += ToString(p->getV1V2cWriteAccessEnabled());
        line += " " + ToString(p->getV1V2cCommunities());
        // Fetched once and used twice: a second call would add another getAuthorisations entry to
        // the provider's log and break the comparison.
        const auto authorisations = p->getAuthorisations();
        line += " " + ToString(authorisations);
        line += " [" + p->getV3EngineId() + "] ";
        line += ToString(p->getQueltMibEnabled());
        line += ToString(p->getMavrelMibEnabled());
        line += ToString(p->getPpmPpgMibEnabled());
        read.push_back(line);
        // The text form prints the password as ***, so the real one is read separately to show
        // that it crossed the connection. An empty list gives an empty password instead of an
        // access to element 0.
        read.push_back(name + " password: " + (authorisations.empty() ? "" : authorisations[0].getPassword()));
    }
    for (auto& [name, p] : root.Registered<IWsdPrintSettings>()) {
        std::string line = name + ": ";
        line += ToString(p->getEnabled());
        line += " " + ToString(p->getMetaDataVersion());
        // Joining std::string values keeps the zero byte inside the address.
        line += " [" + p->getEndPointReferenceAddress() + "]";
        line += " [" + p->getXAddress() + "] ";
        line += ToString(p->getWsdInstanceId());
        read.push_back(line);
    }
    return read;
}

// Builds the log entries expected of calls without arguments: "SnmpSettings" with "getEnabled"
// gives "SnmpSettings.getEnabled()".
std::vector<std::string> Getters(const std::string& interfaceName, const std::vector<const char*>& names) {
    std::vector<std::string> calls;
    for (const char* name : names) calls.push_back(interfaceName + "." + name + "()");
    return calls;
}

// Button constants convert to int on the way in, as the fakes log a button by its number and not
// by its name.
std::string Number(int value) {
    return std::to_string(value);
}

// The name becomes the suffix of the test's name; the transport goes to the runtime.
struct Transport {
    const char* name;
    ostrel_standin::Transport transport;
};

// Holds no state: the test body owns everything, because it has to control the order in which
// things are released.
class WholeService : public ::testing::TestWithParam<Transport> {};

TEST_P(WholeService, ClientAndServerUseEveryInterfaceAndLeaveNothingBehind) {
    trace_standin::Capture capture;
    IsolatedRuntime runtime(GetParam().transport);
    auto serverLog = std::make_shared<CallLog>();
    auto clientLog = std::make_shared<CallLog>();
    std::map<std::string, std::shared_ptr<CallLog>> providerLogs;
    for (const char* provider : {"engine-a", "engine-b", "http://a/", "http://b/"})
        providerLogs[provider] = std::make_shared<CallLog>();

    auto server = std::make_shared<ServerRoot>(serverLog);
    std::weak_ptr<ServerRoot> serverAlive = server;
    server->Start();

    std::weak_ptr<ostrel::ConnectionHandler> clientEnd;
    std::weak_ptr<ostrel::ConnectionHandler> serverEnd;
    std::vector<std::string> readByServer;
    {
        // The client program.
        auto root = IPeripherals::Connect();
        ASSERT_NE(root, nullptr);
        clientEnd = dynamic_cast<ostrel::IProxy&>(*root).GetConnectionHandler();
        auto session = root->registerClient("panel");
        ASSERT_NE(session, nullptr);
        session->registerButtonObserver(std::make_shared<FakeButtonNotifications>(clientLog));
        session->registerPeripheralsStateObserver(std::make_shared<FakePeripheralsStateNotifications>(clientLog));
        session->registerPrimarySleepButtonObserver(std::make_shared<FakePrimarySleepButtonNotifications>(clientLog));
        session->registerPeripheralsLightObserver(std::make_shared<FakePeripheralsLightNotifications>(clientLog));

        auto console = session->registerConsoleObserver();
        ASSERT_NE(console, nullptr);
        EXPECT_EQ(console, session->registerConsoleObserver()) << "the one console arrives as one proxy";
        ConsoleAttributes attributes = console->getAttributes();
        EXPECT_EQ(attributes.getBrightness(), 70);
        EXPECT_EQ(attributes.getDebounceValue(), -2);
        EXPECT_FALSE(attributes.hasContrast());
        attributes.setContrast(40);
        attributes.clearBrightness();
        console->setAttributes(attributes);
        EXPECT_EQ(console->getAttributes(), attributes);
        EXPECT_EQ(console->getVersion(), 12);
        EXPECT_EQ(console->getModel(), 3400);
        EXPECT_TRUE(console->isMultiTouchConsolePossible());
        EXPECT_FALSE(console->getMultiTouchConsole());
        EXPECT_FALSE(console->setMultiTouchConsole(true)) << "the server's answer, not the value sent";
        EXPECT_TRUE(console->getMultiTouchConsole());
        console->signalConsole();

        session->updateLights({MakeLightUpdate(LIGHT_GO_BUTTON, LIGHTSTATE_BLINK),
                               MakeLightUpdate(LIGHT_ALERT_LAMP_YELLOW, LIGHTSTATE_ON)});
        session->sendButton(BUTTON_GO);
        session->setFirstFlag(true);
        session->setSecondFlag(false);
        session->setThirdFlag(true);
        session->signalSession();

        // Each provider logs on its own, so that each getter is seen to reach the provider asked.
        auto snmpA = SnmpProvider(providerLogs["engine-a"], "engine-a");
        auto snmpB = SnmpProvider(providerLogs["engine-b"], "engine-b");
        auto wsdA = WsdProvider(providerLogs["http://a/"], "http://a/");
        auto wsdB = WsdProvider(providerLogs["http://b/"], "http://b/");
        root->registerSnmpSettings("snmp-a", snmpA);
        root->registerSnmpSettings("snmp-b", snmpB);
        root->registerWsdPrintSettings("wsd-a", wsdA);
        root->registerWsdPrintSettings("wsd-b", wsdB);

        // The server program, meanwhile: it notifies every observer and reads every provider.
        {
            auto serverSession = server->Session();
            ASSERT_NE(serverSession, nullptr);
            auto buttons = serverSession->ButtonObserver();
            ASSERT_NE(buttons, nullptr);
            serverEnd = dynamic_cast<ostrel::IProxy&>(*buttons).GetConnectionHandler();
            buttons->notifyButton(BUTTON_SLEEP);
            serverSession->SleepObserver()->notifyPrimarySleepButton();
            serverSession->StateObserver()->notifyPeripheralsState({});
            serverSession->StateObserver()->notifyPeripheralsState(
                {MakeError(ERRORTYPE_PE, "E1", "m1", "paper jam"), MakeError(ERRORTYPE_WARNING, "", "", ""),
                 MakeError(static_cast<ErrorType>(17), "E%s", "m\xff", "toner\nlow")});
            serverSession->LightObserver()->notifyLightUpdates({MakeLightUpdate(LIGHT_USB, LIGHTSTATE_ON)});
            readByServer = ReadProviders(*server);
        }

        // Withdrawn in the other order: the server must recognise each by identity.
        root->unregisterSnmpSettings(snmpB);
        root->unregisterSnmpSettings(snmpA);
        root->unregisterWsdPrintSettings(wsdB);
        root->unregisterWsdPrintSettings(wsdA);
        EXPECT_EQ(server->Withdrawn(), (std::vector<std::string>{"snmp-b", "snmp-a", "wsd-b", "wsd-a"}));
        EXPECT_TRUE(server->Registered<ISnmpSettings>().empty());
        EXPECT_TRUE(server->Registered<IWsdPrintSettings>().empty());
        server->Drop();  // the server program lets go of the withdrawn providers
        // The client lets go of everything here.
    }

    EXPECT_EQ(serverLog->Take(),
              (std::vector<std::string>{
                  "Peripherals.registerClient(panel)",
                  "ServerSession.registerButtonObserver(object)",
                  "ServerSession.registerPeripheralsStateObserver(object)",
                  "ServerSession.registerPrimarySleepButtonObserver(object)",
                  "ServerSession.registerPeripheralsLightObserver(object)",
                  "ServerSession.registerConsoleObserver()",
                  "ServerSession.registerConsoleObserver()",
                  "Console.getAttributes()",
                  "Console.setAttributes(ConsoleAttributes; brightness='none'; contrast=40; sharpness='none'; "
                  "horizontal_position='none'; vertical_position='none'; horizontal_size='none'; "
                  "vertical_size='none'; refresh_rate='none'; debounce_value=-2)",
                  "Console.getAttributes()",
                  "Console.getVersion()",
                  "Console.getModel()",
                  "Console.isMultiTouchConsolePossible()",
                  "Console.getMultiTouchConsole()",
                  "Console.setMultiTouchConsole(1)",
                  "Console.getMultiTouchConsole()",
                  "Console.signalConsole()",
                  "ServerSession.updateLights([LightUpdate; light_name=LIGHT_GO_BUTTON; state=LIGHTSTATE_BLINK, "
                  "LightUpdate; light_name=LIGHT_ALERT_LAMP_YELLOW; state=LIGHTSTATE_ON])",
                  "ServerSession.sendButton(" + Number(BUTTON_GO) + ")",
                  "ServerSession.setFirstFlag(1)",
                  "ServerSession.setSecondFlag(0)",
                  "ServerSession.setThirdFlag(1)",
                  "ServerSession.signalSession()",
                  "Peripherals.registerSnmpSettings(snmp-a, object)",
                  "Peripherals.registerSnmpSettings(snmp-b, object)",
                  "Peripherals.registerWsdPrintSettings(wsd-a, object)",
                  "Peripherals.registerWsdPrintSettings(wsd-b, object)",
                  "Peripherals.unregisterSnmpSettings(object)",
                  "Peripherals.unregisterSnmpSettings(object)",
                  "Peripherals.unregisterWsdPrintSettings(object)",
                  "Peripherals.unregisterWsdPrintSettings(object)",
              }));

    const std::string snmpValues =
        ": 1010 [Community; community_name=public; readwrite=0, Community; community_name=private; readwrite=1] "
        "[Authorisation; user=admin; password=***; readwrite=1] [";
    const std::string endPoint("urn:uuid:\0\x7f", 11);
    EXPECT_EQ(readByServer, (std::vector<std::string>{
                                "snmp-a" + snmpValues + "engine-a] 110",
                                "snmp-a password: s3cr%t",
                                "snmp-b" + snmpValues + "engine-b] 110",
                                "snmp-b password: s3cr%t",
                                "wsd-a: 1 4 [" + endPoint + "] [http://a/] -8",
                                "wsd-b: 1 4 [" + endPoint + "] [http://b/] -8",
                            }));

    std::vector<std::string> expectedClient = {
        "ButtonNotifications.notifyButton(" + Number(BUTTON_SLEEP) + ")",
        "PrimarySleepButtonNotifications.notifyPrimarySleepButton()",
        "PeripheralsStateNotifications.notifyPeripheralsState([])",
        "PeripheralsStateNotifications.notifyPeripheralsState([Error; error_type=ERRORTYPE_PE; code=E1; mri=m1; "
        "message=paper jam, Error; error_type=ERRORTYPE_WARNING; code=; mri=; message=, "
        "Error; error_type=unknown ErrorType; code=E%s; mri=m\xff; message=toner\nlow])",
        "PeripheralsLightNotifications.notifyLightUpdates([LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_ON])",
    };
    const auto snmpGetters =
        Getters("SnmpSettings", {"getEnabled", "getJobMibEnabled", "getV1V2cEnabled", "getV1V2cWriteAccessEnabled",
                                 "getV1V2cCommunities", "getAuthorisations", "getV3EngineId", "getQueltMibEnabled",
                                 "getMavrelMibEnabled", "getPpmPpgMibEnabled"});
    const auto wsdGetters =
        Getters("WsdPrintSettings",
                {"getEnabled", "getMetaDataVersion", "getEndPointReferenceAddress", "getXAddress", "getWsdInstanceId"});
    EXPECT_EQ(clientLog->Take(), expectedClient);
    for (const char* provider : {"engine-a", "engine-b"}) EXPECT_EQ(providerLogs[provider]->Take(), snmpGetters);
    for (const char* provider : {"http://a/", "http://b/"}) EXPECT_EQ(providerLogs[provider]->Take(), wsdGetters);

    // Both sides have let go: every stub is released, so every object they held is gone, and
    // neither end of the connection is left.
    auto clientLive = [&] {
        int live = clientLog->Live();
        for (auto& entry : providerLogs) live += entry.second->Live();
        return live;
    };
    EXPECT_TRUE(WaitFor("the client's objects to go", [&] { return clientLive() == 0; }))
        << clientLive() << " client objects left";
    EXPECT_TRUE(WaitFor("the server's objects besides the root to go", [&] { return serverLog->Live() == 1; }))
        << serverLog->Live() - 1 << " server objects left besides the root";
    EXPECT_TRUE(WaitFor("the client's end of the connection to go", [&] { return clientEnd.expired(); }));
    server.reset();
    ServerRoot::Stop();
    EXPECT_TRUE(WaitFor("the server's end of the connection to go", [&] { return serverEnd.expired(); }));
    EXPECT_FALSE(serverAlive.expired()) << "the library keeps the root implementation until it is replaced";
    ForgetServer();
    EXPECT_TRUE(serverAlive.expired());
    EXPECT_EQ(serverLog->Live(), 0);
    EXPECT_EQ(clientLog->Made(), 4) << "four observers";
    for (auto& entry : providerLogs) EXPECT_EQ(entry.second->Made(), 1) << entry.first;
    EXPECT_EQ(serverLog->Made(), 3) << "root, session, console";

    EXPECT_TRUE(capture.Fatals().empty());
    for (auto& fatal : capture.Fatals()) ADD_FAILURE() << fatal.source << ":" << fatal.line << " " << fatal.text;
}

// The returned name becomes part of the test's name, so each must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Transports, WholeService,
                         ::testing::Values(Transport{"InProcess", ostrel_standin::Transport::InProcess},
                                           Transport{"Socket", ostrel_standin::Transport::Socket}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return info.param.name; });

}  // namespace
