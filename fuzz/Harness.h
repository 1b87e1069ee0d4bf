/*
 * Ties fakes and proxies of the nine interfaces together across two connection ends and lets a
 * number choose what to call. RegisterFakes turns each fake into an object id on one end,
 * Proxies::Make turns the ids into proxies on the opposite end, and CallProxyMethod calls through
 * those proxies, after which CallsTo tells how many calls a fake has received. The interface order
 * is written out by hand in RegisterFakes, CallsTo and Proxies::Make and must match the protocol
 * table; CallProxyMethod follows the separate order of the method list.
 */
#pragma once

// What the fuzz targets and the seed generator share: the order in which inputs name stubs,
// proxy methods and value marshallers; the fakes registered on a pair of connection ends; one
// proxy of each interface; and every proxy method called with fixed arguments.

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Fakes.h"
#include "core/Primitives.h"
#include "fenwari/ButtonNotificationsMarshaller.h"
#include "fenwari/ConsoleMarshaller.h"
#include "fenwari/PeripheralsLightNotificationsMarshaller.h"
#include "fenwari/PeripheralsMarshaller.h"
#include "fenwari/PeripheralsStateNotificationsMarshaller.h"
#include "fenwari/PrimarySleepButtonNotificationsMarshaller.h"
#include "fenwari/Protocol.h"
#include "fenwari/ServerSessionMarshaller.h"
#include "fenwari/SnmpSettingsMarshaller.h"
#include "fenwari/ValueMarshallers.h"
#include "fenwari/WsdPrintSettingsMarshaller.h"
#include "ostrel/ostrel.h"

