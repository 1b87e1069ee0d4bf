#pragma once

/// @file
/// IWsdPrintSettings, the provider of WSD print settings that a client implements.

#include <cstdint>
#include <string>

#include "fenwari/Export.h"
#include "fenwari/detail/Cores.h"

namespace quelt::iface::fenwari {

/// A provider of the settings of printing through WSD. Implemented by a client program and handed
/// to the service with IPeripherals::registerWsdPrintSettings; the server reads it through a proxy,
/// each getter a call into the client that blocks the server's thread until the provider answers
/// (nothing is cached). The provider stays alive in the client until the server has let go of
/// every reference to it. When the connection is lost, each getter reports the loss and returns
/// the empty value (false, 0, an empty string).
struct FENWARI_API IWsdPrintSettings {
    /// Whether printing through WSD (Web Services on Devices) is enabled.
    virtual bool getEnabled() = 0;
    /// The version number of the device's WSD metadata.
    virtual std::int32_t getMetaDataVersion() = 0;
    /// The address of the device's WSD endpoint reference, such as a urn:uuid: name.
    virtual std::string getEndPointReferenceAddress() = 0;
    /// The transport address at which the print service is reached, such as an http URL.
    virtual std::string getXAddress() = 0;
    /// The WSD instance id of the device.
    virtual std::int32_t getWsdInstanceId() = 0;
    /// Destroys the provider.
    virtual ~IWsdPrintSettings();
};

FENWARI_INTERFACE_TRAITS(WsdPrintSettings)

}  // namespace quelt::iface::fenwari
