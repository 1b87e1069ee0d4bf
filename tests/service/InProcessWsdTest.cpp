// A client's WSD print settings provider read by the server over the in-process connection pair.
#include <gtest/gtest.h>

#include <cstring>

#include "core/Primitives.h"
#include "fenwari/WsdPrintSettingsMarshaller.h"
#include "fenwari/WsdPrintSettingsProxy.h"
#include "ostrel_standin/InProcess.h"
#include "support/RecordingHandler.h"
#include "support/Reports.h"

namespace {

using namespace quelt::iface::fenwari;
namespace ostrel = quelt::proglibs::ostrel;
using ostrel_standin::InProcessPair;
using testing_support::Bytes;
using testing_support::BytesOf;
using testing_support::StreamOf;

// Counts its living instances in an int of the test, which must therefore be declared before
// anything that may hold a provider. The getters return the fields as they are at the time of the
// call, so a test can change them after the hand-over.
struct Provider : IWsdPrintSettings {
    explicit Provider(int& alive) : alive_(alive) { ++alive_; }
    ~Provider() override { --alive_; }
    bool enabled = false;
    std::int32_t metaDataVersion = 1;
    std::string endPoint;
    std::string xAddress;
    std::int32_t instanceId = 0;
    bool getEnabled() override { return enabled; }
    std::int32_t getMetaDataVersion() override { return metaDataVersion; }
    std::string getEndPointReferenceAddress() override { return endPoint; }
    std::string getXAddress() override { return xAddress; }
    std::int32_t getWsdInstanceId() override { return instanceId; }

private:
    int& alive_;
};

// Hands a client-side provider to the server end as a method argument would travel.
std::shared_ptr<IWsdPrintSettings> HandOver(const InProcessPair& pair, std::shared_ptr<IWsdPrintSettings> provider) {
    auto stream = std::make_shared<ostrel::ByteStream>();
    // The client end encodes because the provider lives there: its stub is kept at that end and
    // the proxy at the server's. Each call is one more arrival of the same object, which the
    // proxy's release has to account for.
    WsdPrintSettingsMarshaller::Encode(stream, provider, pair.client);
    return WsdPrintSettingsMarshaller::Decode(stream, pair.server);
}

TEST(InProcessWsd, ServerReadsTheProvidersCurrentValues) {
    trace_standin::Capture capture;
    int alive = 0;
    auto pair = InProcessPair::Make();
    auto provider = std::make_shared<Provider>(alive);
    auto remote = HandOver(pair, provider);
    ASSERT_TRUE(remote);
    EXPECT_NE(dynamic_cast<WsdPrintSettingsProxy*>(remote.get()), nullptr);

    // Read once before the fields change, so that the true expected below can't come from a value
    // stored at the hand-over.
    EXPECT_FALSE(remote->getEnabled());
    provider->enabled = true;
    provider->metaDataVersion = 42;
    // The length is needed because of the zero byte: nine characters of "urn:uuid:" and three
    // bytes make 12. Without it the string would end after nine.
    provider->endPoint = std::string("urn:uuid:\0\x01\xff", 12);
    provider->xAddress = "http://printer.local:5357/";
    provider->instanceId = -7;
    EXPECT_TRUE(remote->getEnabled());
    EXPECT_EQ(remote->getMetaDataVersion(), 42);
    EXPECT_EQ(remote->getEndPointReferenceAddress(), provider->endPoint);
    EXPECT_EQ(remote->getXAddress(), provider->xAddress);
    EXPECT_EQ(remote->getWsdInstanceId(), -7);
    EXPECT_TRUE(capture.Fatals().empty());
}

TEST(InProcessWsd, TwoHandOversShareOneProxyWhoseReleaseDropsTheStub) {
    int alive = 0;
    auto pair = InProcessPair::Make();
    auto provider = std::make_shared<Provider>(alive);
    auto first = HandOver(pair, provider);
    auto second = HandOver(pair, provider);
    // The second arrival finds the living proxy and returns it, so both pointers share one object,
    // and resetting only one of them releases nothing.
    EXPECT_EQ(first, second);
    EXPECT_EQ(pair.client->LiveStubs(), 1u);
    EXPECT_EQ(pair.server->LiveProxies(), 1u);

    first.reset();
    EXPECT_EQ(pair.client->LiveStubs(), 1u) << "still referenced by the second hand-over";
    second.reset();
    EXPECT_EQ(pair.client->LiveStubs(), 0u) << "one release with count 2 drops the stub";
    EXPECT_EQ(pair.server->LiveProxies(), 0u);
    EXPECT_EQ(alive, 1) << "the client still holds its provider";
    provider.reset();
    EXPECT_EQ(alive, 0);
}

TEST(InProcessWsd, AHandOverAfterTheReleaseMakesAFreshStubAndProxy) {
    int alive = 0;
    auto pair = InProcessPair::Make();
    auto provider = std::make_shared<Provider>(alive);
    // Drops the only proxy at once; its release takes the stub away, though the provider itself
    // lives on.
    HandOver(pair, provider).reset();
    EXPECT_EQ(pair.client->LiveStubs(), 0u);
    auto again = HandOver(pair, provider);
    provider->instanceId = 5;
    EXPECT_EQ(again->getWsdInstanceId(), 5);
    EXPECT_EQ(pair.client->LiveStubs(), 1u);
}

TEST(InProcessWsd, LostConnectionGivesEmptyResultsAndReleasesTheStubs) {
    trace_standin::Capture capture;
    int alive = 0;
    auto pair = InProcessPair::Make();
    // The provider is a temporary, so after this statement only the stub owns it, and alive shows
    // directly when the stub goes.
    auto remote = HandOver(pair, std::make_shared<Provider>(alive));
    EXPECT_EQ(alive, 1) << "held by its stub only";
    pair.client->Disconnect();
    EXPECT_EQ(alive, 0);
    // The call doesn't throw: it returns an empty string and reports the lost reply.
    EXPECT_EQ(remote->getXAddress(), "");
    testing_support::ExpectOneReport(capture, "src\\WsdPrintSettingsProxy", 136,
                                     "quelt::iface::fenwari::WsdPrintSettingsProxy::getXAddress",
                                     testing_support::LostReplyText("WsdPrintSettings", "getXAddress"));
    // The proxy can no longer deliver its release, and its destruction must cope with that.
    EXPECT_NO_THROW(remote.reset());
}

// Malformed requests reach the client's routing; none crashes it, none gets a reply, and the
// connection keeps working after each.
TEST(InProcessWsd, TruncatedAndMalformedRequestsGetNoReply) {
    trace_standin::Capture capture;
    int alive = 0;
    auto pair = InProcessPair::Make();
    auto provider = std::make_shared<Provider>(alive);
    provider->xAddress = "addr";
    auto remote = HandOver(pair, provider);
    // The requests below carry the id in their first byte followed by three zeros, lowest byte
    // first, so this holds for ids up to 255.
    const auto objectId = static_cast<std::uint8_t>(dynamic_cast<WsdPrintSettingsProxy&>(*remote).GetObjectId());

    const Bytes getter{objectId, 0, 0, 0, 1, 60, 0, 0, 0};
    // Method 55 followed by a four-byte count of 1, 13 bytes in all.
    const Bytes release{objectId, 0, 0, 0, 1, 55, 0, 0, 0, 1, 0, 0, 0};
    std::vector<Bytes> malformed;
    for (std::size_t n = 0; n < getter.size(); ++n) malformed.emplace_back(getter.begin(), getter.begin() + n);
    // Starts at 9 because a shorter piece is just a cut header, which the loop above covers. The
    // pieces of 9 to 12 bytes have a whole header but lack part of the count.
    for (std::size_t n = 9; n < release.size(); ++n) malformed.emplace_back(release.begin(), release.begin() + n);
    malformed.push_back({99, 0, 0, 0, 1, 60, 0, 0, 0});             // an id never handed out
    malformed.push_back({0xFF, 0xFF, 0xFF, 0xFF, 1, 60, 0, 0, 0});  // the id of an empty reference

    for (const auto& bytes : malformed) {
        EXPECT_EQ(pair.server->Send(StreamOf(bytes), true), nullptr) << bytes.size() << " bytes";
        EXPECT_EQ(remote->getXAddress(), "addr") << "still served after " << bytes.size() << " bytes";
    }
    // No cut release was carried out: a single one taken as a count of 1 would have dropped the
    // stub.
    EXPECT_EQ(pair.client->LiveStubs(), 1u);
    EXPECT_TRUE(capture.Fatals().empty());
}

TEST(InProcessWsd, ReleasesThatAreNotPositiveChangeNothing) {
    int alive = 0;
    auto pair = InProcessPair::Make();
    auto provider = std::make_shared<Provider>(alive);
    auto remote = HandOver(pair, provider);
    const auto objectId = static_cast<std::uint8_t>(dynamic_cast<WsdPrintSettingsProxy&>(*remote).GetObjectId());
    for (std::uint8_t count : {0x00, 0xFF}) {  // 0 and -1
        // Repeating the byte four times gives the count: four of 0x00 are 0, four of 0xFF are -1.
        auto reply = pair.server->Send(StreamOf({objectId, 0, 0, 0, 1, 55, 0, 0, 0, count, count, count, count}), true);
        ASSERT_TRUE(reply);
        // The request is well formed, so it is answered, with an empty reply, where a malformed
        // one gets none.
        EXPECT_EQ(reply->Size(), 0u);
        EXPECT_EQ(pair.client->LiveStubs(), 1u);
    }
    // One hand-over is balanced by a release of 1. Had the -1 been subtracted, the count would
    // stand at 2 and the stub would stay.
    remote.reset();
    EXPECT_EQ(pair.client->LiveStubs(), 0u) << "the proxy's own release still balances";
}

}  // namespace
