/*
 * Receiving side of IPrimarySleepButtonNotifications: core_.Receive hands the callback a call
 * object, and its id decides whether the notification method runs.
 */
#include "fenwari/PrimarySleepButtonNotificationsStub.h"

#include "core/StubDispatch.h"

namespace quelt::iface::fenwari {

namespace ids = protocol::primary_sleep_button_notifications;
using namespace wire;

namespace {
constexpr detail::StubLines kLines{70, 98, 116};
}

FENWARI_DEFINE_STUB_MEMBERS(PrimarySleepButtonNotifications, kLines)

std::shared_ptr<ostrel::ByteStream> PrimarySleepButtonNotificationsStub::Receive(
    std::shared_ptr<ostrel::ByteStream> request, std::shared_ptr<ostrel::ConnectionHandler> handler) {
    using I = IPrimarySleepButtonNotifications;
    return core_.Receive(*this, std::move(request), std::move(handler), kLines, [](detail::Incoming<I>& call) {
        switch (call.Id()) {
            // Void has no marshaller here because the method takes no arguments and returns
            // nothing, which matches the proxy's bare CallVoid.
            case ids::kNotifyPrimarySleepButton: return call.Void(&I::notifyPrimarySleepButton);
            default: return call.Unsupported();
        }
    });
}

}  // namespace quelt::iface::fenwari
