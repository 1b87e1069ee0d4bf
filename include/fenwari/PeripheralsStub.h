#pragma once

/// @file
/// The stub of IPeripherals, PeripheralsStub: it serves, in the server, the requests that the
/// client sends to the root object.

#include "fenwari/IPeripherals.h"

namespace quelt::iface::fenwari {

/// Answers, in the server, a client's calls on the root object, the version query included.
class FENWARI_API PeripheralsStub final : public ::quelt::proglibs::ostrel::IStub,
                                          public ::quelt::proglibs::ostrel::NonCopyable,
                                          public std::enable_shared_from_this<PeripheralsStub> {
    FENWARI_STUB_MEMBERS(Peripherals)
};

}  // namespace quelt::iface::fenwari
