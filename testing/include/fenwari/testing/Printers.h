#pragma once

/// @file
/// GoogleTest printers of the lists that cross the interfaces, so that a failed assertion shows a
/// list in the library's text form, `[LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK]`,
/// in place of GoogleTest's element-by-element form. Records and enumerations need none:
/// GoogleTest writes them with the library's operator<<. A program keeps one copy of GoogleTest's
/// printer of a type, so every source of a test program that prints these lists must see the same
/// printers: every header of the kit includes this one (it needs no GoogleTest itself), and a
/// source that includes no other header of the kit includes this one.

/// @namespace quelt::iface::fenwari::testkit
/// The test kit for programs that use the library (the package's `testing` component, the target
/// fenwari::testing): GoogleMock classes of the interfaces (fenwari/testing/Mocks.h), fakes that
/// log their calls (fenwari/testing/Fakes.h), the simulated service (SimulatedService) and the same
/// with waits that are assertions (FakeService), Loopback, which publishes an implementation and
/// hands back what IPeripherals::Connect() returns, and bounded waits (fenwari/testing/Wait.h).

#include <ostream>
#include <vector>

#include "fenwari/Authorisation.h"
#include "fenwari/Community.h"
#include "fenwari/Error.h"
#include "fenwari/LightUpdate.h"
#include "fenwari/StringList.h"
#include "fenwari/ToString.h"

namespace quelt::iface::fenwari {

// GoogleTest takes anything with begin() and end() for a container and prints it element by
// element before it looks for operator<<; a PrintTo that argument-dependent lookup finds here
// comes first.

///@{
/// Prints the list's text form, as ToString gives it (an Authorisation's password masked).
inline void PrintTo(const std::vector<LightUpdate>& list, std::ostream* out) {
    *out << list;
}
inline void PrintTo(const std::vector<Error>& list, std::ostream* out) {
    *out << list;
}
inline void PrintTo(const std::vector<Community>& list, std::ostream* out) {
    *out << list;
}
inline void PrintTo(const std::vector<Authorisation>& list, std::ostream* out) {
    *out << list;
}
inline void PrintTo(const StringList& list, std::ostream* out) {
    *out << list;
}
///@}

}  // namespace quelt::iface::fenwari
