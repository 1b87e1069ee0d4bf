#pragma once

/// @file
/// GoogleTest printers of the lists that cross the interfaces, so that a failed assertion shows a
/// list in the library's text form, `[LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK]`,
/// in place of GoogleTest's element-by-element form, and of interface pointers, which print the
/// interface and what the pointer reaches (`IServerSession proxy (connected)`) in place of an
/// address. Records and enumerations need none:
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

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fenwari/Authorisation.h"
#include "fenwari/Community.h"
#include "fenwari/Error.h"
#include "fenwari/IButtonNotifications.h"
#include "fenwari/IConsole.h"
#include "fenwari/IPeripherals.h"
#include "fenwari/IPeripheralsLightNotifications.h"
#include "fenwari/IPeripheralsStateNotifications.h"
#include "fenwari/IPrimarySleepButtonNotifications.h"
#include "fenwari/IServerSession.h"
#include "fenwari/ISnmpSettings.h"
#include "fenwari/IWsdPrintSettings.h"
#include "fenwari/LightUpdate.h"
#include "fenwari/StringList.h"
#include "fenwari/ToString.h"
#include "ostrel/IProxy.h"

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

namespace testkit::detail {
/// What an interface pointer reaches, for the printers below: "null IServerSession",
/// "IServerSession proxy (connected)", "IServerSession proxy (connection lost)" or
/// "IServerSession object of this process". `interfaceName` is the protocol's ("ServerSession").
/// `proxy` is the object as a proxy of the runtime, null when it is none.
std::string ObjectText(const char* interfaceName, const void* object, const quelt::proglibs::ostrel::IProxy* proxy);
/// ObjectText for a pointer to one of the nine interfaces.
template <class I>
std::string ObjectText(const I* object) {
    return ObjectText(fenwari::detail::InterfaceTraits<I>::info.name, object,
                      dynamic_cast<const quelt::proglibs::ostrel::IProxy*>(object));
}
}  // namespace testkit::detail

///@{
/// Prints an interface pointer by its interface and what it reaches, `IServerSession proxy
/// (connected)`, in place of GoogleTest's address.
inline void PrintTo(const std::shared_ptr<IPeripherals>& object, std::ostream* out) {
    *out << testkit::detail::ObjectText(object.get());
}
inline void PrintTo(const IPeripherals* object, std::ostream* out) {
    *out << testkit::detail::ObjectText(object);
}
inline void PrintTo(IPeripherals* object, std::ostream* out) {
    *out << testkit::detail::ObjectText<IPeripherals>(object);
}
inline void PrintTo(const std::shared_ptr<IServerSession>& object, std::ostream* out) {
    *out << testkit::detail::ObjectText(object.get());
}
inline void PrintTo(const IServerSession* object, std::ostream* out) {
    *out << testkit::detail::ObjectText(object);
}
inline void PrintTo(IServerSession* object, std::ostream* out) {
    *out << testkit::detail::ObjectText<IServerSession>(object);
}
inline void PrintTo(const std::shared_ptr<IButtonNotifications>& object, std::ostream* out) {
    *out << testkit::detail::ObjectText(object.get());
}
inline void PrintTo(const IButtonNotifications* object, std::ostream* out) {
    *out << testkit::detail::ObjectText(object);
}
inline void PrintTo(IButtonNotifications* object, std::ostream* out) {
    *out << testkit::detail::ObjectText<IButtonNotifications>(object);
}
inline void PrintTo(const std::shared_ptr<IPeripheralsStateNotifications>& object, std::ostream* out) {
    *out << testkit::detail::ObjectText(object.get());
}
inline void PrintTo(const IPeripheralsStateNotifications* object, std::ostream* out) {
    *out << testkit::detail::ObjectText(object);
}
inline void PrintTo(IPeripheralsStateNotifications* object, std::ostream* out) {
    *out << testkit::detail::ObjectText<IPeripheralsStateNotifications>(object);
}
inline void PrintTo(const std::shared_ptr<IPeripheralsLightNotifications>& object, std::ostream* out) {
    *out << testkit::detail::ObjectText(object.get());
}
inline void PrintTo(const IPeripheralsLightNotifications* object, std::ostream* out) {
    *out << testkit::detail::ObjectText(object);
}
inline void PrintTo(IPeripheralsLightNotifications* object, std::ostream* out) {
    *out << testkit::detail::ObjectText<IPeripheralsLightNotifications>(object);
}
inline void PrintTo(const std::shared_ptr<IConsole>& object, std::ostream* out) {
    *out << testkit::detail::ObjectText(object.get());
}
inline void PrintTo(const IConsole* object, std::ostream* out) {
    *out << testkit::detail::ObjectText(object);
}
inline void PrintTo(IConsole* object, std::ostream* out) {
    *out << testkit::detail::ObjectText<IConsole>(object);
}
inline void PrintTo(const std::shared_ptr<IPrimarySleepButtonNotifications>& object, std::ostream* out) {
    *out << testkit::detail::ObjectText(object.get());
}
inline void PrintTo(const IPrimarySleepButtonNotifications* object, std::ostream* out) {
    *out << testkit::detail::ObjectText(object);
}
inline void PrintTo(IPrimarySleepButtonNotifications* object, std::ostream* out) {
    *out << testkit::detail::ObjectText<IPrimarySleepButtonNotifications>(object);
}
inline void PrintTo(const std::shared_ptr<ISnmpSettings>& object, std::ostream* out) {
    *out << testkit::detail::ObjectText(object.get());
}
inline void PrintTo(const ISnmpSettings* object, std::ostream* out) {
    *out << testkit::detail::ObjectText(object);
}
inline void PrintTo(ISnmpSettings* object, std::ostream* out) {
    *out << testkit::detail::ObjectText<ISnmpSettings>(object);
}
inline void PrintTo(const std::shared_ptr<IWsdPrintSettings>& object, std::ostream* out) {
    *out << testkit::detail::ObjectText(object.get());
}
inline void PrintTo(const IWsdPrintSettings* object, std::ostream* out) {
    *out << testkit::detail::ObjectText(object);
}
inline void PrintTo(IWsdPrintSettings* object, std::ostream* out) {
    *out << testkit::detail::ObjectText<IWsdPrintSettings>(object);
}
///@}

}  // namespace quelt::iface::fenwari
