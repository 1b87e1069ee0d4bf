#pragma once

#include <cstdint>

#include "fenwari/ConsoleAttributes.h"
#include "fenwari/Export.h"
#include "fenwari/detail/Cores.h"

namespace quelt::iface::fenwari {

// The operator console as the service presents it: its display attributes, version and model,
// and its multi-touch setting. Obtained from IServerSession::registerConsoleObserver; implemented
// by the server program, the client holds a proxy. Nothing is cached: every call blocks until the
// server has answered. When the connection is lost, setAttributes and signalConsole return
// silently and the other calls report the loss and return the empty value (attributes all unset,
// 0, false).
struct FENWARI_API IConsole {
    virtual ConsoleAttributes getAttributes() = 0;
    virtual void setAttributes(const ConsoleAttributes& attributes) = 0;
    virtual void signalConsole() = 0;
    virtual std::int32_t getVersion() = 0;
    virtual std::int32_t getModel() = 0;
    virtual bool isMultiTouchConsolePossible() = 0;
    virtual bool getMultiTouchConsole() = 0;
    // The result is the server's answer, not the value sent.
    virtual bool setMultiTouchConsole(bool multiTouch) = 0;
    virtual ~IConsole();
};

FENWARI_INTERFACE_TRAITS(Console)

}  // namespace quelt::iface::fenwari
