#pragma once

/// @file
/// The marshaller of ISnmpSettings references, SnmpSettingsMarshaller: a reference travels as its
/// object id.

#include "fenwari/ISnmpSettings.h"

namespace quelt::iface::fenwari {

/// An SNMP settings provider on the wire: its object id.
class FENWARI_API SnmpSettingsMarshaller {
    FENWARI_INTERFACE_MARSHALLER_MEMBERS(SnmpSettings)
};

}  // namespace quelt::iface::fenwari
