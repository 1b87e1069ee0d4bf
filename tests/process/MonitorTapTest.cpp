// The monitor's tap in a serving process: a monitor attached on the service's monitor service gets
// every call of the socket connections with its bytes, nesting and connection events; one monitor
// at a time; a monitor that stops asking costs the calls nothing but the bounded buffer, which says
// how much it dropped; nothing is kept while no monitor is attached.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fenwari/IPeripherals.h"
#include "fenwari/IServerSession.h"
#include "fenwari/Protocol.h"
#include "ostrel/Connector.h"
#include "ostrel_standin/Limits.h"
#include "ostrel_standin/Monitor.h"
#include "ostrel_standin/Socket.h"
#include "support/Fakes.h"
#include "support/IsolatedRuntime.h"
#include "support/ServiceRuntime.h"
#include "support/SocketTestSupport.h"
#include "support/ValueBuilders.h"

namespace {

namespace fw = quelt::iface::fenwari;
namespace ostrel = quelt::proglibs::ostrel;
namespace monitor = ostrel_standin::monitor;
using namespace testing_support;

// Runs a service and its client in one process over the socket transport, makes calls, and
// compares what a monitor collects with the calls made. The fixture publishes a fake root that
// hands out a fake session; Monitor polls the monitor service and decodes each reply into a batch,
// and MethodOf picks the method id out of an event's copied request. Most tests ask once before
// making any call, so that the monitor is attached when the traffic starts, and drain the batches
// afterwards. The last test uses only the encoder and decoder, with no service.
struct Published : fw::IPeripherals {
    static void Publish(std::shared_ptr<fw::IPeripherals> root) { RegisterServer(std::move(root)); }
};

// A monitor of this process's own service: a connection to its monitor service, asked in turn.
class Monitor {
public:
    // The connection may come back null. Check Connected() first, because Ask() uses the
    // connection without a check.
    Monitor()
        : connection_(
              std::make_shared<ostrel::Connector>()->ConnectImpl(ostrel_standin::MonitorService("FENWARI"), "", {})) {}
    // Disconnecting here ties the attachment to the object's scope: the next monitor can attach
    // only once this one has gone.
    ~Monitor() {
        if (connection_) ostrel_standin::Disconnect(connection_);
    }
    bool Connected() const { return connection_ != nullptr; }

    // The next batch; false when the tap gave no answer (no root for this monitor, or the service went).
    // `snap`, when not 0, is how many bytes of each call to copy from now on.
    bool Ask(monitor::Batch& batch, std::uint32_t snap = 0) {
        auto request = connection_->Allocate(snap ? 13 : 9);
        std::uint8_t ask[13] = {};
        for (int i = 0; i < 4; ++i) ask[9 + i] = static_cast<std::uint8_t>(snap >> (8 * i));
        request->Write(ask, snap ? 13 : 9);
        auto reply = connection_->Send(std::move(request), true);
        if (!reply) return false;
        std::string error;
        const bool decoded = monitor::Decode(reply->Data(), reply->Size(), batch, error);
        EXPECT_TRUE(decoded) << error;
        return decoded;
    }
    // Everything buffered now, batch after batch.
    monitor::Batch All() {
        monitor::Batch all;
        monitor::Batch batch;
        while (Ask(batch) && (!batch.events.empty() || batch.lost > 0)) {
            all.lost += batch.lost;
            for (auto& event : batch.events) all.events.push_back(std::move(event));
        }
        return all;
    }

private:
    std::shared_ptr<ostrel::ConnectionHandler> connection_;
};

std::int32_t MethodOf(const monitor::Event& event) {
    std::int32_t id = -1;
    // The id follows the four object bytes and the module byte, so it starts at offset 5,
    // unaligned, hence the memcpy. A copy shorter than nine bytes, such as the six-byte request
    // used below, gives -1.
    if (event.request.size() >= 9) std::memcpy(&id, event.request.data() + 5, 4);
    return id;
}

class MonitorTap : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime_.Ok());
        // Set before publishing, so that the root has its session by the time a client can reach
        // it.
        root_->session = session_;
        session_->callsBack = true;  // an observer is told once while it is registered
        Published::Publish(root_);
    }
    void TearDown() override {
        session_->Drop();
        ForgetServer();
    }

    // Declared first, so it is destroyed last, after the fixture's own references to the fakes.
    // Socket is named explicitly because the tap reports socket connections, and both ends here
    // share a process.
    IsolatedRuntime runtime_{ostrel_standin::Transport::Socket};
    std::shared_ptr<FakePeripherals> root_ = std::make_shared<FakePeripherals>();
    std::shared_ptr<FakeServerSession> session_ = std::make_shared<FakeServerSession>();
};

