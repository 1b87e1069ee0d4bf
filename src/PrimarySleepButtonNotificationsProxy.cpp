/*
 * Calling side of IPrimarySleepButtonNotifications: the notification carries no arguments, so the
 * call id alone tells the receiver what happened.
 */
#include "fenwari/PrimarySleepButtonNotificationsProxy.h"

#include "core/ProxyCall.h"

namespace quelt::iface::fenwari {

namespace ids = protocol::primary_sleep_button_notifications;
using detail::arg;
using namespace wire;

FENWARI_DEFINE_PROXY_MEMBERS(PrimarySleepButtonNotifications)

void PrimarySleepButtonNotificationsProxy::notifyPrimarySleepButton() {
    core_.CallVoid(ids::kNotifyPrimarySleepButton);
}

}  // namespace quelt::iface::fenwari
