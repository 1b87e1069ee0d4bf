/*
 * Defines the IPeripheralsStateNotifications destructor once, out of line, and the interface's
 * marshaller, with its proxy and stub both included.
 */
#include "fenwari/PeripheralsStateNotificationsMarshaller.h"

#include "core/InterfaceMarshalling.h"
#include "fenwari/PeripheralsStateNotificationsProxy.h"
#include "fenwari/PeripheralsStateNotificationsStub.h"

namespace quelt::iface::fenwari {

IPeripheralsStateNotifications::~IPeripheralsStateNotifications() = default;

FENWARI_DEFINE_INTERFACE_MARSHALLER(PeripheralsStateNotifications)

}  // namespace quelt::iface::fenwari
