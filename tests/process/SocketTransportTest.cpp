// The socket transport within one process: server and clients talk through real Unix domain
// sockets in a private runtime directory.

#include <gtest/gtest.h>

#include <random>

#include "ostrel_standin/InProcess.h"
#include "support/SocketTestSupport.h"
#include "trace_standin/Capture.h"

namespace {

using namespace socket_test;
using ostrel_standin::Transport;

const WsdValues kValues{true, 7, std::string("urn:uuid:\0ab", 12), std::string("http://\0printer:5357/\0", 22), -42};

class SocketTransport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.Ok());
        server->Start();
        ASSERT_EQ(EndpointExists(dir.SocketFile()), true) << "the server does not listen";
    }

    // Connects a client and gives the server a provider of `values`.
    std::unique_ptr<TestClient> ClientWithProvider(const WsdValues& values,
                                                   std::shared_ptr<FakeWsdProvider>* provider = nullptr) {
        auto client = std::make_unique<TestClient>();
        EXPECT_TRUE(client->handler);
        if (!client->handler) return client;
        auto made = std::make_shared<FakeWsdProvider>(values, providersAlive);
        EXPECT_TRUE(client->GiveProvider(made));
        if (provider) *provider = made;
        return client;
    }

    IsolatedRuntime dir{Transport::Socket};
    std::shared_ptr<std::atomic<int>> providersAlive = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
};

TEST_F(SocketTransport, ConnectionsGoThroughTheSocket) {
    TestClient client;
    ASSERT_TRUE(client.handler);
    EXPECT_EQ(dynamic_cast<ostrel_standin::InProcessEnd*>(client.handler.get()), nullptr);
    EXPECT_FALSE(client.handler->IsServer());
    auto reply = client.Call(0, root::kEcho, {1, 0, 2});
    ASSERT_TRUE(reply);
    EXPECT_EQ(Rest(*reply), (Bytes{1, 0, 2}));
    EXPECT_EQ(server->RootsMade(), 1);
    auto session = server->SessionAt(0);
    ASSERT_TRUE(session);
    auto serverEnd = session->handler.lock();
    ASSERT_TRUE(serverEnd);
    EXPECT_TRUE(serverEnd->IsServer());
    EXPECT_EQ(dynamic_cast<ostrel_standin::InProcessEnd*>(serverEnd.get()), nullptr);
}

// A void method's reply has no bytes but is a reply; a stub that gives none makes Send return
// nothing, and the connection goes on.
TEST_F(SocketTransport, EmptyReplyAndNoReplyAreDistinct) {
    TestClient client;
    ASSERT_TRUE(client.handler);
    auto empty = client.Call(0, root::kEcho);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Size(), 0u);
    EXPECT_FALSE(client.Call(0, 9999));   // unknown method: the stub answers nothing
    EXPECT_FALSE(client.Call(12345, 1));  // unknown object
    auto after = client.Call(0, root::kEcho, {9});
    ASSERT_TRUE(after);
    EXPECT_EQ(Rest(*after), (Bytes{9}));
}

// The client's provider read by the server over the socket: directly from a server thread and
// from inside a client's call, every getter once per read, strings with zero bytes intact.
TEST_F(SocketTransport, ServerReadsTheClientsWsdProvider) {
    const std::vector<WsdValues> cases = {
        kValues,
        {false, 0, "", "", 0},
        {true, 2147483647, std::string(100000, 'x') + std::string(1, '\0'), std::string(70000, '\0'), -2147483647 - 1},
    };
    for (const WsdValues& values : cases) {
        std::shared_ptr<FakeWsdProvider> provider;
        auto client = ClientWithProvider(values, &provider);
        ASSERT_TRUE(provider);
        const std::size_t index = static_cast<std::size_t>(server->RootsMade() - 1);
        auto proxy = server->ProviderAt(index);
        ASSERT_TRUE(proxy);

        WsdValues direct;
        direct.enabled = proxy->getEnabled();
        direct.metaDataVersion = proxy->getMetaDataVersion();
        direct.endPointReferenceAddress = proxy->getEndPointReferenceAddress();
        direct.xAddress = proxy->getXAddress();
        direct.wsdInstanceId = proxy->getWsdInstanceId();
        EXPECT_TRUE(direct == values);
        EXPECT_EQ(provider->calls.load(), 5);

        WsdValues nested;
        ASSERT_TRUE(client->ReadThroughServer(nested));
        EXPECT_TRUE(nested == values);
        EXPECT_EQ(provider->calls.load(), 10);
    }
}