TEST_F(MonitorTap, AnAttachedMonitorGetsEveryCallWithItsBytesNestingAndConnection) {
    Monitor watching;
    ASSERT_TRUE(watching.Connected());
    monitor::Batch batch;
    ASSERT_TRUE(watching.Ask(batch));  // attached, nothing yet

    auto client = fw::IPeripherals::Connect();
    ASSERT_TRUE(client);
    auto session = client->registerClient("watched");
    ASSERT_TRUE(session);
    auto observer = std::make_shared<FakeButtonNotifications>();
    session->registerButtonObserver(observer);
    // No waiting is needed: the callback runs inside the registration, so it has been counted by
    // the time that call returns.
    ASSERT_EQ(observer->CallCount(), 1u);

    const monitor::Batch seen = watching.All();
    EXPECT_EQ(seen.lost, 0u);
    // Both ends are in this process: a call shows as sent by one end and served by the other.
    auto find = [&](std::int32_t method, monitor::Kind kind) {
        // Matching on the method alone would be ambiguous, since one call leaves both a Sent and a
        // Served event. Callers compare the result with end() before using it.
        return std::find_if(seen.events.begin(), seen.events.end(), [&](const monitor::Event& event) {
            return MethodOf(event) == method && event.kind == kind;
        });
    };
    ASSERT_NE(find(fw::protocol::kVersionQuery, monitor::Kind::Served), seen.events.end());
    ASSERT_NE(find(fw::protocol::kVersionQuery, monitor::Kind::Sent), seen.events.end());
    const auto registered = find(fw::protocol::peripherals::kRegisterClient, monitor::Kind::Served);
    ASSERT_NE(registered, seen.events.end());
    EXPECT_TRUE(registered->replied);
    // The text starts after the nine header bytes and four more, at offset 13; for "watched" the
    // whole request is 20 bytes.
    const std::string name(registered->request.begin() + 13, registered->request.end());
    EXPECT_EQ(name, "watched");
    EXPECT_EQ(registered->requestLength, registered->request.size());

    // The callback ran on the stack of the registration it happened in.
    const auto registration = find(fw::protocol::server_session::kRegisterButtonObserver, monitor::Kind::Served);
    // The server sends this callback, so Sent selects the server's record of it; the client's
    // record of the same call is Served.
    const auto callback = find(fw::protocol::button_notifications::kNotifyButton, monitor::Kind::Sent);
    ASSERT_NE(registration, seen.events.end());
    ASSERT_NE(callback, seen.events.end());
    // An event's parent is the id of the call it ran inside. The inner call ends first, so its
    // event precedes its parent's in the buffer.
    EXPECT_EQ(callback->parent, registration->id);
    EXPECT_EQ(callback->connection, registration->connection);
    EXPECT_LT(callback - seen.events.begin(), registration - seen.events.begin()) << "events come as calls end";

    // Matching the connection as well picks the serving end's own event, not one from another
    // connection.
    const bool connected = std::any_of(seen.events.begin(), seen.events.end(), [&](const monitor::Event& event) {
        return event.kind == monitor::Kind::Connected && event.connection == registered->connection;
    });
    EXPECT_TRUE(connected);
#ifndef _WIN32
    EXPECT_EQ(registered->peerProcess, static_cast<std::uint32_t>(getpid()));
#endif
}

