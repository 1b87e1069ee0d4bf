#pragma once

/// @file
/// IPeripheralsStateNotifications, the observer of the peripherals' errors that a client
/// implements.

#include <vector>

#include "fenwari/Error.h"
#include "fenwari/Export.h"
#include "fenwari/detail/Cores.h"

namespace quelt::iface::fenwari {

/// An observer of the peripherals' state, reported as a list of errors. Implemented by a client
/// program and registered with IServerSession::registerPeripheralsStateObserver; the server calls it
/// through a proxy. The list passed to the observer is valid only during the call. The server's call
/// blocks until the observer has returned; when the connection is lost it returns silently. The
/// observer stays alive in the client until the server has let go of every reference to it.
struct FENWARI_API IPeripheralsStateNotifications {
    /// The peripherals' state changed: the errors now open, an empty list when none is.
    virtual void notifyPeripheralsState(const std::vector<Error>& errors) = 0;
    /// Destroys the observer.
    virtual ~IPeripheralsStateNotifications();
};

FENWARI_INTERFACE_TRAITS(PeripheralsStateNotifications)

}  // namespace quelt::iface::fenwari
