/*
 * Defines the IPeripherals destructor and the interface's marshaller, with its proxy and stub both
 * included.
 */
#include "fenwari/PeripheralsMarshaller.h"

#include "core/InterfaceMarshalling.h"
#include "fenwari/PeripheralsProxy.h"
#include "fenwari/PeripheralsStub.h"

namespace quelt::iface::fenwari {

IPeripherals::~IPeripherals() = default;

FENWARI_DEFINE_INTERFACE_MARSHALLER(Peripherals)

}  // namespace quelt::iface::fenwari