// Calls nest across the connection in both directions: a chain started by the client or by the
// server, each level a call from the provider into the server that calls the provider again.
TEST_F(SocketTransport, NestedCallsInBothDirections) {
    for (const bool fromServer : {false, true}) {
        for (const int depth : {1, 8, 16}) {
            SCOPED_TRACE(std::string(fromServer ? "from the server" : "from the client") + ", depth " +
                         std::to_string(depth));
            std::shared_ptr<FakeWsdProvider> provider;
            auto client = ClientWithProvider(kValues, &provider);
            ASSERT_TRUE(provider);
            auto proxy = server->ProviderAt(static_cast<std::size_t>(server->RootsMade() - 1));
            ASSERT_TRUE(proxy);
            std::atomic<int> level{0};
            std::atomic<int> deepest{0};
            TestClient* raw = client.get();
            provider->instanceHook = [&, raw]() -> std::int32_t {
                const int mine = ++level;
                deepest = std::max(deepest.load(), mine);
                const std::int32_t result = mine >= depth ? mine : raw->Relay();
                --level;
                return result;
            };
            const std::int32_t reached = fromServer ? proxy->getWsdInstanceId() : client->Relay();
            EXPECT_EQ(reached, depth);
            EXPECT_EQ(deepest.load(), depth);  // each level still open while the next ran
            EXPECT_EQ(provider->calls.load(), depth);
            provider->instanceHook = nullptr;
        }
    }
}

// Many threads on one connection, each calling the server (some calls nesting back into the
// client) while server threads call the client's provider: every caller gets its own reply.
TEST_F(SocketTransport, ManyThreadsShareOneConnection) {
    std::shared_ptr<FakeWsdProvider> provider;
    auto client = ClientWithProvider(kValues, &provider);
    ASSERT_TRUE(provider);
    auto proxy = server->ProviderAt(0);
    ASSERT_TRUE(proxy);

    std::atomic<int> wrong{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < 150; ++i) {
                if (i % 10 == 3) {
                    WsdValues read;
                    if (!client->ReadThroughServer(read) || !(read == kValues)) ++wrong;
                    continue;
                }
                const std::size_t size = i % 50 == 7 ? 300000 : random() % 3000;
                Bytes payload(size);
                for (auto& byte : payload) byte = static_cast<std::uint8_t>(random());
                auto reply = client->Call(0, root::kEcho, payload);
                if (!reply || Rest(*reply) != payload) ++wrong;
                ++done;
            }
        });
    }
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                if (proxy->getXAddress() != kValues.xAddress || proxy->getMetaDataVersion() != 7) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(done.load(), 8 * 135);
}

