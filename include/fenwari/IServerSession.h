#pragma once

#include <memory>
#include <vector>

#include "fenwari/Enums.h"
#include "fenwari/Export.h"
#include "fenwari/IButtonNotifications.h"
#include "fenwari/IConsole.h"
#include "fenwari/IPeripheralsLightNotifications.h"
#include "fenwari/IPeripheralsStateNotifications.h"
#include "fenwari/IPrimarySleepButtonNotifications.h"
#include "fenwari/LightUpdate.h"
#include "fenwari/detail/Cores.h"

namespace quelt::iface::fenwari {

// The session that the server gives each registered client. Through it the client registers its
// observers, obtains the console, and hands the server buttons, light updates and flags.
// Implemented by the server program.
struct FENWARI_API IServerSession {
    virtual void registerButtonObserver(std::shared_ptr<IButtonNotifications> observer) = 0;
    virtual void sendButton(Button button) = 0;
    virtual void updateLights(const std::vector<LightUpdate>& lightUpdates) = 0;
    virtual void setFirstFlag(bool flag) = 0;
    virtual void setSecondFlag(bool flag) = 0;
    virtual void setThirdFlag(bool flag) = 0;
    virtual std::shared_ptr<IConsole> registerConsoleObserver() = 0;
    virtual void registerPeripheralsStateObserver(std::shared_ptr<IPeripheralsStateNotifications> observer) = 0;
    virtual void registerPrimarySleepButtonObserver(std::shared_ptr<IPrimarySleepButtonNotifications> observer) = 0;
    virtual void registerPeripheralsLightObserver(std::shared_ptr<IPeripheralsLightNotifications> observer) = 0;
    virtual void signalSession() = 0;
    virtual ~IServerSession();
};

FENWARI_INTERFACE_TRAITS(ServerSession)

}  // namespace quelt::iface::fenwari
