/*
 * Calling side of IPeripherals: a client registers by name and receives a session, while settings
 * providers are registered and unregistered as interface pointers, each through its own
 * marshaller.
 */
#include "fenwari/PeripheralsProxy.h"

#include "core/ProxyCall.h"
#include "fenwari/ServerSessionMarshaller.h"
#include "fenwari/SnmpSettingsMarshaller.h"
#include "fenwari/WsdPrintSettingsMarshaller.h"

namespace quelt::iface::fenwari {

namespace ids = protocol::peripherals;
using detail::arg;
using namespace wire;

FENWARI_DEFINE_PROXY_MEMBERS(Peripherals)

std::shared_ptr<IServerSession> PeripheralsProxy::registerClient(std::string clientName) {
    // The reply is decoded into an IServerSession pointer, through which the client's further
    // calls go.
    return core_.Call<ServerSessionMarshaller>(ids::kRegisterClient, {91, "registerClient"},
                                               arg<StringMarshaller>(clientName));
}

void PeripheralsProxy::registerSnmpSettings(std::string name, std::shared_ptr<ISnmpSettings> provider) {
    // The name is written before the provider, and PeripheralsStub lists its marshallers in that
    // same order.
    core_.CallVoid(ids::kRegisterSnmpSettings, arg<StringMarshaller>(name), arg<SnmpSettingsMarshaller>(provider));
}

void PeripheralsProxy::unregisterSnmpSettings(std::shared_ptr<ISnmpSettings> provider) {
    // The registration name is not sent again, so the provider is all this call carries to say
    // which registration is meant.
    core_.CallVoid(ids::kUnregisterSnmpSettings, arg<SnmpSettingsMarshaller>(provider));
}

void PeripheralsProxy::registerWsdPrintSettings(std::string name, std::shared_ptr<IWsdPrintSettings> provider) {
    core_.CallVoid(ids::kRegisterWsdPrintSettings, arg<StringMarshaller>(name),
                   arg<WsdPrintSettingsMarshaller>(provider));
}

void PeripheralsProxy::unregisterWsdPrintSettings(std::shared_ptr<IWsdPrintSettings> provider) {
    core_.CallVoid(ids::kUnregisterWsdPrintSettings, arg<WsdPrintSettingsMarshaller>(provider));
}

}  // namespace quelt::iface::fenwari
