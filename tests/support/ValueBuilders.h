#pragma once

// The kit's value builders under the tests' names.

#include "fenwari/testing/Values.h"

namespace testing_support {

using quelt::iface::fenwari::testkit::MakeAuthorisation;
using quelt::iface::fenwari::testkit::MakeCommunity;
using quelt::iface::fenwari::testkit::MakeDateTime;
using quelt::iface::fenwari::testkit::MakeError;
using quelt::iface::fenwari::testkit::MakeLightUpdate;

}  // namespace testing_support
