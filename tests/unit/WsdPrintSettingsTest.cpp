// The WSD print settings interface over a recording connection: the bytes each side writes, the
// order of Allocate, Send and Free, the reports, and reference counting.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fenwari/WsdPrintSettingsMarshaller.h"
#include "fenwari/WsdPrintSettingsProxy.h"
#include "fenwari/WsdPrintSettingsStub.h"
#include "support/RecordingHandler.h"
#include "support/Reports.h"

namespace {

using namespace quelt::iface::fenwari;
namespace ostrel = quelt::proglibs::ostrel;
using testing_support::Bytes;
using testing_support::BytesOf;
using testing_support::RecordingHandler;
using testing_support::StreamOf;

// A provider with fixed answers. The comma operator runs Called() before the value is read, so
// onCall sees the state at the moment of the call and could still change the answer.
struct Provider : IWsdPrintSettings {
    bool enabled = true;
    std::int32_t metaDataVersion = 7;
    // Nine characters with a zero in the middle: a reply that stopped at the zero would carry only
    // "urn:".
    std::string endPoint = std::string("urn:\0uuid", 9);
    std::string xAddress;
    std::int32_t instanceId = -3;
    std::function<void()> onCall;

    bool getEnabled() override { return Called(), enabled; }
    std::int32_t getMetaDataVersion() override { return Called(), metaDataVersion; }
    std::string getEndPointReferenceAddress() override { return Called(), endPoint; }
    std::string getXAddress() override { return Called(), xAddress; }
    std::int32_t getWsdInstanceId() override { return Called(), instanceId; }
    int calls = 0;
    void Called() {
        ++calls;
        if (onCall) onCall();
    }
};

// The nine bytes that open a request: object id, module id 1, method id. Only the low byte of each
// id is kept, so it suits ids from 0 to 255; Header(4, 0x39) gives 4, 0, 0, 0, 1, 0x39, 0, 0, 0.
Bytes Header(std::int32_t objectId, std::int32_t methodId) {
    return Bytes{static_cast<std::uint8_t>(objectId), 0, 0, 0, 1, static_cast<std::uint8_t>(methodId), 0, 0, 0};
}

// The server side: calls on a proxy for a client's provider.
class WsdProxyTest : public ::testing::Test {
protected:
    // True makes this the server's end, where a decoded reference becomes a proxy; the stub tests
    // pass false.
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>(true);
    trace_standin::Capture capture;
};

TEST_F(WsdProxyTest, EachGetterSendsItsNineByteRequestAndDecodesTheReply) {
    auto proxy = std::make_shared<WsdPrintSettingsProxy>(4, handler);
    // Replies are handed out in the order they are queued, so this order must match that of the
    // getter calls below.
    handler->QueueReply({1});
    handler->QueueReply({9, 0, 0, 0});
    handler->QueueReply({3, 0, 0, 0, 'a', 0, 'b'});
    handler->QueueReply({0, 0, 0, 0});
    handler->QueueReply({0xFE, 0xFF, 0xFF, 0xFF});
    EXPECT_TRUE(proxy->getEnabled());
    EXPECT_EQ(proxy->getMetaDataVersion(), 9);
    EXPECT_EQ(proxy->getEndPointReferenceAddress(), std::string("a\0b", 3));
    EXPECT_EQ(proxy->getXAddress(), "");
    EXPECT_EQ(proxy->getWsdInstanceId(), -2);

    ASSERT_EQ(handler->sent.size(), 5u);
    // 57 to 61 in decimal, the same ids that the stub tests send.
    const std::int32_t ids[] = {0x39, 0x3A, 0x3B, 0x3C, 0x3D};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(BytesOf(*handler->sent[i]), Header(4, ids[i])) << i;
        EXPECT_EQ(handler->allocated[i], 9) << i;
        EXPECT_EQ(handler->sent[i]->Size(), handler->sent[i]->Capacity()) << "request filled exactly";
        EXPECT_EQ(handler->freed[i]->Remaining(), 0u) << "reply read whole, then freed";
    }
    // Five calls through one proxy leave a single entry: the module name is not given again for
    // each request.
    EXPECT_EQ(handler->moduleNames, std::vector<std::string>{"fenwari"});
    EXPECT_TRUE(capture.Fatals().empty());
}

