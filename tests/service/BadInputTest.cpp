// Requests that no well-behaved peer sends, tried against a live server in-process and over the
// socket: each row names its bytes and what the server answers, and after each row the connection
// still serves calls in both directions and both ends' registries balance once the client goes.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/Primitives.h"
#include "fenwari/Protocol.h"
#include "fenwari/ValueMarshallers.h"
#include "ostrel_standin/Frame.h"
#include "ostrel_standin/Socket.h"
#include "support/LiveService.h"
#include "support/ServiceRuntime.h"
#include "support/ValueBuilders.h"
#ifndef _WIN32  // the socket transport is POSIX-only
#include "support/SocketTestSupport.h"
#endif
#include "trace_standin/Capture.h"

namespace {

namespace fw = quelt::iface::fenwari;
namespace proto = quelt::iface::fenwari::protocol;
namespace ostrel = quelt::proglibs::ostrel;
using testing_support::IsolatedRuntime;
using namespace testing_support::live;
using Bytes = std::vector<std::uint8_t>;

// Builds request bytes by hand, sends them through a real client's handler and judges the outcome
// by reply size, captured reports and the counters of a shared Census. Small builders produce the
// wire layout, Rows() combines them into a table, and one parameterised test walks that table on
// each transport with a new client per row. The BadFrames tests work with frame sizes and cut
// frames, mostly by writing to the socket directly. Both fixtures drop the server first and then
// wait for the census to fall to zero, so an object that outlives its connection fails the test.
constexpr long kNoReply = -1;

void Append32(Bytes& bytes, std::int32_t value) {
    // The copy keeps the host's byte order, so these integers match the wire only where both ends
    // share that order, as they do here within one process.
    std::uint8_t raw[4];
    std::memcpy(raw, &value, 4);
    bytes.insert(bytes.end(), raw, raw + 4);
}

// The fixed part is 4 bytes of object id, 1 of module id and 4 of method id, so arguments begin at
// offset 9. Object id 0 addresses the Peripherals object, which is how a request can be made
// before any other id is known.
Bytes Request(std::int32_t objectId, std::int32_t methodId, const Bytes& arguments = {}) {
    Bytes bytes;
    Append32(bytes, objectId);
    bytes.push_back(1);  // the library's module id
    Append32(bytes, methodId);
    bytes.insert(bytes.end(), arguments.begin(), arguments.end());
    return bytes;
}

Bytes Int32s(std::initializer_list<std::int32_t> values) {
    Bytes bytes;
    for (auto value : values) Append32(bytes, value);
    return bytes;
}

// The count is written as given and not checked against the text, so a row can announce more than
// it sends: count 4 with "abc" leaves the reader one byte short.
Bytes StringArgument(std::int32_t count, const std::string& bytesBehind) {
    Bytes bytes = Int32s({count});
    bytes.insert(bytes.end(), bytesBehind.begin(), bytesBehind.end());
    return bytes;
}

// The library's own marshaller encodes the list, so the elements are well formed and only what a
// row changes is wrong. The first four bytes are the element count, which one row replaces.
Bytes TwoLightUpdates() {
    auto stream = std::make_shared<ostrel::ByteStream>();
    fw::LightUpdatesMarshaller::Encode(stream,
                                       {testing_support::MakeLightUpdate(fw::LIGHT_USB, fw::LIGHTSTATE_ON),
                                        testing_support::MakeLightUpdate(fw::LIGHT_GO_BUTTON, fw::LIGHTSTATE_ON)},
                                       nullptr);
    // The bytes are copied out because the stream goes away when this function returns.
    return Bytes(stream->Data(), stream->Data() + stream->Size());
}

// Every proper prefix of a request.
std::vector<Bytes> Prefixes(const Bytes& whole) {
    std::vector<Bytes> prefixes;
    // Starts at the empty request and stops one byte short of the whole. A registerClient request
    // for "panel" has 9 + 4 + 5 = 18 bytes, which gives 18 prefixes of 0 to 17 bytes.
    for (std::size_t length = 0; length < whole.size(); ++length)
        prefixes.emplace_back(whole.begin(), whole.begin() + static_cast<long>(length));
    return prefixes;
}

struct Mode {
    const char* name;
    ostrel_standin::Transport transport;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const Mode& mode, std::ostream* out) {
    *out << mode.name;
}

class BadInput : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        runtime_ = std::make_unique<IsolatedRuntime>(GetParam().transport);
        server_ = std::make_shared<LiveServer>(census_);
        server_->Start();
    }
    void TearDown() override {
        server_.reset();
        LiveServer::StopAndForget();
        EXPECT_TRUE(WaitFor("every object to go", [&] { return census_->Live() == 0; }))
            << census_->Live() << " objects left";
        runtime_.reset();
    }

    std::unique_ptr<LiveClient> Connect(const std::string& name) {
        auto client = LiveClient::Connect(name, census_);
        // This expectation does not stop the test, so a failed connection comes back as a null
        // pointer and callers must assert on it before use.
        EXPECT_NE(client, nullptr) << name;
        return client;
    }

    // The reply's size, or kNoReply.
    static long Send(LiveClient& client, const Bytes& bytes) {
        auto stream = client.handler->Allocate(static_cast<int>(bytes.size()));
        // An empty prefix has nothing to write, and data() of an empty vector may be null.
        if (!bytes.empty()) stream->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
        auto reply = client.handler->Send(stream, true);
        // An answer without content has size 0, which differs from no answer at all (-1). The rows
        // depend on that: an ignored release gives 0, while a call on an unknown object gives
        // kNoReply.
        return reply ? static_cast<long>(reply->Size()) : kNoReply;
    }

    void Retire(std::unique_ptr<LiveClient> client, const std::string& name) {
        ExpectRetired(std::move(client), *server_, name, *census_);
    }

    std::unique_ptr<IsolatedRuntime> runtime_;
    std::shared_ptr<Census> census_ = std::make_shared<Census>();
    std::shared_ptr<LiveServer> server_;
};

