#pragma once

// The kit's isolated runtime under the tests' name.

#include "fenwari/testing/IsolatedRuntime.h"

namespace testing_support {

using quelt::iface::fenwari::testkit::IsolatedRuntime;

}  // namespace testing_support
