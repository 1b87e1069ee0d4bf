#pragma once

/// @file
/// The stub of IConsole, ConsoleStub: it serves, in the server, the requests that the client sends
/// to the console.

#include "fenwari/IConsole.h"

namespace quelt::iface::fenwari {

/// Answers, in the server, a client's calls on the console.
class FENWARI_API ConsoleStub final : public ::quelt::proglibs::ostrel::IStub,
                                      public ::quelt::proglibs::ostrel::NonCopyable,
                                      public std::enable_shared_from_this<ConsoleStub> {
    FENWARI_STUB_MEMBERS(Console)
};

}  // namespace quelt::iface::fenwari
