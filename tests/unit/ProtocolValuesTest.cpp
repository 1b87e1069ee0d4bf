// The method table of fenwari/Protocol.h held against the library itself: every method is called
// through its real proxy into its real stub, and the call decoder, which knows the methods only
// from the table, must read the request and the reply that crossed exactly, and agree with what
// reached the implementation and what came back. The kinds the table gives must also be those of
// the interfaces' declarations. Then the decoder on its own: malformed bytes, the text forms, the
// one-line and JSON forms.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <tuple>
#include <type_traits>

#include "Decoder.h"
#include "fenwari/Protocol.h"
#include "fenwari/Version.h"
#include "support/ServiceRig.h"
#include "support/WireBytes.h"
#include "trace_standin/Capture.h"

namespace {

using namespace quelt::iface::fenwari;
using namespace testing_support;
using wire_bytes::Header;
using wire_bytes::Int32;
using wire_bytes::Text;
using wire_bytes::operator+;
namespace calls = fenwari_tools::calls;
using protocol::ValueKind;

// ---- The kinds of the interfaces' declarations --------------------------------------------------

// The kind a parameter or result type of an interface method travels as.
template <class T>
constexpr ValueKind KindOf() {
    using U = std::remove_cv_t<std::remove_reference_t<T>>;
    // The comparison runs at compile time on the type without its reference and const, so a
    // parameter declared const std::string& and a result declared std::string both give String.
    if constexpr (std::is_void_v<U>) {
        return ValueKind::None;
    } else if constexpr (std::is_same_v<U, bool>) {
        return ValueKind::Bool;
    } else if constexpr (std::is_same_v<U, std::int32_t>) {
        return ValueKind::Int32;
    } else if constexpr (std::is_same_v<U, std::string>) {
        return ValueKind::String;
    } else if constexpr (std::is_same_v<U, Button>) {
        return ValueKind::Button;
    } else if constexpr (std::is_same_v<U, Light>) {
        return ValueKind::Light;
    } else if constexpr (std::is_same_v<U, LightState>) {
        return ValueKind::LightState;
    } else if constexpr (std::is_same_v<U, ErrorType>) {
        return ValueKind::ErrorType;
    } else if constexpr (std::is_same_v<U, DateTime>) {
        return ValueKind::DateTime;
    } else if constexpr (std::is_same_v<U, LightUpdate>) {
        return ValueKind::LightUpdate;
    } else if constexpr (std::is_same_v<U, Error>) {
        return ValueKind::Error;
    } else if constexpr (std::is_same_v<U, Authorisation>) {
        return ValueKind::Authorisation;
    } else if constexpr (std::is_same_v<U, Community>) {
        return ValueKind::Community;
    } else if constexpr (std::is_same_v<U, ConsoleAttributes>) {
        return ValueKind::ConsoleAttributes;
    } else if constexpr (std::is_same_v<U, std::vector<LightUpdate>>) {
        return ValueKind::LightUpdates;
    } else if constexpr (std::is_same_v<U, std::vector<Error>>) {
        return ValueKind::Errors;
    } else if constexpr (std::is_same_v<U, std::vector<Authorisation>>) {
        return ValueKind::Authorisations;
    } else if constexpr (std::is_same_v<U, std::vector<Community>>) {
        return ValueKind::Communities;
    } else if constexpr (std::is_same_v<U, StringList>) {
        return ValueKind::StringList;
    } else if constexpr (std::is_same_v<U, std::shared_ptr<IPeripherals>>) {
        return ValueKind::PeripheralsRef;
    } else if constexpr (std::is_same_v<U, std::shared_ptr<IServerSession>>) {
        return ValueKind::ServerSessionRef;
    } else if constexpr (std::is_same_v<U, std::shared_ptr<IButtonNotifications>>) {
        return ValueKind::ButtonNotificationsRef;
    } else if constexpr (std::is_same_v<U, std::shared_ptr<IPeripheralsStateNotifications>>) {
        return ValueKind::PeripheralsStateNotificationsRef;
    } else if constexpr (std::is_same_v<U, std::shared_ptr<IPeripheralsLightNotifications>>) {
        return ValueKind::PeripheralsLightNotificationsRef;
    } else if constexpr (std::is_same_v<U, std::shared_ptr<IConsole>>) {
        return ValueKind::ConsoleRef;
    } else if constexpr (std::is_same_v<U, std::shared_ptr<IPrimarySleepButtonNotifications>>) {
        return ValueKind::PrimarySleepButtonNotificationsRef;
    } else if constexpr (std::is_same_v<U, std::shared_ptr<ISnmpSettings>>) {
        return ValueKind::SnmpSettingsRef;
    } else if constexpr (std::is_same_v<U, std::shared_ptr<IWsdPrintSettings>>) {
        return ValueKind::WsdPrintSettingsRef;
    } else {
        // The condition depends on U, so it fails only when this branch is instantiated. An
        // interface method with a type that has no branch above stops the build here until one is
        // added.
        static_assert(sizeof(U) == 0, "a type that no method carries");
    }
}

// A variable template, so that Through can expand it over a parameter pack: a method taking a
// string and a std::shared_ptr<ISnmpSettings> gives {String, SnmpSettingsRef}.
template <class T>
constexpr ValueKind kKindOf = KindOf<T>();

// ---- Checks of decoded values against the rig ---------------------------------------------------

testing::AssertionResult Failure() {
    return testing::AssertionFailure();
}

// A reference names a stub that the end implementing its interface registered under that id and
// that interface's name.
testing::AssertionResult NamesItsStub(const calls::Value& value, Rig& rig) {
    // A value that is not a reference has a null interface. The lines below dereference it, and
    // the reference overload of Matches relies on this failure before it does the same.
    if (!value.interface) return Failure() << value.text << " names no interface";
    // Stubs are registered at the end that implements the interface: a Peripherals id is looked up
    // on rig.server, a ButtonNotifications id on rig.client.
    const LoopbackHandler& end = value.interface->implementedOn == protocol::Side::Server ? *rig.server : *rig.client;
    // The ids are the mapped values here, not the keys, so they are searched one by one. The first
    // entry with the id decides: if it was registered under another interface's name, the check
    // fails and says which one.
    for (const auto& [key, id] : end.stubIds) {
        if (id != value.objectId) continue;
        if (key.second == value.interface->name) return testing::AssertionSuccess();
        return Failure() << value.text << ": the stub with that id serves " << key.second;
    }
    return Failure() << value.text << ": no stub with that id on the " << value.interface->name << " side";
}

// The decoder's text of a record without the numbers that it keeps after an unknown enumerator
// ("unknown Light (40)"): the library's own text form, which the fakes log, drops them.
std::string WithoutUnknownNumbers(const std::string& text) {
    // The group keeps the words and drops the bracketed number. The optional minus sign is needed
    // for values such as the LightState of -1 that Crossings sends. The expression is built once,
    // on first use.
    static const std::regex number(R"((unknown [A-Za-z]+) \(-?[0-9]+\))");
    return std::regex_replace(text, number, "$1");
}

// The text that the rig's fakes log for an argument, from the decoded value.
std::string LoggedForm(const calls::Value& value) {
    switch (value.kind) {
        // The fakes log a flag as a digit, while the decoder's own text for it is "true" or
        // "false", so the text cannot be used here.
        case ValueKind::Bool: return value.number ? "1" : "0";
        case ValueKind::Int32:
        case ValueKind::Button:
        case ValueKind::Light:
        case ValueKind::LightState:
        // An enumerator passed as an argument of its own is logged as its number: sendButton with
        // 9 logs "9", where the decoder's text is "unknown Button (9)". Inside a record it is
        // logged by name, which the default case handles.
        case ValueKind::ErrorType: return std::to_string(value.number);
        // The raw bytes, since the decoder's text of a string is quoted and escaped.
        case ValueKind::String: return value.bytes;
        // A reference is logged as the bare word "object", so the log cannot tell one object from
        // another; Cross checks the identity separately with NamesItsStub.
        default: return value.interface ? "object" : WithoutUnknownNumbers(value.text);
    }
}

// A decoded result against what the proxy returned.
testing::AssertionResult Matches(const calls::Value& decoded, bool returned, Rig&) {
    // Number and text are separate fields of the decoded value, so both are compared. As a
    // non-template, this overload is chosen over the general template below for an exact bool.
    if (decoded.kind == ValueKind::Bool && decoded.number == (returned ? 1 : 0) &&
        decoded.text == (returned ? "true" : "false"))
        return testing::AssertionSuccess();
    return Failure() << decoded.text << " against " << returned;
}
testing::AssertionResult Matches(const calls::Value& decoded, std::int32_t returned, Rig&) {
    // For a returned -70000 the decoder must give the number -70000 and the text "-70000".
    if (decoded.kind == ValueKind::Int32 && decoded.number == returned && decoded.text == std::to_string(returned))
        return testing::AssertionSuccess();
    return Failure() << decoded.text << " against " << returned;
}
testing::AssertionResult Matches(const calls::Value& decoded, const std::string& returned, Rig&) {
    // The bytes must be the string as returned, with NULs and invalid UTF-8 intact; the text must
    // be its quoted form.
    if (decoded.kind == ValueKind::String && decoded.bytes == returned && decoded.text == calls::Quote(returned))
        return testing::AssertionSuccess();
    return Failure() << decoded.text << " against " << calls::Quote(returned);
}
// A reference that came back is the object id under which the receiving end filed the very proxy
// that the call returned.
template <class I>
testing::AssertionResult Matches(const calls::Value& decoded, const std::shared_ptr<I>& returned, Rig& rig) {
    testing::AssertionResult named = NamesItsStub(decoded, rig);
    // Passing this check guarantees that decoded.interface is not null, which the next statement
    // needs.
    if (!named) return named;
    // The opposite end from the one in NamesItsStub: the stub sits where the interface is
    // implemented, the proxy where the reference was received.
    const LoopbackHandler& receiving =
        decoded.interface->implementedOn == protocol::Side::Server ? *rig.client : *rig.server;
    const auto filed = receiving.proxies.find(decoded.objectId);
    if (filed == receiving.proxies.end()) return Failure() << decoded.text << ": no proxy with that id";
    // The handler's entry must be locked to reach the proxy, so something else has to keep the
    // proxy alive; the closure made in Through does, by holding the returned pointer. The cast
    // brings the returned interface pointer to the type of the filed one, so that the two
    // addresses can be compared.
    if (filed->second.lock().get() != dynamic_cast<ostrel::IProxy*>(returned.get()))
        return Failure() << decoded.text << ": not the proxy returned";
    return testing::AssertionSuccess();
}
// Takes the results that no overload above fits: records and lists such as ConsoleAttributes or
// std::vector<Community>. The library's ToString is the reference here, so the decoder must
// produce the same text character for character.
template <class T>
testing::AssertionResult Matches(const calls::Value& decoded, const T& returned, Rig&) {
    if (decoded.kind == kKindOf<T> && decoded.text == ToString(returned)) return testing::AssertionSuccess();
    return Failure() << decoded.text << " against " << ToString(returned);
}

// ---- Every method through the rig ---------------------------------------------------------------

using ResultCheck = std::function<testing::AssertionResult(const calls::Value&, Rig&)>;

// One call through a proxy: the kinds of the method's declaration, and the call itself, which
// gives back how to check the decoded result against what the proxy returned.
struct Crossing {
    // Must point to the table's own entry, because Cross compares interfaces by address.
    const protocol::InterfaceInfo* interface;
    // Derived from the C++ signature and not from the table, which is what gives the comparison in
    // Cross its worth.
    std::vector<ValueKind> parameters;
    ValueKind result;
    // The call hands back a check instead of a result because the result's type is known only
    // inside Through. With the type hidden this way, methods of different signatures fit in one
    // vector.
    std::function<ResultCheck(Rig&)> call;
};

// Picks the rig's proxy by interface type. The last branch asserts the one type that is left, so
// an interface without a branch fails to compile instead of getting the wrong proxy.
template <class I>
I& ProxyOf(Rig& r) {
    if constexpr (std::is_same_v<I, IPeripherals>) {
        return *r.peripherals;
    } else if constexpr (std::is_same_v<I, IServerSession>) {
        return *r.session;
    } else if constexpr (std::is_same_v<I, IConsole>) {
        return *r.console;
    } else if constexpr (std::is_same_v<I, IButtonNotifications>) {
        return *r.button;
    } else if constexpr (std::is_same_v<I, IPeripheralsStateNotifications>) {
        return *r.state;
    } else if constexpr (std::is_same_v<I, IPeripheralsLightNotifications>) {
        return *r.light;
    } else if constexpr (std::is_same_v<I, IPrimarySleepButtonNotifications>) {
        return *r.sleep;
    } else if constexpr (std::is_same_v<I, ISnmpSettings>) {
        return *r.snmp;
    } else {
        static_assert(std::is_same_v<I, IWsdPrintSettings>);
        return *r.wsd;
    }
}

// `method` called on the rig's proxy of its interface with the arguments that `arguments` makes,
// after `prepare` has set what the fake answers.
template <class I, class R, class... P, class Arguments>
Crossing Through(R (I::*method)(P...), Arguments arguments, std::function<void(Rig&)> prepare = nullptr) {
    // R and P are deduced from the member pointer, so the kinds follow the declaration with no
    // list to keep up to date. A method without parameters gives an empty list. The pointer type
    // has no const, so a const method would not match this template.
    Crossing crossing{&detail::InterfaceTraits<I>::info, {kKindOf<P>...}, kKindOf<R>, nullptr};
    // Everything is captured by value, since the call runs from the Crossing after Through has
    // returned.
    crossing.call = [method, arguments, prepare](Rig& rig) -> ResultCheck {
        // Has to come before the call, because the getters answer from what the fake holds at that
        // moment. The default nullptr gives an empty function, which tests false.
        if (prepare) prepare(rig);
        // The tuple needs a name: std::apply on a temporary would pass rvalues, and those do not
        // bind to auto& in the lambdas below.
        auto values = arguments(rig);
        I& proxy = ProxyOf<I>(rig);
        if constexpr (std::is_void_v<R>) {
            std::apply([&](auto&... a) { (proxy.*method)(a...); }, values);
            // There is no value to compare, so the check is that the decoder found no result in
            // the reply either.
            return [](const calls::Value& decoded, Rig&) {
                if (decoded.kind == ValueKind::None) return testing::AssertionSuccess();
                return Failure() << "a void method's reply decoded as " << decoded.text;
            };
        } else {
            R returned = std::apply([&](auto&... a) { return (proxy.*method)(a...); }, values);
            // The copy in the closure matters for references: it keeps a returned proxy alive
            // until Cross has run the check. If it went out of scope here, the lookup in Matches
            // could find an expired entry, and the proxy's destructor could add a release to the
            // requests that Cross counts.
            return [returned](const calls::Value& decoded, Rig& r) { return Matches(decoded, returned, r); };
        }
    };
    return crossing;
}

// An empty tuple makes std::apply call the method with no arguments.
std::tuple<> NoArguments(Rig&) {
    return {};
}

// The values are copied into the lambda and a fresh tuple is made at each call. Arguments that
// come from the rig need a lambda of their own, as the rig does not exist yet when Crossings
// builds the list.
template <class... T>
auto With(T... values) {
    return [=](Rig&) { return std::make_tuple(values...); };
}

ConsoleAttributes SomeAttributes() {
    ConsoleAttributes attributes;
    // A positive value, a negative one and the largest int32, so that sign and full width both
    // cross the wire. The attributes not set here cross as absent.
    attributes.setBrightness(5);
    attributes.setContrast(-3);
    attributes.setDebounceValue(0x7FFFFFFF);
    return attributes;
}

// Every method with values that fill its encodings: strings with quotes, NUL and UTF-8, lists of
// several elements, an enumeration value outside its table, flags both ways.
std::vector<Crossing> Crossings() {
    using IP = IPeripherals;
    using IS = IServerSession;
    using IC = IConsole;
    using SN = ISnmpSettings;
    using WS = IWsdPrintSettings;
    // The length is given because the constructor without it would stop at the NUL, after five
    // characters. The ten bytes are a, a quote, b, a backslash, c, NUL, d, the two bytes of one
    // UTF-8 character and a line feed.
    const std::string odd("a\"b\\c\0d\xC3\xA9\n", 10);
    return {
        Through(&IP::registerClient, With(std::string("demo-lights"))),
        Through(&IP::registerSnmpSettings,
                [odd](Rig& r) { return std::make_tuple(odd, std::shared_ptr<ISnmpSettings>(r.snmpImpl)); }),
        Through(&IP::unregisterSnmpSettings,
                [](Rig& r) { return std::make_tuple(std::shared_ptr<ISnmpSettings>(r.snmpImpl)); }),
        Through(&IP::registerWsdPrintSettings,
                [](Rig& r) { return std::make_tuple(std::string(), std::shared_ptr<IWsdPrintSettings>(r.wsdImpl)); }),
        Through(&IP::unregisterWsdPrintSettings,
                [](Rig& r) { return std::make_tuple(std::shared_ptr<IWsdPrintSettings>(r.wsdImpl)); }),
        Through(&IS::registerButtonObserver,
                [](Rig& r) { return std::make_tuple(std::shared_ptr<IButtonNotifications>(r.buttonImpl)); }),
        Through(&IS::sendButton, With(static_cast<Button>(9))),
        Through(&IS::updateLights, With(std::vector<LightUpdate>{MakeLightUpdate(LIGHT_USB, LIGHTSTATE_BLINK),
                                                                 MakeLightUpdate(LIGHT_GO_BUTTON, LIGHTSTATE_ON)})),
        Through(&IS::setFirstFlag, With(true)),
        Through(&IS::setSecondFlag, With(false)),
        Through(&IS::setThirdFlag, With(true)),
        Through(&IS::registerConsoleObserver, NoArguments),
        Through(&IS::registerPeripheralsStateObserver,
                [](Rig& r) { return std::make_tuple(std::shared_ptr<IPeripheralsStateNotifications>(r.stateImpl)); }),
        Through(&IS::registerPrimarySleepButtonObserver,
                [](Rig& r) { return std::make_tuple(std::shared_ptr<IPrimarySleepButtonNotifications>(r.sleepImpl)); }),
        Through(&IS::registerPeripheralsLightObserver,
                [](Rig& r) { return std::make_tuple(std::shared_ptr<IPeripheralsLightNotifications>(r.lightImpl)); }),
        Through(&IS::signalSession, NoArguments),
        Through(&IButtonNotifications::notifyButton, With(BUTTON_GO)),
        Through(&IPeripheralsStateNotifications::notifyPeripheralsState,
                With(std::vector<Error>{MakeError(ERRORTYPE_ORE, "C1", "", "jam"),
                                        MakeError(static_cast<ErrorType>(77), "", "mri", "")})),
        Through(&IPeripheralsLightNotifications::notifyLightUpdates,
                With(std::vector<LightUpdate>{MakeLightUpdate(static_cast<Light>(40), static_cast<LightState>(-1))})),
        Through(&IC::getAttributes, NoArguments, [](Rig& r) { r.consoleImpl->attributes = SomeAttributes(); }),
        Through(&IC::setAttributes, With(SomeAttributes())),
        Through(&IC::signalConsole, NoArguments),
        Through(&IC::getVersion, NoArguments),
        Through(&IC::getModel, NoArguments),
        Through(&IC::isMultiTouchConsolePossible, NoArguments),
        Through(&IC::getMultiTouchConsole, NoArguments, [](Rig& r) { r.consoleImpl->multiTouch = true; }),
        Through(&IC::setMultiTouchConsole, With(true)),
        Through(&IPrimarySleepButtonNotifications::notifyPrimarySleepButton, NoArguments),
        Through(&SN::getEnabled, NoArguments),
        Through(&SN::getJobMibEnabled, NoArguments),
        Through(&SN::getV1V2cEnabled, NoArguments),
        Through(&SN::getV1V2cWriteAccessEnabled, NoArguments, [](Rig& r) { r.snmpImpl->v1v2cWrite = true; }),
        Through(&SN::getV1V2cCommunities, NoArguments,
                [](Rig& r) {
                    // A filled name beside an empty one, with the flag both ways, so that a
                    // zero-length string is also read in the middle of a list.
                    r.snmpImpl->communities = {MakeCommunity("public", false), MakeCommunity("", true)};
                }),
        Through(&SN::getAuthorisations, NoArguments,
                [](Rig& r) { r.snmpImpl->authorisations = {MakeAuthorisation("u", "secret", true)}; }),
        Through(&SN::getV3EngineId, NoArguments, [odd](Rig& r) { r.snmpImpl->engineId = odd; }),
        Through(&SN::getQueltMibEnabled, NoArguments),
        Through(&SN::getMavrelMibEnabled, NoArguments),
        Through(&SN::getPpmPpgMibEnabled, NoArguments),
        Through(&WS::getEnabled, NoArguments),
        Through(&WS::getMetaDataVersion, NoArguments, [](Rig& r) { r.wsdImpl->metaDataVersion = -70000; }),
        Through(&WS::getEndPointReferenceAddress, NoArguments),
        Through(&WS::getXAddress, NoArguments, [](Rig& r) { r.wsdImpl->xAddress.clear(); }),
        Through(&WS::getWsdInstanceId, NoArguments),
    };
}

// The kinds by name, for messages.
std::string Names(const std::vector<ValueKind>& kinds) {
    std::string names;
    // Gives "(String, SnmpSettings)" for two kinds and "()" for none. Cross compares these texts
    // instead of the vectors, so a mismatch is printed by name.
    for (ValueKind kind : kinds) names += (names.empty() ? "" : ", ") + std::string(protocol::KindName(kind));
    return "(" + names + ")";
}

std::string ParameterKinds(const protocol::MethodInfo& method) {
    std::vector<ValueKind> kinds;
    // The method's own count bounds the loop, because the table's parameter array is not asked for
    // a size.
    for (std::size_t i = 0; i < method.ParameterCount(); ++i) kinds.push_back(method.parameters[i].kind);
    return Names(kinds);
}

calls::Request DecodeRequest(const Bytes& bytes) {
    return calls::DecodeRequest(bytes.data(), bytes.size());
}
// A reply's bytes do not say which method they answer, so the caller has to pass the id taken from
// the request.
calls::Reply DecodeReply(std::int32_t methodId, const Bytes& bytes) {
    return calls::DecodeReply(methodId, bytes.data(), bytes.size());
}

// One crossing; adds the method id that the proxy sent to `covered`.
void Cross(const Crossing& crossing, std::set<std::int32_t>& covered) {
    // Declared before the rig and therefore destroyed after it, so it is in place for the rig's
    // whole life.
    trace_standin::Capture capture;
    // A new rig for each crossing. The counts below, one request sent, one line logged and one
    // reply made, rely on records that start out empty.
    Rig rig;
    const bool serverImplements = crossing.interface->implementedOn == protocol::Side::Server;
    // The proxy is on the end that does not implement the interface, so that end sends the request
    // and the other one answers it.
    LoopbackHandler& caller = serverImplements ? *rig.client : *rig.server;
    LoopbackHandler& callee = serverImplements ? *rig.server : *rig.client;

    // The call is complete when this returns, and the records of both ends are read right after
    // it. The check waits until the reply has been decoded. It is declared after the rig, so a
    // proxy that it holds is destroyed while the rig still exists.
    const ResultCheck resultMatches = crossing.call(rig);

    // Fatal, because sent[0] is read next. A fatal failure leaves only this crossing: the loop in
    // the test goes on with the next, and the comparison of covered ids at its end then fails too.
    ASSERT_EQ(caller.sent.size(), 1u) << crossing.interface->name;
    const Bytes sent = BytesOf(*caller.sent[0]);
    const calls::Request request = DecodeRequest(sent);
    const protocol::MethodInfo* method = protocol::FindMethod(request.methodId);
    ASSERT_NE(method, nullptr) << "method id " << request.methodId;
    const std::string qualified = std::string(method->interface->name) + "." + method->name;
    SCOPED_TRACE(qualified);
    // Recorded before the checks that follow, so a method that crosses but decodes wrongly is not
    // also reported as uncovered.
    covered.insert(request.methodId);

    EXPECT_EQ(method->interface, crossing.interface);
    // The left side comes from the table, the right side from the C++ signature.
    EXPECT_EQ(ParameterKinds(*method), Names(crossing.parameters)) << "the parameter kinds of the declaration";
    EXPECT_EQ(std::string(protocol::KindName(method->result)), protocol::KindName(crossing.result))
        << "the result kind of the declaration";

    // An empty problem also means that no bytes were left over, since the decoder reports a
    // surplus as a problem.
    EXPECT_EQ(request.problem, "");
    EXPECT_EQ(request.call, calls::CallKind::Method);
    EXPECT_EQ(request.interface, crossing.interface);
    EXPECT_EQ(request.arguments.size(), method->ParameterCount());
    std::string logged;
    for (std::size_t i = 0; i < request.arguments.size(); ++i) {
        const calls::Argument& argument = request.arguments[i];
        EXPECT_EQ(argument.name, method->parameters[i].name);
        EXPECT_EQ(argument.value.kind, method->parameters[i].kind);
        if (argument.value.interface) {
            // Needed in addition to the log comparison, where each reference is just "object".
            EXPECT_TRUE(NamesItsStub(argument.value, rig));
        }
        // Rebuilds the argument list as the fakes write it. For sendButton with 9 the whole line
        // becomes "ServerSession.sendButton(9)"; two arguments are parted by a comma and a space.
        logged += (i ? ", " : "") + LoggedForm(argument.value);
    }
    // Comparing the whole vector also shows that the implementation was called exactly once.
    EXPECT_EQ(rig.log->calls, std::vector<std::string>{qualified + "(" + logged + ")"});
    // The stream that the stub freed still has its size and read position, which are compared with
    // what was sent.
    ASSERT_FALSE(callee.freed.empty());
    EXPECT_EQ(callee.freed[0]->Size(), sent.size()) << "the request the stub freed";
    EXPECT_EQ(callee.freed[0]->Remaining(), 0u) << "the stub read exactly the bytes the decoder read";

    // Holds for void methods as well: their reply is made too, but has no bytes.
    ASSERT_EQ(callee.repliesMade.size(), 1u);
    const calls::Reply reply = DecodeReply(request.methodId, callee.repliesMade[0]);
    EXPECT_EQ(reply.problem, "");
    EXPECT_EQ(std::string(protocol::KindName(reply.result.kind)), protocol::KindName(method->result));
    // Runs the check that Through prepared, now that there is a decoded result to hold against the
    // proxy's return value.
    EXPECT_TRUE(resultMatches(reply.result, rig));
    EXPECT_TRUE(capture.Fatals().empty());
}

// What the proxy sent, the decoder reads as the table says, every byte of it, and as the stub read
// it: the same text reached the implementation and the stub read the same number of bytes. What
// the stub answered the decoder reads as the table's result, as the proxy read it.
TEST(ProtocolValues, TheTableDecodesEveryRequestAndReplyAsTheStubsAndProxiesDo) {
    std::set<std::int32_t> covered;
    for (const Crossing& crossing : Crossings()) Cross(crossing, covered);
    // The ids come from the table itself, so a method added to kMethods without a line in
    // Crossings fails the comparison below.
    std::set<std::int32_t> all;
    for (const protocol::MethodInfo& method : protocol::kMethods) all.insert(method.id);
    EXPECT_EQ(covered, all) << "every method of the table crossed once";
}

// The parameter names of each pure virtual method in an interface's header, by method name.
std::map<std::string, std::vector<std::string>> DeclaredParameters(const std::string& header) {
    std::map<std::string, std::vector<std::string>> declared;
    // Reads backwards from `end`: first over white space, then over letters, digits and
    // underscores. From the comma in "const std::string& name, " it gives "name". If the character
    // it meets is none of these, such as an opening bracket, the result is empty.
    const auto identifierBefore = [&](std::size_t end) {
        while (end > 0 && std::isspace(static_cast<unsigned char>(header[end - 1]))) --end;
        std::size_t begin = end;
        // The cast is required because std::isalnum is undefined for negative values, which a
        // plain char can have.
        while (begin > 0 && (std::isalnum(static_cast<unsigned char>(header[begin - 1])) || header[begin - 1] == '_'))
            --begin;
        return header.substr(begin, end - begin);
    };
    // A plain text search, not a parser. The search resumes one character after the last match,
    // also when the body is left with continue.
    for (std::size_t at = header.find("virtual "); at != std::string::npos; at = header.find("virtual ", at + 1)) {
        const std::size_t open = header.find('(', at);
        const std::size_t close = header.find(')', open);
        const std::size_t end = header.find(';', at);
        // The tests for npos come first, as compare would throw for a position past the end. The
        // text from the closing bracket must read exactly ") = 0", so a method with const or
        // noexcept in between is passed over as well.
        if (open == std::string::npos || close == std::string::npos || end == std::string::npos || close > end ||
            header.compare(close, 5, ") = 0") != 0)
            continue;  // the destructor
        // The lookup creates the entry even when the method has no parameters, so the size of the
        // map counts such methods too.
        std::vector<std::string>& names = declared[identifierBefore(open)];
        for (std::size_t from = open + 1; from < close;) {
            std::size_t comma = header.find(',', from);
            // No comma before the closing bracket means that this is the last parameter; a comma
            // found further on belongs to a later declaration. Setting it to `close` also ends the
            // loop, as `from` then lies behind it.
            if (comma == std::string::npos || comma > close) comma = close;
            const std::string name = identifierBefore(comma);
            // Empty when the brackets hold nothing but white space.
            if (!name.empty()) names.push_back(name);
            from = comma + 1;
        }
    }
    return declared;
}

// The table's parameter names are those of the declarations in include/fenwari/I*.h.
TEST(ProtocolValues, ParameterNamesAreThoseOfTheDeclarations) {
    // The path is the one the compiler was given. Three cuts take "/src/tests/unit/X.cpp" to
    // "/src/tests/unit", "/src/tests" and "/src". Both separators are accepted, since Windows
    // paths may mix them.
    std::string root = __FILE__;
    root = root.substr(0, root.find_last_of("/\\"));  // tests/unit
    root = root.substr(0, root.find_last_of("/\\"));  // tests
    root = root.substr(0, root.find_last_of("/\\"));
    for (const protocol::InterfaceInfo* info : protocol::kInterfaces) {
        const std::string path = root + "/include/fenwari/I" + info->name + ".h";
        std::ifstream in(path);
        // A binary run away from its sources skips instead of failing. The skip leaves the whole
        // test, so the interfaces after this one are not looked at either.
        if (!in) GTEST_SKIP() << "the interface headers are not readable here: " << path;
        // The extra brackets around the first iterator are necessary: without them the line would
        // declare a function named header.
        const std::string header((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto declared = DeclaredParameters(header);
        std::size_t methods = 0;
        for (const protocol::MethodInfo& method : protocol::kMethods) {
            if (method.interface != info) continue;
            ++methods;
            SCOPED_TRACE(std::string(info->name) + "." + method.name);
            const auto found = declared.find(method.name);
            // Fatal, because found->second is read below.
            ASSERT_NE(found, declared.end()) << "not declared in " << path;
            std::vector<std::string> names;
            for (std::size_t i = 0; i < method.ParameterCount(); ++i) names.push_back(method.parameters[i].name);
            EXPECT_EQ(names, found->second);
        }
        // The loop shows that each table entry is in the header; the equal count shows that the
        // header has no method the table lacks.
        EXPECT_EQ(methods, declared.size()) << path << " declares other methods";
    }
}

// The two calls outside kMethods: a proxy's release as its destructor sends it, with the count the
// stub passed on; the version query as the root's stub answers it.
TEST(ProtocolValues, ReleaseAndVersionQueryDecodeAsTheStubsSendAndReadThem) {
    trace_standin::Capture capture;
    Rig rig;
    // Two more references on top of the one the proxy starts with make the three that the release
    // must carry.
    rig.button->AddReference();
    rig.button->AddReference();
    rig.button.reset();
    // One message in total: adding references sent nothing, and the three were given back in a
    // single release.
    ASSERT_EQ(rig.server->sent.size(), 1u);
    const calls::Request release = DecodeRequest(BytesOf(*rig.server->sent[0]));
    EXPECT_EQ(release.problem, "");
    EXPECT_EQ(release.call, calls::CallKind::Release);
    EXPECT_EQ(release.method, "release");
    EXPECT_EQ(release.interface, &protocol::kButtonNotifications);
    EXPECT_EQ(release.objectId, kButtonId);
    ASSERT_EQ(rig.client->releases.size(), 1u);
    // Held against the count that the client's stub passed on, and below against the expected
    // number, so that both ends being wrong in the same way would still show.
    EXPECT_EQ(release.releaseCount, rig.client->releases[0].count);
    EXPECT_EQ(release.releaseCount, 3);
    ASSERT_EQ(rig.client->repliesMade.size(), 1u);
    EXPECT_EQ(DecodeReply(release.methodId, rig.client->repliesMade[0]).problem, "");

    // Nine zero bytes are a complete header: four for the object id, one for the module id and
    // four for the method id.
    const Bytes query(9, 0);
    const calls::Request asked = DecodeRequest(query);
    EXPECT_EQ(asked.problem, "");
    EXPECT_EQ(asked.call, calls::CallKind::VersionQuery);
    EXPECT_EQ(asked.interface, &protocol::kPeripherals);
    EXPECT_TRUE(asked.arguments.empty());
    auto incoming = StreamOf(query);
    // Receive expects the stream to stand behind the object id. The test picks the stub by hand,
    // so it has to read those four bytes itself.
    incoming->Read(4);
    auto answer = rig.server->stubs.at(kPeripheralsId)->Receive(incoming, rig.server);
    ASSERT_NE(answer, nullptr);
    const calls::Reply reply = DecodeReply(protocol::kVersionQuery, BytesOf(*answer));
    EXPECT_EQ(reply.problem, "");
    EXPECT_EQ(reply.result.kind, ValueKind::PeripheralsRef);
    EXPECT_EQ(reply.result.objectId, kPeripheralsId);
    // The answer names the stub that gave it: object id 2, registered on the server.
    EXPECT_TRUE(NamesItsStub(reply.result, rig));
    EXPECT_EQ(reply.version.bytes, kVersionString);
    EXPECT_EQ(calls::DescribeReply(reply), std::string("-> Peripherals #2, version \"") + kVersionString + "\"");
    EXPECT_TRUE(capture.Fatals().empty());
}

// ---- The decoder on bytes that no proxy would send ----------------------------------------------

// Each input is copied to a buffer of exactly its size, so that a read past its end is one that a
// sanitizer sees; each gives its problem, keeps the arguments read before it, and one-line forms.
TEST(CallDecoder, MalformedRequestsGiveTheirProblem) {
    namespace ids = protocol::server_session;
    // The largest int32. The case for -2^31 writes it as -kMax - 1, since negating 2^31 itself
    // would not fit in 32 bits.
    const std::int32_t kMax = 0x7FFFFFFF;
    struct Case {
        const char* name;
        Bytes bytes;
        std::string problem;
        // Counts the arguments that were complete before the fault; the one being read at that
        // point is not included.
        std::size_t argumentsRead;
    };
    // The "at least" figure is the bytes read so far plus the least that the rest can take. A
    // light update takes 8 bytes, so a count of 2^31 - 1 gives 13 + 8 * 2147483647 = 17179869189.
    // An error takes at least 16, a number and three empty strings, which gives 34359738365. Both
    // sums exceed 32 bits and must be formed in a wider type. A negative list count is read as
    // zero, whereas a negative string length is a problem.
    const Case cases[] = {
        {"nothing", {}, "truncated: 0 of at least 9 bytes", 0},
        {"a header cut short", Bytes{3, 0, 0, 0, 1}, "truncated: 5 of at least 9 bytes", 0},
        {"a flag missing", Header(ids::kSetFirstFlag), "truncated: 9 of at least 10 bytes", 0},
        {"a reference cut short after a name",
         Header(protocol::peripherals::kRegisterSnmpSettings) + Text("ab") + Bytes{9, 0},
         "truncated: 17 of at least 19 bytes", 1},
        {"a release without its whole count", Header(protocol::kConsole.releaseId) + Bytes{1, 0},
         "truncated: 11 of at least 13 bytes", 0},
        {"console attributes whose first value is missing", Header(protocol::console::kSetAttributes) + Bytes{1},
         "truncated: 10 of at least 22 bytes", 0},
        {"bytes after the arguments", Header(ids::kSignalSession) + Bytes{1, 2, 3}, "3 bytes left over", 0},
        {"a byte after a flag", Header(ids::kSetThirdFlag) + Bytes{1, 0}, "1 byte left over", 1},
        {"an unknown method id", Header(99), "unknown method id 99", 0},
        {"a negative method id", Header(-1), "unknown method id -1", 0},
        {"a list claiming 2^31 - 1 light updates in 20 bytes", Header(ids::kUpdateLights) + Int32(kMax) + Bytes(7, 0),
         "truncated: 20 of at least 17179869189 bytes", 0},
        {"a list claiming 2^31 - 1 errors, one of them present",
         Header(protocol::peripherals_state_notifications::kNotifyPeripheralsState) + Int32(kMax) + Bytes(16, 0),
         "truncated: 29 of at least 34359738365 bytes", 0},
        {"a list count of -2^31 is an empty list, as the stubs read it",
         Header(ids::kUpdateLights) + Int32(-kMax - 1) + Bytes(7, 0), "7 bytes left over", 1},
        {"a string claiming 1 GiB",
         Header(protocol::peripherals::kRegisterClient) + Int32(1 << 30) + Bytes{'a', 'b', 'c'},
         "truncated: 16 of at least 1073741837 bytes", 0},
        {"a string of negative length", Header(protocol::peripherals::kRegisterClient) + Int32(-1),
         "negative string length -1", 0},
        {"an error whose message claims more than there is",
         Header(protocol::peripherals_state_notifications::kNotifyPeripheralsState) + Int32(1) + Int32(0) + Text("c") +
             Text("") + Int32(kMax),
         "truncated: 30 of at least 2147483677 bytes", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto exact = std::make_unique<std::uint8_t[]>(c.bytes.size() + 1);
        // Skipped for an empty input, whose data() may be null; memcpy does not allow a null
        // pointer even for zero bytes.
        if (!c.bytes.empty()) std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        calls::Request request;
        // An empty input goes in as a null pointer with size 0, so the decoder has to look at the
        // size before the data.
        ASSERT_NO_THROW(request = calls::DecodeRequest(c.bytes.empty() ? nullptr : exact.get(), c.bytes.size()));
        EXPECT_EQ(request.problem, c.problem);
        EXPECT_EQ(request.arguments.size(), c.argumentsRead);
        const std::string line = calls::DescribeRequest(request);
        EXPECT_NE(line.find("(" + c.problem + ")"), std::string::npos) << line;
        // The problem texts contain nothing that JSON escapes, so they can be searched for as they
        // are.
        EXPECT_NE(calls::ToJson(request).find("\"problem\":\"" + c.problem + "\""), std::string::npos);
    }
}

TEST(CallDecoder, MalformedRepliesGiveTheirProblem) {
    struct Case {
        const char* name;
        std::int32_t methodId;
        Bytes bytes;
        std::string problem;
        // Starts with a space when it is not empty, because the expected line is put together
        // directly after the arrow.
        std::string decodedFirst;  // what the line shows before the problem
    };
    // The version needs 4 bytes of reference, 4 of length and 5 of text, which makes 13 where 9
    // are present; the reference was complete and is still shown. An authorisation takes at least
    // 9 bytes, two empty strings and a flag, so the claimed list needs 4 + 9 * 2147483647 =
    // 19327352827.
    const Case cases[] = {
        {"an int32 cut short", protocol::console::kGetVersion, {1, 2, 3}, "truncated: 3 of at least 4 bytes", ""},
        {"no reference at all", protocol::peripherals::kRegisterClient, {}, "truncated: 0 of at least 4 bytes", ""},
        {"a void method answered with a byte", protocol::server_session::kSignalSession, {0}, "1 byte left over", ""},
        {"a version without its text", protocol::kVersionQuery, Int32(2) + Int32(5) + Bytes{'6'},
         "truncated: 9 of at least 13 bytes", " Peripherals #2"},
        {"a list claiming 2^31 - 1 authorisations", protocol::snmp_settings::kGetAuthorisations,
         Int32(0x7FFFFFFF) + Bytes(12, 0), "truncated: 16 of at least 19327352827 bytes", ""},
        {"an unknown method id", 62, {}, "unknown method id 62", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls::Reply reply;
        ASSERT_NO_THROW(reply = DecodeReply(c.methodId, c.bytes));
        EXPECT_EQ(reply.problem, c.problem);
        EXPECT_EQ(calls::DescribeReply(reply), "->" + c.decodedFirst + " (" + c.problem + ")");
    }
}

// ---- Text forms ---------------------------------------------------------------------------------

TEST(CallDecoder, DescribesRequestsOnOneLine) {
    namespace ids = protocol::server_session;
    // These lines fix some reading rules too: a flag byte of 2 is true like any non-zero byte, an
    // enumerator outside its table keeps its number, and a single reference is written in the
    // singular. When the header is incomplete no method is known, so the line says "request".
    const struct {
        Bytes bytes;
        std::string line;
    } cases[] = {
        {Header(ids::kUpdateLights) + Int32(1) + Int32(LIGHT_USB) + Int32(LIGHTSTATE_BLINK),
         "updateLights [LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK]"},
        {Header(protocol::peripherals::kRegisterClient) + Text("demo-lights"), "registerClient \"demo-lights\""},
        {Header(protocol::peripherals::kRegisterSnmpSettings) + Text("s") + Int32(100),
         "registerSnmpSettings \"s\", SnmpSettings #100"},
        {Header(ids::kSendButton) + Int32(BUTTON_GO), "sendButton BUTTON_GO"},
        {Header(ids::kSendButton) + Int32(9), "sendButton unknown Button (9)"},
        {Header(ids::kSetSecondFlag) + Bytes{2}, "setSecondFlag true"},
        {Header(protocol::kServerSession.releaseId) + Int32(2), "release 2 references"},
        {Header(protocol::kServerSession.releaseId) + Int32(1), "release 1 reference"},
        {Header(protocol::kServerSession.addRefId), "addRef"},
        {Bytes(9, 0), "versionQuery"},
        // A record's own text keeps what it holds; the line does not break.
        {Header(protocol::peripherals_state_notifications::kNotifyPeripheralsState) + Int32(1) + Int32(ERRORTYPE_MRE) +
             Text("E1") + Text("") + Text("two\nlines"),
         "notifyPeripheralsState [Error; error_type=ERRORTYPE_MRE; code=E1; mri=; message=two\\x0alines]"},
        {Header(99), "method 99 (unknown method id 99)"},
        {Bytes{1, 2, 3}, "request (truncated: 3 of at least 9 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(calls::DescribeRequest(DecodeRequest(c.bytes)), c.line);
}

// A single attribute set and the others absent, to match the 13 bytes of the getAttributes reply
// below.
ConsoleAttributes RefreshRate60() {
    ConsoleAttributes attributes;
    attributes.setRefreshRate(60);
    return attributes;
}

TEST(CallDecoder, DescribesRepliesOnOneLine) {
    // The attributes reply has nine flag bytes, and a value follows a flag that is 1. Here seven
    // are 0, the eighth is 1 and is followed by 0x3C as an int32, which is 60, and the ninth is 0:
    // 7 + 1 + 4 + 1 = 13 bytes. In the engine id, the lone byte 0xFF is escaped while the valid
    // UTF-8 pair after it stays.
    const struct {
        std::int32_t methodId;
        Bytes bytes;
        std::string line;
    } cases[] = {
        {protocol::peripherals::kRegisterClient, Int32(3), "-> ServerSession #3"},
        {protocol::server_session::kRegisterConsoleObserver, Int32(-4), "-> Console #-4"},
        {protocol::server_session::kSetFirstFlag, {}, "-> nothing"},
        {protocol::kConsole.releaseId, {}, "-> nothing"},
        {protocol::console::kGetMultiTouchConsole, {0}, "-> false"},
        {protocol::console::kGetModel, Int32(-5), "-> -5"},
        // The text form masks the password, whatever the wire carries.
        {protocol::snmp_settings::kGetAuthorisations, Int32(1) + Text("u") + Text("secret") + Bytes{1},
         "-> [Authorisation; user=u; password=***; readwrite=1]"},
        {protocol::snmp_settings::kGetV1V2cCommunities, Int32(0), "-> []"},
        {protocol::snmp_settings::kGetV3EngineId, Text(std::string("q\"b\\\n\t\x01\x7f\xff\xC3\xA9", 11)),
         "-> \"q\\\"b\\\\\\n\\t\\x01\\x7f\\xff\xC3\xA9\""},
        {protocol::console::kGetAttributes, Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0x3C, 0, 0, 0, 0},
         "-> " + ToString(RefreshRate60())},
    };
    for (const auto& c : cases) EXPECT_EQ(calls::DescribeReply(DecodeReply(c.methodId, c.bytes)), c.line);
}

// The kinds that no method carries decode too.
TEST(CallDecoder, DecodesTheKindsNoMethodCarries) {
    std::string problem;
    // Six int32 values in the order of MakeDateTime's arguments: day, month, year, hour, minute,
    // second.
    const Bytes dateTime = Int32(24) + Int32(12) + Int32(2023) + Int32(18) + Int32(30) + Int32(5);
    EXPECT_EQ(calls::DecodeValue(ValueKind::DateTime, dateTime.data(), dateTime.size(), problem).text,
              ToString(MakeDateTime(24, 12, 2023, 18, 30, 5)));
    EXPECT_EQ(problem, "");
    const Bytes strings = Int32(2) + Text("a") + Text("");
    EXPECT_EQ(calls::DecodeValue(ValueKind::StringList, strings.data(), strings.size(), problem).text,
              ToString(StringList{"a", ""}));
    EXPECT_EQ(problem, "");
    // The 13 bytes are 4 for the count, 5 for "a" and 4 for the empty string's length. Without the
    // last byte that length is incomplete, and the text comes back empty rather than holding the
    // first element.
    EXPECT_EQ(calls::DecodeValue(ValueKind::StringList, strings.data(), strings.size() - 1, problem).text, "");
    EXPECT_EQ(problem, "truncated: 12 of at least 13 bytes");
}

TEST(CallDecoder, JsonEscapeKeepsUtf8AndEscapesEverythingElse) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"\"\\", "\\\"\\\\"},
        {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
        {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\\u007f"},
        {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\x80", "\\u0080"},                                   // a continuation byte alone
        {"\xC0\xAF", "\\u00c0\\u00af"},                        // an overlong form
        {"\xED\xA0\x80", "\\u00ed\\u00a0\\u0080"},             // a surrogate
        {"\xF4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},  // beyond U+10FFFF
        {"\xE2\x82", "\\u00e2\\u0082"},                        // a sequence cut short
        {"\xE2\x82x", "\\u00e2\\u0082x"},
        // What readers take for line breaks: the C1 controls (NEL among them), U+2028 and U+2029;
        // their neighbours stay as they are.
        {"a\xC2\x85"
         "b",
         "a\\u0085b"},
        {"\xC2\x80\xC2\x9F", "\\u0080\\u009f"},
        {"\xE2\x80\xA8|\xE2\x80\xA9", "\\u2028|\\u2029"},
        {"\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA", "\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA"},
    };
    // The input is quoted in the message because many of these strings cannot be printed as they
    // are.
    for (const auto& c : cases) EXPECT_EQ(calls::JsonEscape(c.in), c.out) << calls::Quote(c.in);
}

TEST(CallDecoder, JsonIsOneObjectPerLine) {
    // The text is escaped twice, first by the quoted text form and then for JSON. The line feed
    // becomes a backslash and an n, and then two backslashes and an n; the byte 0xFF becomes \xff
    // and then \\xff. The second argument of Header is the object id.
    const Bytes bytes = Header(protocol::peripherals::kRegisterWsdPrintSettings, 2) + Text("w\"\n\xff") + Int32(101);
    EXPECT_EQ(calls::ToJson(DecodeRequest(bytes)),
              "{\"objectId\":2,\"moduleId\":1,\"methodId\":6,\"interface\":\"Peripherals\",\"method\":"
              "\"registerWsdPrintSettings\",\"call\":\"method\",\"arguments\":[{\"name\":\"name\",\"kind\":\"String\","
              "\"text\":\"\\\"w\\\\\\\"\\\\n\\\\xff\\\"\"},{\"name\":\"provider\",\"kind\":\"WsdPrintSettings\","
              "\"text\":\"WsdPrintSettings #101\",\"objectId\":101,\"interface\":\"WsdPrintSettings\"}]}");
    // The count of a release appears twice, as a number of its own and as a decoded argument. The
    // comparison is of whole strings, so the order of the keys is fixed as well.
    EXPECT_EQ(
        calls::ToJson(DecodeRequest(Header(protocol::kConsole.releaseId, 4) + Int32(2))),
        "{\"objectId\":4,\"moduleId\":1,\"methodId\":30,\"interface\":\"Console\",\"method\":\"release\","
        "\"call\":\"release\",\"count\":2,\"arguments\":[{\"name\":\"count\",\"kind\":\"Int32\",\"text\":\"2\"}]}");
    // For an unknown method the interface and the name are null rather than left out, and the
    // arguments are an empty list. The problem key comes last; the two requests above, which have
    // no problem, do not contain it.
    EXPECT_EQ(calls::ToJson(DecodeRequest(Header(99))),
              "{\"objectId\":3,\"moduleId\":1,\"methodId\":99,\"interface\":null,\"method\":null,\"call\":"
              "\"unknownMethod\",\"arguments\":[],\"problem\":\"unknown method id 99\"}");
    // A reply has no header, so there is no object id at the top level; the one inside the result
    // is that of the returned reference.
    EXPECT_EQ(calls::ToJson(DecodeReply(protocol::server_session::kRegisterConsoleObserver, Int32(4))),
              "{\"methodId\":16,\"interface\":\"ServerSession\",\"method\":\"registerConsoleObserver\",\"call\":"
              "\"method\",\"result\":{\"kind\":\"Console\",\"text\":\"Console #4\",\"objectId\":4,\"interface\":"
              "\"Console\"}}");
}

}  // namespace