TEST_F(MonitorTap, OneMonitorAtATimeAndNothingIsKeptWhileNoneIsAttached) {
    auto client = fw::IPeripherals::Connect();
    ASSERT_TRUE(client);
    {
        Monitor first;
        monitor::Batch batch;
        ASSERT_TRUE(first.Ask(batch));
        Monitor second;
        ASSERT_TRUE(second.Connected());
        EXPECT_FALSE(second.Ask(batch)) << "a second monitor gets no batch";
        EXPECT_TRUE(first.Ask(batch)) << "the first goes on";
    }
    client->registerClient("while-nobody-watches");
    Monitor later;
    ASSERT_TRUE(WaitFor("a later monitor to attach and find no event", [&] {
        monitor::Batch batch;
        return later.Ask(batch) && batch.events.empty();
    })) << "a new monitor attaches once the first has gone, and finds nothing from before";
}

// A peer of the monitor service that never asks is no monitor: one attaches beside it, and the
// silent peer is closed, traced, once its time to ask has passed; the monitor that asked in time
// stays beyond it, and the next one attaches when it has gone.
TEST_F(MonitorTap, APeerThatNeverAsksKeepsNoMonitorOutAndIsClosed) {
    const auto deadline = std::chrono::milliseconds(300);
    ostrel_standin::SetMonitorAskDeadlineForTesting(deadline);
    struct Restore {
        ~Restore() { ostrel_standin::SetMonitorAskDeadlineForTesting(ostrel_standin::kMonitorAskDeadline); }
    } restore;
    socket_test::StderrCapture errors;
    socket_test::RawPeer silent(ostrel_standin::SocketPath(ostrel_standin::MonitorService("FENWARI")));
    ASSERT_TRUE(silent.Connected());
    EXPECT_EQ(silent.Read(8).size(), 8u) << "the greeting";
    monitor::Batch batch;
    {
        Monitor watching;
        EXPECT_TRUE(watching.Ask(batch)) << "a monitor attaches while the silent peer is connected";
        EXPECT_TRUE(silent.ClosedByPeer()) << "the silent peer is closed";
        std::this_thread::sleep_for(2 * deadline);
        EXPECT_TRUE(watching.Ask(batch)) << "the monitor that asked in time stays";
    }
    Monitor next;
    EXPECT_TRUE(WaitFor("the next monitor to attach", [&] { return next.Ask(batch); }));
    const std::string text = errors.Text();
    EXPECT_NE(text.find("a connection to the monitor service asked for nothing within 300 ms: closed"),
              std::string::npos)
        << text;
}

TEST_F(MonitorTap, AMonitorThatStopsAskingLosesTheOldestAndIsToldHowMany) {
    Monitor stalled;
    monitor::Batch batch;
    ASSERT_TRUE(stalled.Ask(batch));
    auto client = fw::IPeripherals::Connect();
    auto session = client->registerClient("busy");
    ASSERT_TRUE(session);
    // Each signal is recorded twice. With a capacity of N, N + 500 signals and six other events
    // make 2N + 1006, so at least N + 1006 must be dropped.
    const std::size_t calls = ostrel_standin::kMonitorEvents + 500;
    for (std::size_t i = 0; i < calls; ++i) session->signalSession();
    EXPECT_EQ(session_->CallCount(), calls + 0) << "every call went through while nobody read the buffer";

    const monitor::Batch seen = stalled.All();
    EXPECT_LE(seen.events.size(), ostrel_standin::kMonitorEvents);
    EXPECT_GE(seen.lost, 500u);
    // Kept and dropped together must equal everything recorded, so a miscounted loss fails here
    // even when both bounds above hold.
    EXPECT_EQ(seen.events.size() + seen.lost, 2 * (calls + 3))
        << "the version query, the registration and every signal, each sent by one end and served by the other";
    EXPECT_EQ(MethodOf(seen.events.back()), fw::protocol::server_session::kSignalSession) << "the newest are kept";
}

