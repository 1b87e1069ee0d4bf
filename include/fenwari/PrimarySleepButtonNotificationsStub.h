#pragma once

/// @file
/// The stub of IPrimarySleepButtonNotifications, PrimarySleepButtonNotificationsStub: it serves, in
/// the client, the requests that the server sends to the primary sleep button observer.

#include "fenwari/IPrimarySleepButtonNotifications.h"

namespace quelt::iface::fenwari {

/// Delivers, in the client, the server's primary sleep button notifications to the observer.
class FENWARI_API PrimarySleepButtonNotificationsStub final
    : public ::quelt::proglibs::ostrel::IStub,
      public ::quelt::proglibs::ostrel::NonCopyable,
      public std::enable_shared_from_this<PrimarySleepButtonNotificationsStub> {
    FENWARI_STUB_MEMBERS(PrimarySleepButtonNotifications)
};

}  // namespace quelt::iface::fenwari