// Every client has its own registries: each one's provider has object id 1 on its connection, and
// the server reads each client's own values.
TEST_F(SocketTransport, ManyClientsEachWithTheirOwnObjects) {
    constexpr int kClients = 8;
    std::vector<std::unique_ptr<TestClient>> clients(kClients);
    std::vector<WsdValues> values(kClients);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        values[c] = {c % 2 == 0, c, "client " + std::to_string(c), std::string(1, '\0') + std::to_string(c), 100 + c};
        threads.emplace_back([&, c] {
            clients[c] = ClientWithProvider(values[c]);
            for (int i = 0; i < 40; ++i) {
                WsdValues read;
                if (!clients[c]->ReadThroughServer(read) || !(read == values[c])) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_EQ(server->RootsMade(), kClients);
    EXPECT_EQ(server->RootsAlive(), kClients);
    std::vector<int> seen;
    for (int s = 0; s < kClients; ++s) {
        auto proxy = server->ProviderAt(static_cast<std::size_t>(s));
        ASSERT_TRUE(proxy);
        seen.push_back(proxy->getWsdInstanceId() - 100);
    }
    std::sort(seen.begin(), seen.end());
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(seen[c], c);

    for (auto& client : clients) EXPECT_TRUE(ostrel_standin::Disconnect(client->handler));
    EXPECT_TRUE(WaitFor("every client's root stub to go", [&] { return server->RootsAlive() == 0; }));
    EXPECT_TRUE(WaitFor("every provider to be released", [&] { return providersAlive->load() == 0; }));
}

// One client cannot reach another client's objects by guessing object ids: the same ids name
// its own objects or nothing.
TEST_F(SocketTransport, ObjectIdsDoNotReachOtherClients) {
    TestClient a;
    TestClient b;
    ASSERT_TRUE(a.handler && b.handler);
    auto made = a.Call(0, root::kMakeSecret);
    ASSERT_TRUE(made);
    const std::int32_t secret = wire::Int32Marshaller::Decode(made);
    ASSERT_TRUE(a.Call(secret, root::kSecretMethod));
    // b's root is made by the server's accept thread, which may not have got to it yet.
    ASSERT_TRUE(WaitFor("the second client's session to be made", [&] { return server->SessionAt(1) != nullptr; }));
    auto sessionA = server->SessionAt(0);
    auto sessionB = server->SessionAt(1);
    ASSERT_TRUE(sessionA && sessionB);
    ASSERT_EQ(sessionA->secretCalls.load(), 1);

    for (std::int32_t guess = -3; guess <= 64; ++guess) {
        if (guess == 0) continue;
        EXPECT_FALSE(b.Call(guess, root::kSecretMethod)) << "object id " << guess;
    }
    EXPECT_EQ(sessionA->secretCalls.load(), 1);
    EXPECT_EQ(sessionB->secretCalls.load(), 0);

    // b's own object gets the same id on b's connection, and b's calls reach only it.
    auto own = b.Call(0, root::kMakeSecret);
    ASSERT_TRUE(own);
    EXPECT_EQ(wire::Int32Marshaller::Decode(own), secret);
    EXPECT_TRUE(b.Call(secret, root::kSecretMethod));
    EXPECT_EQ(sessionB->secretCalls.load(), 1);
    EXPECT_EQ(sessionA->secretCalls.load(), 1);
}

// A client that goes away: the server releases that connection's stubs, its proxies of the
// client's objects answer at once with nothing, and later clients are served.
TEST_F(SocketTransport, ClientGoneReleasesItsServerStubs) {
    auto client = ClientWithProvider(kValues);
    auto proxy = server->ProviderAt(0);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(server->RootsAlive(), 1);
    ASSERT_TRUE(ostrel_standin::Disconnect(client->handler));
    EXPECT_FALSE(client->Call(0, root::kEcho));
    EXPECT_EQ(client->Registry()->LiveStubs(), 0u);
    EXPECT_TRUE(WaitFor("the client's root stub to go", [&] { return server->RootsAlive() == 0; }));
    EXPECT_TRUE(WaitFor("the provider to be released", [&] { return providersAlive->load() == 0; }));
    {
        trace_standin::Capture capture;
        EXPECT_EQ(proxy->getXAddress(), "");
        EXPECT_EQ(capture.Fatals().size(), 1u);  // the proxy reports the missing reply
    }
    auto next = ClientWithProvider(kValues);
    WsdValues read;
    ASSERT_TRUE(next->ReadThroughServer(read));
    EXPECT_TRUE(read == kValues);
}

// The server withdraws while clients wait inside calls: every waiting call returns nothing, later
// calls return nothing at once, the clients' stubs are released and the socket file is gone.
TEST_F(SocketTransport, ServerGoneWhileClientsWait) {
    constexpr int kClients = 3;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int c = 0; c < kClients; ++c) clients.push_back(ClientWithProvider(kValues));
    EXPECT_EQ(providersAlive->load(), kClients);
    std::atomic<int> returnedEmpty{0};
    std::vector<std::thread> waiting;
    for (auto& client : clients) {
        waiting.emplace_back([&, raw = client.get()] {
            if (!raw->Call(0, root::kHold)) ++returnedEmpty;
        });
    }
    ASSERT_TRUE(
        WaitFor("every client's held call to reach the server", [&] { return server->HoldsEntered() == kClients; }));
    server->Unregister();  // the holds are still being served
    for (auto& thread : waiting) thread.join();
    EXPECT_EQ(returnedEmpty.load(), kClients);
    for (auto& client : clients) EXPECT_FALSE(client->Call(0, root::kEcho, {1}));
    EXPECT_TRUE(WaitFor("every provider to be released", [&] { return providersAlive->load() == 0; }));
    for (auto& client : clients) EXPECT_EQ(client->Registry()->LiveStubs(), 0u);
    EXPECT_FALSE(EndpointExists(dir.SocketFile()));
    EXPECT_FALSE(TestClient().handler);
}

// Frames the runtime does not accept close that connection and nothing else.
TEST_F(SocketTransport, MalformedFramesCloseTheConnection) {
    using ostrel_standin::frame::Kind;
    using ostrel_standin::frame::kMaxPayload;
    struct Case {
        const char* name;
        Bytes bytes;
        bool closeAfter;  // the peer stops sending and closes its side
    };
    const Bytes request = FrameBytes(Kind::Request, 5, {0, 0, 0, 0, 1, 100, 0, 0, 0});
    Bytes oversized = FrameBytes(Kind::Request, 1, {});
    oversized[4] = 1, oversized[5] = 0, oversized[6] = 0, oversized[7] = 1;  // cap + 1
    Bytes huge = FrameBytes(Kind::Request, 1, {});
    huge[4] = huge[5] = huge[6] = huge[7] = 0xFF;
    Bytes badMagic = request;
    badMagic[0] = 'X';
    Bytes badKind = request;
    badKind[2] = 9;
    Bytes reserved = request;
    reserved[3] = 2;
    Bytes emptyWithPayload = FrameBytes(Kind::EmptyReply, 1, {});
    emptyWithPayload[4] = 3;
    emptyWithPayload.insert(emptyWithPayload.end(), {1, 2, 3});
    Bytes halfFrame = request;
    halfFrame.resize(halfFrame.size() - 4);
    Bytes halfHeader = request;
    halfHeader.resize(8);
    static_assert(kMaxPayload == 0x01000000u, "the oversized case encodes the cap + 1 by hand");
    const Case cases[] = {
        {"length one past the cap", oversized, false},
        {"largest length", huge, false},
        {"bad magic", badMagic, false},
        {"unknown kind", badKind, false},
        {"a reserved flag", reserved, false},
        {"empty reply with payload", emptyWithPayload, false},
        {"reply to a call nobody made", FrameBytes(Kind::Reply, 77, {1}), false},
        {"call id 0", FrameBytes(Kind::Request, 0, {0, 0, 0, 0, 1, 100, 0, 0, 0}), false},
        {"half a frame, then closed", halfFrame, true},
        {"half a header, then closed", halfHeader, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WaitFor("the last case's client to go",
                            [&] { return server->RootsAlive() == 0; }));  // the last case's client has gone
        const int before = server->RootsMade();
        RawPeer peer(dir.SocketFile());
        ASSERT_TRUE(peer.Connected());
        EXPECT_EQ(peer.Read(8), (Bytes{'F', 'W', 'R', 'T', 1, 0, 0, 0}));
        ASSERT_TRUE(WaitFor("the peer's root to be made",
                            [&] { return server->RootsMade() == before + 1 && server->RootsAlive() == 1; }));
        ASSERT_TRUE(peer.Write(c.bytes));
        if (c.closeAfter) peer.CloseWrite();
        // Where the end had to go as a whole (a pipe), the server's end going shows below.
        if (peer.Connected()) {
            EXPECT_TRUE(peer.ClosedByPeer());
        }
        EXPECT_TRUE(WaitFor("the peer's root to go", [&] { return server->RootsAlive() == 0; }));

        TestClient next;
        ASSERT_TRUE(next.handler);
        auto reply = next.Call(0, root::kEcho, {4, 2});
        ASSERT_TRUE(reply);
        EXPECT_EQ(Rest(*reply), (Bytes{4, 2}));
    }
}

// Peers that leave at once, as the probe of a second server does, leave nothing behind: also one
// that is gone before the server has greeted it.
TEST_F(SocketTransport, PeersThatLeaveAtOnceLeaveNothingBehind) {
    for (int i = 0; i < 20; ++i) {
        RawPeer peer(dir.SocketFile());
        ASSERT_TRUE(peer.Connected());
    }
    ASSERT_TRUE(WaitFor("every peer's root to go", [&] { return server->RootsAlive() == 0; }));

    // Hold the server in the making of a root until the peer has closed.
    const int made = server->RootsMade();
    std::mutex mutex;
    std::condition_variable changed;
    bool making = false;
    bool peerGone = false;
    server->OnRootMade([&] {
        std::unique_lock<std::mutex> lock(mutex);
        making = true;
        changed.notify_all();
        changed.wait_for(lock, testing_support::kPatience, [&] { return peerGone; });
    });
    {
        RawPeer peer(dir.SocketFile());
        ASSERT_TRUE(peer.Connected());
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, testing_support::kPatience, [&] { return making; }));
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        peerGone = true;
        changed.notify_all();
    }
    // Once that root is made (the hook has returned), it goes with its connection.
    ASSERT_TRUE(WaitFor("the held root to be made", [&] { return server->RootsMade() == made + 1; }));
    EXPECT_TRUE(WaitFor("that root to go with its connection", [&] { return server->RootsAlive() == 0; }));
    server->OnRootMade(nullptr);
}

