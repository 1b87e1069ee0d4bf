#pragma once

/// @file
/// The proxy of IPeripherals, PeripheralsProxy: the root object as the client reaches it in the
/// server.

#include "fenwari/IPeripherals.h"

namespace quelt::iface::fenwari {

/// Stands in the client for the server's root object.
class FENWARI_API PeripheralsProxy final : public IPeripherals,
                                           public ::quelt::proglibs::ostrel::IProxy,
                                           public ::quelt::proglibs::ostrel::NonCopyable {
public:
    std::shared_ptr<IServerSession> registerClient(std::string clientName) override;
    void registerSnmpSettings(std::string name, std::shared_ptr<ISnmpSettings> provider) override;
    void unregisterSnmpSettings(std::shared_ptr<ISnmpSettings> provider) override;
    void registerWsdPrintSettings(std::string name, std::shared_ptr<IWsdPrintSettings> provider) override;
    void unregisterWsdPrintSettings(std::shared_ptr<IWsdPrintSettings> provider) override;

    FENWARI_PROXY_MEMBERS(Peripherals)
};

}  // namespace quelt::iface::fenwari
