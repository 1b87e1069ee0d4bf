/*
 * Receiving side of IPeripherals: core_.Receive takes the request, and the callback maps its id to
 * a registration method or to the version query. The marshallers in each case follow the argument
 * order that PeripheralsProxy writes.
 */
#include "fenwari/PeripheralsStub.h"

#include "core/StubDispatch.h"
#include "fenwari/PeripheralsMarshaller.h"
#include "fenwari/ServerSessionMarshaller.h"
#include "fenwari/SnmpSettingsMarshaller.h"
#include "fenwari/WsdPrintSettingsMarshaller.h"
#include "fenwariConnector.h"

namespace quelt::iface::fenwari {

namespace ids = protocol::peripherals;
using namespace wire;

namespace {
constexpr detail::StubLines kLines{76, 177, 195};
}

FENWARI_DEFINE_STUB_MEMBERS(Peripherals, kLines)

std::shared_ptr<ostrel::ByteStream> PeripheralsStub::Receive(std::shared_ptr<ostrel::ByteStream> request,
                                                             std::shared_ptr<ostrel::ConnectionHandler> handler) {
    using I = IPeripherals;
    return core_.Receive(*this, std::move(request), std::move(handler), kLines, [](detail::Incoming<I>& call) {
        switch (call.Id()) {
            case protocol::kVersionQuery:
                // This id comes from the common protocol namespace and has no IPeripherals method
                // behind it. The answer is built in place from two parts, the implementation
                // itself as an interface and then the server's version string.
                return call.Answer(detail::arg<PeripheralsMarshaller>(call.Implementation()),
                                   detail::arg<StringMarshaller>(detail::ServerVersion()));
            // The result's marshaller comes first, then the argument's: a session goes out, a
            // client name comes in.
            case ids::kRegisterClient: return call.Reply<ServerSessionMarshaller, StringMarshaller>(&I::registerClient);
            case ids::kRegisterSnmpSettings:
                return call.Void<StringMarshaller, SnmpSettingsMarshaller>(&I::registerSnmpSettings);
            case ids::kUnregisterSnmpSettings: return call.Void<SnmpSettingsMarshaller>(&I::unregisterSnmpSettings);
            case ids::kRegisterWsdPrintSettings:
                return call.Void<StringMarshaller, WsdPrintSettingsMarshaller>(&I::registerWsdPrintSettings);
            case ids::kUnregisterWsdPrintSettings:
                return call.Void<WsdPrintSettingsMarshaller>(&I::unregisterWsdPrintSettings);
            default: return call.Unsupported();
        }
    });
}

}  // namespace quelt::iface::fenwari
