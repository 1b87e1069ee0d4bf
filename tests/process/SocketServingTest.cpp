// Requests of one connection served concurrently over the socket transport: an implementation that
// blocks holds only its own call, whichever end serves it and however its request arrived.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/Gate.h"
#include "support/SocketTestSupport.h"

namespace {

using namespace socket_test;
using ostrel_standin::Transport;
using ostrel_standin::frame::Kind;

const WsdValues kValues{true, 7, "urn:uuid:1", "http://printer:5357/", 3};

// A request frame of the test server's root object: object 0, module 1, then the method.
Bytes RootRequest(std::uint64_t callId, std::int32_t methodId, const Bytes& arguments = {}) {
    Bytes payload{0, 0, 0, 0, 1};
    const Bytes method = Int32Bytes(methodId);
    payload.insert(payload.end(), method.begin(), method.end());
    payload.insert(payload.end(), arguments.begin(), arguments.end());
    return FrameBytes(Kind::Request, callId, payload);
}

using testing_support::Gate;

class SocketServing : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.Ok());
        server->Start();
    }

    IsolatedRuntime dir{Transport::Socket};
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
};

// Several calls of one client held in the server at once, and the same connection's other calls
// answered while they are held; every held call gets its reply when let go.
TEST_F(SocketServing, HeldCallsDoNotStopTheirConnection) {
    TestClient client;
    ASSERT_TRUE(client.handler);
    constexpr int kHeld = 8;
    std::atomic<int> replied{0};
    std::vector<std::thread> holders;
    for (int i = 0; i < kHeld; ++i)
        holders.emplace_back([&] {
            if (client.Call(0, root::kHold)) ++replied;
        });
    // A fault shows as calls that never come back: they are made on a thread of their own, so
    // that the holds can be let go and the test fail instead of hanging.
    std::atomic<bool> echoed{false};
    std::atomic<int> wrong{0};
    std::thread others([&] {
        if (!WaitFor("the held calls to reach the server", [&] { return server->HoldsEntered() == kHeld; })) return;
        for (std::uint8_t i = 0; i < 20; ++i) {
            auto reply = client.Call(0, root::kEcho, {i, 7});
            if (!reply || Rest(*reply) != Bytes{i, 7}) ++wrong;
        }
        echoed = true;
    });
    EXPECT_TRUE(WaitFor("the echoes to come back while calls are held", [&] { return echoed.load(); }))
        << server->HoldsEntered() << " of " << kHeld << " held calls reached the server";
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(replied.load(), 0);
    server->ReleaseHolds();
    others.join();
    for (auto& holder : holders) holder.join();
    EXPECT_EQ(replied.load(), kHeld);
}

// A request that arrives behind a held one is served while the first is held: also when both
// came in one write, so that one read of the socket takes both.
TEST_F(SocketServing, ARequestBehindAHeldOneIsServed) {
    server.reset();  // a server of its own per case: released holds stay released
    for (const bool oneWrite : {true, false}) {
        SCOPED_TRACE(oneWrite ? "in one write" : "in two writes");
        TestServer fresh;
        fresh.Start();
        RawPeer peer(dir.SocketFile());
        ASSERT_TRUE(peer.Connected());
        ASSERT_EQ(peer.Read(8).size(), 8u);
        const Bytes hold = RootRequest(1, root::kHold);
        const Bytes echo = RootRequest(2, root::kEcho, {'o', 'k'});
        if (oneWrite) {
            Bytes both = hold;
            both.insert(both.end(), echo.begin(), echo.end());
            ASSERT_TRUE(peer.Write(both));
        } else {
            ASSERT_TRUE(peer.Write(hold));
            ASSERT_TRUE(WaitFor("the held call to reach the server", [&] { return fresh.HoldsEntered() == 1; }));
            ASSERT_TRUE(peer.Write(echo));
        }
        const Bytes echoed = FrameBytes(Kind::Reply, 2, {'o', 'k'});
        EXPECT_EQ(peer.Read(echoed.size()), echoed) << "the second request waited for the held one";
        // (Under load the echo may even be served before the held call has begun.)
        EXPECT_TRUE(WaitFor("the held call to reach the server", [&] { return fresh.HoldsEntered() == 1; }));
        fresh.ReleaseHolds();
        const Bytes released = FrameBytes(Kind::Reply, 1, {});
        EXPECT_EQ(peer.Read(released.size()), released);
    }
}

