#pragma once

// The kit's child processes under the tests' names.

#include "testkit/ChildProcess.h"

namespace testing_support {

using quelt::iface::fenwari::testkit::detail::ChildProcess;
using quelt::iface::fenwari::testkit::detail::ChildRole;
using quelt::iface::fenwari::testkit::detail::ChildRoles;
using quelt::iface::fenwari::testkit::detail::kKilled;
using quelt::iface::fenwari::testkit::detail::SignalParent;
using quelt::iface::fenwari::testkit::detail::SignalPipe;
using quelt::iface::fenwari::testkit::detail::StopPipe;
using quelt::iface::fenwari::testkit::detail::WaitForStop;

}  // namespace testing_support
