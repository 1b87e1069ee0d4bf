/*
 * Instantiates the shared reference marshalling for WsdPrintSettings and gives the interface's
 * destructor its single out-of-line definition.
 */
#include "fenwari/WsdPrintSettingsMarshaller.h"

#include "core/InterfaceMarshalling.h"
#include "fenwari/WsdPrintSettingsProxy.h"
#include "fenwari/WsdPrintSettingsStub.h"

namespace quelt::iface::fenwari {

IWsdPrintSettings::~IWsdPrintSettings() = default;

FENWARI_DEFINE_INTERFACE_MARSHALLER(WsdPrintSettings)

}  // namespace quelt::iface::fenwari
