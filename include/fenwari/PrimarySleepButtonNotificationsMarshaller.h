#pragma once

/// @file
/// The marshaller of IPrimarySleepButtonNotifications references,
/// PrimarySleepButtonNotificationsMarshaller: a reference travels as its object id.

#include "fenwari/IPrimarySleepButtonNotifications.h"

namespace quelt::iface::fenwari {

/// A primary sleep button observer on the wire: its object id.
class FENWARI_API PrimarySleepButtonNotificationsMarshaller {
    FENWARI_INTERFACE_MARSHALLER_MEMBERS(PrimarySleepButtonNotifications)
};

}  // namespace quelt::iface::fenwari
