/*
 * Defines the IPrimarySleepButtonNotifications destructor once, out of line, and the interface's
 * marshaller, with its proxy and stub both included.
 */
#include "fenwari/PrimarySleepButtonNotificationsMarshaller.h"

#include "core/InterfaceMarshalling.h"
#include "fenwari/PrimarySleepButtonNotificationsProxy.h"
#include "fenwari/PrimarySleepButtonNotificationsStub.h"

namespace quelt::iface::fenwari {

IPrimarySleepButtonNotifications::~IPrimarySleepButtonNotifications() = default;

FENWARI_DEFINE_INTERFACE_MARSHALLER(PrimarySleepButtonNotifications)

}  // namespace quelt::iface::fenwari