// One row: the requests it sends, the reply each gets, the report each causes, and what reached
// the implementation.
struct Row {
    const char* name;
    // A function instead of fixed bytes, because session and console ids are known only once the
    // row's client has connected.
    std::function<std::vector<Bytes>(LiveClient&)> requests;
    long reply;
    const char* fatal;  // the report each request causes, or nullptr for none
    // These counts are what the whole row adds, not what each request adds; 0 says that the bad
    // requests must not reach the implementation.
    int registerClientCalls = 0;
    int updateLightsCalls = 0;
    // Left at -1 the length is not checked, so that 0 can stand for a list that arrived empty.
    int lightCount = -1;  // the list length the implementation received last
};

std::vector<Row> Rows() {
    using namespace proto;
    // The lambdas that need this capture it by value, since they run after Rows() has returned.
    const Bytes lights = TwoLightUpdates();
    auto session = [](LiveClient& c) { return c.SessionId(); };
    // The name can be shared with the namespace: before :: the language considers only namespaces,
    // types and templates, so console(c) calls this lambda while console::kGetVersion names the
    // constant.
    auto console = [](LiveClient& c) { return c.ConsoleId(); };
    return {
        {"truncated registerClient at every length",
         [](LiveClient&) { return Prefixes(Request(0, peripherals::kRegisterClient, StringArgument(5, "panel"))); },
         kNoReply, nullptr},
        {"truncated updateLights at every length",
         [=](LiveClient& c) { return Prefixes(Request(session(c), server_session::kUpdateLights, lights)); }, kNoReply,
         nullptr},
        {"truncated setMultiTouchConsole at every length",
         [=](LiveClient& c) { return Prefixes(Request(console(c), console::kSetMultiTouchConsole, Bytes{1})); },
         kNoReply, nullptr},
        {"negative string counts",
         [](LiveClient&) {
             return std::vector<Bytes>{Request(0, peripherals::kRegisterClient, StringArgument(-1, "abc")),
                                       Request(0, peripherals::kRegisterClient, StringArgument(INT_MIN, "abc"))};
         },
         kNoReply, nullptr},
        {"huge string counts with few bytes behind",
         [](LiveClient&) {
             // The second request is the near miss: its count is only one above the three bytes
             // that follow, so a check against a mere upper limit would not catch it.
             return std::vector<Bytes>{Request(0, peripherals::kRegisterClient, StringArgument(INT_MAX, "abc")),
                                       Request(0, peripherals::kRegisterClient, StringArgument(4, "abc"))};
         },
         kNoReply, nullptr},
        {"list count 2^31-1 with few bytes behind",
         [=](LiveClient& c) {
             // Only the count is replaced; both encoded elements follow intact. The decoder can
             // read two of them and must then give up the whole call, as the row expects no
             // updateLights call with a partial list.
             Bytes arguments = Int32s({INT_MAX});
             arguments.insert(arguments.end(), lights.begin() + 4, lights.end());
             return std::vector<Bytes>{Request(session(c), server_session::kUpdateLights, arguments)};
         },
         kNoReply, nullptr},
        // A count below one decodes as the empty list, whatever bytes follow it.
        {"list count -1 is the empty list",
         [=](LiveClient& c) {
             // The two sevens are left unread and do not spoil the request. The row expects an
             // empty reply, no report and one updateLights call with a list of length 0.
             return std::vector<Bytes>{Request(session(c), server_session::kUpdateLights, Int32s({-1, 7, 7}))};
         },
         0, nullptr, 0, 1, 0},
        {"list count 0 is the empty list",
         [=](LiveClient& c) {
             return std::vector<Bytes>{Request(session(c), server_session::kUpdateLights, Int32s({0}))};
         },
         0, nullptr, 0, 1, 0},
        {"unknown and negative method ids",
         [=](LiveClient& c) {
             std::vector<Bytes> requests;
             for (std::int32_t id : {62, 1000, INT_MAX, -1, INT_MIN, kVersionQuery})
                 requests.push_back(Request(session(c), id));
             return requests;
         },
         kNoReply, "Unsupported method"},
        {"other interfaces' method ids",
         [=](LiveClient& c) {
             // Each id is sent to an object of another interface. The session must refuse even the
             // console's release and add-ref ids as unsupported, and not take them for its own;
             // compare the next row, where an object's own add-ref id gets a different report.
             return std::vector<Bytes>{Request(session(c), console::kGetVersion),
                                       Request(session(c), peripherals::kRegisterClient, StringArgument(1, "x")),
                                       Request(session(c), kConsole.releaseId, Int32s({1})),
                                       Request(session(c), kConsole.addRefId),
                                       Request(0, server_session::kSendButton, Int32s({2})),
                                       Request(console(c), wsd_print_settings::kGetEnabled),
                                       Request(console(c), button_notifications::kNotifyButton, Int32s({2}))};
         },
         kNoReply, "Unsupported method"},
        {"add-ref ids",
         [=](LiveClient& c) {
             return std::vector<Bytes>{Request(session(c), kServerSession.addRefId),
                                       Request(console(c), kConsole.addRefId), Request(0, kPeripherals.addRefId)};
         },
         kNoReply, "ADD_REF should not occur!"},
        // Releases of nothing, or negative ones that would pin the object, are ignored.
        {"release counts of 0 and below",
         [=](LiveClient& c) {
             return std::vector<Bytes>{Request(console(c), kConsole.releaseId, Int32s({0})),
                                       Request(console(c), kConsole.releaseId, Int32s({-1})),
                                       Request(console(c), kConsole.releaseId, Int32s({INT_MIN})),
                                       Request(session(c), kServerSession.releaseId, Int32s({-3}))};
         },
         0, nullptr},
        // A release of more than was handed out removes the stub at once (after reporting it).
        {"release count larger than held",
         [=](LiveClient& c) { return std::vector<Bytes>{Request(console(c), kConsole.releaseId, Int32s({5}))}; }, 0,
         "Negative reference count"},
        {"release count 2^31-1",
         [=](LiveClient& c) { return std::vector<Bytes>{Request(console(c), kConsole.releaseId, Int32s({INT_MAX}))}; },
         0, "Negative reference count"},
        // An empty reference reaches the implementation as an empty pointer, with a report.
        {"empty reference",
         [](LiveClient&) {
             // The argument holds a complete string, count 3 and "wsd", and then the reference -1.
             // The string decodes normally, so the report concerns the reference alone.
             Bytes arguments = StringArgument(3, "wsd");
             Append32(arguments, -1);
             return std::vector<Bytes>{Request(0, peripherals::kRegisterWsdPrintSettings, arguments)};
         },
         0, "Failed to decode WsdPrintSettings"},
        // An id that the client never handed out becomes a proxy whose calls find nothing there.
        {"foreign reference",
         [](LiveClient&) {
             // The unregister request names 778, not the 777 registered just before, so it refers
             // to something the server does not hold. Both calls still get an empty reply and
             // cause no report.
             Bytes arguments = StringArgument(3, "wsd");
             Append32(arguments, 777);
             return std::vector<Bytes>{Request(0, peripherals::kRegisterWsdPrintSettings, arguments),
                                       Request(0, peripherals::kUnregisterWsdPrintSettings, Int32s({778}))};
         },
         0, nullptr},
        {"object ids never handed out",
         [](LiveClient&) {
             std::vector<Bytes> requests;
             for (std::int32_t id : {777, -1, -5, INT_MIN, INT_MAX}) {
                 // Five ids with two requests each make ten. The release is included because on a
                 // live object it is answered with an empty reply, whereas here nothing is there
                 // to answer it.
                 requests.push_back(Request(id, console::kGetVersion));
                 requests.push_back(Request(id, kConsole.releaseId, Int32s({1})));
             }
             return requests;
         },
         kNoReply, nullptr},
    };
}

