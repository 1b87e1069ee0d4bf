#pragma once

/// @file
/// The proxy of ISnmpSettings, SnmpSettingsProxy: the SNMP settings provider as the server reaches
/// it in the client.

#include "fenwari/ISnmpSettings.h"

namespace quelt::iface::fenwari {

/// Stands in the server for a client's SNMP settings provider.
class FENWARI_API SnmpSettingsProxy final : public ISnmpSettings,
                                            public ::quelt::proglibs::ostrel::IProxy,
                                            public ::quelt::proglibs::ostrel::NonCopyable {
public:
    bool getEnabled() override;
    bool getJobMibEnabled() override;
    bool getV1V2cEnabled() override;
    bool getV1V2cWriteAccessEnabled() override;
    std::vector<Community> getV1V2cCommunities() override;
    std::vector<Authorisation> getAuthorisations() override;
    std::string getV3EngineId() override;
    bool getQueltMibEnabled() override;
    bool getMavrelMibEnabled() override;
    bool getPpmPpgMibEnabled() override;

    FENWARI_PROXY_MEMBERS(SnmpSettings)
};

}  // namespace quelt::iface::fenwari
