// The forms that depend on the platform the library is built for, pinned to be the same on 64-bit
// Linux and 64-bit Windows: the text of interface pointers, and 64-bit values where long has 32
// bits (Windows) and std::int64_t is long long.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/Primitives.h"
#include "fenwari/IButtonNotifications.h"
#include "fenwari/IConsole.h"
#include "fenwari/IPeripherals.h"
#include "fenwari/IPeripheralsLightNotifications.h"
#include "fenwari/IPeripheralsStateNotifications.h"
#include "fenwari/IPrimarySleepButtonNotifications.h"
#include "fenwari/IServerSession.h"
#include "fenwari/ISnmpSettings.h"
#include "fenwari/IWsdPrintSettings.h"
#include "fenwari/ToString.h"
#include "support/Fakes.h"
#include "support/RecordingHandler.h"

namespace {

using namespace quelt::iface::fenwari;
using testing_support::Bytes;
using testing_support::BytesOf;

// A pointer that holds `address` without owning anything there; ToString only reads the address.
template <class I>
std::shared_ptr<I> At(std::uintptr_t address) {
    return std::shared_ptr<I>(std::shared_ptr<void>(), reinterpret_cast<I*>(address));
}

TEST(PlatformText, AnEmptyInterfacePointerIsZero) {
    EXPECT_EQ(ToString(std::shared_ptr<IPeripherals>()), "0");
    EXPECT_EQ(ToString(std::shared_ptr<IServerSession>()), "0");
    EXPECT_EQ(ToString(std::shared_ptr<IConsole>()), "0");
    EXPECT_EQ(ToString(std::shared_ptr<ISnmpSettings>()), "0");
    EXPECT_EQ(ToString(std::shared_ptr<IWsdPrintSettings>()), "0");
    EXPECT_EQ(ToString(std::shared_ptr<IButtonNotifications>()), "0");
    EXPECT_EQ(ToString(std::shared_ptr<IPeripheralsStateNotifications>()), "0");
    EXPECT_EQ(ToString(std::shared_ptr<IPeripheralsLightNotifications>()), "0");
    EXPECT_EQ(ToString(std::shared_ptr<IPrimarySleepButtonNotifications>()), "0");
}

TEST(PlatformText, AHeldInterfacePointerIsItsWholeAddressInLowerCaseHex) {
    // All 64 bits, no zero padding, no upper case: a form through a 32-bit long or through the C
    // library's %p would differ here.
    EXPECT_EQ(ToString(At<IConsole>(0x123456789abcdef0)), "0x123456789abcdef0");
    EXPECT_EQ(ToString(At<IServerSession>(0xfedcba9876543210)), "0xfedcba9876543210");
    EXPECT_EQ(ToString(At<IWsdPrintSettings>(0x10)), "0x10");

    auto observer = std::make_shared<testing_support::FakePrimarySleepButtonNotifications>();
    std::shared_ptr<IPrimarySleepButtonNotifications> held = observer;
    const auto address = reinterpret_cast<std::uintptr_t>(held.get());
    std::string hex;
    for (std::uintptr_t rest = address; rest != 0; rest /= 16) hex.insert(hex.begin(), "0123456789abcdef"[rest % 16]);
    EXPECT_EQ(ToString(held), "0x" + hex);
}

TEST(PlatformText, SixtyFourBitIntegersKeepTheirHighBits) {
    EXPECT_EQ(ToString(std::int64_t{4294967296}), "4294967296");
    EXPECT_EQ(ToString(std::int64_t{-2147483649}), "-2147483649");
    EXPECT_EQ(ToString(std::int64_t{0x123456789abcdef0}), "1311768467463790320");
    EXPECT_EQ(ToString(std::int64_t{-0x123456789abcdef0}), "-1311768467463790320");
}

TEST(PlatformWire, SixtyFourBitValuesTravelAsEightLittleEndianBytes) {
    auto stream = std::make_shared<wire::ostrel::ByteStream>();
    wire::Int64Marshaller::Encode(stream, std::int64_t{0x0102030405060708});
    wire::Int64Marshaller::Encode(stream, std::int64_t{-0x0102030405060708});
    EXPECT_EQ(BytesOf(*stream), (Bytes{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  //
                                       0xF8, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE}));
    EXPECT_EQ(wire::Int64Marshaller::Decode(stream), std::int64_t{0x0102030405060708});
    EXPECT_EQ(wire::Int64Marshaller::Decode(stream), std::int64_t{-0x0102030405060708});
}

}  // namespace
