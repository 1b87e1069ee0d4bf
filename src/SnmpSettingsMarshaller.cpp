/*
 * Defines the ISnmpSettings destructor and the interface's marshaller, with its proxy and stub
 * both included.
 */
#include "fenwari/SnmpSettingsMarshaller.h"

#include "core/InterfaceMarshalling.h"
#include "fenwari/SnmpSettingsProxy.h"
#include "fenwari/SnmpSettingsStub.h"

namespace quelt::iface::fenwari {

ISnmpSettings::~ISnmpSettings() = default;

FENWARI_DEFINE_INTERFACE_MARSHALLER(SnmpSettings)

}  // namespace quelt::iface::fenwari
