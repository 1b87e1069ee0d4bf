// The exact bytes of requests and replies for the cases where the layout is easy to get wrong:
// empty strings and lists, interface references as arguments and results, out-of-range
// enumeration values, flags, and the root stub's answer to the version query.
#include <gtest/gtest.h>

#include <functional>

#include "support/Reports.h"
#include "support/ServiceRig.h"

namespace {

using namespace quelt::iface::fenwari;
using namespace testing_support;

// The nine bytes in front of a request's arguments: object id in four bytes, lowest first, module
// id 1 in one byte, method id in four bytes. Only the lowest byte of either id is filled in, so
// the helper holds for ids from 0 to 255. Method 0x0D on object 2, for instance, gives 2, 0, 0, 0,
// 1, 13, 0, 0, 0.
Bytes Header(std::int32_t objectId, std::uint8_t methodId) {
    return Bytes{static_cast<std::uint8_t>(objectId), 0, 0, 0, 1, methodId, 0, 0, 0};
}

// Takes the head by value so that it can append to its own copy and return it.
Bytes Join(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// One call and its expected trace on both ends. The rows below fill the fields by position, so a
// new field belongs at the end or every row has to change. Replies carry no header, which is why
// an object reference comes back as four bare bytes.
struct ExactCase {
    const char* name;
    // May also prepare the implementation objects in the rig before it calls, and may look at what
    // they received afterwards.
    std::function<std::string(Rig&)> call;  // calls a proxy; describes what came back
    Bytes request;                          // what the calling end sent
    Bytes reply;                            // what the implementing end's stub answered
    std::vector<std::string> calls;         // what reached the implementation
    std::string result;
};

// Integers go out in four bytes, lowest first, strings and lists begin with a count of that form,
// and flags take one byte. So "abc" is 3, 0, 0, 0 and three letters, and an empty string or list
// is still four zero bytes. The version reply 4, 3, 2, 1 reads as 0x01020304, which is 16909060,
// and FB FF FF FF reads as -5. An enumeration value travels as its number, known or not: button 9
// and button -7 arrive as sent.
std::vector<ExactCase> Cases() {
    // The reply of a void method: the stub still answers, with no bytes in it.
    const Bytes none;
    return {
        {"registerClient with a name",
         [](Rig& r) { return Same(r.peripherals->registerClient("abc"), r.session); },
         Join(Header(kPeripheralsId, 3), {3, 0, 0, 0, 'a', 'b', 'c'}),
         {kSessionId, 0, 0, 0},
         {"Peripherals.registerClient(abc)"},
         "same"},
        {"registerClient with an empty name",
         [](Rig& r) { return Same(r.peripherals->registerClient(""), r.session); },
         Join(Header(kPeripheralsId, 3), {0, 0, 0, 0}),
         {kSessionId, 0, 0, 0},
         {"Peripherals.registerClient()"},
         "same"},
        {"registerSnmpSettings",
         [](Rig& r) { return r.peripherals->registerSnmpSettings("n", r.snmpImpl), std::string(); },
         Join(Header(kPeripheralsId, 4), {1, 0, 0, 0, 'n', kSnmpId, 0, 0, 0}),
         none,
         {"Peripherals.registerSnmpSettings(n, object)"},
         ""},
        {"unregisterSnmpSettings",
         [](Rig& r) { return r.peripherals->unregisterSnmpSettings(r.snmpImpl), std::string(); },
         Join(Header(kPeripheralsId, 5), {kSnmpId, 0, 0, 0}),
         none,
         {"Peripherals.unregisterSnmpSettings(object)"},
         ""},
        {"registerWsdPrintSettings",
         [](Rig& r) { return r.peripherals->registerWsdPrintSettings("w", r.wsdImpl), std::string(); },
         Join(Header(kPeripheralsId, 6), {1, 0, 0, 0, 'w', kWsdId, 0, 0, 0}),
         none,
         {"Peripherals.registerWsdPrintSettings(w, object)"},
         ""},
        {"unregisterWsdPrintSettings",
         [](Rig& r) { return r.peripherals->unregisterWsdPrintSettings(r.wsdImpl), std::string(); },
         Join(Header(kPeripheralsId, 7), {kWsdId, 0, 0, 0}),
         none,
         {"Peripherals.unregisterWsdPrintSettings(object)"},
         ""},
        {"setFirstFlag(true)",
         [](Rig& r) { return r.session->setFirstFlag(true), std::string(); },
         Join(Header(kSessionId, 0x0D), {1}),
         none,
         {"ServerSession.setFirstFlag(1)"},
         ""},
        {"setThirdFlag(false)",
         [](Rig& r) { return r.session->setThirdFlag(false), std::string(); },
         Join(Header(kSessionId, 0x0F), {0}),
         none,
         {"ServerSession.setThirdFlag(0)"},
         ""},
        {"registerConsoleObserver",
         [](Rig& r) { return Same(r.session->registerConsoleObserver(), r.console); },
         Header(kSessionId, 0x10),
         {kConsoleId, 0, 0, 0},
         {"ServerSession.registerConsoleObserver()"},
         "same"},
        {"signalSession",
         [](Rig& r) { return r.session->signalSession(), std::string(); },
         Header(kSessionId, 0x14),
         none,
         {"ServerSession.signalSession()"},
         ""},
        {"registerButtonObserver",
         [](Rig& r) {
             // The client passes its implementation object and only the object id crosses. The
             // server's implementation must end up with the proxy the rig already has for that id,
             // which the next line compares.
             r.session->registerButtonObserver(r.buttonImpl);
             return Same(r.sessionImpl->buttonObserver, r.button);
         },
         Join(Header(kSessionId, 0x0A), {kButtonId, 0, 0, 0}),
         none,
         {"ServerSession.registerButtonObserver(object)"},
         "same"},
        {"registerPeripheralsLightObserver",
         [](Rig& r) {
             // Same path as the button observer, under method id 0x13. The call returns nothing,
             // so the description is taken from what the session implementation stored.
             r.session->registerPeripheralsLightObserver(r.lightImpl);
             return Same(r.sessionImpl->lightObserver, r.light);
         },
         Join(Header(kSessionId, 0x13), {kLightId, 0, 0, 0}),
         none,
         {"ServerSession.registerPeripheralsLightObserver(object)"},
         "same"},
        {"sendButton with a value outside the enumeration",
         [](Rig& r) { return r.session->sendButton(static_cast<Button>(9)), std::string(); },
         Join(Header(kSessionId, 0x0B), {9, 0, 0, 0}),
         none,
         {"ServerSession.sendButton(9)"},
         ""},
        {"updateLights with an empty list",
         [](Rig& r) { return r.session->updateLights({}), std::string(); },
         Join(Header(kSessionId, 0x0C), {0, 0, 0, 0}),
         none,
         {"ServerSession.updateLights([])"},
         ""},
        {"setMultiTouchConsole(true)",
         [](Rig& r) { return ToString(r.console->setMultiTouchConsole(true)); },
         Join(Header(kConsoleId, 0x27), {1}),
         {0},
         {"Console.setMultiTouchConsole(1)"},
         "0"},
        {"getVersion",
         [](Rig& r) { return ToString(r.console->getVersion()); },
         Header(kConsoleId, 0x23),
         {4, 3, 2, 1},
         {"Console.getVersion()"},
         "16909060"},
        {"getModel",
         [](Rig& r) { return ToString(r.console->getModel()); },
         Header(kConsoleId, 0x24),
         {0xFB, 0xFF, 0xFF, 0xFF},
         {"Console.getModel()"},
         "-5"},
        {"signalConsole",
         [](Rig& r) { return r.console->signalConsole(), std::string(); },
         Header(kConsoleId, 0x22),
         none,
         {"Console.signalConsole()"},
         ""},
        {"getAttributes with only the refresh rate set",
         [](Rig& r) {
             // Each of the nine attributes takes a presence byte, followed by four bytes of value
             // when it is set. The refresh rate is the eighth, so the reply is seven zeros, a 1,
             // then 3C 00 00 00 for 60, then a zero for the ninth: 9 + 4 = 13 bytes.
             r.consoleImpl->attributes.setRefreshRate(60);
             return ToString(r.console->getAttributes().getRefreshRate());
         },
         Header(kConsoleId, 0x20),
         {0, 0, 0, 0, 0, 0, 0, 1, 0x3C, 0, 0, 0, 0},
         {"Console.getAttributes()"},
         "60"},
        {"SNMP getEnabled",
         [](Rig& r) { return ToString(r.snmp->getEnabled()); },
         Header(kSnmpId, 0x2D),
         {1},
         {"SnmpSettings.getEnabled()"},
         "1"},
        {"SNMP getPpmPpgMibEnabled",
         [](Rig& r) { return ToString(r.snmp->getPpmPpgMibEnabled()); },
         Header(kSnmpId, 0x36),
         {1},
         {"SnmpSettings.getPpmPpgMibEnabled()"},
         "1"},
        {"SNMP getV3EngineId when empty",
         [](Rig& r) { return "[" + r.snmp->getV3EngineId() + "]"; },
         Header(kSnmpId, 0x33),
         {0, 0, 0, 0},
         {"SnmpSettings.getV3EngineId()"},
         "[]"},
        {"SNMP getV1V2cCommunities when there are none",
         [](Rig& r) { return ToString(r.snmp->getV1V2cCommunities()); },
         Header(kSnmpId, 0x31),
         {0, 0, 0, 0},
         {"SnmpSettings.getV1V2cCommunities()"},
         "[]"},
        {"notifyButton(BUTTON_GO)",
         [](Rig& r) { return r.button->notifyButton(BUTTON_GO), std::string(); },
         Join(Header(kButtonId, 0x17), {2, 0, 0, 0}),
         none,
         {"ButtonNotifications.notifyButton(2)"},
         ""},
        {"notifyButton with a value outside the enumeration",
         [](Rig& r) { return r.button->notifyButton(static_cast<Button>(-7)), std::string(); },
         Join(Header(kButtonId, 0x17), {0xF9, 0xFF, 0xFF, 0xFF}),
         none,
         {"ButtonNotifications.notifyButton(-7)"},
         ""},
        {"notifyPrimarySleepButton",
         [](Rig& r) { return r.sleep->notifyPrimarySleepButton(), std::string(); },
         Header(kSleepId, 0x2A),
         none,
         {"PrimarySleepButtonNotifications.notifyPrimarySleepButton()"},
         ""},
        {"notifyPeripheralsState with an empty list",
         [](Rig& r) { return r.state->notifyPeripheralsState({}), std::string(); },
         Join(Header(kStateId, 0x1A), {0, 0, 0, 0}),
         none,
         {"PeripheralsStateNotifications.notifyPeripheralsState([])"},
         ""},
        {"notifyLightUpdates with an empty list",
         [](Rig& r) { return r.light->notifyLightUpdates({}), std::string(); },
         Join(Header(kLightId, 0x1D), {0, 0, 0, 0}),
         none,
         {"PeripheralsLightNotifications.notifyLightUpdates([])"},
         ""},
        {"notifyLightUpdates with three updates",
         [](Rig& r) {
             // The third update uses numbers that have no enumerator. They cross unchanged as 40
             // and FF FF FF FF; only the printed text calls them unknown. The argument is a count
             // of 4 bytes and three updates of 8, so 28 bytes after the header.
             r.light->notifyLightUpdates({MakeLightUpdate(LIGHT_USB, LIGHTSTATE_BLINK),
                                          MakeLightUpdate(LIGHT_LIGHT_GUIDE_GREEN, LIGHTSTATE_ON),
                                          MakeLightUpdate(static_cast<Light>(40), static_cast<LightState>(-1))});
             return std::string();
         },
         Join(Header(kLightId, 0x1D),
              {3, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 11, 0, 0, 0, 1, 0, 0, 0, 40, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
         none,
         {"PeripheralsLightNotifications.notifyLightUpdates([LightUpdate; light_name=LIGHT_USB; "
          "state=LIGHTSTATE_BLINK, LightUpdate; light_name=LIGHT_LIGHT_GUIDE_GREEN; state=LIGHTSTATE_ON, "
          "LightUpdate; light_name=unknown Light; state=unknown LightState])"},
         ""},
    };
}

// Each row gets its own rig and capture, so the first entry of a list always belongs to the row's
// one call and reports from one row cannot leak into the next.
TEST(ServiceBytes, RequestsAndRepliesHoldExactlyTheseBytes) {
    for (const ExactCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        trace_standin::Capture capture;
        Rig rig;
        // Must come first: the lines below work out from the recorded traffic which end did the
        // calling.
        EXPECT_EQ(c.call(rig), c.result);
        // Interfaces are called from both ends. If the client sent nothing the server is taken as
        // the caller; should neither have sent, the size check below fails on the server's empty
        // list.
        const bool serverCalls = rig.client->sent.empty();
        LoopbackHandler& caller = serverCalls ? *rig.server : *rig.client;
        LoopbackHandler& callee = serverCalls ? *rig.client : *rig.server;
        // Exactly one request, and fatal otherwise, because the next line reads the first element.
        ASSERT_EQ(caller.sent.size(), 1u);
        EXPECT_EQ(BytesOf(*caller.sent[0]), c.request);
        // The size asked for when the request was allocated equals the bytes written, so the proxy
        // neither over-reserves nor makes the stream grow.
        EXPECT_EQ(caller.allocated.at(0), static_cast<int>(c.request.size()));
        // Holds for void methods too, whose one reply is the empty one.
        ASSERT_EQ(callee.repliesMade.size(), 1u);
        EXPECT_EQ(callee.repliesMade[0], c.reply);
        EXPECT_EQ(rig.log->calls, c.calls);
        // An enumeration value outside its range or an empty list is ordinary traffic and must not
        // cause a fatal report.
        EXPECT_TRUE(capture.Fatals().empty());
    }
}

// A provider that the client hands over for the first time gets a new object id on the client's
// end; withdrawing it sends the same id, and the server receives the very proxy it got first.
TEST(ServiceBytes, RegisteringAndWithdrawingAProviderSendTheSameObjectId) {
    // Uses new providers and not the rig's own, which already have fixed ids. The client's end
    // numbers new objects from 100 here, in the order they are first handed over.
    Rig rig;
    auto snmp = std::make_shared<FakeSnmpSettings>(rig.log);
    auto wsd = std::make_shared<FakeWsdPrintSettings>(rig.log);
    // The order of these four calls fixes the expected bytes: the SNMP provider is handed over
    // first and becomes 100, the WSD provider becomes 101. A withdrawal has to find the id given
    // before and not draw a new one.
    rig.peripherals->registerSnmpSettings("s", snmp);
    rig.peripherals->registerWsdPrintSettings("w", wsd);
    rig.peripherals->unregisterSnmpSettings(snmp);
    rig.peripherals->unregisterWsdPrintSettings(wsd);

    ASSERT_EQ(rig.client->sent.size(), 4u);
    EXPECT_EQ(BytesOf(*rig.client->sent[0]), Join(Header(kPeripheralsId, 4), {1, 0, 0, 0, 's', 100, 0, 0, 0}));
    EXPECT_EQ(BytesOf(*rig.client->sent[1]), Join(Header(kPeripheralsId, 6), {1, 0, 0, 0, 'w', 101, 0, 0, 0}));
    // A withdrawal carries the reference alone, without the name, so its argument is just the four
    // bytes of the id.
    EXPECT_EQ(BytesOf(*rig.client->sent[2]), Join(Header(kPeripheralsId, 5), {100, 0, 0, 0}));
    EXPECT_EQ(BytesOf(*rig.client->sent[3]), Join(Header(kPeripheralsId, 7), {101, 0, 0, 0}));
    // The implementation records a provider at registration and again at withdrawal, hence two
    // entries for one provider.
    ASSERT_EQ(rig.peripheralsImpl->snmpProviders.size(), 2u);
    // Two null pointers would compare equal on the next line, so null is ruled out first.
    EXPECT_NE(rig.peripheralsImpl->snmpProviders[0], nullptr);
    EXPECT_EQ(rig.peripheralsImpl->snmpProviders[0], rig.peripheralsImpl->snmpProviders[1]);
    ASSERT_EQ(rig.peripheralsImpl->wsdProviders.size(), 2u);
    EXPECT_NE(rig.peripheralsImpl->wsdProviders[0], nullptr);
    EXPECT_EQ(rig.peripheralsImpl->wsdProviders[0], rig.peripheralsImpl->wsdProviders[1]);

    // The server's proxy is the way back to the client's very provider.
    snmp->engineId = "engine";
    // Calls back from the server through the stored proxy. The value was set on the client's
    // object directly, so it can only arrive if the proxy's id leads to that object.
    EXPECT_EQ(rig.peripheralsImpl->snmpProviders[0]->getV3EngineId(), "engine");
}

// The same console handed out twice arrives as the one proxy, whose release then carries count 2.
TEST(ServiceBytes, AConsoleHandedOutTwiceIsOneProxyReleasedWithCountTwo) {
    Rig rig;
    auto console = std::make_shared<FakeConsole>(rig.log);
    // Replaces the rig's console with one that has not crossed yet, so the count of its references
    // starts with the two calls below.
    rig.sessionImpl->console = console;
    auto first = rig.session->registerConsoleObserver();
    auto second = rig.session->registerConsoleObserver();
    // Fatal, because two null results would also pass as the same proxy.
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(rig.server->repliesMade.at(0), rig.server->repliesMade.at(1)) << "the same object id";
    // The second pointer still holds the proxy, so nothing is sent yet. Only the next reset
    // destroys it, and its destructor sends the release.
    first.reset();
    second.reset();
    // Two calls to registerConsoleObserver and one release. A release per pointer would make four.
    ASSERT_EQ(rig.client->sent.size(), 3u);
    const Bytes release = BytesOf(*rig.client->sent[2]);
    // The object id is taken from the first reply, whose lowest byte is enough for Header. Method
    // 30 is the console's release, and its argument is the number of references that arrived, here
    // 2.
    EXPECT_EQ(release, Join(Header(rig.server->repliesMade[0][0], 30), {2, 0, 0, 0}));
    // The stub's side saw the same thing: one release with the full count, so what was counted up
    // at hand-out is given back in a single step.
    ASSERT_EQ(rig.server->releases.size(), 1u);
    EXPECT_EQ(rig.server->releases[0].interfaceName, "Console");
    EXPECT_EQ(rig.server->releases[0].count, 2);
}

TEST(ServiceBytes, TheRootAnswersTheVersionQueryWithItselfAndItsVersion) {
    trace_standin::Capture capture;
    Rig rig;
    // The stub is called directly, without a proxy or the loopback in between, because the query
    // has module id 0 and none of the proxies here sends it.
    auto root = rig.server->stubs.at(kPeripheralsId);
    // Forgets what building the rig recorded, so that the event list below holds this call alone.
    rig.server->events.clear();
    // The query as the runtime hands it over: object id 0 consumed, module id 0, method id 0.
    auto request = StreamOf(Bytes(9, 0));
    // Consumes the object id. The stub starts reading at the module id, so without this it would
    // take the first zeros for something else.
    request->Read(4);

    auto reply = root->Receive(request, rig.server);

    ASSERT_NE(reply, nullptr);
    // Four bytes of the root's own object id, then the version as a string: length 5 and five
    // characters. That makes 4 + 4 + 5 = 13, the size allocated.
    EXPECT_EQ(BytesOf(*reply), (Bytes{kPeripheralsId, 0, 0, 0, 5, 0, 0, 0, '6', '.', '2', '.', '0'}));
    // A capacity equal to the content shows the stream was sized right at the start and did not
    // grow.
    EXPECT_EQ(reply->Capacity(), 13u);
    // In this answer the reply is allocated before the request is given back, unlike the method
    // calls, which free the request first.
    EXPECT_EQ(rig.server->events, (std::vector<std::string>{"Allocate 13", "Free"}));
    EXPECT_TRUE(rig.log->calls.empty());
    EXPECT_TRUE(capture.Fatals().empty());
    // Handing out its own reference counted once more on the root's stub.
    EXPECT_EQ(root->DecreaseReferenceCount(2), 0);
}

}  // namespace
