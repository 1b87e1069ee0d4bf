#pragma once

/// @file
/// The proxy of IPeripheralsLightNotifications, PeripheralsLightNotificationsProxy: the light
/// observer as the server reaches it in the client.

#include "fenwari/IPeripheralsLightNotifications.h"

namespace quelt::iface::fenwari {

/// Stands in the server for a client's light observer.
class FENWARI_API PeripheralsLightNotificationsProxy final : public IPeripheralsLightNotifications,
                                                             public ::quelt::proglibs::ostrel::IProxy,
                                                             public ::quelt::proglibs::ostrel::NonCopyable {
public:
    void notifyLightUpdates(const std::vector<LightUpdate>& lightUpdates) override;

    FENWARI_PROXY_MEMBERS(PeripheralsLightNotifications)
};

}  // namespace quelt::iface::fenwari
