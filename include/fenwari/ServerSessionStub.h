#pragma once

/// @file
/// The stub of IServerSession, ServerSessionStub: it serves, in the server, the requests that the
/// client sends to the session.

#include "fenwari/IServerSession.h"

namespace quelt::iface::fenwari {

/// Answers, in the server, a client's calls on its session.
class FENWARI_API ServerSessionStub final : public ::quelt::proglibs::ostrel::IStub,
                                            public ::quelt::proglibs::ostrel::NonCopyable,
                                            public std::enable_shared_from_this<ServerSessionStub> {
    FENWARI_STUB_MEMBERS(ServerSession)
};

}  // namespace quelt::iface::fenwari
