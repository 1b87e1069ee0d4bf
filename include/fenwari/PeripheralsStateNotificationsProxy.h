#pragma once

/// @file
/// The proxy of IPeripheralsStateNotifications, PeripheralsStateNotificationsProxy: the peripherals
/// state observer as the server reaches it in the client.

#include "fenwari/IPeripheralsStateNotifications.h"

namespace quelt::iface::fenwari {

/// Stands in the server for a client's peripherals state observer.
class FENWARI_API PeripheralsStateNotificationsProxy final : public IPeripheralsStateNotifications,
                                                             public ::quelt::proglibs::ostrel::IProxy,
                                                             public ::quelt::proglibs::ostrel::NonCopyable {
public:
    void notifyPeripheralsState(const std::vector<Error>& errors) override;

    FENWARI_PROXY_MEMBERS(PeripheralsStateNotifications)
};

}  // namespace quelt::iface::fenwari
