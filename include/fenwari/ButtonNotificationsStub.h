#pragma once

/// @file
/// The stub of IButtonNotifications, ButtonNotificationsStub: it serves, in the client, the
/// requests that the server sends to the button observer.

#include "fenwari/IButtonNotifications.h"

namespace quelt::iface::fenwari {

/// Delivers, in the client, the server's button notifications to the observer.
class FENWARI_API ButtonNotificationsStub final : public ::quelt::proglibs::ostrel::IStub,
                                                  public ::quelt::proglibs::ostrel::NonCopyable,
                                                  public std::enable_shared_from_this<ButtonNotificationsStub> {
    FENWARI_STUB_MEMBERS(ButtonNotifications)
};

}  // namespace quelt::iface::fenwari
