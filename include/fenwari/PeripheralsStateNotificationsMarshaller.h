#pragma once

/// @file
/// The marshaller of IPeripheralsStateNotifications references,
/// PeripheralsStateNotificationsMarshaller: a reference travels as its object id.

#include "fenwari/IPeripheralsStateNotifications.h"

namespace quelt::iface::fenwari {

/// A peripherals state observer on the wire: its object id.
class FENWARI_API PeripheralsStateNotificationsMarshaller {
    FENWARI_INTERFACE_MARSHALLER_MEMBERS(PeripheralsStateNotifications)
};

}  // namespace quelt::iface::fenwari
