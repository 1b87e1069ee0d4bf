#pragma once

#include <vector>

#include "fenwari/Error.h"
#include "fenwari/Export.h"
#include "fenwari/detail/Cores.h"

namespace quelt::iface::fenwari {

// An observer of the peripherals' state, reported as a list of errors. Implemented by a client
// program and registered with IServerSession::registerPeripheralsStateObserver. The list passed to
// the observer is valid only during the call.
struct FENWARI_API IPeripheralsStateNotifications {
    virtual void notifyPeripheralsState(const std::vector<Error>& errors) = 0;
    virtual ~IPeripheralsStateNotifications();
};

FENWARI_INTERFACE_TRAITS(PeripheralsStateNotifications)

}  // namespace quelt::iface::fenwari