TEST_P(BadInput, EveryRowHasItsOutcomeAndTheConnectionGoesOn) {
    int n = 0;
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        // The counter gives every row a name of its own ("bad-0", "bad-1" and so on), so no row
        // meets a session left under the same name.
        const std::string name = "bad-" + std::to_string(n++);
        auto client = Connect(name);
        ASSERT_NE(client, nullptr);
        // The census counts across all rows of the test, and connecting may count too, so the row
        // is judged by the difference from here on.
        const int registerClientBefore = census_->registerClientCalls;
        const int updateLightsBefore = census_->updateLightsCalls;
        trace_standin::Capture capture;
        const auto requests = row.requests(*client);
        // Without this a row that produced no requests would pass without testing anything.
        ASSERT_FALSE(requests.empty());
        for (std::size_t i = 0; i < requests.size(); ++i)
            EXPECT_EQ(Send(*client, requests[i]), row.reply)
                << "request " << i << " of " << requests[i].size() << " bytes";
        // Copied before the console is fetched again, so that reports caused by the fresh fetch, a
        // stale proxy or the client's retirement do not count against the row.
        const auto fatals = capture.Fatals();
        if (row.fatal) {
            // One report per request, no fewer and no more: the row with four over-wide or
            // negative ids and two others must produce six.
            EXPECT_EQ(fatals.size(), requests.size());
            for (auto& fatal : fatals) EXPECT_EQ(fatal.text, row.fatal);
        } else {
            EXPECT_TRUE(fatals.empty()) << (fatals.empty() ? "" : fatals.front().text);
        }
        EXPECT_EQ(census_->registerClientCalls - registerClientBefore, row.registerClientCalls);
        EXPECT_EQ(census_->updateLightsCalls - updateLightsBefore, row.updateLightsCalls);
        if (row.lightCount >= 0) {
            EXPECT_EQ(census_->lastLightCount, row.lightCount);
        }

        // The same connection serves on; the console is fetched anew, as a row may have released it.
        client->console = client->session->registerConsoleObserver();
        ASSERT_NE(client->console, nullptr);
        EXPECT_TRUE(client->Works());
        Retire(std::move(client), name);
    }
}