// Runs each getter twice, first with a lost reply and then with one that ends too early. Both must
// give the type's empty value and exactly one report, without an exception reaching the caller.
TEST_F(WsdProxyTest, MissingOrTruncatedReplyIsReportedOnceAndGivesTheEmptyResult) {
    struct Case {
        const char* method;
        // The line the report must carry. It differs for each getter, so a report from the wrong
        // method is noticed even when the result is right.
        int line;
        Bytes truncated;
        std::function<bool(WsdPrintSettingsProxy&)> callGivesEmpty;
    };
    // Each truncated reply breaks off differently: no byte for the bool, three of four for an
    // int32, a count of 5 with one character behind it, and a count of -1.
    const Case cases[] = {
        {"getEnabled", 88, {}, [](WsdPrintSettingsProxy& p) { return p.getEnabled() == false; }},
        {"getMetaDataVersion", 104, {7, 0, 0}, [](WsdPrintSettingsProxy& p) { return p.getMetaDataVersion() == 0; }},
        {"getEndPointReferenceAddress",
         120,
         {5, 0, 0, 0, 'a'},
         [](WsdPrintSettingsProxy& p) { return p.getEndPointReferenceAddress().empty(); }},
        {"getXAddress",
         136,
         {0xFF, 0xFF, 0xFF, 0xFF, 'a'},
         [](WsdPrintSettingsProxy& p) { return p.getXAddress().empty(); }},
        {"getWsdInstanceId", 152, {1}, [](WsdPrintSettingsProxy& p) { return p.getWsdInstanceId() == 0; }},
    };
    auto proxy = std::make_shared<WsdPrintSettingsProxy>(4, handler);
    for (const auto& c : cases) {
        for (bool truncated : {false, true}) {
            if (truncated)
                handler->QueueReply(c.truncated);
            else
                handler->QueueLost();
            // The list of freed replies grows over all cases, so only the difference made by this
            // call is compared.
            const std::size_t freedBefore = handler->freed.size();
            EXPECT_TRUE(c.callGivesEmpty(*proxy)) << c.method;
            testing_support::ExpectOneReport(capture, "src\\WsdPrintSettingsProxy", c.line,
                                             std::string("quelt::iface::fenwari::WsdPrintSettingsProxy::") + c.method,
                                             testing_support::LostReplyText("WsdPrintSettings", c.method));
            // A missing reply is never read; a truncated one is still given back.
            EXPECT_EQ(handler->freed.size(), freedBefore + (truncated ? 1 : 0)) << c.method;
        }
    }
}

// A new proxy holds one reference, and two more make 3, which the destructor returns in a single
// request. Its size is the 9 byte header plus a 4 byte count, 13 in all. The proxy leaves the
// registry last, after the reply has been freed.
TEST_F(WsdProxyTest, DestroyedProxySendsOneReleaseWithItsCountThenLeavesTheRegistry) {
    auto proxy = std::make_shared<WsdPrintSettingsProxy>(6, handler);
    proxy->AddReference();
    proxy->AddReference();
    proxy.reset();
    ASSERT_EQ(handler->sent.size(), 1u);
    EXPECT_EQ(BytesOf(*handler->sent[0]), (Bytes{6, 0, 0, 0, 1, 55, 0, 0, 0, 3, 0, 0, 0}));
    EXPECT_EQ(handler->allocated, std::vector<int>{13});
    EXPECT_EQ(handler->events, (std::vector<std::string>{"Allocate 13", "Send", "Free", "RemoveProxy 6"}));
}

// The lost reply shows up as "Free empty", and the proxy is still removed. Unlike a getter, the
// release makes no report of it, and nothing may be thrown since this runs in a destructor.
TEST_F(WsdProxyTest, ProxyOutlivingItsConnectionStillReleasesQuietly) {
    auto proxy = std::make_shared<WsdPrintSettingsProxy>(6, handler);
    handler->QueueLost();
    EXPECT_NO_THROW(proxy.reset());
    EXPECT_EQ(handler->events, (std::vector<std::string>{"Allocate 13", "Send", "Free empty", "RemoveProxy 6"}));
    EXPECT_TRUE(capture.Fatals().empty());
}

