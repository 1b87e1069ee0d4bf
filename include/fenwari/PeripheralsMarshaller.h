#pragma once

/// @file
/// The marshaller of IPeripherals references, PeripheralsMarshaller: a reference travels as its
/// object id.

#include "fenwari/IPeripherals.h"

namespace quelt::iface::fenwari {

/// A reference to the root object on the wire: its object id.
class FENWARI_API PeripheralsMarshaller {
    FENWARI_INTERFACE_MARSHALLER_MEMBERS(Peripherals)
};

}  // namespace quelt::iface::fenwari
