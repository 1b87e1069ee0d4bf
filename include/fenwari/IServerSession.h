#pragma once

/// @file
/// IServerSession, the session that the server gives each registered client.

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

/// The session that the server gives each registered client (IPeripherals::registerClient).
/// Through it the client registers its observers, obtains the console, and hands the server
/// buttons, light updates and flags. Implemented by the server program; the client holds a proxy,
/// and the session lives in the server while the client holds it or the server keeps it.
///
/// Each call blocks until the server's implementation has returned. The observers are implemented
/// by the client: the server receives proxies for them, and each notification is a call back into
/// the client, which the server waits for. An observer stays alive in the client until the server
/// has let go of every reference to it; there is no call that withdraws one. When the connection
/// is lost, the void calls return silently and registerConsoleObserver reports the loss and
/// returns an empty pointer.
struct FENWARI_API IServerSession {
    /// Registers an observer of front-panel buttons: the server calls it for every button pressed.
    virtual void registerButtonObserver(std::shared_ptr<IButtonNotifications> observer) = 0;
    /// The client reports a button press to the server, which decides what follows (the simulated
    /// panel logs it).
    virtual void sendButton(Button button) = 0;
    /// Sets lights: each update names a light (a button light, the USB light, the alert lamp or
    /// the light guide, each of the last two in red, yellow and green) and its state (off, on,
    /// blinking). The simulated panel shows them and passes them on to the light observers.
    virtual void updateLights(const std::vector<LightUpdate>& lightUpdates) = 0;
    /// Sets the first of the session's three flags. Their meaning is the service's: the library
    /// passes them through, and the simulated panel logs them.
    virtual void setFirstFlag(bool flag) = 0;
    /// Sets the second of the session's three flags, as setFirstFlag.
    virtual void setSecondFlag(bool flag) = 0;
    /// Sets the third of the session's three flags, as setFirstFlag.
    virtual void setThirdFlag(bool flag) = 0;
    /// The console object of the server; the same object returned again arrives as the same proxy
    /// while the client still holds it.
    virtual std::shared_ptr<IConsole> registerConsoleObserver() = 0;
    /// Registers an observer of the peripherals' state: the server calls it with the list of open
    /// errors whenever that changes.
    virtual void registerPeripheralsStateObserver(std::shared_ptr<IPeripheralsStateNotifications> observer) = 0;
    /// Registers an observer of the primary sleep button.
    virtual void registerPrimarySleepButtonObserver(std::shared_ptr<IPrimarySleepButtonNotifications> observer) = 0;
    /// Registers an observer of light changes.
    virtual void registerPeripheralsLightObserver(std::shared_ptr<IPeripheralsLightNotifications> observer) = 0;
    /// A signal to the session without arguments; the server decides what it means (the simulated
    /// panel logs it).
    virtual void signalSession() = 0;
    /// Destroys the session.
    virtual ~IServerSession();
};

FENWARI_INTERFACE_TRAITS(ServerSession)

}  // namespace quelt::iface::fenwari
