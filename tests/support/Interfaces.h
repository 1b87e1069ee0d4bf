/*
 * Maps an interface type to its related classes at compile time, so one templated test body can be
 * built for nine interfaces. A test takes its type parameter from Interfaces and looks it up in
 * Kind, whose specialization inherits the aliases and info() from Parts. Nothing here holds state
 * or creates objects. The using-directive stays inside the nested namespace, so the library's
 * names are not pulled wholesale into testing_support; Kind and Interfaces alone are re-exported
 * at the end.
 */
#pragma once

// The parts of each of the nine interfaces by its interface type, for typed tests that check one
// procedure for all nine: Kind<IConsole>::Marshaller, ::Proxy, ::Stub, ::Fake (of support/Fakes.h)
// and ::info() (its line of the protocol table). A typed suite runs over Interfaces and is named
// after each interface.

#include <gtest/gtest.h>

#include "fenwari/ButtonNotificationsMarshaller.h"
#include "fenwari/ButtonNotificationsProxy.h"
#include "fenwari/ButtonNotificationsStub.h"
#include "fenwari/ConsoleMarshaller.h"
#include "fenwari/ConsoleProxy.h"
#include "fenwari/ConsoleStub.h"
#include "fenwari/PeripheralsLightNotificationsMarshaller.h"
#include "fenwari/PeripheralsLightNotificationsProxy.h"
#include "fenwari/PeripheralsLightNotificationsStub.h"
#include "fenwari/PeripheralsMarshaller.h"
#include "fenwari/PeripheralsProxy.h"
#include "fenwari/PeripheralsStateNotificationsMarshaller.h"
#include "fenwari/PeripheralsStateNotificationsProxy.h"
#include "fenwari/PeripheralsStateNotificationsStub.h"
#include "fenwari/PeripheralsStub.h"
#include "fenwari/PrimarySleepButtonNotificationsMarshaller.h"
#include "fenwari/PrimarySleepButtonNotificationsProxy.h"
#include "fenwari/PrimarySleepButtonNotificationsStub.h"
#include "fenwari/Protocol.h"
#include "fenwari/ServerSessionMarshaller.h"
#include "fenwari/ServerSessionProxy.h"
#include "fenwari/ServerSessionStub.h"
#include "fenwari/SnmpSettingsMarshaller.h"
#include "fenwari/SnmpSettingsProxy.h"
#include "fenwari/SnmpSettingsStub.h"
#include "fenwari/WsdPrintSettingsMarshaller.h"
#include "fenwari/WsdPrintSettingsProxy.h"
#include "fenwari/WsdPrintSettingsStub.h"
#include "support/Fakes.h"

namespace testing_support {

namespace interfaces {
using namespace quelt::iface::fenwari;

// The five type parameters are unconstrained, so their order is the contract: interface,
// marshaller, proxy, stub, fake. Two swapped arguments would still compile here and show up only
// where a test uses the alias. Info is a reference parameter, so its argument must be an object
// with static storage duration, not a temporary or a local copy.
template <class I, class M, class P, class S, class F, const protocol::InterfaceInfo& Info>
struct Parts {
    using Interface = I;
    using Marshaller = M;
    using Proxy = P;
    using Stub = S;
    using Fake = F;
    // Returns the very object named in the specialization, not a copy, so the reference stays
    // valid after the call.
    static const protocol::InterfaceInfo& info() { return Info; }
};

// Left undefined on purpose: asking for a member of Kind for a type without a specialization stops
// the build instead of picking a default.
template <class I>
struct Kind;
template <>
struct Kind<IPeripherals> : Parts<IPeripherals, PeripheralsMarshaller, PeripheralsProxy, PeripheralsStub,
                                  FakePeripherals, protocol::kPeripherals> {};
template <>
struct Kind<IServerSession> : Parts<IServerSession, ServerSessionMarshaller, ServerSessionProxy, ServerSessionStub,
                                    FakeServerSession, protocol::kServerSession> {};
// For example, Kind<IConsole>::Proxy is ConsoleProxy and Kind<IConsole>::info() returns
// protocol::kConsole.
template <>
struct Kind<IConsole> : Parts<IConsole, ConsoleMarshaller, ConsoleProxy, ConsoleStub, FakeConsole, protocol::kConsole> {
};
template <>
struct Kind<IButtonNotifications>
    : Parts<IButtonNotifications, ButtonNotificationsMarshaller, ButtonNotificationsProxy, ButtonNotificationsStub,
            FakeButtonNotifications, protocol::kButtonNotifications> {};
template <>
struct Kind<IPeripheralsStateNotifications>
    : Parts<IPeripheralsStateNotifications, PeripheralsStateNotificationsMarshaller, PeripheralsStateNotificationsProxy,
            PeripheralsStateNotificationsStub, FakePeripheralsStateNotifications,
            protocol::kPeripheralsStateNotifications> {};
template <>
struct Kind<IPeripheralsLightNotifications>
    : Parts<IPeripheralsLightNotifications, PeripheralsLightNotificationsMarshaller, PeripheralsLightNotificationsProxy,
            PeripheralsLightNotificationsStub, FakePeripheralsLightNotifications,
            protocol::kPeripheralsLightNotifications> {};
// Specializations match the exact type, so this interface never falls back to the entry for
// IButtonNotifications.
template <>
struct Kind<IPrimarySleepButtonNotifications>
    : Parts<IPrimarySleepButtonNotifications, PrimarySleepButtonNotificationsMarshaller,
            PrimarySleepButtonNotificationsProxy, PrimarySleepButtonNotificationsStub,
            FakePrimarySleepButtonNotifications, protocol::kPrimarySleepButtonNotifications> {};
template <>
struct Kind<ISnmpSettings> : Parts<ISnmpSettings, SnmpSettingsMarshaller, SnmpSettingsProxy, SnmpSettingsStub,
                                   FakeSnmpSettings, protocol::kSnmpSettings> {};
// An interface added here must also go into the Interfaces list below. Without that, the typed
// suites skip it silently, while a listed type without a specialization fails to compile once a
// test uses its Kind.
template <>
struct Kind<IWsdPrintSettings> : Parts<IWsdPrintSettings, WsdPrintSettingsMarshaller, WsdPrintSettingsProxy,
                                       WsdPrintSettingsStub, FakeWsdPrintSettings, protocol::kWsdPrintSettings> {};

using Interfaces = ::testing::Types<IPeripherals, IServerSession, IConsole, IButtonNotifications,
                                    IPeripheralsStateNotifications, IPeripheralsLightNotifications,
                                    IPrimarySleepButtonNotifications, ISnmpSettings, IWsdPrintSettings>;

}  // namespace interfaces

using interfaces::Interfaces;
using interfaces::Kind;

}  // namespace testing_support
