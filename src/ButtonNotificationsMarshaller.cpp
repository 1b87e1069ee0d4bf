/*
 * Defines the IButtonNotifications destructor once, out of line, and the interface's marshaller,
 * with its proxy and stub both included.
 */
#include "fenwari/ButtonNotificationsMarshaller.h"

#include "core/InterfaceMarshalling.h"
#include "fenwari/ButtonNotificationsProxy.h"
#include "fenwari/ButtonNotificationsStub.h"

namespace quelt::iface::fenwari {

IButtonNotifications::~IButtonNotifications() = default;

FENWARI_DEFINE_INTERFACE_MARSHALLER(ButtonNotifications)

}  // namespace quelt::iface::fenwari