TEST_F(MonitorTap, ACallIsCopiedUpToItsBoundAndABatchHoldsUpToItsOwn) {
    Monitor watching;
    monitor::Batch batch;
    ASSERT_TRUE(watching.Ask(batch));
    // The root proxy is released at the end of this statement; the session alone carries the calls
    // that follow.
    auto session = fw::IPeripherals::Connect()->registerClient("big");
    ASSERT_TRUE(session);
    // 9000 updates of 8 bytes: more than a call's copy; twenty of them: more than a batch.
    const std::vector<fw::LightUpdate> many(9000, MakeLightUpdate(fw::LIGHT_USB, fw::LIGHTSTATE_ON));
    for (int i = 0; i < 20; ++i) session->updateLights(many);

    std::vector<monitor::Event> big;
    int batches = 0;
    // Drained by hand because All() merges the batches, and the limit checked here applies to each
    // one separately.
    while (watching.Ask(batch) && !batch.events.empty()) {
        ++batches;
        std::size_t bytes = 0;
        for (auto& event : batch.events) {
            // The sizes must be added before the event is moved into the other vector, which may
            // leave its buffers empty.
            bytes += event.request.size() + event.reply.size();
            // Counting only Served events gives one per call, 20 and not 40. The method id is
            // still readable because a cut copy keeps the start of the request.
            if (MethodOf(event) == fw::protocol::server_session::kUpdateLights && event.kind == monitor::Kind::Served)
                big.push_back(std::move(event));
        }
        EXPECT_LE(bytes, ostrel_standin::kMonitorBatchBytes);
    }
    ASSERT_EQ(big.size(), 20u);
    EXPECT_GT(batches, 1);
    for (const auto& event : big) {
        // The recorded length is that of the full request, 72013 bytes, even though the copy is
        // shorter.
        EXPECT_EQ(event.requestLength, 9u + 4u + 9000u * 8u);
        EXPECT_EQ(event.request.size(), ostrel_standin::kMonitorCallBytes) << "the first bytes, not the whole request";
    }
}

TEST_F(MonitorTap, TheMonitorSetsHowManyBytesOfEachCallAreCopiedWithinItsBound) {
    auto session = fw::IPeripherals::Connect()->registerClient("snapped");
    ASSERT_TRUE(session);
    // 1.6 MB: more than the most a monitor may ask for.
    const std::vector<fw::LightUpdate> many(200000, MakeLightUpdate(fw::LIGHT_USB, fw::LIGHTSTATE_ON));
    auto copied = [&](Monitor& watching, std::uint32_t snap) {
        monitor::Batch batch;
        EXPECT_TRUE(WaitFor("the monitor to attach", [&] { return watching.Ask(batch, snap); }));
        session->updateLights(many);
        for (const auto& event : watching.All().events)
            if (MethodOf(event) == fw::protocol::server_session::kUpdateLights && event.kind == monitor::Kind::Served)
                return event.request.size();
        return std::size_t{0};
    };
    {
        Monitor watching;
        EXPECT_EQ(copied(watching, 100), 100u);
        EXPECT_EQ(copied(watching, 0), 100u) << "an ask without a number keeps the last one";
        EXPECT_EQ(copied(watching, 0xFFFFFFFF), ostrel_standin::kMonitorMaxCallBytes);
    }
    Monitor next;
    EXPECT_EQ(copied(next, 0), ostrel_standin::kMonitorCallBytes) << "a new monitor starts from the default";
}

