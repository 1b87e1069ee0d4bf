#pragma once

/// @file
/// The marshaller of IServerSession references, ServerSessionMarshaller: a reference travels as its
/// object id.

#include "fenwari/IServerSession.h"

namespace quelt::iface::fenwari {

/// A session reference on the wire: its object id.
class FENWARI_API ServerSessionMarshaller {
    FENWARI_INTERFACE_MARSHALLER_MEMBERS(ServerSession)
};

}  // namespace quelt::iface::fenwari