// A well-formed request from a plain socket is served like any other.
TEST_F(SocketTransport, RawFramesAreServed) {
    using ostrel_standin::frame::Kind;
    RawPeer peer(dir.SocketFile());
    ASSERT_TRUE(peer.Connected());
    ASSERT_EQ(peer.Read(8).size(), 8u);
    ASSERT_TRUE(peer.Write(FrameBytes(Kind::Request, 41, {0, 0, 0, 0, 1, 100, 0, 0, 0, 'h', 'i'})));
    ASSERT_TRUE(peer.Write(FrameBytes(Kind::Request, 42, {0, 0, 0, 0, 1, 0x0F, 0x27, 0, 0})));  // method 9999
    // The two requests are served on different threads: their replies may come in either order.
    const Bytes echoed = FrameBytes(Kind::Reply, 41, {'h', 'i'});
    const Bytes empty = FrameBytes(Kind::EmptyReply, 42, {});
    Bytes both = peer.Read(echoed.size() + empty.size());
    Bytes inOrder = echoed, reversed = empty;
    inOrder.insert(inOrder.end(), empty.begin(), empty.end());
    reversed.insert(reversed.end(), echoed.begin(), echoed.end());
    EXPECT_TRUE(both == inOrder || both == reversed);
}

// A frame of exactly the cap travels in both directions; a bigger request is not sent at all and
// the connection stays usable.
TEST_F(SocketTransport, FrameCapForRequestsAndReplies) {
    using ostrel_standin::frame::kMaxPayload;
    TestClient client;
    ASSERT_TRUE(client.handler);
    Bytes largest(kMaxPayload - 9);
    for (std::size_t i = 0; i < largest.size(); i += 4093) largest[i] = static_cast<std::uint8_t>(i);
    auto reply = client.Call(0, root::kEcho, largest);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(Rest(*reply) == largest);
    largest.push_back(1);
    EXPECT_FALSE(client.Call(0, root::kEcho, largest));
    auto after = client.Call(0, root::kEcho, {5});
    ASSERT_TRUE(after);
    EXPECT_EQ(Rest(*after), (Bytes{5}));
}

