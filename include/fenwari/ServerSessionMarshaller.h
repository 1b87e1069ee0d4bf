#pragma once

#include "fenwari/IServerSession.h"

namespace quelt::iface::fenwari {

/// A session reference on the wire: its object id.
class FENWARI_API ServerSessionMarshaller {
    FENWARI_INTERFACE_MARSHALLER_MEMBERS(ServerSession)
};

}  // namespace quelt::iface::fenwari
