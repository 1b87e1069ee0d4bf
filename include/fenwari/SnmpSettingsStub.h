#pragma once

/// @file
/// The stub of ISnmpSettings, SnmpSettingsStub: it serves, in the client, the requests that the
/// server sends to the SNMP settings provider.

#include "fenwari/ISnmpSettings.h"

namespace quelt::iface::fenwari {

/// Answers, in the client, the server's calls on an SNMP settings provider.
class FENWARI_API SnmpSettingsStub final : public ::quelt::proglibs::ostrel::IStub,
                                           public ::quelt::proglibs::ostrel::NonCopyable,
                                           public std::enable_shared_from_this<SnmpSettingsStub> {
    FENWARI_STUB_MEMBERS(SnmpSettings)
};

}  // namespace quelt::iface::fenwari