// The connector's destructor returns while one of its connections is still inside a call.
TEST_F(SocketTransport, ServerDestroyedDuringACall) {
    TestClient client;
    ASSERT_TRUE(client.handler);
    std::thread waiting([&] { EXPECT_FALSE(client.Call(0, root::kHold)); });
    ASSERT_TRUE(WaitFor("the held call to reach the server", [&] { return server->HoldsEntered() == 1; }));
    server->Unregister();
    waiting.join();
    server.reset();  // lets the hold go and destroys the connector
    EXPECT_FALSE(client.Call(0, root::kEcho));
}

// A fake server that misbehaves: the client end closes, its waiting call returns nothing, and
// later calls return nothing at once. Writing to a server that has gone raises no SIGPIPE.
class SocketClientSide : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.Ok());
        listener = std::make_unique<RawListener>(dir.SocketFile());
        ASSERT_TRUE(listener->Ok());
    }
    void TearDown() override {
        if (fake.joinable()) fake.join();
        listener.reset();
    }

    // Serves one connection: greets, reads the first request frame, then runs `answer`.
    void Serve(std::function<void(RawPeer&, std::uint64_t callId)> answer) {
        fake = std::thread([this, answer] {
            RawPeer peer(listener->Accept());
            peer.Write({'F', 'W', 'R', 'T', 1, 0, 0, 0});
            Bytes header = peer.Read(16);
            if (header.size() != 16) return;
            ostrel_standin::frame::Header decoded;
            if (ostrel_standin::frame::DecodeHeader(header.data(), decoded)) return;
            peer.Read(decoded.length);
            answer(peer, decoded.callId);
            peer.ClosedByPeer();
        });
    }

    IsolatedRuntime dir{Transport::Socket};
    std::unique_ptr<RawListener> listener;
    std::thread fake;
};

