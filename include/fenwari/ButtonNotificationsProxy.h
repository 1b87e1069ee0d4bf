#pragma once

/// @file
/// The proxy of IButtonNotifications, ButtonNotificationsProxy: the button observer as the server
/// reaches it in the client.

#include "fenwari/IButtonNotifications.h"

namespace quelt::iface::fenwari {

/// Stands in the server for a client's button observer.
class FENWARI_API ButtonNotificationsProxy final : public IButtonNotifications,
                                                   public ::quelt::proglibs::ostrel::IProxy,
                                                   public ::quelt::proglibs::ostrel::NonCopyable {
public:
    void notifyButton(Button button) override;

    FENWARI_PROXY_MEMBERS(ButtonNotifications)
};

}  // namespace quelt::iface::fenwari
