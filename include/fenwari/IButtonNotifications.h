#pragma once

/// @file
/// IButtonNotifications, the observer of front-panel buttons that a client implements.

#include "fenwari/Enums.h"
#include "fenwari/Export.h"
#include "fenwari/detail/Cores.h"

namespace quelt::iface::fenwari {

/// An observer of front-panel button events. Implemented by a client program and registered with
/// IServerSession::registerButtonObserver; the server calls it once per event through a proxy. The
/// server's call blocks until the observer has returned; when the connection is lost it returns
/// silently. The observer stays alive in the client until the server has let go of every reference
/// to it.
struct FENWARI_API IButtonNotifications {
    /// A front-panel button was pressed: the button.
    virtual void notifyButton(Button button) = 0;
    /// Destroys the observer.
    virtual ~IButtonNotifications();
};

FENWARI_INTERFACE_TRAITS(ButtonNotifications)

}  // namespace quelt::iface::fenwari
