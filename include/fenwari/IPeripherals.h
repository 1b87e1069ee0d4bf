#pragma once

#include <memory>
#include <string>

#include "fenwari/Export.h"
#include "fenwari/IServerSession.h"
#include "fenwari/ISnmpSettings.h"
#include "fenwari/IWsdPrintSettings.h"
#include "fenwari/detail/Cores.h"

namespace quelt::iface::fenwari {

// The root object of the peripherals service. A client reaches the server's root through Connect
// and registers itself for its session; it also hands the service its SNMP and WSD settings
// providers and takes them back. The server program implements it and publishes its
// implementation with RegisterServer.
struct FENWARI_API IPeripherals {
    virtual std::shared_ptr<IServerSession> registerClient(const std::string& clientName) = 0;
    virtual void registerSnmpSettings(const std::string& name, std::shared_ptr<ISnmpSettings> provider) = 0;
    virtual void unregisterSnmpSettings(std::shared_ptr<ISnmpSettings> provider) = 0;
    virtual void registerWsdPrintSettings(const std::string& name, std::shared_ptr<IWsdPrintSettings> provider) = 0;
    virtual void unregisterWsdPrintSettings(std::shared_ptr<IWsdPrintSettings> provider) = 0;
    virtual ~IPeripherals();

    // Connects to the service: the version query, then the proxy of the server's root; empty when
    // the service cannot be reached or gives no answer.
    static std::shared_ptr<IPeripherals> Connect();

protected:
    // Publishes the implementation as the service's root object; only implementations may.
    static void RegisterServer(std::shared_ptr<IPeripherals> implementation);
    // Withdraws the registration; the implementation stays held until the next RegisterServer.
    static void UnregisterServer();
};

FENWARI_INTERFACE_TRAITS(Peripherals)

}  // namespace quelt::iface::fenwari
