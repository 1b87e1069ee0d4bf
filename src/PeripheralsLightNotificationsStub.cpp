/*
 * Receiving side of IPeripheralsLightNotifications: core_.Receive hands the callback a call
 * object, whose id selects the interface method and the list marshaller that reads its argument.
 */
#include "fenwari/PeripheralsLightNotificationsStub.h"

#include "core/StubDispatch.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

namespace ids = protocol::peripherals_light_notifications;
using namespace wire;

namespace {
// Used by the member macro and by core_.Receive, so both work with the same numbers.
constexpr detail::StubLines kLines{63, 94, 112};
}

FENWARI_DEFINE_STUB_MEMBERS(PeripheralsLightNotifications, kLines)

std::shared_ptr<ostrel::ByteStream> PeripheralsLightNotificationsStub::Receive(
    std::shared_ptr<ostrel::ByteStream> request, std::shared_ptr<ostrel::ConnectionHandler> handler) {
    using I = IPeripheralsLightNotifications;
    return core_.Receive(*this, std::move(request), std::move(handler), kLines, [](detail::Incoming<I>& call) {
        switch (call.Id()) {
            case ids::kNotifyLightUpdates: return call.Void<LightUpdatesMarshaller>(&I::notifyLightUpdates);
            default: return call.Unsupported();
        }
    });
}

}  // namespace quelt::iface::fenwari
