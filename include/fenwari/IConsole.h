#pragma once

/// @file
/// IConsole, the operator console that the server implements.

#include <cstdint>

#include "fenwari/ConsoleAttributes.h"
#include "fenwari/Export.h"
#include "fenwari/detail/Cores.h"

namespace quelt::iface::fenwari {

/// The operator console as the service presents it: its display attributes, version and model,
/// and its multi-touch setting. Obtained from IServerSession::registerConsoleObserver; implemented
/// by the server program, the client holds a proxy. Nothing is cached: every call blocks until the
/// server has answered. When the connection is lost, setAttributes and signalConsole return
/// silently and the other calls report the loss and return the empty value (attributes all unset,
/// 0, false).
struct FENWARI_API IConsole {
    /// The console's display and input attributes as the server holds them; only those it knows
    /// are set.
    virtual ConsoleAttributes getAttributes() = 0;
    /// Hands the server new console attributes (the simulated panel keeps the record as sent).
    virtual void setAttributes(const ConsoleAttributes& attributes) = 0;
    /// A signal to the console without arguments; the server decides what it means (the simulated
    /// panel logs it).
    virtual void signalConsole() = 0;
    /// The console's version number, as the server reports it.
    virtual std::int32_t getVersion() = 0;
    /// The console's model number, as the server reports it.
    virtual std::int32_t getModel() = 0;
    /// Whether the console can take multi-touch input.
    virtual bool isMultiTouchConsolePossible() = 0;
    /// Whether multi-touch input is on.
    virtual bool getMultiTouchConsole() = 0;
    /// Switches multi-touch input on or off. The result is the server's answer, not the value sent
    /// (the simulated panel answers with the setting it had before).
    virtual bool setMultiTouchConsole(bool multiTouch) = 0;
    /// Destroys the console object.
    virtual ~IConsole();
};

FENWARI_INTERFACE_TRAITS(Console)

}  // namespace quelt::iface::fenwari
