#pragma once

/// @file
/// ISnmpSettings, the provider of SNMP settings that a client implements.

#include <string>
#include <vector>

#include "fenwari/Authorisation.h"
#include "fenwari/Community.h"
#include "fenwari/Export.h"
#include "fenwari/detail/Cores.h"

namespace quelt::iface::fenwari {

/// A provider of SNMP settings. Implemented by a client program and handed to the service with
/// IPeripherals::registerSnmpSettings; the server reads it through a proxy, each getter a call into
/// the client that blocks the server's thread until the provider answers (nothing is cached). The
/// provider stays alive in the client until the server has let go of every reference to it. When
/// the connection is lost, each getter reports the loss and returns the empty value (false, an
/// empty list or string).
struct FENWARI_API ISnmpSettings {
    /// Whether SNMP is enabled.
    virtual bool getEnabled() = 0;
    /// Whether the Job MIB (the management information base of print jobs) is enabled.
    virtual bool getJobMibEnabled() = 0;
    /// Whether access through SNMP versions 1 and 2c is enabled.
    virtual bool getV1V2cEnabled() = 0;
    /// Whether write access through SNMP versions 1 and 2c is enabled.
    virtual bool getV1V2cWriteAccessEnabled() = 0;
    /// The communities of SNMP versions 1 and 2c.
    virtual std::vector<Community> getV1V2cCommunities() = 0;
    /// The users of SNMP version 3.
    virtual std::vector<Authorisation> getAuthorisations() = 0;
    /// The SNMP version 3 engine id, as text.
    virtual std::string getV3EngineId() = 0;
    /// Whether the Quelt MIB is enabled.
    virtual bool getQueltMibEnabled() = 0;
    /// Whether the Mavrel MIB is enabled.
    virtual bool getMavrelMibEnabled() = 0;
    /// Whether the PPM/PPG MIB is enabled.
    virtual bool getPpmPpgMibEnabled() = 0;
    /// Destroys the provider.
    virtual ~ISnmpSettings();
};

FENWARI_INTERFACE_TRAITS(SnmpSettings)

}  // namespace quelt::iface::fenwari
