#pragma once

/// @file
/// The marshaller of IConsole references, ConsoleMarshaller: a reference travels as its object id.

#include "fenwari/IConsole.h"

namespace quelt::iface::fenwari {

/// A console reference on the wire: its object id.
class FENWARI_API ConsoleMarshaller {
    FENWARI_INTERFACE_MARSHALLER_MEMBERS(Console)
};

}  // namespace quelt::iface::fenwari
