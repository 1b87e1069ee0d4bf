#pragma once

/// @file
/// The stub of IPeripheralsLightNotifications, PeripheralsLightNotificationsStub: it serves, in the
/// client, the requests that the server sends to the light observer.

#include "fenwari/IPeripheralsLightNotifications.h"

namespace quelt::iface::fenwari {

/// Delivers, in the client, the server's light notifications to the observer.
class FENWARI_API PeripheralsLightNotificationsStub final
    : public ::quelt::proglibs::ostrel::IStub,
      public ::quelt::proglibs::ostrel::NonCopyable,
      public std::enable_shared_from_this<PeripheralsLightNotificationsStub> {
    FENWARI_STUB_MEMBERS(PeripheralsLightNotifications)
};

}  // namespace quelt::iface::fenwari