TEST_F(MonitorTap, AMalformedFrameOrRequestShowsAsSuchAndTheServiceGoesOn) {
    Monitor watching;
    monitor::Batch batch;
    ASSERT_TRUE(watching.Ask(batch));
    {
        // A raw peer can write bytes that the library's own client would not send.
        socket_test::RawPeer peer(ostrel_standin::SocketPath("FENWARI"));
        ASSERT_TRUE(peer.Connected());
        peer.Read(8);  // the greeting
        ASSERT_TRUE(peer.Write(Bytes(16, 0x5a)));
        EXPECT_TRUE(peer.ClosedByPeer());
    }
    // A well-formed frame whose request is cut short: served as such, shown with its bytes.
    {
        socket_test::RawPeer peer(ostrel_standin::SocketPath("FENWARI"));
        ASSERT_TRUE(peer.Connected());
        // Takes the greeting off the stream; otherwise its eight bytes would count towards the
        // sixteen read below as the answer.
        peer.Read(8);
        Bytes frame = {'F', 'W', 1, 0, 6, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
        // A header needs nine bytes, and this request ends after the first byte of its method id.
        frame.insert(frame.end(), {0, 0, 0, 0, 1, 3});  // object 0, module 1, a method id cut short
        ASSERT_TRUE(peer.Write(frame));
        EXPECT_EQ(peer.Read(16).size(), 16u) << "an answer: the empty reply";
    }
    auto client = fw::IPeripherals::Connect();
    ASSERT_TRUE(client && client->registerClient("after"));

    const monitor::Batch seen = watching.All();
    // Found by length, because MethodOf gives -1 for so short a request and a complete one has at
    // least nine bytes.
    const auto cut = std::find_if(seen.events.begin(), seen.events.end(), [](const monitor::Event& event) {
        return event.kind == monitor::Kind::Served && event.requestLength == 6;
    });
    ASSERT_NE(cut, seen.events.end());
    // The peer did receive a frame, but an empty reply is recorded as no reply.
    EXPECT_FALSE(cut->replied);
    EXPECT_EQ(cut->request, (Bytes{0, 0, 0, 0, 1, 3}));
    const auto malformed = std::find_if(seen.events.begin(), seen.events.end(), [](const monitor::Event& event) {
        return event.kind == monitor::Kind::Malformed;
    });
    ASSERT_NE(malformed, seen.events.end());
    EXPECT_NE(malformed->text.find("malformed frame"), std::string::npos) << malformed->text;
    EXPECT_NE(malformed->text.find("16 bytes"), std::string::npos) << malformed->text;
    // Lost here is the end of a connection, unrelated to a batch's count of dropped events.
    const bool lost = std::any_of(seen.events.begin(), seen.events.end(), [&](const monitor::Event& event) {
        return event.kind == monitor::Kind::Lost && event.connection == malformed->connection;
    });
    EXPECT_TRUE(lost);
}

// A root that asks each WSD provider it is given at once, and a provider that registers itself
// again when asked: callbacks nested until the runtime refuses one at its cap.
struct AskingRoot : FakePeripherals {
    void registerWsdPrintSettings(std::string, std::shared_ptr<fw::IWsdPrintSettings> provider) override {
        provider->getEnabled();
    }
};
struct Recursing : FakeWsdPrintSettings {
    std::shared_ptr<fw::IPeripherals> root;
    bool getEnabled() override {
        if (root) root->registerWsdPrintSettings("again", std::static_pointer_cast<fw::IWsdPrintSettings>(self.lock()));
        return true;
    }
    std::weak_ptr<Recursing> self;
};

TEST(MonitorTapNesting, ARequestRefusedAtTheNestingCapComesWithItsBytesAndTheCallItWouldHaveRunIn) {
    IsolatedRuntime runtime{ostrel_standin::Transport::Socket};
    ASSERT_TRUE(runtime.Ok());
    Published::Publish(std::make_shared<AskingRoot>());
    {
        Monitor watching;
        monitor::Batch batch;
        ASSERT_TRUE(watching.Ask(batch));
        auto root = fw::IPeripherals::Connect();
        ASSERT_TRUE(root);
        auto provider = std::make_shared<Recursing>();
        provider->self = provider;
        provider->root = root;
        {
            socket_test::StderrCapture errors;  // the runtime says why it refused
            trace_standin::Capture capture;     // and the nested calls report their lost replies
            root->registerWsdPrintSettings("first", provider);
        }
        provider->root = nullptr;
        const monitor::Batch seen = watching.All();
        const auto refused = std::find_if(seen.events.begin(), seen.events.end(), [](const monitor::Event& event) {
            return event.kind == monitor::Kind::Refused;
        });
        ASSERT_NE(refused, seen.events.end());
        EXPECT_NE(refused->text.find("nesting cap"), std::string::npos) << refused->text;
        EXPECT_EQ(refused->requestLength, refused->request.size());
        EXPECT_EQ(MethodOf(*refused), fw::protocol::peripherals::kRegisterWsdPrintSettings);
        ASSERT_NE(refused->parent, 0u);
        const auto parent = std::find_if(seen.events.begin(), seen.events.end(),
                                         [&](const monitor::Event& event) { return event.id == refused->parent; });
        ASSERT_NE(parent, seen.events.end()) << "the call it would have run in";
        EXPECT_EQ(MethodOf(*parent), fw::protocol::wsd_print_settings::kGetEnabled);
    }
    ForgetServer();
}

TEST_F(MonitorTap, AReplyThatNobodyWaitsForShowsWhyTheConnectionWasClosed) {
    Monitor watching;
    monitor::Batch batch;
    ASSERT_TRUE(watching.Ask(batch));
    {
        socket_test::RawPeer peer(ostrel_standin::SocketPath("FENWARI"));
        ASSERT_TRUE(peer.Connected());
        peer.Read(8);  // the greeting
        ASSERT_TRUE(peer.Write(socket_test::FrameBytes(ostrel_standin::frame::Kind::Reply, 99, {})));
        EXPECT_TRUE(peer.ClosedByPeer());
    }
    const monitor::Batch seen = watching.All();
    const auto said = std::find_if(seen.events.begin(), seen.events.end(),
                                   [](const monitor::Event& event) { return event.kind == monitor::Kind::Malformed; });
    ASSERT_NE(said, seen.events.end());
    EXPECT_EQ(said->text, "a reply to call 99 that nobody waits for");
    const auto lost = std::find_if(seen.events.begin(), seen.events.end(), [&](const monitor::Event& event) {
        return event.kind == monitor::Kind::Lost && event.connection == said->connection;
    });
    ASSERT_NE(lost, seen.events.end());
    EXPECT_EQ(lost->text, "a reply that nobody waits for");
}

TEST(MonitorBatch, DecodingRefusesWhatIsNotAWholeBatch) {
    monitor::Batch batch;
    batch.lost = 3;
    monitor::Event event;
    event.kind = monitor::Kind::Sent;
    event.id = 9;
    event.request = {1, 2, 3};
    event.requestLength = 3;
    event.text = "x";
    // Two events, so that cutting the tail damages the second and the error has to name index 1.
    batch.events = {event, event};
    const auto bytes = monitor::Encode(batch);

    monitor::Batch back;
    std::string error;
    ASSERT_TRUE(monitor::Decode(bytes.data(), bytes.size(), back, error)) << error;
    EXPECT_EQ(back.lost, 3u);
    ASSERT_EQ(back.events.size(), 2u);
    EXPECT_EQ(back.events[1].request, event.request);
    EXPECT_EQ(back.events[1].text, "x");

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    };
    auto claiming = [&](std::uint32_t count) {
        auto changed = bytes;
        // The event count sits at offset 16; only the copy is changed, so the other cases still
        // start from the good bytes.
        std::memcpy(changed.data() + 16, &count, 4);
        return changed;
    };
    auto without = [&](std::size_t last) { return std::vector<std::uint8_t>(bytes.begin(), bytes.end() - last); };
    auto longer = bytes;
    longer.push_back(0);
    const std::vector<Case> cases = {
        {"short", {'F', 'W'}, "not a monitor batch"},
        {"a billion events", claiming(1000000000), "claims 1000000000 events"},
        {"cut in an event", without(3), "event 1 of a monitor batch is malformed"},
        {"bytes left over", longer, "1 bytes left over"},
    };
    // The same error string serves every row, so each refusal has to replace the text left by the
    // one before.
    for (const auto& row : cases) {
        EXPECT_FALSE(monitor::Decode(row.bytes.data(), row.bytes.size(), back, error)) << row.name;
        EXPECT_NE(error.find(row.error), std::string::npos) << row.name << ": " << error;
    }
}

}  // namespace
