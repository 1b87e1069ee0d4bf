#pragma once

/// @file
/// IPrimarySleepButtonNotifications, the observer of the primary sleep button that a client
/// implements.

#include "fenwari/Export.h"
#include "fenwari/detail/Cores.h"

namespace quelt::iface::fenwari {

/// An observer of the primary sleep button; the call itself is the message. Implemented by a client
/// program and registered with IServerSession::registerPrimarySleepButtonObserver; the server calls
/// it through a proxy. The server's call blocks until the observer has returned; when the connection
/// is lost it returns silently. The observer stays alive in the client until the server has let go
/// of every reference to it.
struct FENWARI_API IPrimarySleepButtonNotifications {
    /// The primary sleep button was pressed.
    virtual void notifyPrimarySleepButton() = 0;
    /// Destroys the observer.
    virtual ~IPrimarySleepButtonNotifications();
};

FENWARI_INTERFACE_TRAITS(PrimarySleepButtonNotifications)

}  // namespace quelt::iface::fenwari