TEST_P(BadInput, ReleasedObjectsAnswerNoMore) {
    using namespace proto;
    auto client = Connect("released");
    ASSERT_NE(client, nullptr);
    trace_standin::Capture capture;

    // The one reference handed out, released from the wire: gone; a second release finds nothing.
    const std::int32_t consoleId = client->ConsoleId();
    // Answered with an empty reply because the object still exists when the release arrives. The
    // proxy in client->console does not learn of it and now holds a dead id.
    EXPECT_EQ(Send(*client, Request(consoleId, kConsole.releaseId, Int32s({1}))), 0);
    EXPECT_EQ(Send(*client, Request(consoleId, console::kGetVersion)), kNoReply);
    EXPECT_EQ(Send(*client, Request(consoleId, kConsole.releaseId, Int32s({1}))), kNoReply);

    // Handed out again it lives under a new id, and the stale proxy's release harms nothing.
    client->console = client->session->registerConsoleObserver();
    ASSERT_NE(client->console, nullptr);
    const std::int32_t againId = client->ConsoleId();
    // Ids are not reused here. If they were, the release that the stale proxy sends when it is
    // replaced would take away the new object.
    EXPECT_NE(againId, consoleId);
    EXPECT_EQ(client->console->getVersion(), 12);

    // A proxy that went released its object: calls on its id answer nothing.
    client->console.reset();
    // The raw request shows that the proxy's own release has already been carried out by the time
    // reset() returns and this call is handled.
    EXPECT_EQ(Send(*client, Request(againId, console::kGetVersion)), kNoReply);
    EXPECT_EQ(Send(*client, Request(againId, kConsole.releaseId, Int32s({1}))), kNoReply);
    // A release for an id that is already gone is silent, unlike one that takes more than a live
    // object holds, which reports a negative reference count.
    EXPECT_TRUE(capture.Fatals().empty());

    // The proxy was reset above, so a console is fetched again before the client is asked to prove
    // that it works.
    client->console = client->session->registerConsoleObserver();
    EXPECT_TRUE(client->Works());
    Retire(std::move(client), "released");
}

