#pragma once

// The kit's fakes of the nine interfaces and its value builders, under the tests' names.

#include "fenwari/testing/Fakes.h"
#include "fenwari/testing/Values.h"

namespace testing_support {

using quelt::iface::fenwari::testkit::CallLog;
using quelt::iface::fenwari::testkit::Describe;
using quelt::iface::fenwari::testkit::FakeBase;
using quelt::iface::fenwari::testkit::FakeButtonNotifications;
using quelt::iface::fenwari::testkit::FakeConsole;
using quelt::iface::fenwari::testkit::FakePeripherals;
using quelt::iface::fenwari::testkit::FakePeripheralsLightNotifications;
using quelt::iface::fenwari::testkit::FakePeripheralsStateNotifications;
using quelt::iface::fenwari::testkit::FakePrimarySleepButtonNotifications;
using quelt::iface::fenwari::testkit::FakeServerSession;
using quelt::iface::fenwari::testkit::FakeSnmpSettings;
using quelt::iface::fenwari::testkit::FakeWsdPrintSettings;

}  // namespace testing_support
