/*
 * Defines the IPeripheralsLightNotifications destructor once, out of line, and the interface's
 * marshaller, with its proxy and stub both included.
 */
#include "fenwari/PeripheralsLightNotificationsMarshaller.h"

#include "core/InterfaceMarshalling.h"
#include "fenwari/PeripheralsLightNotificationsProxy.h"
#include "fenwari/PeripheralsLightNotificationsStub.h"

namespace quelt::iface::fenwari {

IPeripheralsLightNotifications::~IPeripheralsLightNotifications() = default;

FENWARI_DEFINE_INTERFACE_MARSHALLER(PeripheralsLightNotifications)

}  // namespace quelt::iface::fenwari