// Release has already given back the whole count, so the destructor must not send a second
// request, which would lower the stub's count twice.
TEST_F(WsdProxyTest, AnExplicitReleaseIsNotRepeatedByTheDestructor) {
    auto proxy = std::make_shared<WsdPrintSettingsProxy>(6, handler);
    proxy->Release();
    proxy.reset();
    EXPECT_EQ(handler->sent.size(), 1u);
}

// The client side: the stub that answers for the client's provider.
class WsdStubTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>(false);
    std::shared_ptr<Provider> provider = std::make_shared<Provider>();
    // Object id 3 has to match the one that Request() writes into its header.
    std::shared_ptr<WsdPrintSettingsStub> stub = std::make_shared<WsdPrintSettingsStub>(provider, 3, handler);
    trace_standin::Capture capture;

    void TearDown() override { handler->DropStubs(); }

    // A request as the runtime hands it over: object id already consumed.
    std::shared_ptr<ostrel::ByteStream> Request(std::int32_t methodId, const Bytes& arguments = {}) {
        // Header() would cut the method id to one byte, so it gets 0 here and the full 32 bits are
        // copied in afterwards, at offset 5 behind the object id and the module byte. Without
        // this, -1 would arrive as 255.
        Bytes bytes = Header(3, 0);
        std::memcpy(&bytes[5], &methodId, 4);
        bytes.insert(bytes.end(), arguments.begin(), arguments.end());
        auto stream = StreamOf(bytes);
        // Skips the object id, so that Receive starts reading at the module byte.
        stream->Read(4);
        return stream;
    }
};