// The client end serves the server's calls the same way: a provider call held in the client does
// not stop the server's other calls into that client, nor the client's own calls to the server.
TEST_F(SocketServing, AHeldCallInTheClientDoesNotStopItsConnection) {
    TestClient client;
    ASSERT_TRUE(client.handler);
    auto provider = std::make_shared<FakeWsdProvider>(kValues);
    ASSERT_TRUE(client.GiveProvider(provider));
    auto proxy = server->ProviderAt(0);
    ASSERT_TRUE(proxy);
    Gate gate;
    provider->blockEnabled = [&] { gate.Enter(); };

    std::atomic<bool> enabled{false};
    std::thread held([&] { enabled = proxy->getEnabled(); });
    std::atomic<bool> answered{false};
    std::atomic<int> wrong{0};
    std::thread others([&] {
        if (!WaitFor("the held call to reach the gate", [&] { return gate.Entered() == 1; })) return;
        for (int i = 0; i < 10; ++i) {
            if (proxy->getXAddress() != kValues.xAddress) ++wrong;
            auto reply = client.Call(0, root::kEcho, {9});
            if (!reply || Rest(*reply) != Bytes{9}) ++wrong;
        }
        answered = true;
    });
    EXPECT_TRUE(WaitFor("the calls to be answered while one is held", [&] { return answered.load(); }));
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(gate.Entered(), 1);
    EXPECT_FALSE(enabled);
    gate.Open();
    others.join();
    held.join();
    EXPECT_TRUE(enabled);
    provider->blockEnabled = nullptr;
}

// A client's big request and a big request of the server cross: each side's write waits for the
// other to read. The client end must not hold its reading back for a write that cannot go at
// once, or both ends wait for ever. Here the server is a plain socket with one thread that writes
// its request while the client's is on its way, and reads only when its own write is done.
TEST_F(SocketServing, CrossingBigWritesDoNotStall) {
    server.reset();
    RawListener listener(dir.SocketFile());
    ASSERT_TRUE(listener.Ok());

    constexpr std::size_t kBig = 4u * 1024u * 1024u;
    const Bytes callArguments(kBig, 0x5A);
    std::atomic<RawPeer*> fakeSide{nullptr};
    Bytes emptyReply;
    std::atomic<bool> fakeDone{false};
    std::thread fake([&] {
        RawPeer peer(listener.Accept());
        fakeSide = &peer;
        peer.Write({'F', 'W', 'R', 'T', 1, 0, 0, 0});
        // The client's request has begun to arrive: its write now waits for this end.
        if (!peer.WaitReadable()) return;
        // A request for object 5, which the client does not have: it answers with no reply.
        Bytes payload(kBig, 0);
        payload[0] = 5;
        if (!peer.Write(FrameBytes(Kind::Request, 77, payload))) return;
        Bytes header = peer.Read(ostrel_standin::frame::kHeaderSize);
        ostrel_standin::frame::Header decoded;
        if (header.size() != ostrel_standin::frame::kHeaderSize ||
            ostrel_standin::frame::DecodeHeader(header.data(), decoded) || decoded.kind != Kind::Request)
            return;
        if (peer.Read(decoded.length).size() != decoded.length) return;
        if (!peer.Write(FrameBytes(Kind::Reply, decoded.callId, {'d', 'o', 'n', 'e'}))) return;
        emptyReply = peer.Read(ostrel_standin::frame::kHeaderSize);
        fakeDone = true;
        peer.ClosedByPeer();
        fakeSide = nullptr;
    });

    TestClient client;
    ASSERT_TRUE(client.handler);
    std::atomic<bool> returned{false};
    StreamPtr reply;
    std::thread caller([&] {
        reply = client.Call(0, root::kEcho, callArguments);
        returned = true;
    });
    const auto done = WaitFor("the call to return across the crossing writes", [&] { return returned.load(); });
    EXPECT_TRUE(done) << "the crossing writes stalled";
    if (RawPeer* side = fakeSide.load(); !done && side) side->Shutdown();  // ends the stall so the test can end
    caller.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Rest(*reply), (Bytes{'d', 'o', 'n', 'e'}));
    EXPECT_TRUE(WaitFor("the fake peer to finish", [&] { return fakeDone.load(); }));
    client.handler.reset();
    fake.join();
    EXPECT_EQ(emptyReply, FrameBytes(Kind::EmptyReply, 77, {}));
}

