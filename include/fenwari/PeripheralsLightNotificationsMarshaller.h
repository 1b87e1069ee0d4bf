#pragma once

/// @file
/// The marshaller of IPeripheralsLightNotifications references,
/// PeripheralsLightNotificationsMarshaller: a reference travels as its object id.

#include "fenwari/IPeripheralsLightNotifications.h"

namespace quelt::iface::fenwari {

/// A light observer on the wire: its object id.
class FENWARI_API PeripheralsLightNotificationsMarshaller {
    FENWARI_INTERFACE_MARSHALLER_MEMBERS(PeripheralsLightNotifications)
};

}  // namespace quelt::iface::fenwari
