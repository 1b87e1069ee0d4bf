// Interface references of all nine interfaces: stubs on the implementing side, proxies on the
// other, and what happens to references that name no object of the connection. Then empty
// references crossing whole calls: the receiving implementation is still called, with an empty
// pointer, and the connection goes on working.
#include <gtest/gtest.h>

#include "fenwari/ButtonNotificationsMarshaller.h"
#include "fenwari/ConsoleMarshaller.h"
#include "fenwari/PeripheralsLightNotificationsMarshaller.h"
#include "fenwari/PeripheralsMarshaller.h"
#include "fenwari/PeripheralsStateNotificationsMarshaller.h"
#include "fenwari/PrimarySleepButtonNotificationsMarshaller.h"
#include "fenwari/ServerSessionMarshaller.h"
#include "fenwari/SnmpSettingsMarshaller.h"
#include "fenwari/WsdPrintSettingsMarshaller.h"
#include "support/Interfaces.h"
#include "support/Reports.h"
#include "support/ServiceRig.h"

namespace {

using namespace quelt::iface::fenwari;
using namespace testing_support;

template <class Interface>
class References : public ::testing::Test {
protected:
    using K = Kind<Interface>;
    using I = typename K::Interface;
    using M = typename K::Marshaller;

    const std::string name = K::info().name;
    const bool serverImplements = K::info().implementedOn == protocol::Side::Server;
    std::shared_ptr<RecordingHandler> implementing = std::make_shared<RecordingHandler>(serverImplements);
    std::shared_ptr<RecordingHandler> other = std::make_shared<RecordingHandler>(!serverImplements);
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    trace_standin::Capture capture;

    void TearDown() override {
        implementing->DropStubs();
        other->DropStubs();
    }

    static std::shared_ptr<ostrel::ByteStream> Encoded(const std::shared_ptr<I>& value,
                                                       const std::shared_ptr<RecordingHandler>& handler) {
        auto stream = std::make_shared<ostrel::ByteStream>();
        M::Encode(stream, value, handler);
        return stream;
    }

