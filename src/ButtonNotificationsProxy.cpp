/*
 * Calling side of IButtonNotifications: a button goes out as the one argument of the kNotifyButton
 * call, and the caller gets no result.
 */
#include "fenwari/ButtonNotificationsProxy.h"

#include "core/ProxyCall.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

namespace ids = protocol::button_notifications;
using detail::arg;
using namespace wire;

FENWARI_DEFINE_PROXY_MEMBERS(ButtonNotifications)

void ButtonNotificationsProxy::notifyButton(Button button) {
    core_.CallVoid(ids::kNotifyButton, arg<ButtonMarshaller>(button));
}

}  // namespace quelt::iface::fenwari