TEST_F(SocketClientSide, MalformedRepliesCloseTheConnection) {
    using ostrel_standin::frame::Kind;
    struct Case {
        const char* name;
        std::function<Bytes(std::uint64_t)> reply;
    };
    const Case cases[] = {
        {"oversized reply",
         [](std::uint64_t id) {
             Bytes bytes = FrameBytes(Kind::Reply, id, {});
             bytes[7] = 2;
             return bytes;
         }},
        {"reply to another call", [](std::uint64_t id) { return FrameBytes(Kind::Reply, id + 1000, {1}); }},
        {"two replies to one call",
         [](std::uint64_t id) {
             Bytes bytes = FrameBytes(Kind::Reply, id, {1});
             Bytes again = FrameBytes(Kind::Reply, id, {2});
             bytes.insert(bytes.end(), again.begin(), again.end());
             return bytes;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Serve([&](RawPeer& peer, std::uint64_t id) { peer.Write(c.reply(id)); });
        TestClient client;
        ASSERT_TRUE(client.handler);
        auto first = client.Call(0, root::kEcho);
        // The first of two replies is fine; the second one closes the connection.
        EXPECT_EQ(static_cast<bool>(first), std::string(c.name) == "two replies to one call");
        EXPECT_FALSE(client.Call(0, root::kEcho));
        EXPECT_FALSE(client.Call(0, root::kEcho));
        client.handler.reset();
        fake.join();
    }
}

TEST_F(SocketClientSide, ServerThatClosesRaisesNoSigPipe) {
    Serve([](RawPeer& peer, std::uint64_t) { peer.Shutdown(); });
    TestClient client;
    ASSERT_TRUE(client.handler);
    EXPECT_FALSE(client.Call(0, root::kEcho, Bytes(100000, 1)));
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(client.Call(0, root::kEcho, Bytes(100000, 1)));
}

TEST_F(SocketClientSide, ServerWithoutGreetingIsNotConnected) {
    fake = std::thread([this] {
        RawPeer peer(listener->Accept());
        peer.Write({'H', 'T', 'T', 'P', '/', '1', '.', '1'});
        peer.ClosedByPeer();
    });
    StderrCapture errors;
    EXPECT_FALSE(TestClient().handler);
    EXPECT_NE(errors.Text().find("speaks another protocol"), std::string::npos);
}

}  // namespace
