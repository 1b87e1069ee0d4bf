#pragma once

/// @file
/// The proxy of IPrimarySleepButtonNotifications, PrimarySleepButtonNotificationsProxy: the primary
/// sleep button observer as the server reaches it in the client.

#include "fenwari/IPrimarySleepButtonNotifications.h"

namespace quelt::iface::fenwari {

/// Stands in the server for a client's primary sleep button observer.
class FENWARI_API PrimarySleepButtonNotificationsProxy final : public IPrimarySleepButtonNotifications,
                                                               public ::quelt::proglibs::ostrel::IProxy,
                                                               public ::quelt::proglibs::ostrel::NonCopyable {
public:
    void notifyPrimarySleepButton() override;

    FENWARI_PROXY_MEMBERS(PrimarySleepButtonNotifications)
};

}  // namespace quelt::iface::fenwari
