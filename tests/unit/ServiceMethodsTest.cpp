// Every method of every interface, followed from the proxy through the bytes into the stub and
// back: request size and header, the one implementation call it causes, the reply size and the
// decoded result. Then what every stub does with the ids that are not its own, and how each proxy
// treats a missing reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fenwari/Protocol.h"
#include "support/Reports.h"
#include "support/ServiceRig.h"

namespace {

using namespace quelt::iface::fenwari;
using namespace testing_support;

// One method with its sizes, its effect and its behaviour when the reply is lost. The rows are
// filled by position. A request is the 9-byte header plus the arguments, so registerClient("abc")
// takes 9 + 4 + 3 = 16 bytes; a reply has no header, so the session reference it returns takes 4.
struct MethodCase {
    std::int32_t id;
    std::int32_t objectId;                  // the proxy that makes the call
    int requestSize;                        // exactly what the proxy allocates and writes
    int replySize;                          // exactly what the stub allocates and writes; 0 for a void method
    std::string expectedCall;               // the one call that reaches the implementation
    // Gets a rig of its own for each run and may set up the implementation object before calling.
    // It has to return something sensible without a reply as well, since the same function is used
    // in the lost-reply tests.
    std::function<std::string(Rig&)> call;  // calls the proxy; describes what came back
    std::string expectedResult;
    // The tests also read 0 as the mark of a void method: no report is expected then and the empty
    // reply is freed. It therefore has to be 0 exactly where the reply size is 0.
    int lostLine;            // where a missing reply is reported; 0: not tested
    // For the registration methods this describes what reached the implementation, so it is none
    // or null when the request got lost on the way.
    std::string lostResult;  // what comes back without a reply
};

// Two of nine attributes set: nine presence bytes and two values of four bytes make the 17 bytes
// expected of getAttributes.
ConsoleAttributes SomeAttributes() {
    ConsoleAttributes attributes;
    attributes.setBrightness(5);
    attributes.setRefreshRate(60);
    return attributes;
}

// What getAttributes prints when no reply comes: a default record with nothing set. It is
// initialised at start-up, before a test body first calls AllMethods and copies it into the table.
const std::string kNoAttributes = ToString(ConsoleAttributes());

// The rows must stand in the order of protocol::kMethods, one for each entry, because the first
// test compares the two lists index by index. The table is built on the first call and then
// shared, so a test must not keep state in it.
const std::vector<MethodCase>& AllMethods() {
    static const std::vector<MethodCase> cases = {
        // IPeripherals, server side
        {3, kPeripheralsId, 16, 4, "Peripherals.registerClient(abc)",
         [](Rig& r) { return Same(r.peripherals->registerClient("abc"), r.session); }, "same", 91, "null"},
        {4, kPeripheralsId, 19, 0, "Peripherals.registerSnmpSettings(ab, object)",
         [](Rig& r) {
             // The size is 9 for the header, 4 + 2 for the name and 4 for the object id: 19.
             r.peripherals->registerSnmpSettings("ab", r.snmpImpl);
             // The call returns nothing, so the result is read from the providers the
             // implementation recorded: same if the rig's proxy arrived, none if nothing did.
             return Received(r.peripheralsImpl->snmpProviders, r.snmp);
         },
         "same", 0, "none"},
        {5, kPeripheralsId, 13, 0, "Peripherals.unregisterSnmpSettings(object)",
         [](Rig& r) {
             // No name goes along, so the request is the header and the object id, 13 bytes.
             r.peripherals->unregisterSnmpSettings(r.snmpImpl);
             return Received(r.peripheralsImpl->snmpProviders, r.snmp);
         },
         "same", 0, "none"},
        {6, kPeripheralsId, 17, 0, "Peripherals.registerWsdPrintSettings(, object)",
         [](Rig& r) {
             // An empty name still costs its four bytes of length: 9 + 4 + 0 + 4 = 17.
             r.peripherals->registerWsdPrintSettings("", r.wsdImpl);
             return Received(r.peripheralsImpl->wsdProviders, r.wsd);
         },
         "same", 0, "none"},
        {7, kPeripheralsId, 13, 0, "Peripherals.unregisterWsdPrintSettings(object)",
         [](Rig& r) {
             r.peripherals->unregisterWsdPrintSettings(r.wsdImpl);
             return Received(r.peripheralsImpl->wsdProviders, r.wsd);
         },
         "same", 0, "none"},
        // IServerSession, server side
        {10, kSessionId, 13, 0, "ServerSession.registerButtonObserver(object)",
         [](Rig& r) {
             // The client's object is passed in and the server's implementation receives a proxy
             // for it; what is compared is that stored proxy, not the object.
             r.session->registerButtonObserver(r.buttonImpl);
             return Same(r.sessionImpl->buttonObserver, r.button);
         },
         "same", 0, "null"},
        {11, kSessionId, 13, 0, "ServerSession.sendButton(4)",
         [](Rig& r) { return r.session->sendButton(BUTTON_SOFT_ON_OFF), std::string(); }, "", 0, ""},
        {12, kSessionId, 29, 0,
         "ServerSession.updateLights([LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK, "
         "LightUpdate; light_name=LIGHT_GO_BUTTON; state=LIGHTSTATE_ON])",
         [](Rig& r) {
             // Four bytes of count and two updates of 8 bytes after the header: 9 + 4 + 16 = 29.
             r.session->updateLights(
                 {MakeLightUpdate(LIGHT_USB, LIGHTSTATE_BLINK), MakeLightUpdate(LIGHT_GO_BUTTON, LIGHTSTATE_ON)});
             return std::string();
         },
         "", 0, ""},
        {13, kSessionId, 10, 0, "ServerSession.setFirstFlag(1)",
         [](Rig& r) { return r.session->setFirstFlag(true), std::string(); }, "", 0, ""},
        {14, kSessionId, 10, 0, "ServerSession.setSecondFlag(0)",
         [](Rig& r) { return r.session->setSecondFlag(false), std::string(); }, "", 0, ""},
        {15, kSessionId, 10, 0, "ServerSession.setThirdFlag(1)",
         [](Rig& r) { return r.session->setThirdFlag(true), std::string(); }, "", 0, ""},
        {16, kSessionId, 9, 4, "ServerSession.registerConsoleObserver()",
         [](Rig& r) { return Same(r.session->registerConsoleObserver(), r.console); }, "same", 185, "null"},
        {17, kSessionId, 13, 0, "ServerSession.registerPeripheralsStateObserver(object)",
         [](Rig& r) {
             // The same shape as the button observer, as for the two registrations after this one.
             // Each stores into a field of its own, so a stub that mixed up the observers would
             // leave the expected field null.
             r.session->registerPeripheralsStateObserver(r.stateImpl);
             return Same(r.sessionImpl->stateObserver, r.state);
         },
         "same", 0, "null"},
        {18, kSessionId, 13, 0, "ServerSession.registerPrimarySleepButtonObserver(object)",
         [](Rig& r) {
             r.session->registerPrimarySleepButtonObserver(r.sleepImpl);
             return Same(r.sessionImpl->sleepObserver, r.sleep);
         },
         "same", 0, "null"},
        {19, kSessionId, 13, 0, "ServerSession.registerPeripheralsLightObserver(object)",
         [](Rig& r) {
             r.session->registerPeripheralsLightObserver(r.lightImpl);
             return Same(r.sessionImpl->lightObserver, r.light);
         },
         "same", 0, "null"},
        {20, kSessionId, 9, 0, "ServerSession.signalSession()",
         [](Rig& r) { return r.session->signalSession(), std::string(); }, "", 0, ""},
        // The button and the two list observers, client side
        {23, kButtonId, 13, 0, "ButtonNotifications.notifyButton(2)",
         [](Rig& r) { return r.button->notifyButton(BUTTON_GO), std::string(); }, "", 0, ""},
        {26, kStateId, 32, 0,
         "PeripheralsStateNotifications.notifyPeripheralsState([Error; error_type=ERRORTYPE_ORE; code=C1; mri=; "
         "message=m])",
         [](Rig& r) {
             // The list holds one error: 4 for the count, 4 for the type, 4 + 2 for the code, 4
             // for the empty mri and 4 + 1 for the message. With the header that is 32.
             return r.state->notifyPeripheralsState({MakeError(ERRORTYPE_ORE, "C1", "", "m")}), std::string();
         },
         "", 0, ""},
        {29, kLightId, 21, 0,
         "PeripheralsLightNotifications.notifyLightUpdates([LightUpdate; light_name=LIGHT_ALERT_LAMP_RED; "
         "state=LIGHTSTATE_ON])",
         [](Rig& r) {
             // One update in the list, so 9 + 4 + 8 = 21. This call goes from the server to the
             // client, like the other notifications.
             return r.light->notifyLightUpdates({MakeLightUpdate(LIGHT_ALERT_LAMP_RED, LIGHTSTATE_ON)}), std::string();
         },
         "", 0, ""},
        // IConsole, server side
        {32, kConsoleId, 9, 17, "Console.getAttributes()",
         [](Rig& r) {
             // Set on the implementation directly, so the values can reach the caller only through
             // the reply.
             r.consoleImpl->attributes = SomeAttributes();
             return ToString(r.console->getAttributes());
         },
         ToString(SomeAttributes()), 87, kNoAttributes},
        {33, kConsoleId, 22, 0,
         "Console.setAttributes(ConsoleAttributes; brightness='none'; contrast=-3; sharpness='none'; "
         "horizontal_position='none'; vertical_position='none'; horizontal_size='none'; vertical_size='none'; "
         "refresh_rate='none'; debounce_value='none')",
         [](Rig& r) {
             // Contrast alone is set: 9 bytes of header, nine presence bytes and one value of four
             // bytes make 22. The expected text shows the other eight as none, so unset must
             // arrive as unset and not as 0.
             ConsoleAttributes attributes;
             attributes.setContrast(-3);
             return r.console->setAttributes(attributes), std::string();
         },
         "", 0, ""},
        {34, kConsoleId, 9, 0, "Console.signalConsole()",
         [](Rig& r) { return r.console->signalConsole(), std::string(); }, "", 0, ""},
        {35, kConsoleId, 9, 4, "Console.getVersion()", [](Rig& r) { return ToString(r.console->getVersion()); },
         "16909060", 132, "0"},
        {36, kConsoleId, 9, 4, "Console.getModel()", [](Rig& r) { return ToString(r.console->getModel()); }, "-5", 148,
         "0"},
        {37, kConsoleId, 9, 1, "Console.isMultiTouchConsolePossible()",
         [](Rig& r) { return ToString(r.console->isMultiTouchConsolePossible()); }, "1", 164, "0"},
        {38, kConsoleId, 9, 1, "Console.getMultiTouchConsole()",
         [](Rig& r) {
             // Set to true because the empty result is 0 as well; with false, a getter that
             // ignored its reply would pass.
             r.consoleImpl->multiTouch = true;
             return ToString(r.console->getMultiTouchConsole());
         },
         "1", 180, "0"},
        // The result is the implementation's, not the value sent.
        {39, kConsoleId, 10, 1, "Console.setMultiTouchConsole(1)",
         [](Rig& r) { return ToString(r.console->setMultiTouchConsole(true)); }, "0", 199, "0"},
        // The primary sleep button observer, client side
        {42, kSleepId, 9, 0, "PrimarySleepButtonNotifications.notifyPrimarySleepButton()",
         [](Rig& r) { return r.sleep->notifyPrimarySleepButton(), std::string(); }, "", 0, ""},
        // ISnmpSettings, client side
        {45, kSnmpId, 9, 1, "SnmpSettings.getEnabled()", [](Rig& r) { return ToString(r.snmp->getEnabled()); }, "1", 88,
         "0"},
        {46, kSnmpId, 9, 1, "SnmpSettings.getJobMibEnabled()",
         [](Rig& r) {
             // Switched on for the same reason as the multi-touch flag: the result must differ
             // from what a lost reply gives. It also helps to tell this flag from its neighbours.
             r.snmpImpl->jobMib = true;
             return ToString(r.snmp->getJobMibEnabled());
         },
         "1", 104, "0"},
        {47, kSnmpId, 9, 1, "SnmpSettings.getV1V2cEnabled()",
         [](Rig& r) { return ToString(r.snmp->getV1V2cEnabled()); }, "1", 120, "0"},
        {48, kSnmpId, 9, 1, "SnmpSettings.getV1V2cWriteAccessEnabled()",
         [](Rig& r) {
             r.snmpImpl->v1v2cWrite = true;
             return ToString(r.snmp->getV1V2cWriteAccessEnabled());
         },
         "1", 136, "0"},
        {49, kSnmpId, 9, 11, "SnmpSettings.getV1V2cCommunities()",
         [](Rig& r) {
             // A count of 4, the name in 4 + 2 and a flag of 1 make 11 bytes.
             r.snmpImpl->communities = {MakeCommunity("ab", true)};
             return ToString(r.snmp->getV1V2cCommunities());
         },
         "[Community; community_name=ab; readwrite=1]", 152, "[]"},
        {50, kSnmpId, 9, 16, "SnmpSettings.getAuthorisations()",
         [](Rig& r) {
             // A count of 4, the user in 4 + 1, the password in 4 + 2 and the flag in 1 make 16
             // bytes.
             r.snmpImpl->authorisations = {MakeAuthorisation("u", "pw", true)};
             auto received = r.snmp->getAuthorisations();
             // Printing an authorisation masks the password, so the first one is appended in the
             // clear to show that it really crossed. The list is empty when the reply is lost, and
             // the check for that keeps received[0] from being read.
             return ToString(received) + (received.empty() ? "" : " " + received[0].getPassword());
         },
         "[Authorisation; user=u; password=***; readwrite=1] pw", 168, "[]"},
        {51, kSnmpId, 9, 7, "SnmpSettings.getV3EngineId()",
         [](Rig& r) {
             // A zero byte inside the string shows that the length decides and not a terminator: 4
             // + 3 = 7 bytes in the reply.
             r.snmpImpl->engineId = std::string("e\0g", 3);
             return r.snmp->getV3EngineId();
         },
         std::string("e\0g", 3), 184, ""},
        {52, kSnmpId, 9, 1, "SnmpSettings.getQueltMibEnabled()",
         [](Rig& r) { return ToString(r.snmp->getQueltMibEnabled()); }, "1", 200, "0"},
        {53, kSnmpId, 9, 1, "SnmpSettings.getMavrelMibEnabled()",
         [](Rig& r) {
             r.snmpImpl->mavrelMib = true;
             return ToString(r.snmp->getMavrelMibEnabled());
         },
         "1", 216, "0"},
        {54, kSnmpId, 9, 1, "SnmpSettings.getPpmPpgMibEnabled()",
         [](Rig& r) { return ToString(r.snmp->getPpmPpgMibEnabled()); }, "1", 232, "0"},
        // IWsdPrintSettings, client side
        {57, kWsdId, 9, 1, "WsdPrintSettings.getEnabled()", [](Rig& r) { return ToString(r.wsd->getEnabled()); }, "1",
         88, "0"},
        {58, kWsdId, 9, 4, "WsdPrintSettings.getMetaDataVersion()",
         [](Rig& r) { return ToString(r.wsd->getMetaDataVersion()); }, "3", 104, "0"},
        {59, kWsdId, 9, 14, "WsdPrintSettings.getEndPointReferenceAddress()",
         [](Rig& r) { return r.wsd->getEndPointReferenceAddress(); }, "urn:uuid:1", 120, ""},
        {60, kWsdId, 9, 13, "WsdPrintSettings.getXAddress()", [](Rig& r) { return r.wsd->getXAddress(); }, "http://x/",
         136, ""},
        {61, kWsdId, 9, 4, "WsdPrintSettings.getWsdInstanceId()",
         [](Rig& r) { return ToString(r.wsd->getWsdInstanceId()); }, "9", 152, "0"},
    };
    return cases;
}

// Copies the four bytes because offset 5, where the method id lies, is not aligned for an integer.
// The value is read in the machine's own byte order, and four bytes must be present from the
// offset on.
std::int32_t Int32At(const Bytes& bytes, std::size_t offset) {
    std::int32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// Decides who calls whom in the tests below: for these three ids the client calls and the server's
// stub answers, for the rest it is the other way round. A new interface implemented on the server
// has to be added here, or its tests watch the wrong ends.
bool ServerImplemented(std::int32_t objectId) {
    return objectId == kPeripheralsId || objectId == kSessionId || objectId == kConsoleId;
}

// The case's method as the protocol names it.
const protocol::MethodInfo& MethodOf(const MethodCase& c) {
    // Looks the method up by id, so it does not depend on the order of the table.
    for (const auto& method : protocol::kMethods)
        if (method.id == c.id) return method;
    // An id that the protocol does not know is a mistake in the table. Throwing ends the test
    // there, since there is no entry a reference could be returned to.
    throw std::logic_error("no such method id");
}

// The class name as the reports spell it, for example ConsoleProxy for the interface named
// Console. The tests use it for both the source path and the function name.
std::string ProxyClass(const MethodCase& c) {
    return std::string(MethodOf(c).interface->name) + "Proxy";
}

// Follows one call per row through both ends. The checks on the caller cover what the proxy wrote,
// those on the callee what the stub did with it, and the shared log what the implementation saw.
TEST(ServiceMethods, EveryMethodCrossesOnceWithExactSizesAndItsOwnId) {
    // Fatal, because the loop uses the same index for both lists and would run past the shorter
    // one.
    ASSERT_EQ(AllMethods().size(), std::size(protocol::kMethods)) << "one case per method of the protocol";
    for (std::size_t i = 0; i < AllMethods().size(); ++i) {
        const MethodCase& c = AllMethods()[i];
        // Holds the two lists in step. A method inserted in the protocol without its row stops the
        // test here and not with a puzzling size mismatch further down.
        ASSERT_EQ(c.id, protocol::kMethods[i].id);
        SCOPED_TRACE(c.expectedCall);
        trace_standin::Capture capture;
        // A new rig per row: the lists of sent, allocated and freed streams are then those of this
        // one call, and settings made by an earlier row are gone.
        Rig rig;
        // The calling end is the one that does not implement the interface.
        LoopbackHandler& caller = ServerImplemented(c.objectId) ? *rig.client : *rig.server;
        LoopbackHandler& callee = ServerImplemented(c.objectId) ? *rig.server : *rig.client;

        EXPECT_EQ(c.call(rig), c.expectedResult);

        // Fatal, since the first entry is read next.
        ASSERT_EQ(caller.sent.size(), 1u);
        const Bytes request = BytesOf(*caller.sent[0]);
        // The size asked for and, on the next line, the size written are checked separately. Equal
        // numbers mean that the proxy worked out its length exactly before writing.
        EXPECT_EQ(caller.allocated.at(0), c.requestSize);
        EXPECT_EQ(static_cast<int>(request.size()), c.requestSize);
        EXPECT_EQ(Int32At(request, 0), c.objectId);
        EXPECT_EQ(request[4], 1) << "module id";
        EXPECT_EQ(Int32At(request, 5), c.id);

        // A void method has a reply too, of size 0, so one reply is expected in each row.
        ASSERT_EQ(callee.repliesMade.size(), 1u);
        EXPECT_EQ(static_cast<int>(callee.repliesMade[0].size()), c.replySize);
        // The stub sizes its reply once, exactly.
        const std::string replyAllocation = "Allocate " + std::to_string(c.replySize);
        // Allocations show up in the events with their size. One with the final size means that
        // the stub knew the length before it wrote; for a void method this is Allocate 0.
        EXPECT_EQ(std::count(callee.events.begin(), callee.events.end(), replyAllocation), 1);
        // The proxy frees the reply, read to its end.
        ASSERT_FALSE(caller.freed.empty());
        // The last stream the caller gave back is the reply. Bytes left in it would mean that
        // proxy and stub disagree about the layout, even where the decoded value happens to be
        // right.
        EXPECT_EQ(caller.freed.back()->Remaining(), 0u);

        // The list is compared as a whole, so a second call or a call to a neighbouring method
        // fails as well.
        EXPECT_EQ(rig.log->calls, std::vector<std::string>{c.expectedCall});
        EXPECT_TRUE(caller.moduleNames.empty()) << "the module id is asked once, as the proxy is made";
        EXPECT_TRUE(capture.Fatals().empty());
    }
}

// The stub gives the request back after decoding the arguments and before the implementation runs.
TEST(ServiceMethods, EveryStubFreesTheRequestBeforeCallingTheImplementation) {
    for (const MethodCase& c : AllMethods()) {
        SCOPED_TRACE(c.expectedCall);
        Rig rig;
        LoopbackHandler& callee = ServerImplemented(c.objectId) ? *rig.server : *rig.client;
        // Stays empty if the implementation is not called, and then the comparison below fails
        // too.
        std::vector<std::string> eventsAtCall;
        // Runs inside the implementation call and copies the callee's events as they stand at that
        // moment; after the call the list would also hold the reply's allocation.
        rig.log->onCall = [&](const char*, const char*) { eventsAtCall = callee.events; };
        c.call(rig);
        // Just the one Free: the request is gone and no reply has been allocated. The
        // implementation therefore has to work on decoded copies, and a stub that passed on a view
        // into the request would hand over released bytes.
        EXPECT_EQ(eventsAtCall, std::vector<std::string>{"Free"});
    }
}

// A lost connection: a method with a result reports it once and returns the empty result without
// reading; a void call frees the empty reply and reports nothing.
TEST(ServiceMethods, MissingReplyIsReportedOnlyByMethodsWithAResult) {
    for (const MethodCase& c : AllMethods()) {
        SCOPED_TRACE(c.expectedCall);
        trace_standin::Capture capture;
        Rig rig;
        // Set on both ends, so it does not matter which of them calls. It comes after the rig is
        // built, so setting up the rig is not affected.
        rig.server->lost = rig.client->lost = true;
        LoopbackHandler& caller = ServerImplemented(c.objectId) ? *rig.client : *rig.server;

        // The call must return normally with the empty value of its type, such as 0, null, an
        // empty list or attributes with nothing set.
        EXPECT_EQ(c.call(rig), c.lostResult);

        EXPECT_TRUE(rig.log->calls.empty());
        // A void call hands even the missing reply to Free; a method with a result leaves it alone.
        std::vector<std::string> expectedEvents{"Allocate " + std::to_string(c.requestSize), "Send"};
        // Shows the two paths apart: a method with a result finds the reply missing and stops
        // before it would free anything, while a void call passes what it got to Free without
        // looking.
        if (c.lostLine == 0) expectedEvents.push_back("Free empty");
        EXPECT_EQ(caller.events, expectedEvents);
        // Void calls end here. The caller learns nothing about the loss, so there must be no
        // report to compare.
        if (c.lostLine == 0) {
            EXPECT_TRUE(capture.Fatals().empty());
            continue;
        }
        const std::string method = MethodOf(c).name;
        // The report must name the proxy's source, the line, the full function name and the text
        // for this interface and method. The expected line comes from the table, so moving the
        // check within the proxy's source means changing the row as well.
        ExpectOneReport(capture, "src\\" + ProxyClass(c), c.lostLine,
                        "quelt::iface::fenwari::" + ProxyClass(c) + "::" + method,
                        LostReplyText(MethodOf(c).interface->name, method));
    }
}

TEST(ServiceMethods, TruncatedReplyCountsAsMissingForMethodsWithAResult) {
    for (const MethodCase& c : AllMethods()) {
        // A void method has no result bytes that could be cut short.
        if (c.lostLine == 0) continue;
        SCOPED_TRACE(c.expectedCall);
        trace_standin::Capture capture;
        Rig rig;
        // Here a reply does arrive but is too short for the result. The caller must treat it like
        // a missing one, down to the same line of the report, and must not return a half-read
        // value.
        rig.server->truncate = rig.client->truncate = true;
        LoopbackHandler& caller = ServerImplemented(c.objectId) ? *rig.client : *rig.server;

        EXPECT_EQ(c.call(rig), c.lostResult);

        // The difference from the lost reply: there is a stream this time, so it has to be given
        // back although decoding failed.
        ASSERT_EQ(caller.freed.size(), 1u) << "the short reply is still given back";
        // Rules out that the one entry is the empty hand-back of a reply that never came.
        EXPECT_NE(caller.freed[0], nullptr);
        const std::string method = MethodOf(c).name;
        ExpectOneReport(capture, "src\\" + ProxyClass(c), c.lostLine,
                        "quelt::iface::fenwari::" + ProxyClass(c) + "::" + method,
                        LostReplyText(MethodOf(c).interface->name, method));
    }
}

// A string result whose length is below zero is no string: the call reports the reply as missing
// and gives the empty string.
TEST(ServiceMethods, AStringReplyWithANegativeLengthCountsAsMissing) {
    // Methods whose whole reply is one string. A string inside a list is not covered by this test.
    const std::int32_t stringResults[] = {protocol::snmp_settings::kGetV3EngineId,
                                          protocol::wsd_print_settings::kGetEndPointReferenceAddress,
                                          protocol::wsd_print_settings::kGetXAddress};
    for (const MethodCase& c : AllMethods()) {
        if (std::find(std::begin(stringResults), std::end(stringResults), c.id) == std::end(stringResults)) continue;
        SCOPED_TRACE(c.expectedCall);
        trace_standin::Capture capture;
        Rig rig;
        // The length reads as -1, followed by one byte. Used as an unsigned count it would ask for
        // about four thousand million bytes, so the proxy has to refuse it before it reads or
        // reserves anything. Both ends get the same reply, since both could be the one that
        // answers.
        rig.server->replyInstead = rig.client->replyInstead = Bytes{0xFF, 0xFF, 0xFF, 0xFF, 'a'};

        EXPECT_EQ(c.call(rig), "");

        const std::string method = MethodOf(c).name;
        // The same report and line as for a lost reply: the caller is not told apart which of the
        // two happened.
        ExpectOneReport(capture, "src\\" + ProxyClass(c), c.lostLine,
                        "quelt::iface::fenwari::" + ProxyClass(c) + "::" + method,
                        LostReplyText(MethodOf(c).interface->name, method));
    }
}

// One stub of every interface on a recording end of its implementing side, with the lines of its
// three reports.
struct StubCase {
    // Points at the protocol's own entry and not at a copy, because the tests recognise the root
    // interface by its address.
    const protocol::InterfaceInfo* info;
    // This and the next two are the lines in the stub's source where it reports. They change
    // whenever code above the report moves, so a failure in the line alone points to the table and
    // not to the behaviour.
    int addRefLine;
    int unsupportedLine;
    int negativeCountLine;
    // Takes the rig as an argument because each test builds a new one, and with it new stubs.
    std::function<std::shared_ptr<ostrel::IStub>(Rig&)> find;  // the rig's stub of this interface
};

// The object id is a template argument so that each instance is a plain function that fits the
// table's field. A stub that is not registered makes at() throw, which ends the test.
template <std::int32_t Id>
std::shared_ptr<ostrel::IStub> ServerStub(Rig& r) {
    return r.server->stubs.at(Id);
}
// The same for interfaces that the client implements; the choice between the two must agree with
// the side given in the protocol entry.
template <std::int32_t Id>
std::shared_ptr<ostrel::IStub> ClientStub(Rig& r) {
    return r.client->stubs.at(Id);
}

// One row for each interface of the protocol, which the first test of this group checks by count.
const std::vector<StubCase>& AllStubs() {
    static const std::vector<StubCase> cases = {
        {&protocol::kPeripherals, 76, 177, 195, ServerStub<kPeripheralsId>},
        {&protocol::kServerSession, 65, 254, 272, ServerStub<kSessionId>},
        {&protocol::kButtonNotifications, 63, 94, 112, ClientStub<kButtonId>},
        {&protocol::kPeripheralsStateNotifications, 63, 94, 112, ClientStub<kStateId>},
        {&protocol::kPeripheralsLightNotifications, 63, 94, 112, ClientStub<kLightId>},
        {&protocol::kConsole, 63, 212, 230, ServerStub<kConsoleId>},
        {&protocol::kPrimarySleepButtonNotifications, 70, 98, 116, ClientStub<kSleepId>},
        {&protocol::kSnmpSettings, 64, 249, 267, ClientStub<kSnmpId>},
        {&protocol::kWsdPrintSettings, 64, 164, 182, ClientStub<kWsdId>},
    };
    return cases;
}

// A request as the runtime hands it to a stub: the object id already consumed.
std::shared_ptr<ostrel::ByteStream> RequestFor(std::int32_t methodId, const Bytes& arguments = {}) {
    // The object id stays 0 here because it is read off again before the stub sees the stream.
    Bytes bytes{0, 0, 0, 0, 1, 0, 0, 0, 0};
    // The method id starts at offset 5, after four bytes of object id and one of module id, and is
    // copied whole. Unlike a single byte this also carries -1, as FF FF FF FF.
    std::memcpy(&bytes[5], &methodId, 4);
    bytes.insert(bytes.end(), arguments.begin(), arguments.end());
    auto stream = StreamOf(bytes);
    // Moves the read position to the module id, where a stub expects it.
    stream->Read(4);
    return stream;
}

// An interface owns a gapless range from its release id to its last method, and the add-ref id
// lies within it. The root also answers the version query, whose id lies outside its range. The
// root is recognised by address, so the argument must be the protocol's own object.
bool OwnId(const protocol::InterfaceInfo& info, std::int32_t id) {
    return (id >= info.releaseId && id <= info.lastMethodId) ||
           (&info == &protocol::kPeripherals && id == protocol::kVersionQuery);
}

// Every id from -1 to 62 that is not the stub's own is refused with one report and no reply, the
// request left unfreed and the implementation untouched; the stub's add-ref id is refused too.
TEST(ServiceStubs, RefuseEveryIdOfAnotherInterfaceAndTheirOwnAddRef) {
    ASSERT_EQ(AllStubs().size(), std::size(protocol::kInterfaces));
    for (const StubCase& c : AllStubs()) {
        const std::string stubClass = std::string(c.info->name) + "Stub";
        Rig rig;
        auto stub = c.find(rig);
        auto& end = c.info->implementedOn == protocol::Side::Server ? rig.server : rig.client;
        int refused = 0;
        // Covers the ids of all interfaces with a margin at both ends: -1 to 62 makes 64 ids.
        for (std::int32_t id = -1; id <= 62; ++id) {
            // The add-ref id belongs to the stub's range but is refused like a foreign one, only
            // with a different text, so it is not skipped.
            if (OwnId(*c.info, id) && id != c.info->addRefId) continue;
            SCOPED_TRACE(stubClass + " given id " + std::to_string(id));
            trace_standin::Capture capture;
            // The rig is shared by the whole loop, so the events of its construction and of the
            // previous id are dropped before each request.
            end->events.clear();
            // The eight zero bytes are there so that a stub that wrongly accepted the id would
            // find arguments to decode; the refusal is then due to the id and not to a short
            // request.
            EXPECT_EQ(stub->Receive(RequestFor(id, Bytes(8, 0)), end), nullptr);
            const bool addRef = id == c.info->addRefId;
            ExpectOneReport(capture, "src\\" + stubClass, addRef ? c.addRefLine : c.unsupportedLine,
                            "quelt::iface::fenwari::" + stubClass + "::Receive",
                            addRef ? "ADD_REF should not occur!" : "Unsupported method");
            EXPECT_TRUE(end->events.empty()) << "no reply allocated, request left to the runtime";
            ++refused;
        }
        EXPECT_TRUE(rig.log->calls.empty()) << stubClass;
        // 64 ids in all; the stub's own methods and release id pass, its add-ref id is refused.
        const int own = c.info->lastMethodId - c.info->releaseId + 1 + (c.info == &protocol::kPeripherals ? 1 : 0);
        EXPECT_EQ(refused, 64 - own + 1) << stubClass;
    }
}

TEST(ServiceStubs, ReleasePassesTheCountToTheRuntimeUnderTheInterfaceName) {
    for (const StubCase& c : AllStubs()) {
        SCOPED_TRACE(c.info->name);
        Rig rig;
        auto stub = c.find(rig);
        auto& end = c.info->implementedOn == protocol::Side::Server ? rig.server : rig.client;
        // With the rig's own reference the stub is now held three times, so a release of 2 stays
        // above zero.
        stub->IncreaseReferenceCount();
        stub->IncreaseReferenceCount();

        // The argument is the count in four bytes, as a destroyed proxy sends it.
        auto reply = stub->Receive(RequestFor(c.info->releaseId, {2, 0, 0, 0}), end);

        // An accepted release is answered with an empty stream, whereas a refused id gives no
        // reply at all.
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->Size(), 0u);
        ASSERT_EQ(end->releases.size(), 1u);
        // The stub does not lower its count by itself here but asks the end to do it, handing over
        // itself, the count and the interface's name.
        EXPECT_EQ(end->releases[0].stub, stub);
        EXPECT_EQ(end->releases[0].count, 2);
        EXPECT_EQ(end->releases[0].interfaceName, c.info->name);
        // The order matters: the count is given up first, then the empty reply is allocated, and
        // the request is freed last. For method calls the Free comes before the reply.
        EXPECT_EQ(end->events, (std::vector<std::string>{"DecreaseStubReferenceCount", "Allocate 0", "Free"}));
        EXPECT_TRUE(rig.log->calls.empty());
    }
}

TEST(ServiceStubs, ACountBelowZeroIsReportedAndReturned) {
    for (const StubCase& c : AllStubs()) {
        const std::string stubClass = std::string(c.info->name) + "Stub";
        SCOPED_TRACE(stubClass);
        trace_standin::Capture capture;
        Rig rig;
        auto stub = c.find(rig);
        // Held once by the rig, now twice, so taking 2 away gives 0. Reaching zero is the normal
        // end and must not be reported.
        stub->IncreaseReferenceCount();
        EXPECT_EQ(stub->DecreaseReferenceCount(2), 0);
        EXPECT_TRUE(capture.Fatals().empty());
        // From 0 down by 3. The result is passed back as -3 and not cut to 0, so the runtime sees
        // the real balance.
        EXPECT_EQ(stub->DecreaseReferenceCount(3), -3);
        ExpectOneReport(capture, "src\\" + stubClass, c.negativeCountLine,
                        "quelt::iface::fenwari::" + stubClass + "::DecreaseReferenceCount", "Negative reference count");
    }
}

// Counts from the wire at the ends of the range saturate instead of overflowing.
TEST(ServiceStubs, ExtremeCountsSaturate) {
    for (const StubCase& c : AllStubs()) {
        SCOPED_TRACE(c.info->name);
        trace_standin::Capture capture;
        Rig rig;
        auto stub = c.find(rig);
        EXPECT_EQ(stub->DecreaseReferenceCount(3), -2);  // held once, by the rig's registration
        // Taking away the smallest integer means adding 2147483648, which as a 32-bit number
        // cannot even be negated. From -2 the result is 2147483646, which just fits, so the sum
        // must be done in a wider type and no limit applies yet.
        EXPECT_EQ(stub->DecreaseReferenceCount(INT32_MIN), INT32_MAX - 1);
        // Five more would pass the largest value, so the count stops at INT32_MAX.
        EXPECT_EQ(stub->DecreaseReferenceCount(-5), INT32_MAX);
        // Shows that the stop was at exactly INT32_MAX and that the count still works afterwards.
        EXPECT_EQ(stub->DecreaseReferenceCount(INT32_MAX), 0);
    }
}

// A stub names its object id and the implementation it serves, and says it was generated.
TEST(ServiceStubs, ExposeTheirIdentity) {
    for (const StubCase& c : AllStubs()) {
        SCOPED_TRACE(c.info->name);
        Rig rig;
        auto stub = c.find(rig);
        auto& end = c.info->implementedOn == protocol::Side::Server ? rig.server : rig.client;
        // The id is asked of the stub and then used to find it in the end's tables, so both
        // directions are checked.
        const std::int32_t id = stub->GetObjectId();
        EXPECT_EQ(end->stubs.at(id), stub) << "registered under the id it names";
        // This table is keyed by the implementation's address together with the interface name,
        // because one object may implement several interfaces and needs a stub for each. It is how
        // an object handed over again gets the id it already has.
        EXPECT_EQ(end->stubIds.at({stub->GetObjectPointer(), c.info->name}), id) << "and under its implementation";
        EXPECT_TRUE(stub->IsGenerated());
    }
}

// One proxy of every interface, object id 6, on a recording end of the side that calls it.
struct ProxyCase {
    const protocol::InterfaceInfo* info;
    // Builds the proxy directly on the given end, without a rig. The id 6 is fixed in each row and
    // appears again in the bytes and events expected below.
    std::function<std::shared_ptr<ostrel::IProxy>(std::shared_ptr<RecordingHandler>)> make;
};

// One row per protocol entry, as for the stubs. The proxies are built anew by each test, because
// destroying them is what is being tested.
const std::vector<ProxyCase>& AllProxies() {
    static const std::vector<ProxyCase> cases = {
        {&protocol::kPeripherals, [](auto h) { return std::make_shared<PeripheralsProxy>(6, h); }},
        {&protocol::kServerSession, [](auto h) { return std::make_shared<ServerSessionProxy>(6, h); }},
        {&protocol::kButtonNotifications, [](auto h) { return std::make_shared<ButtonNotificationsProxy>(6, h); }},
        {&protocol::kPeripheralsStateNotifications,
         [](auto h) { return std::make_shared<PeripheralsStateNotificationsProxy>(6, h); }},
        {&protocol::kPeripheralsLightNotifications,
         [](auto h) { return std::make_shared<PeripheralsLightNotificationsProxy>(6, h); }},
        {&protocol::kConsole, [](auto h) { return std::make_shared<ConsoleProxy>(6, h); }},
        {&protocol::kPrimarySleepButtonNotifications,
         [](auto h) { return std::make_shared<PrimarySleepButtonNotificationsProxy>(6, h); }},
        {&protocol::kSnmpSettings, [](auto h) { return std::make_shared<SnmpSettingsProxy>(6, h); }},
        {&protocol::kWsdPrintSettings, [](auto h) { return std::make_shared<WsdPrintSettingsProxy>(6, h); }},
    };
    return cases;
}

// The flag is true for the server's end. An interface implemented on the client is called from the
// server, so the side is turned round here.
std::shared_ptr<RecordingHandler> CallingEnd(const ProxyCase& c) {
    return std::make_shared<RecordingHandler>(c.info->implementedOn == protocol::Side::Client);
}

// A destroyed proxy sends one release with the number of times its reference arrived, then leaves
// the registry.
TEST(ServiceProxies, ReleaseCarriesTheCountUnderTheInterfacesReleaseId) {
    // Guards against an interface that was added to the protocol but has no row here.
    ASSERT_EQ(AllProxies().size(), std::size(protocol::kInterfaces));
    for (const ProxyCase& c : AllProxies()) {
        SCOPED_TRACE(c.info->name);
        auto handler = CallingEnd(c);
        auto proxy = c.make(handler);
        EXPECT_EQ(proxy->GetConnectionHandler(), handler);
        // A new proxy counts its first reference itself, so these two bring it to three, the
        // number expected in the release.
        proxy->AddReference();
        proxy->AddReference();
        EXPECT_TRUE(handler->sent.empty()) << "construction and added references send nothing";
        // Drops the last pointer, so the destructor runs on this line and not at the end of the
        // scope. The handler stays alive in the test and can be examined afterwards.
        proxy.reset();
        ASSERT_EQ(handler->sent.size(), 1u);
        // One byte is enough for the release ids, and the other three bytes of the method id are
        // written as zeros below.
        const auto id = static_cast<std::uint8_t>(c.info->releaseId);
        // Object id 6, module id 1, the release id and then the count 3: 9 + 4 = 13 bytes, the
        // size allocated.
        EXPECT_EQ(BytesOf(*handler->sent[0]), (Bytes{6, 0, 0, 0, 1, id, 0, 0, 0, 3, 0, 0, 0}));
        // The proxy leaves the registry last, after the release has been sent and its reply given
        // back. If it left earlier, a new reference to the same object could meet a second proxy
        // while the first still owes its release.
        EXPECT_EQ(handler->events, (std::vector<std::string>{"Allocate 13", "Send", "Free", "RemoveProxy 6"}));
        // One question for the module id in the proxy's whole life: the release uses the id
        // obtained at construction.
        EXPECT_EQ(handler->moduleNames, std::vector<std::string>{"fenwari"});
    }
}

// A proxy that outlives its connection still sends its release, and goes quietly when nothing
// answers.
TEST(ServiceProxies, AReleaseOverALostConnectionIsQuiet) {
    for (const ProxyCase& c : AllProxies()) {
        SCOPED_TRACE(c.info->name);
        trace_standin::Capture capture;
        auto handler = CallingEnd(c);
        auto proxy = c.make(handler);
        // The next request gets no reply, so the release made by the destructor is the one
        // affected.
        handler->QueueLost();
        // Destructors are noexcept by default, so an exception that left this one would end the
        // whole program. The release therefore has to swallow its own failure.
        EXPECT_NO_THROW(proxy.reset());
        // The same steps as with a reply, except that the one handed to Free is empty. Leaving the
        // registry must not depend on an answer.
        EXPECT_EQ(handler->events, (std::vector<std::string>{"Allocate 13", "Send", "Free empty", "RemoveProxy 6"}));
        EXPECT_TRUE(capture.Fatals().empty());
    }
}

// A release made explicitly is the proxy's one release: its destructor sends no other.
TEST(ServiceProxies, AnExplicitReleaseIsNotRepeated) {
    for (const ProxyCase& c : AllProxies()) {
        SCOPED_TRACE(c.info->name);
        auto handler = CallingEnd(c);
        auto proxy = c.make(handler);
        // After this the object's references have been given back, so a second release would take
        // away more than had arrived and push the stub's count below zero.
        proxy->Release();
        EXPECT_EQ(handler->sent.size(), 1u);
        proxy.reset();
        EXPECT_EQ(handler->sent.size(), 1u);
    }
}

// A stub's decoded list is still the observer's list when the empty reply is allocated: it is
// let go only after that, for every method whose argument is a list.
class ListAtAllocate : public RecordingHandler {
public:
    using RecordingHandler::RecordingHandler;
    // Reads the observed lists at the moment the stub asks for its reply. If the stub had already
    // let go of its list, this would read a destroyed vector. The sizes are recorded before the
    // call goes on to the normal allocation.
    std::shared_ptr<ostrel::ByteStream> Allocate(int size) override {
        if (lights) lightsAtAllocate = lights->size();
        if (errors) errorsAtAllocate = errors->size();
        return RecordingHandler::Allocate(size);
    }
    // Borrowed from the stub through ListKeeper and valid only while its decoded list lives. Null
    // means that no list has been seen yet, which Allocate checks.
    const std::vector<LightUpdate>* lights = nullptr;
    const std::vector<Error>* errors = nullptr;
    // Stays 0 if the reply is allocated before the implementation has been called, so that order
    // fails the test as well.
    std::size_t lightsAtAllocate = 0;
    std::size_t errorsAtAllocate = 0;
};

// Implements the three interfaces with a list argument in one class. It does nothing with a list
// but tell the handler where it lies.
struct ListKeeper : IPeripheralsLightNotifications, IPeripheralsStateNotifications, IServerSession {
    // Keeps a reference and no ownership, so the end must outlive the keeper.
    explicit ListKeeper(ListAtAllocate& end) : end(end) {}
    // Stores the address and not a copy, because the question is how long the stub's own list
    // lives.
    void notifyLightUpdates(const std::vector<LightUpdate>& updates) override { end.lights = &updates; }
    void notifyPeripheralsState(const std::vector<Error>& errors) override { end.errors = &errors; }
    void updateLights(const std::vector<LightUpdate>& updates) override { end.lights = &updates; }
    // This and the remaining overrides are empty; the interface requires them for the class to be
    // instantiable, and the test sends nothing that would reach them.
    void registerButtonObserver(std::shared_ptr<IButtonNotifications>) override {}
    void sendButton(Button) override {}
    void setFirstFlag(bool) override {}
    void setSecondFlag(bool) override {}
    void setThirdFlag(bool) override {}
    std::shared_ptr<IConsole> registerConsoleObserver() override { return nullptr; }
    void registerPeripheralsStateObserver(std::shared_ptr<IPeripheralsStateNotifications>) override {}
    void registerPrimarySleepButtonObserver(std::shared_ptr<IPrimarySleepButtonNotifications>) override {}
    void registerPeripheralsLightObserver(std::shared_ptr<IPeripheralsLightNotifications>) override {}
    void signalSession() override {}
    ListAtAllocate& end;
};

TEST(ServiceStubs, DecodedListsOutliveTheAllocationOfTheReply) {
    // Two light updates of 8 bytes, then one error of a code and three empty strings.
    const Bytes twoLights{2, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0};
    // Count 1, error type 0 and three string lengths of 0, each in four bytes: 20 bytes in all.
    const Bytes oneError{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        std::function<std::shared_ptr<ostrel::ByteStream>(std::shared_ptr<ListKeeper>, std::shared_ptr<ListAtAllocate>)>
            receive;
        // Tells which of the two recorded sizes the case is about.
        bool lights;
        bool onServer;  // the end that implements the interface
    };
    const Case cases[] = {
        {"notifyLightUpdates",
         [&](auto keeper, auto end) {
             // Builds a stub with an arbitrary object id and calls it at once. The temporary
             // pointer lives to the end of the full expression, so the stub outlasts its own
             // Receive.
             return std::make_shared<PeripheralsLightNotificationsStub>(keeper, 3, end)
                 ->Receive(RequestFor(protocol::peripherals_light_notifications::kNotifyLightUpdates, twoLights), end);
         },
         true, false},
        {"updateLights",
         [&](auto keeper, auto end) {
             // The session takes the same list type as the light observer but is implemented on
             // the server, so it gets an end of the other side.
             return std::make_shared<ServerSessionStub>(keeper, 3, end)
                 ->Receive(RequestFor(protocol::server_session::kUpdateLights, twoLights), end);
         },
         true, true},
        {"notifyPeripheralsState",
         [&](auto keeper, auto end) {
             // The one case with errors; it fills the other pointer and the other size.
             return std::make_shared<PeripheralsStateNotificationsStub>(keeper, 3, end)
                 ->Receive(RequestFor(protocol::peripherals_state_notifications::kNotifyPeripheralsState, oneError),
                           end);
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so a pointer left from the previous call is not followed after
        // its list has gone. It is declared before the keeper, which refers to it.
        auto end = std::make_shared<ListAtAllocate>(c.onServer);
        auto keeper = std::make_shared<ListKeeper>(*end);
        auto reply = c.receive(keeper, end);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->Size(), 0u);
        if (c.lights) {
            // Two elements, as sent: the list was still whole when the reply was allocated.
            EXPECT_EQ(end->lightsAtAllocate, 2u);
        } else {
            EXPECT_EQ(end->errorsAtAllocate, 1u);
        }
    }
}

}  // namespace
