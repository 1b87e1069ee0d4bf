/*
 * Calling side of IPeripheralsLightNotifications: the whole list of light updates travels as the
 * one argument of a single kNotifyLightUpdates call, and the caller gets no result.
 */
#include "fenwari/PeripheralsLightNotificationsProxy.h"

#include "core/ProxyCall.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

namespace ids = protocol::peripherals_light_notifications;
using detail::arg;
using namespace wire;

FENWARI_DEFINE_PROXY_MEMBERS(PeripheralsLightNotifications)

void PeripheralsLightNotificationsProxy::notifyLightUpdates(const std::vector<LightUpdate>& lightUpdates) {
    core_.CallVoid(ids::kNotifyLightUpdates, arg<LightUpdatesMarshaller>(lightUpdates));
}

}  // namespace quelt::iface::fenwari
