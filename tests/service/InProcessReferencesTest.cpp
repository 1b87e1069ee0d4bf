// An object of each of the nine interfaces handed to the other end of the in-process connection
// pair, as a method argument or result travels: one proxy per object, released with the count of
// its arrivals; what goes with a lost connection; and requests for the object that no
// well-behaved peer sends, which get no reply and change nothing.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ostrel_standin/InProcess.h"
#include "support/Fakes.h"
#include "support/Interfaces.h"
#include "support/RecordingHandler.h"
#include "trace_standin/Capture.h"

namespace {

namespace ostrel = quelt::proglibs::ostrel;
namespace protocol = quelt::iface::fenwari::protocol;
using ostrel_standin::InProcessEnd;
using ostrel_standin::InProcessPair;
using testing_support::Bytes;
using testing_support::CallLog;
using testing_support::Interfaces;
using testing_support::Kind;
using testing_support::StreamOf;

template <class Interface>
class InProcessReferences : public ::testing::Test {
protected:
    using K = Kind<Interface>;

    const std::string name = K::info().name;
    InProcessPair pair = InProcessPair::Make();
    const std::shared_ptr<InProcessEnd>& implementing =
        K::info().implementedOn == protocol::Side::Server ? pair.server : pair.client;
    const std::shared_ptr<InProcessEnd>& calling =
        K::info().implementedOn == protocol::Side::Server ? pair.client : pair.server;
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    trace_standin::Capture capture;

    std::shared_ptr<typename K::Fake> MakeObject() { return std::make_shared<typename K::Fake>(log); }

    // Hands the object to the calling end as a method argument or result travels.
    std::shared_ptr<Interface> HandOver(const std::shared_ptr<Interface>& object) {
        auto stream = std::make_shared<ostrel::ByteStream>();
        K::Marshaller::Encode(stream, object, implementing);
        return K::Marshaller::Decode(stream, calling);
    }

    static std::int32_t IdOf(const std::shared_ptr<Interface>& proxy) {
        return dynamic_cast<typename K::Proxy&>(*proxy).GetObjectId();
    }

    // A request from the calling end; its reply's size, or -1 for none.
    long Send(const Bytes& bytes) {
        auto reply = calling->Send(StreamOf(bytes), true);
        return reply ? static_cast<long>(reply->Size()) : -1;
    }
};

TYPED_TEST_SUITE(InProcessReferences, Interfaces);

Bytes Request(std::int32_t objectId, std::int32_t methodId, std::initializer_list<std::int32_t> arguments = {}) {
    Bytes bytes(9);
    std::memcpy(bytes.data(), &objectId, 4);
    bytes[4] = 1;  // the library's module id
    std::memcpy(bytes.data() + 5, &methodId, 4);
    for (std::int32_t argument : arguments) {
        const auto at = bytes.size();
        bytes.resize(at + 4);
        std::memcpy(bytes.data() + at, &argument, 4);
    }
    return bytes;
}

TYPED_TEST(InProcessReferences, TwoHandOversShareOneProxyWhoseReleaseDropsTheStub) {
    auto object = this->MakeObject();
    auto first = this->HandOver(object);
    auto second = this->HandOver(object);
    ASSERT_NE(dynamic_cast<typename Kind<TypeParam>::Proxy*>(first.get()), nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(this->implementing->LiveStubs(), 1u);
    EXPECT_EQ(this->calling->LiveProxies(), 1u);

    first.reset();
    EXPECT_EQ(this->implementing->LiveStubs(), 1u) << "still referenced by the second hand-over";
    second.reset();
    EXPECT_EQ(this->implementing->LiveStubs(), 0u) << "one release with count 2 drops the stub";
    EXPECT_EQ(this->calling->LiveProxies(), 0u);
    EXPECT_EQ(this->log->Live(this->name), 1) << "its implementing side still holds the object";
    object.reset();
    EXPECT_EQ(this->log->Live(this->name), 0);
    EXPECT_TRUE(this->capture.Fatals().empty());
}

TYPED_TEST(InProcessReferences, AHandOverAfterTheReleaseMakesAFreshStubAndProxy) {
    auto object = this->MakeObject();
    const std::int32_t firstId = this->IdOf(this->HandOver(object));
    EXPECT_EQ(this->implementing->LiveStubs(), 0u);
    auto again = this->HandOver(object);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(this->implementing->LiveStubs(), 1u);
    EXPECT_EQ(this->calling->LiveProxies(), 1u);
    EXPECT_NE(this->IdOf(again), firstId) << "a new stub under a new id";
    EXPECT_EQ(this->Send(Request(this->IdOf(again), Kind<TypeParam>::info().releaseId, {0})), 0) << "served";
}

TYPED_TEST(InProcessReferences, ALostConnectionLetsGoOfTheObjectAndTheProxyGoesQuietly) {
    auto remote = this->HandOver(this->MakeObject());
    EXPECT_EQ(this->log->Live(this->name), 1) << "held by its stub only";
    this->pair.client->Disconnect();
    EXPECT_EQ(this->log->Live(this->name), 0);
    EXPECT_EQ(this->Send(Request(this->IdOf(remote), Kind<TypeParam>::info().releaseId, {0})), -1);
    EXPECT_NO_THROW(remote.reset());
    EXPECT_TRUE(this->capture.Fatals().empty());
}

// Every proper prefix of a release, releases of nothing or below nothing, and ids that name no
// object: no reply (an empty one for a release that changes nothing), the stub still there and
// the connection still serving; then the proxy's own release still balances.
TYPED_TEST(InProcessReferences, MalformedAndEmptyRequestsChangeNothing) {
    auto remote = this->HandOver(this->MakeObject());
    const std::int32_t id = this->IdOf(remote);
    const std::int32_t release = Kind<TypeParam>::info().releaseId;

    struct Row {
        Bytes request;
        long reply;
    };
    std::vector<Row> rows;
    const Bytes whole = Request(id, release, {1});
    for (std::size_t length = 0; length < whole.size(); ++length)
        rows.push_back({Bytes(whole.begin(), whole.begin() + static_cast<long>(length)), -1});
    rows.push_back({Request(99, release, {1}), -1});  // an id never handed out
    rows.push_back({Request(-1, release, {1}), -1});  // the id of an empty reference
    rows.push_back({Request(id, release, {0}), 0});
    rows.push_back({Request(id, release, {-1}), 0});

    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.request.size()) + " bytes");
        EXPECT_EQ(this->Send(row.request), row.reply);
        EXPECT_EQ(this->implementing->LiveStubs(), 1u);
        EXPECT_EQ(this->Send(Request(id, release, {0})), 0) << "still served";
    }
    EXPECT_TRUE(this->capture.Fatals().empty());
    remote.reset();
    EXPECT_EQ(this->implementing->LiveStubs(), 0u) << "the proxy's own release still balances";
}

}  // namespace
