#pragma once

/// @file
/// IPeripheralsLightNotifications, the observer of light changes that a client implements.

#include <vector>

#include "fenwari/Export.h"
#include "fenwari/LightUpdate.h"
#include "fenwari/detail/Cores.h"

namespace quelt::iface::fenwari {

/// An observer of light changes, reported as a list of light updates. Implemented by a client
/// program and registered with IServerSession::registerPeripheralsLightObserver; the server calls it
/// through a proxy. The list passed to the observer is valid only during the call. The server's call
/// blocks until the observer has returned; when the connection is lost it returns silently. The
/// observer stays alive in the client until the server has let go of every reference to it.
struct FENWARI_API IPeripheralsLightNotifications {
    /// Lights changed: each update names a light and its new state.
    virtual void notifyLightUpdates(const std::vector<LightUpdate>& lightUpdates) = 0;
    /// Destroys the observer.
    virtual ~IPeripheralsLightNotifications();
};

FENWARI_INTERFACE_TRAITS(PeripheralsLightNotifications)

}  // namespace quelt::iface::fenwari