INSTANTIATE_TEST_SUITE_P(Transports, BadInput,
                         ::testing::Values(Mode{"InProcess", ostrel_standin::Transport::InProcess}
#ifndef _WIN32
                                           ,
                                           Mode{"Socket", ostrel_standin::Transport::Socket}
#endif
                                           ),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

#ifndef _WIN32
// Rows that only a socket can carry: bytes below the runtime.
class BadFrames : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_shared<LiveServer>(census_);
        server_->Start();
    }
    void TearDown() override {
        server_.reset();
        LiveServer::StopAndForget();
        EXPECT_TRUE(WaitFor("every object to go", [&] { return census_->Live() == 0; }))
            << census_->Live() << " objects left";
    }

    // A peer below the runtime, greeted.
    static std::unique_ptr<socket_test::RawPeer> RawConnect() {
        auto peer = std::make_unique<socket_test::RawPeer>(ostrel_standin::SocketPath("FENWARI"));
        EXPECT_TRUE(peer->Connected());
        EXPECT_EQ(peer->Read(8).size(), 8u) << "the greeting";
        return peer;
    }

    IsolatedRuntime runtime_{ostrel_standin::Transport::Socket};
    std::shared_ptr<Census> census_ = std::make_shared<Census>();
    std::shared_ptr<LiveServer> server_;
};

TEST_F(BadFrames, AFrameOverTheCapClosesOnlyItsConnection) {
    auto bystander = LiveClient::Connect("bystander", census_);
    ASSERT_NE(bystander, nullptr);
    auto peer = RawConnect();
    std::uint8_t header[ostrel_standin::frame::kHeaderSize];
    ostrel_standin::frame::EncodeHeader(
        {7, ostrel_standin::frame::Kind::Request, ostrel_standin::frame::kMaxPayload + 1}, header);
    // Only the header is written. It announces one byte more than the cap, so the server has to
    // decide from the length alone and close without waiting for a payload.
    ASSERT_TRUE(peer->Write(Bytes(header, header + sizeof header)));
    EXPECT_TRUE(peer->ClosedByPeer());
    EXPECT_TRUE(bystander->Works());
    auto next = LiveClient::Connect("next", census_);
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->Works());
}

TEST_F(BadFrames, ARequestOverTheCapIsNotSentAndTheConnectionGoesOn) {
    auto client = LiveClient::Connect("big", census_);
    ASSERT_NE(client, nullptr);
    auto stream = client->handler->Allocate(static_cast<int>(ostrel_standin::frame::kMaxPayload + 1));
    // The size is what counts, not the content: one byte over the cap makes Send return null, and
    // the client must remain usable.
    stream->Bytes().assign(ostrel_standin::frame::kMaxPayload + 1, 0);
    EXPECT_EQ(client->handler->Send(stream, true), nullptr);
    EXPECT_TRUE(client->Works());
}

TEST_F(BadFrames, APeerThatSendsHalfAFrameAndClosesIsLetGo) {
    // The cut at kHeaderSize sends a whole header that announces 9 + 4 + 5 = 18 bytes of payload,
    // of which none arrives.
    for (std::size_t cut : {std::size_t{3}, ostrel_standin::frame::kHeaderSize, std::size_t{20}}) {
        SCOPED_TRACE(cut);
        const std::string name = "half-" + std::to_string(cut);
        auto client = LiveClient::Connect(name, census_);
        ASSERT_NE(client, nullptr);
        // The request of a real client, on a connection of its own that ends in the middle of it.
        auto peer = RawConnect();
        const Bytes request = Request(0, proto::peripherals::kRegisterClient, StringArgument(5, "other"));
        const Bytes frame = socket_test::FrameBytes(ostrel_standin::frame::Kind::Request, 1, request);
        ASSERT_TRUE(peer->Write(Bytes(frame.begin(), frame.begin() + static_cast<long>(cut))));
        // Destroying the peer closes its end, so the server sees the stream finish while it still
        // expects bytes.
        peer.reset();
        EXPECT_TRUE(client->Works());
        // "other" is a name that only the cut request carries, so a session under it would mean
        // that an incomplete frame had been carried out.
        EXPECT_EQ(server_->SessionOf("other"), nullptr);
    }
}

#endif  // _WIN32

}  // namespace