// Looks at the handler's events from inside the provider. At that moment "Free" must be the only
// one: the request is already given back and no reply has been allocated yet. The expected bytes
// are the provider's defaults, for example -3 as FD FF FF FF.
TEST_F(WsdStubTest, GettersFreeTheRequestBeforeCallingAndReplyAtExactSize) {
    struct Case {
        std::int32_t id;
        Bytes reply;
    };
    const Case cases[] = {
        {57, {1}},
        {58, {7, 0, 0, 0}},
        {59, {9, 0, 0, 0, 'u', 'r', 'n', ':', 0, 'u', 'u', 'i', 'd'}},
        {60, {0, 0, 0, 0}},
        {61, {0xFD, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        handler->events.clear();
        std::vector<std::string> eventsAtCall;
        // The callback refers to this round's eventsAtCall, so it is set anew in each round and
        // the provider must not be called after the loop.
        provider->onCall = [&] { eventsAtCall = handler->events; };
        auto reply = stub->Receive(Request(c.id), handler);
        ASSERT_TRUE(reply) << c.id;
        EXPECT_EQ(BytesOf(*reply), c.reply) << c.id;
        EXPECT_EQ(reply->Size(), reply->Capacity()) << c.id;
        EXPECT_EQ(eventsAtCall, std::vector<std::string>{"Free"}) << "request freed before the call, id " << c.id;
    }
    // Five requests and five calls: each getter asks the provider exactly once.
    EXPECT_EQ(provider->calls, 5);
    EXPECT_TRUE(capture.Fatals().empty());
}

// The reply to a release is an empty stream, not a null one, which stands for a request that was
// not answered. The request is freed last here, whereas the getters free it before they call the
// provider.
TEST_F(WsdStubTest, ReleasePassesTheCountToTheRuntimeThenFreesTheRequest) {
    auto reply = stub->Receive(Request(55, {2, 0, 0, 0}), handler);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Size(), 0u);
    ASSERT_EQ(handler->releases.size(), 1u);
    EXPECT_EQ(handler->releases[0].stub, stub);
    EXPECT_EQ(handler->releases[0].count, 2);
    EXPECT_EQ(handler->releases[0].interfaceName, "WsdPrintSettings");
    EXPECT_EQ(handler->events, (std::vector<std::string>{"DecreaseStubReferenceCount", "Allocate 0", "Free"}));
}

// 55 to 61 is the range of known methods, so 54 and 62 test its two edges. 56 lies inside it but
// is refused with a text of its own. In each case Receive returns null and leaves the request
// unfreed, and the provider is not called.
TEST_F(WsdStubTest, AddRefAndForeignIdsAreReportedWithoutReply) {
    struct Case {
        std::int32_t id;
        int line;
        const char* text;
    };
    const Case cases[] = {
        {56, 64, "ADD_REF should not occur!"}, {54, 164, "Unsupported method"}, {62, 164, "Unsupported method"},
        {-1, 164, "Unsupported method"},       {0, 164, "Unsupported method"},  {43, 164, "Unsupported method"},
    };
    for (const auto& c : cases) {
        handler->events.clear();
        EXPECT_EQ(stub->Receive(Request(c.id), handler), nullptr) << c.id;
        testing_support::ExpectOneReport(capture, "src\\WsdPrintSettingsStub", c.line,
                                         "quelt::iface::fenwari::WsdPrintSettingsStub::Receive", c.text);
        EXPECT_TRUE(handler->events.empty()) << "request left to the runtime, id " << c.id;
    }
    EXPECT_EQ(provider->calls, 0);
}

// The stub starts with 1, so two increases make 3; taking 2 leaves 1 without a report, and taking
// 3 more gives -2 with one. The count is kept as it is, not set back to 0, and the next steps go
// on from there.
TEST_F(WsdStubTest, ReferenceCountGoesNegativeOnlyWithAReport) {
    stub->IncreaseReferenceCount();
    stub->IncreaseReferenceCount();
    EXPECT_EQ(stub->DecreaseReferenceCount(2), 1);
    EXPECT_TRUE(capture.Fatals().empty());
    EXPECT_EQ(stub->DecreaseReferenceCount(3), -2);
    testing_support::ExpectOneReport(capture, "src\\WsdPrintSettingsStub", 182,
                                     "quelt::iface::fenwari::WsdPrintSettingsStub::DecreaseReferenceCount",
                                     "Negative reference count");
    // Extreme counts from the wire saturate instead of overflowing.
    EXPECT_EQ(stub->DecreaseReferenceCount(INT32_MIN), INT32_MAX - 1);
    // The step before gave -2 + 2147483648 = 2147483646, which still fits. Taking -5 would add 5
    // and pass the limit, so the count stops at INT32_MAX, and taking INT32_MAX then ends at 0.
    EXPECT_EQ(stub->DecreaseReferenceCount(-5), INT32_MAX);
    EXPECT_EQ(stub->DecreaseReferenceCount(INT32_MAX), 0);
}

// The object pointer is the provider's own address, while GetImplementation shares ownership of
// the same object.
TEST_F(WsdStubTest, ExposesItsIdentityAndImplementation) {
    EXPECT_EQ(stub->GetObjectId(), 3);
    EXPECT_EQ(stub->GetObjectPointer(), static_cast<const void*>(provider.get()));
    EXPECT_EQ(stub->GetImplementation(), provider);
    EXPECT_TRUE(stub->IsGenerated());
}

// Interface references: stubs on the implementing (client) side, proxies on the server side.
TEST(WsdReferences, SizeIsFourBytesEvenForAnEmptyReference) {
    // An empty reference is still written as an id, so it needs the same four bytes as a real one.
    EXPECT_EQ(WsdPrintSettingsMarshaller::SizeOf(nullptr), 4);
    EXPECT_EQ(WsdPrintSettingsMarshaller::SizeOf(std::make_shared<Provider>()), 4);
}

// The first encoding creates stub 1 with a count of 1. The second finds that stub by its provider,
// writes the same id and raises the count to 2, one for each reference sent.
TEST(WsdReferences, EncodingTheSameProviderTwiceFindsOneStub) {
    auto client = std::make_shared<RecordingHandler>(false);
    auto provider = std::make_shared<Provider>();
    auto stream = std::make_shared<ostrel::ByteStream>();
    WsdPrintSettingsMarshaller::Encode(stream, provider, client);
    WsdPrintSettingsMarshaller::Encode(stream, provider, client);
    EXPECT_EQ(BytesOf(*stream), (Bytes{1, 0, 0, 0, 1, 0, 0, 0}));
    ASSERT_EQ(client->stubs.size(), 1u);
    auto stub = std::dynamic_pointer_cast<WsdPrintSettingsStub>(client->stubs[1]);
    ASSERT_TRUE(stub);
    EXPECT_EQ(stub->GetImplementation(), provider);
    EXPECT_EQ(stub->DecreaseReferenceCount(2), 0) << "created with 1, increased once";
    // Back on the implementing side the id decodes into the very provider.
    stream->Rewind();
    // The handler knows id 1 as its own stub, so decoding returns the provider itself and no proxy
    // is put around it.
    EXPECT_EQ(WsdPrintSettingsMarshaller::Decode(stream, client), provider);
    client->DropStubs();
}

// Each decoded id stands for one reference taken on the other side. The second decoding therefore
// returns the existing proxy and raises its count to 2, and that number goes back in the single
// release.
TEST(WsdReferences, DecodingTheSameIdTwiceOnTheServerYieldsOneProxy) {
    auto server = std::make_shared<RecordingHandler>(true);
    auto stream = StreamOf({7, 0, 0, 0, 7, 0, 0, 0});
    auto first = WsdPrintSettingsMarshaller::Decode(stream, server);
    auto second = WsdPrintSettingsMarshaller::Decode(stream, server);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    // A raw pointer, so that no third owner exists: the proxy has to die when both shared pointers
    // are reset.
    auto* proxy = dynamic_cast<WsdPrintSettingsProxy*>(first.get());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->GetObjectId(), 7);
    first.reset();
    second.reset();
    ASSERT_EQ(server->sent.size(), 1u);
    EXPECT_EQ(BytesOf(*server->sent[0]), (Bytes{7, 0, 0, 0, 1, 55, 0, 0, 0, 2, 0, 0, 0})) << "count 2 released";
}

