#pragma once

/// @file
/// The proxy of IConsole, ConsoleProxy: the console as the client reaches it in the server.

#include "fenwari/IConsole.h"

namespace quelt::iface::fenwari {

/// Stands in the client for the console in the server.
class FENWARI_API ConsoleProxy final : public IConsole,
                                       public ::quelt::proglibs::ostrel::IProxy,
                                       public ::quelt::proglibs::ostrel::NonCopyable {
public:
    ConsoleAttributes getAttributes() override;
    void setAttributes(const ConsoleAttributes& attributes) override;
    void signalConsole() override;
    std::int32_t getVersion() override;
    std::int32_t getModel() override;
    bool isMultiTouchConsolePossible() override;
    bool getMultiTouchConsole() override;
    bool setMultiTouchConsole(bool multiTouch) override;

    FENWARI_PROXY_MEMBERS(Console)
};

}  // namespace quelt::iface::fenwari