namespace fuzzing {

namespace ostrel = quelt::proglibs::ostrel;
namespace protocol = quelt::iface::fenwari::protocol;
namespace wire = quelt::iface::fenwari::wire;
using Bytes = std::vector<std::uint8_t>;
using HandlerPtr = std::shared_ptr<ostrel::ConnectionHandler>;

// A broken property: says which and stops the process, so that the fuzzer keeps the input.
[[noreturn]] inline void Fail(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Defined apart from its declaration because GCC does not accept the format attribute in that
// place on a definition. The message takes printf arguments and gets its own line end.
inline void Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("fuzz property broken: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    // Abort raises a signal that a fuzzer records as a crash, together with the input that led to
    // it; an ordinary return would let the run go on.
    std::abort();
}

// Writes two lower-case digits per byte with a space between bytes: the bytes 10 and 255 become
// "0a ff". A size of zero gives an empty string, and `data` is then not read.
inline std::string Hex(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        if (i) text += ' ';
        // The high four bits come first, then the low four: 47 gives 47 >> 4 = 2 and 47 & 15 = 15,
        // hence "2f". The bytes are unsigned, so both indexes stay within 0 to 15.
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

inline std::string Hex(const Bytes& bytes) {
    return Hex(bytes.data(), bytes.size());
}

// Copies the content, so the result stays valid after the stream changes or is gone.
inline Bytes BytesOf(const ostrel::ByteStream& stream) {
    return Bytes(stream.Data(), stream.Data() + stream.Size());
}

// Inputs name an interface (and so its stub) by its position in the protocol table.
inline constexpr std::size_t kInterfaceCount = std::size(protocol::kInterfaces);
// Inputs name a proxy method by its position in the protocol's method list.
inline constexpr std::size_t kProxyMethodCount = std::size(protocol::kMethods);
// The lists and switches below are written by hand for these counts. When the protocol gains or
// loses an entry, compilation stops here until they have been brought into line.
static_assert(kInterfaceCount == 9 && kProxyMethodCount == 43, "the protocol has nine interfaces, 43 methods");

// Looks for the same table entry by address, not for one with equal content. Without a match it
// returns kInterfaceCount, one past the last position, so a caller must test for that before using
// the result as an index.
inline std::size_t InterfaceIndex(const protocol::InterfaceInfo* info) {
    for (std::size_t i = 0; i < kInterfaceCount; ++i)
        if (protocol::kInterfaces[i] == info) return i;
    return kInterfaceCount;
}

// Gets the object id by which `handler` knows the object. The marshaller writes the reference into
// a scratch stream that is never sent, and reading it back as a 32-bit integer yields the id.
template <class Marshaller, class T>
std::int32_t EncodeReference(const HandlerPtr& handler, const std::shared_ptr<T>& object) {
    auto stream = std::make_shared<ostrel::ByteStream>(4);
    Marshaller::Encode(stream, object, handler);
    return wire::Int32Marshaller::Decode(stream);
}

// The reverse of EncodeReference: puts the id into a scratch stream, as if it had arrived in a
// message, and lets the marshaller turn it into an object on `handler`. For a proxy, `handler`
// must be the end opposite to the one that registered the id.
template <class Marshaller>
auto DecodeReference(const HandlerPtr& handler, std::int32_t objectId) {
    auto stream = std::make_shared<ostrel::ByteStream>(4);
    wire::Int32Marshaller::Encode(stream, objectId);
    return Marshaller::Decode(stream, handler);
}

// Registers each fake as a stub on the end that implements its interface, in the order of the
// protocol table, and returns the object ids by interface position.
inline std::array<std::int32_t, kInterfaceCount> RegisterFakes(const HandlerPtr& server, const HandlerPtr& client,
                                                               const Fakes& fakes) {
    // The elements of a braced list are evaluated from left to right, so the registrations happen
    // in the order written and each id lands at its interface's position. The console, for
    // example, is registered sixth and its id is found at index 5.
    return {
        EncodeReference<fw::PeripheralsMarshaller>(server, fakes.peripherals),
        EncodeReference<fw::ServerSessionMarshaller>(server, fakes.session),
        EncodeReference<fw::ButtonNotificationsMarshaller>(client, fakes.button),
        EncodeReference<fw::PeripheralsStateNotificationsMarshaller>(client, fakes.state),
        EncodeReference<fw::PeripheralsLightNotificationsMarshaller>(client, fakes.light),
        EncodeReference<fw::ConsoleMarshaller>(server, fakes.console),
        EncodeReference<fw::PrimarySleepButtonNotificationsMarshaller>(client, fakes.sleep),
        EncodeReference<fw::SnmpSettingsMarshaller>(client, fakes.snmp),
        EncodeReference<fw::WsdPrintSettingsMarshaller>(client, fakes.wsd),
    };
}

// The calls that reached the fake of the interface at `index`.
inline std::size_t CallsTo(const Fakes& fakes, std::size_t index) {
    // Must keep the order of RegisterFakes: a swapped pair would still compile, as all entries are
    // FakeBase pointers, but would count the calls of the wrong fake. The pointers are borrowed
    // from `fakes` for this call only.
    const FakeBase* fakesByIndex[kInterfaceCount] = {fakes.peripherals.get(), fakes.session.get(), fakes.button.get(),
                                                     fakes.state.get(),       fakes.light.get(),   fakes.console.get(),
                                                     fakes.sleep.get(),       fakes.snmp.get(),    fakes.wsd.get()};
    // `index` is not checked and must be below kInterfaceCount; the not-found result of
    // InterfaceIndex is already out of range.
    return fakesByIndex[index]->CallCount();
}

// One proxy of each interface: server-implemented ones on the client end, the others on the server end.
struct Proxies {
    std::shared_ptr<fw::IPeripherals> peripherals;
    std::shared_ptr<fw::IServerSession> session;
    std::shared_ptr<fw::IButtonNotifications> button;
    std::shared_ptr<fw::IPeripheralsStateNotifications> state;
    std::shared_ptr<fw::IPeripheralsLightNotifications> light;
    std::shared_ptr<fw::IConsole> console;
    std::shared_ptr<fw::IPrimarySleepButtonNotifications> sleep;
    std::shared_ptr<fw::ISnmpSettings> snmp;
    std::shared_ptr<fw::IWsdPrintSettings> wsd;

    // `ids` by interface position, as RegisterFakes returns them.
    static Proxies Make(const HandlerPtr& server, const HandlerPtr& client,
                        const std::array<std::int32_t, kInterfaceCount>& ids) {
        // Positions 0, 1 and 5 are decoded on the client end and the other six on the server end,
        // each opposite to where RegisterFakes registered the object. A change of end there needs
        // the matching change here.
        Proxies p;
        p.peripherals = DecodeReference<fw::PeripheralsMarshaller>(client, ids[0]);
        p.session = DecodeReference<fw::ServerSessionMarshaller>(client, ids[1]);
        p.button = DecodeReference<fw::ButtonNotificationsMarshaller>(server, ids[2]);
        p.state = DecodeReference<fw::PeripheralsStateNotificationsMarshaller>(server, ids[3]);
        p.light = DecodeReference<fw::PeripheralsLightNotificationsMarshaller>(server, ids[4]);
        p.console = DecodeReference<fw::ConsoleMarshaller>(client, ids[5]);
        p.sleep = DecodeReference<fw::PrimarySleepButtonNotificationsMarshaller>(server, ids[6]);
        p.snmp = DecodeReference<fw::SnmpSettingsMarshaller>(server, ids[7]);
        p.wsd = DecodeReference<fw::WsdPrintSettingsMarshaller>(server, ids[8]);
        return p;
    }
};

// Calls the proxy method at `index` of the protocol's method list with fixed arguments (the
// client-side fakes where an interface is passed). `check.Void()` follows a method without result,
// `check.Result<Marshaller>(result)` one with a result.
template <class Check>
void CallProxyMethod(std::size_t index, Proxies& p, const Fakes& f, Check& check) {
    using fw::AuthorisationsMarshaller;
    using fw::CommunitiesMarshaller;
    using fw::ConsoleAttributesMarshaller;
    using fw::ConsoleMarshaller;
    using fw::ServerSessionMarshaller;
    using wire::BoolMarshaller;
    using wire::Int32Marshaller;
    using wire::StringMarshaller;
    // Both lists are built on every call, though only cases 7, 17 and 18 use them. Each holds two
    // elements, so that a list is encoded with more than one entry.
    const std::vector<fw::LightUpdate> lights = {MakeLightUpdate(fw::LIGHT_GO_BUTTON, fw::LIGHTSTATE_ON),
                                                 MakeLightUpdate(fw::LIGHT_ALERT_LAMP_RED, fw::LIGHTSTATE_BLINK)};
    const std::vector<fw::Error> errors = {MakeError(fw::ERRORTYPE_PE, "1001", "tray", "open"),
                                           MakeError(fw::ERRORTYPE_WARNING, "", "", "")};
    // In cases such as `return call, check.Void()` the comma runs the proxy method to its end
    // first and only then the check, and returns the check's result. As this function returns
    // void, Void and Result must do so too.
    switch (index) {
        // The marshaller is named explicitly so that the check knows how the result is encoded.
        // The word `template` is needed because the type of `check` depends on a template
        // parameter; without it the `<` would be read as less-than.
        case 0: return check.template Result<ServerSessionMarshaller>(p.peripherals->registerClient("fuzz-client"));
        // Passes the client's own fake rather than a proxy, because the call starts on the client
        // end, where RegisterFakes registered that object.
        case 1: return p.peripherals->registerSnmpSettings("snmp", f.snmp), check.Void();
        case 2: return p.peripherals->unregisterSnmpSettings(f.snmp), check.Void();
        case 3: return p.peripherals->registerWsdPrintSettings("wsd", f.wsd), check.Void();
        case 4: return p.peripherals->unregisterWsdPrintSettings(f.wsd), check.Void();
        // Cases 5 to 15 go to the session. The numbers are positions in the method list and differ
        // from interface positions: the session is interface 1, but its methods start at 5.
        case 5: return p.session->registerButtonObserver(f.button), check.Void();
        case 6: return p.session->sendButton(fw::BUTTON_SLEEP), check.Void();
        case 7: return p.session->updateLights(lights), check.Void();
        case 8: return p.session->setFirstFlag(true), check.Void();
        case 9: return p.session->setSecondFlag(false), check.Void();
        case 10: return p.session->setThirdFlag(true), check.Void();
        case 11: return check.template Result<ConsoleMarshaller>(p.session->registerConsoleObserver());
        case 12: return p.session->registerPeripheralsStateObserver(f.state), check.Void();
        // Here the order is state, sleep, light, while the interface table has light before sleep.
        // The cases follow the method list, so they must not be sorted to match the table.
        case 13: return p.session->registerPrimarySleepButtonObserver(f.sleep), check.Void();
        case 14: return p.session->registerPeripheralsLightObserver(f.light), check.Void();
        case 15: return p.session->signalSession(), check.Void();
        // The last call on the session; the next three cases each cover a whole interface that has
        // a single method.
        case 16: return p.button->notifyButton(fw::BUTTON_HO_STOP), check.Void();
        case 17: return p.state->notifyPeripheralsState(errors), check.Void();
        case 18: return p.light->notifyLightUpdates(lights), check.Void();
        // Cases 19 to 26 go to the console.
        case 19: return check.template Result<ConsoleAttributesMarshaller>(p.console->getAttributes());
        // Sends the same values that the Fakes constructor gives to the fake console.
        case 20: return p.console->setAttributes(MakeConsoleAttributes()), check.Void();
        case 21: return p.console->signalConsole(), check.Void();
        case 22: return check.template Result<Int32Marshaller>(p.console->getVersion());
        case 23: return check.template Result<Int32Marshaller>(p.console->getModel());
        case 24: return check.template Result<BoolMarshaller>(p.console->isMultiTouchConsolePossible());
        case 25: return check.template Result<BoolMarshaller>(p.console->getMultiTouchConsole());
        case 26: return check.template Result<BoolMarshaller>(p.console->setMultiTouchConsole(true));
        case 27: return p.sleep->notifyPrimarySleepButton(), check.Void();
        // Cases 28 to 37 go to the SNMP settings and 38 to 42 to the WSD settings. Both are
        // proxies on the server end, so these calls travel towards the client.
        case 28: return check.template Result<BoolMarshaller>(p.snmp->getEnabled());
        case 29: return check.template Result<BoolMarshaller>(p.snmp->getJobMibEnabled());
        case 30: return check.template Result<BoolMarshaller>(p.snmp->getV1V2cEnabled());
        case 31: return check.template Result<BoolMarshaller>(p.snmp->getV1V2cWriteAccessEnabled());
        case 32: return check.template Result<CommunitiesMarshaller>(p.snmp->getV1V2cCommunities());
        case 33: return check.template Result<AuthorisationsMarshaller>(p.snmp->getAuthorisations());
        case 34: return check.template Result<StringMarshaller>(p.snmp->getV3EngineId());
        case 35: return check.template Result<BoolMarshaller>(p.snmp->getQueltMibEnabled());
        case 36: return check.template Result<BoolMarshaller>(p.snmp->getMavrelMibEnabled());
        case 37: return check.template Result<BoolMarshaller>(p.snmp->getPpmPpgMibEnabled());
        case 38: return check.template Result<BoolMarshaller>(p.wsd->getEnabled());
        case 39: return check.template Result<Int32Marshaller>(p.wsd->getMetaDataVersion());
        case 40: return check.template Result<StringMarshaller>(p.wsd->getEndPointReferenceAddress());
        case 41: return check.template Result<StringMarshaller>(p.wsd->getXAddress());
        case 42: return check.template Result<Int32Marshaller>(p.wsd->getWsdInstanceId());
        // The first index to end here is 43, so a target must bring a number taken from its input
        // below kProxyMethodCount first, for example with a remainder: 50 % 43 = 7 selects
        // updateLights.
        default: Fail("no proxy method at index %zu", index);
    }
}

// Runs a callable for the value marshaller at `index` (the fifteen of the library, then the
// string primitive), passing a null pointer of the marshaller's type.
template <class Visitor>
void VisitValueMarshaller(std::size_t index, Visitor&& visit) {
    // The pointer carries only a type and must never be dereferenced. A visitor such as a generic
    // lambda taking `auto* m` gets the marshaller from the type of `m` and calls its static
    // functions. It has to return void for every marshaller, since its result is returned from
    // here.
    switch (index) {
        case 0: return visit(static_cast<fw::ButtonMarshaller*>(nullptr));
        case 1: return visit(static_cast<fw::LightMarshaller*>(nullptr));
        case 2: return visit(static_cast<fw::LightStateMarshaller*>(nullptr));
        case 3: return visit(static_cast<fw::ErrorTypeMarshaller*>(nullptr));
        case 4: return visit(static_cast<fw::DateTimeMarshaller*>(nullptr));
        case 5: return visit(static_cast<fw::LightUpdateMarshaller*>(nullptr));
        case 6: return visit(static_cast<fw::ConsoleAttributesMarshaller*>(nullptr));
        case 7: return visit(static_cast<fw::ErrorMarshaller*>(nullptr));
        case 8: return visit(static_cast<fw::AuthorisationMarshaller*>(nullptr));
        case 9: return visit(static_cast<fw::CommunityMarshaller*>(nullptr));
        case 10: return visit(static_cast<fw::LightUpdatesMarshaller*>(nullptr));
        case 11: return visit(static_cast<fw::ErrorListMarshaller*>(nullptr));
        case 12: return visit(static_cast<fw::AuthorisationsMarshaller*>(nullptr));
        case 13: return visit(static_cast<fw::CommunitiesMarshaller*>(nullptr));
        case 14: return visit(static_cast<fw::StringListMarshaller*>(nullptr));
        case 15: return visit(static_cast<wire::StringMarshaller*>(nullptr));
        default: Fail("no value marshaller at index %zu", index);
    }
}
// One more than the last case above. No assertion ties the two together: if a case is added
// without raising this number, targets that stay below it never reach the new marshaller; if it is
// too high, they run into Fail.
inline constexpr std::size_t kValueMarshallerCount = 16;

}  // namespace fuzzing
