#pragma once

/// @file
/// The stub of IWsdPrintSettings, WsdPrintSettingsStub: it serves, in the client, the requests that
/// the server sends to the WSD print settings provider.

#include "fenwari/IWsdPrintSettings.h"

namespace quelt::iface::fenwari {

/// Answers, in the client, the server's calls on a WSD print settings provider.
class FENWARI_API WsdPrintSettingsStub final : public ::quelt::proglibs::ostrel::IStub,
                                               public ::quelt::proglibs::ostrel::NonCopyable,
                                               public std::enable_shared_from_this<WsdPrintSettingsStub> {
    FENWARI_STUB_MEMBERS(WsdPrintSettings)
};

}  // namespace quelt::iface::fenwari