    void ExpectDecodeFailure() {
        ExpectOneReport(capture, "src\\" + name + "Marshaller", 59,
                        "quelt::iface::fenwari::" + name + "Marshaller::Decode", "Failed to decode " + name);
    }
    void ExpectEncodeFailure(const std::string& text) {
        ExpectOneReport(capture, "src\\" + name + "Marshaller", 45,
                        "quelt::iface::fenwari::" + name + "Marshaller::Encode", text);
    }
};

TYPED_TEST_SUITE(References, Interfaces);

// On its own side a reference finds or makes the object's one stub and comes back as the object
// itself; on the other side one id is one proxy, whose release balances every arrival.
TYPED_TEST(References, TravelAsTheObjectIdOfOneStubAndOneProxy) {
    using M = typename TestFixture::M;
    auto object = std::make_shared<typename Kind<TypeParam>::Fake>(this->log);
    EXPECT_EQ(M::SizeOf(object), 4);
    EXPECT_EQ(M::SizeOf(nullptr), 4);

    auto stream = this->Encoded(object, this->implementing);
    M::Encode(stream, object, this->implementing);
    EXPECT_EQ(BytesOf(*stream), (Bytes{1, 0, 0, 0, 1, 0, 0, 0}));
    ASSERT_EQ(this->implementing->stubs.size(), 1u);
    auto stub = std::dynamic_pointer_cast<typename Kind<TypeParam>::Stub>(this->implementing->stubs.at(1));
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(stub->GetImplementation(), object);
    EXPECT_EQ(this->implementing->stubIds.count({object.get(), this->name}), 1u) << "registered under its name";
    EXPECT_EQ(M::Decode(stream, this->implementing), object);
    EXPECT_EQ(stub->DecreaseReferenceCount(2), 0) << "made with one reference, one more for the second encoding";

    auto arriving = StreamOf({1, 0, 0, 0, 1, 0, 0, 0});
    auto first = M::Decode(arriving, this->other);
    auto second = M::Decode(arriving, this->other);
    auto* proxy = dynamic_cast<typename Kind<TypeParam>::Proxy*>(first.get());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->GetObjectId(), 1);
    EXPECT_EQ(first, second);
    EXPECT_EQ(BytesOf(*this->Encoded(first, this->other)), (Bytes{1, 0, 0, 0})) << "a proxy travels as its id";
    first.reset();
    second.reset();
    ASSERT_EQ(this->other->sent.size(), 1u);
    const auto releaseId = static_cast<std::uint8_t>(Kind<TypeParam>::info().releaseId);
    EXPECT_EQ(BytesOf(*this->other->sent[0]), (Bytes{1, 0, 0, 0, 1, releaseId, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_TRUE(this->capture.Fatals().empty());
}

// An id without a stub, or with a stub of another interface, decodes to nothing on the
// implementing side; the id of an empty reference decodes to nothing on either side, without a
// proxy being made for it.
TYPED_TEST(References, IdsThatNameNoObjectDecodeToNothingWithOneReport) {
    using M = typename TestFixture::M;
    EXPECT_EQ(M::Decode(StreamOf({9, 0, 0, 0}), this->implementing), nullptr);
    this->ExpectDecodeFailure();

    // A stub of another interface under the id asked for.
    auto foreign = std::make_shared<FakeWsdPrintSettings>(this->log);
    auto misfit = std::make_shared<FakeButtonNotifications>(this->log);
    this->implementing->stubs[4] =
        Kind<TypeParam>::info().name == std::string("WsdPrintSettings")
            ? std::shared_ptr<ostrel::IStub>(std::make_shared<ButtonNotificationsStub>(misfit, 4, this->implementing))
            : std::shared_ptr<ostrel::IStub>(std::make_shared<WsdPrintSettingsStub>(foreign, 4, this->implementing));
    EXPECT_EQ(M::Decode(StreamOf({4, 0, 0, 0}), this->implementing), nullptr);
    this->ExpectDecodeFailure();

    for (auto& handler : {this->implementing, this->other}) {
        EXPECT_EQ(M::Decode(StreamOf({0xFF, 0xFF, 0xFF, 0xFF}), handler), nullptr);
        this->ExpectDecodeFailure();
    }
    EXPECT_TRUE(this->other->proxies.empty()) << "no proxy for the empty reference";
    EXPECT_TRUE(this->other->sent.empty());
}

// What cannot be named on the wire travels as -1 with one report: an empty reference on either
// side, and on the non-implementing side anything but a proxy of that very connection.
TYPED_TEST(References, WhatCannotBeNamedTravelsAsMinusOne) {
    const Bytes minusOne{0xFF, 0xFF, 0xFF, 0xFF};
    for (auto& handler : {this->implementing, this->other}) {
        EXPECT_EQ(BytesOf(*this->Encoded(nullptr, handler)), minusOne);
        this->ExpectEncodeFailure("Cannot encode an empty " + this->name + " reference");
    }
    const std::string notAProxy = "Cannot encode a " + this->name + " that is not a proxy of this connection";
    auto anotherConnection = std::make_shared<RecordingHandler>(!this->serverImplements);
    auto foreignProxy = std::make_shared<typename Kind<TypeParam>::Proxy>(3, anotherConnection);
    EXPECT_EQ(BytesOf(*this->Encoded(foreignProxy, this->other)), minusOne);
    this->ExpectEncodeFailure(notAProxy);
    auto object = std::make_shared<typename Kind<TypeParam>::Fake>(this->log);
    EXPECT_EQ(BytesOf(*this->Encoded(object, this->other)), minusOne);
    this->ExpectEncodeFailure(notAProxy);
    EXPECT_TRUE(this->other->stubs.empty());

    // On the implementing side a proxy of another connection is an object like any other: it gets
    // a stub, and calls through that stub are forwarded.
    EXPECT_EQ(BytesOf(*this->Encoded(foreignProxy, this->implementing)), (Bytes{1, 0, 0, 0}));
    EXPECT_TRUE(this->capture.Fatals().empty());
}

// Empty references inside whole calls.
class EmptyReferences : public ::testing::Test {
protected:
    trace_standin::Capture capture;
    Rig rig;

    void ExpectReports(const std::vector<std::pair<std::string, int>>& sites) {
        auto fatals = capture.Fatals();
        ASSERT_EQ(fatals.size(), sites.size());
        for (std::size_t i = 0; i < sites.size(); ++i) {
            EXPECT_EQ(fatals[i].source, "src\\" + sites[i].first) << i;
            EXPECT_EQ(fatals[i].line, sites[i].second) << i;
        }
        capture.Clear();
    }
};

TEST_F(EmptyReferences, AServerReturningNoSessionOrConsoleGivesTheClientNothingAndGoesOn) {
    auto session = rig.sessionImpl;
    rig.peripheralsImpl->session = nullptr;
    EXPECT_EQ(rig.peripherals->registerClient("a"), nullptr);
    ExpectReports({{"ServerSessionMarshaller", 45}, {"ServerSessionMarshaller", 59}});
    rig.sessionImpl->console = nullptr;
    EXPECT_EQ(rig.session->registerConsoleObserver(), nullptr);
    ExpectReports({{"ConsoleMarshaller", 45}, {"ConsoleMarshaller", 59}});
    EXPECT_TRUE(rig.client->proxies.count(-1) == 0) << "no proxy for the empty reference";

    // The same calls work again once the server has something to hand out.
    rig.peripheralsImpl->session = session;
    rig.sessionImpl->console = rig.consoleImpl;
    EXPECT_EQ(rig.peripherals->registerClient("b"), rig.session);
    EXPECT_EQ(rig.session->registerConsoleObserver(), rig.console);
    EXPECT_EQ(rig.console->getVersion(), rig.consoleImpl->version);
    EXPECT_EQ(rig.log->calls,
              (std::vector<std::string>{"Peripherals.registerClient(a)", "ServerSession.registerConsoleObserver()",
                                        "Peripherals.registerClient(b)", "ServerSession.registerConsoleObserver()",
                                        "Console.getVersion()"}));
    EXPECT_TRUE(capture.Fatals().empty());
}

TEST_F(EmptyReferences, AClientPassingNoObserverOrProviderStillReachesTheServer) {
    rig.session->registerButtonObserver(nullptr);
    rig.session->registerPeripheralsStateObserver(nullptr);
    rig.session->registerPrimarySleepButtonObserver(nullptr);
    rig.session->registerPeripheralsLightObserver(nullptr);
    rig.peripherals->registerSnmpSettings("s", nullptr);
    rig.peripherals->unregisterSnmpSettings(nullptr);
    rig.peripherals->registerWsdPrintSettings("w", nullptr);
    rig.peripherals->unregisterWsdPrintSettings(nullptr);
    EXPECT_EQ(rig.log->calls,
              (std::vector<std::string>{
                  "ServerSession.registerButtonObserver(null)", "ServerSession.registerPeripheralsStateObserver(null)",
                  "ServerSession.registerPrimarySleepButtonObserver(null)",
                  "ServerSession.registerPeripheralsLightObserver(null)", "Peripherals.registerSnmpSettings(s, null)",
                  "Peripherals.unregisterSnmpSettings(null)", "Peripherals.registerWsdPrintSettings(w, null)",
                  "Peripherals.unregisterWsdPrintSettings(null)"}));
    // Each reported where it was encoded, in the client, and where it failed to decode, in the server.
    ExpectReports({{"ButtonNotificationsMarshaller", 45},
                   {"ButtonNotificationsMarshaller", 59},
                   {"PeripheralsStateNotificationsMarshaller", 45},
                   {"PeripheralsStateNotificationsMarshaller", 59},
                   {"PrimarySleepButtonNotificationsMarshaller", 45},
                   {"PrimarySleepButtonNotificationsMarshaller", 59},
                   {"PeripheralsLightNotificationsMarshaller", 45},
                   {"PeripheralsLightNotificationsMarshaller", 59},
                   {"SnmpSettingsMarshaller", 45},
                   {"SnmpSettingsMarshaller", 59},
                   {"SnmpSettingsMarshaller", 45},
                   {"SnmpSettingsMarshaller", 59},
                   {"WsdPrintSettingsMarshaller", 45},
                   {"WsdPrintSettingsMarshaller", 59},
                   {"WsdPrintSettingsMarshaller", 45},
                   {"WsdPrintSettingsMarshaller", 59}});
    EXPECT_TRUE(rig.server->proxies.count(-1) == 0) << "no proxy for the empty reference";

    // A real observer afterwards replaces the empty one and is notified.
    rig.log->calls.clear();
    rig.session->registerButtonObserver(rig.buttonImpl);
    rig.sessionImpl->buttonObserver->notifyButton(BUTTON_SLEEP);
    EXPECT_EQ(rig.log->calls, (std::vector<std::string>{"ServerSession.registerButtonObserver(object)",
                                                        "ButtonNotifications.notifyButton(3)"}));
    EXPECT_TRUE(capture.Fatals().empty());
}

// A client that forwards a proxy it holds from another connection: the proxy gets a stub on this
// connection like any object, and the server's calls travel on through it.
TEST_F(EmptyReferences, AProxyFromAnotherConnectionIsForwardedOnTheImplementingSide) {
    Rig upstream;
    rig.session->registerButtonObserver(upstream.button);
    rig.sessionImpl->buttonObserver->notifyButton(BUTTON_HO_STOP);
    EXPECT_EQ(upstream.log->calls, std::vector<std::string>{"ButtonNotifications.notifyButton(1)"});
    EXPECT_TRUE(capture.Fatals().empty());
    rig.sessionImpl->buttonObserver.reset();
}

}  // namespace
