/*
 * Receiving side of IButtonNotifications: core_.Receive wraps the request in a call object, and
 * the callback uses its id to choose the interface method and the marshaller that reads the
 * argument.
 */
#include "fenwari/ButtonNotificationsStub.h"

#include "core/StubDispatch.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

namespace ids = protocol::button_notifications;
using namespace wire;

namespace {
constexpr detail::StubLines kLines{63, 94, 112};
}

FENWARI_DEFINE_STUB_MEMBERS(ButtonNotifications, kLines)

std::shared_ptr<ostrel::ByteStream> ButtonNotificationsStub::Receive(
    std::shared_ptr<ostrel::ByteStream> request, std::shared_ptr<ostrel::ConnectionHandler> handler) {
    using I = IButtonNotifications;
    return core_.Receive(*this, std::move(request), std::move(handler), kLines, [](detail::Incoming<I>& call) {
        switch (call.Id()) {
            case ids::kNotifyButton: return call.Void<ButtonMarshaller>(&I::notifyButton);
            // An id other than kNotifyButton ends here, without a call to an interface method.
            default: return call.Unsupported();
        }
    });
}

}  // namespace quelt::iface::fenwari
