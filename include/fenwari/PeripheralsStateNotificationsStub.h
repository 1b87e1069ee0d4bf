#pragma once

/// @file
/// The stub of IPeripheralsStateNotifications, PeripheralsStateNotificationsStub: it serves, in the
/// client, the requests that the server sends to the peripherals state observer.

#include "fenwari/IPeripheralsStateNotifications.h"

namespace quelt::iface::fenwari {

/// Delivers, in the client, the server's state notifications to the observer.
class FENWARI_API PeripheralsStateNotificationsStub final
    : public ::quelt::proglibs::ostrel::IStub,
      public ::quelt::proglibs::ostrel::NonCopyable,
      public std::enable_shared_from_this<PeripheralsStateNotificationsStub> {
    FENWARI_STUB_MEMBERS(PeripheralsStateNotifications)
};

}  // namespace quelt::iface::fenwari
