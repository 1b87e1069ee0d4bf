/*
 * Receiving side of IPeripheralsStateNotifications: the callback passed to core_.Receive uses the
 * call id to choose the interface method and reads the error list with the marshaller the proxy
 * used.
 */
#include "fenwari/PeripheralsStateNotificationsStub.h"

#include "core/StubDispatch.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

namespace ids = protocol::peripherals_state_notifications;
using namespace wire;

namespace {
constexpr detail::StubLines kLines{63, 94, 112};
}

FENWARI_DEFINE_STUB_MEMBERS(PeripheralsStateNotifications, kLines)

std::shared_ptr<ostrel::ByteStream> PeripheralsStateNotificationsStub::Receive(
    std::shared_ptr<ostrel::ByteStream> request, std::shared_ptr<ostrel::ConnectionHandler> handler) {
    using I = IPeripheralsStateNotifications;
    return core_.Receive(*this, std::move(request), std::move(handler), kLines, [](detail::Incoming<I>& call) {
        switch (call.Id()) {
            case ids::kNotifyPeripheralsState: return call.Void<ErrorListMarshaller>(&I::notifyPeripheralsState);
            // An id other than kNotifyPeripheralsState ends here, without a call to an interface
            // method.
            default: return call.Unsupported();
        }
    });
}

}  // namespace quelt::iface::fenwari