// No stub was ever registered with this handler, so id 9 leads to null and a report, not to a new
// proxy or an exception.
TEST(WsdReferences, UnknownIdOnTheImplementingSideDecodesToNothingWithOneReport) {
    trace_standin::Capture capture;
    auto client = std::make_shared<RecordingHandler>(false);
    EXPECT_EQ(WsdPrintSettingsMarshaller::Decode(StreamOf({9, 0, 0, 0}), client), nullptr);
    testing_support::ExpectOneReport(capture, "src\\WsdPrintSettingsMarshaller", 59,
                                     "quelt::iface::fenwari::WsdPrintSettingsMarshaller::Decode",
                                     "Failed to decode WsdPrintSettings");
}

TEST(WsdReferences, EmptyAndForeignReferencesTravelAsAnIdThatNamesNothing) {
    trace_standin::Capture capture;
    auto server = std::make_shared<RecordingHandler>(true);
    auto other = std::make_shared<RecordingHandler>(true);
    // Its id 2 has a meaning on the other connection only. Written to this one, it could name a
    // different object, so the encoder must compare the connection and not just the type.
    auto foreignProxy = std::make_shared<WsdPrintSettingsProxy>(2, other);
    struct Case {
        const char* name;
        std::shared_ptr<IWsdPrintSettings> value;
        std::shared_ptr<RecordingHandler> handler;
        const char* text;
    };
    const Case cases[] = {
        {"empty on the client", nullptr, std::make_shared<RecordingHandler>(false),
         "Cannot encode an empty WsdPrintSettings reference"},
        {"empty on the server", nullptr, server, "Cannot encode an empty WsdPrintSettings reference"},
        {"proxy of another connection", foreignProxy, server,
         "Cannot encode a WsdPrintSettings that is not a proxy of this connection"},
        {"an implementation on the server", std::make_shared<Provider>(), server,
         "Cannot encode a WsdPrintSettings that is not a proxy of this connection"},
    };
    for (const auto& c : cases) {
        auto stream = std::make_shared<ostrel::ByteStream>();
        WsdPrintSettingsMarshaller::Encode(stream, c.value, c.handler);
        // The id -1 is written even after a report, which keeps the four bytes that SizeOf
        // promises and leaves what follows in the message at its place.
        EXPECT_EQ(BytesOf(*stream), (Bytes{0xFF, 0xFF, 0xFF, 0xFF})) << c.name;
        testing_support::ExpectOneReport(capture, "src\\WsdPrintSettingsMarshaller", 45,
                                         "quelt::iface::fenwari::WsdPrintSettingsMarshaller::Encode", c.text);
    }
}

}  // namespace