// Which requests a waiting caller serves on its own stack: only the callbacks of its call. A fake
// service holds the client's call, sends the client's provider independent requests and one
// callback of that call, and then answers it: the callback runs on the caller's thread, the
// others on the client's serving threads, and every one is answered.
TEST_F(SocketServing, AWaitingCallerServesOnlyTheCallbacksOfItsCall) {
    server.reset();
    RawListener listener(dir.SocketFile());
    ASSERT_TRUE(listener.Ok());
    namespace wsd = quelt::iface::fenwari::protocol::wsd_print_settings;
    constexpr int kIndependent = 6;
    std::atomic<int> answered{0};
    std::thread fake([&] {
        RawPeer peer(listener.Accept());
        peer.Write({'F', 'W', 'R', 'T', 1, 0, 0, 0});
        ostrel_standin::frame::Header header;
        auto readRequest = [&](Bytes& payload) {
            const Bytes raw = peer.Read(ostrel_standin::frame::kHeaderSize);
            if (raw.size() != ostrel_standin::frame::kHeaderSize ||
                ostrel_standin::frame::DecodeHeader(raw.data(), header))
                return false;
            payload = peer.Read(header.length);
            return payload.size() == header.length;
        };
        Bytes payload;
        // The provider handed over: its object id follows the request's 9 bytes.
        if (!readRequest(payload) || payload.size() < 13) return;
        std::int32_t provider = 0;
        std::memcpy(&provider, payload.data() + 9, 4);
        if (!peer.Write(FrameBytes(Kind::Reply, header.callId, {}))) return;
        // The call that is held.
        if (!readRequest(payload)) return;
        const std::uint64_t held = header.callId;
        Bytes getEnabled = Int32Bytes(provider);
        getEnabled.push_back(1);
        const Bytes method = Int32Bytes(wsd::kGetEnabled);
        getEnabled.insert(getEnabled.end(), method.begin(), method.end());
        Bytes all;
        for (int i = 0; i < kIndependent; ++i) {
            const Bytes frame = FrameBytes(Kind::Request, 1000 + i, getEnabled);
            all.insert(all.end(), frame.begin(), frame.end());
        }
        ostrel_standin::frame::Header callback{2000, Kind::Request, static_cast<std::uint32_t>(getEnabled.size())};
        callback.parent = held;
        std::uint8_t head[ostrel_standin::frame::kHeaderSize];
        std::uint8_t parent[ostrel_standin::frame::kParentSize];
        ostrel_standin::frame::EncodeHeader(callback, head);
        ostrel_standin::frame::EncodeParent(held, parent);
        all.insert(all.end(), head, head + sizeof head);
        all.insert(all.end(), parent, parent + sizeof parent);
        all.insert(all.end(), getEnabled.begin(), getEnabled.end());
        if (!peer.Write(all)) return;
        for (int i = 0; i <= kIndependent; ++i) {
            const Bytes raw = peer.Read(ostrel_standin::frame::kHeaderSize);
            if (raw.size() != ostrel_standin::frame::kHeaderSize ||
                ostrel_standin::frame::DecodeHeader(raw.data(), header) || header.kind != Kind::Reply)
                return;
            if (peer.Read(header.length).size() != header.length) return;
            ++answered;
        }
        peer.Write(FrameBytes(Kind::Reply, held, {'o', 'k'}));
    });

    TestClient client;
    ASSERT_TRUE(client.handler);
    auto provider = std::make_shared<FakeWsdProvider>(kValues);
    std::mutex mutex;
    std::vector<std::thread::id> servedOn;
    provider->blockEnabled = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        servedOn.push_back(std::this_thread::get_id());
    };
    ASSERT_TRUE(client.GiveProvider(provider));
    std::thread::id callerThread;
    StreamPtr reply;
    std::thread caller([&] {
        callerThread = std::this_thread::get_id();
        reply = client.Call(0, root::kEcho, {1});
    });
    caller.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Rest(*reply), (Bytes{'o', 'k'}));
    EXPECT_EQ(answered.load(), kIndependent + 1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(servedOn.size(), static_cast<std::size_t>(kIndependent + 1));
        const auto onCaller = std::count(servedOn.begin(), servedOn.end(), callerThread);
        EXPECT_EQ(onCaller, 1) << "only the callback of the call is served on the caller's stack";
    }
    provider->blockEnabled = nullptr;
    fake.join();
}

}  // namespace
