#pragma once

/// @file
/// The marshaller of IButtonNotifications references, ButtonNotificationsMarshaller: a reference
/// travels as its object id.

#include "fenwari/IButtonNotifications.h"

namespace quelt::iface::fenwari {

/// A button observer on the wire: its object id.
class FENWARI_API ButtonNotificationsMarshaller {
    FENWARI_INTERFACE_MARSHALLER_MEMBERS(ButtonNotifications)
};

}  // namespace quelt::iface::fenwari
