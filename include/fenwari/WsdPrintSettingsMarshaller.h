#pragma once

/// @file
/// The marshaller of IWsdPrintSettings references, WsdPrintSettingsMarshaller: a reference travels
/// as its object id.

#include "fenwari/IWsdPrintSettings.h"

namespace quelt::iface::fenwari {

/// A WSD print settings provider on the wire: its object id.
class FENWARI_API WsdPrintSettingsMarshaller {
    FENWARI_INTERFACE_MARSHALLER_MEMBERS(WsdPrintSettings)
};

}  // namespace quelt::iface::fenwari
