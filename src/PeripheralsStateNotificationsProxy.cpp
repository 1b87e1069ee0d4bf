/*
 * Calling side of IPeripheralsStateNotifications: the state is reported as a list of errors, sent
 * whole in one kNotifyPeripheralsState call that gives the caller no result.
 */
#include "fenwari/PeripheralsStateNotificationsProxy.h"

#include "core/ProxyCall.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

namespace ids = protocol::peripherals_state_notifications;
using detail::arg;
using namespace wire;

FENWARI_DEFINE_PROXY_MEMBERS(PeripheralsStateNotifications)

void PeripheralsStateNotificationsProxy::notifyPeripheralsState(const std::vector<Error>& errors) {
    core_.CallVoid(ids::kNotifyPeripheralsState, arg<ErrorListMarshaller>(errors));
}

}  // namespace quelt::iface::fenwari
