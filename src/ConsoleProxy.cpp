/*
 * Calling side of IConsole: each method becomes one call through core_, with Call where a reply
 * has to be decoded and CallVoid where the caller gets nothing back.
 */
#include "fenwari/ConsoleProxy.h"

#include "core/ProxyCall.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

namespace ids = protocol::console;
using detail::arg;
using namespace wire;

FENWARI_DEFINE_PROXY_MEMBERS(Console)

ConsoleAttributes ConsoleProxy::getAttributes() {
    // The string in the braces repeats the method's name by hand, so a rename has to change both.
    return core_.Call<ConsoleAttributesMarshaller>(ids::kGetAttributes, {87, "getAttributes"});
}

void ConsoleProxy::setAttributes(const ConsoleAttributes& attributes) {
    core_.CallVoid(ids::kSetAttributes, arg<ConsoleAttributesMarshaller>(attributes));
}

void ConsoleProxy::signalConsole() {
    core_.CallVoid(ids::kSignalConsole);
}

std::int32_t ConsoleProxy::getVersion() {
    return core_.Call<Int32Marshaller>(ids::kGetVersion, {132, "getVersion"});
}

std::int32_t ConsoleProxy::getModel() {
    return core_.Call<Int32Marshaller>(ids::kGetModel, {148, "getModel"});
}

bool ConsoleProxy::isMultiTouchConsolePossible() {
    return core_.Call<BoolMarshaller>(ids::kIsMultiTouchConsolePossible, {164, "isMultiTouchConsolePossible"});
}

bool ConsoleProxy::getMultiTouchConsole() {
    return core_.Call<BoolMarshaller>(ids::kGetMultiTouchConsole, {180, "getMultiTouchConsole"});
}

bool ConsoleProxy::setMultiTouchConsole(bool multiTouch) {
    // The template argument decodes the reply, while arg encodes the parameter. The returned bool
    // therefore comes from the other side and need not equal multiTouch.
    return core_.Call<BoolMarshaller>(ids::kSetMultiTouchConsole, {199, "setMultiTouchConsole"},
                                      arg<BoolMarshaller>(multiTouch));
}

}  // namespace quelt::iface::fenwari
