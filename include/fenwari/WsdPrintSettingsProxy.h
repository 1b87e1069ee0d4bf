#pragma once

/// @file
/// The proxy of IWsdPrintSettings, WsdPrintSettingsProxy: the WSD print settings provider as the
/// server reaches it in the client.

#include "fenwari/IWsdPrintSettings.h"

namespace quelt::iface::fenwari {

/// Stands in the server for a client's WSD print settings provider.
class FENWARI_API WsdPrintSettingsProxy final : public IWsdPrintSettings,
                                                public ::quelt::proglibs::ostrel::IProxy,
                                                public ::quelt::proglibs::ostrel::NonCopyable {
public:
    bool getEnabled() override;
    std::int32_t getMetaDataVersion() override;
    std::string getEndPointReferenceAddress() override;
    std::string getXAddress() override;
    std::int32_t getWsdInstanceId() override;

    FENWARI_PROXY_MEMBERS(WsdPrintSettings)
};

}  // namespace quelt::iface::fenwari
