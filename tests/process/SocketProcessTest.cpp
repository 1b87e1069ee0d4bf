// The transport between processes: peers that die in the middle of calls, a peer of another user
// (POSIX, where a test can become one), and the call trace of a process that asks for it.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/ChildProcess.h"
#include "support/SocketTestSupport.h"
#include "trace_standin/Capture.h"

namespace {

using namespace socket_test;
using namespace testing_support;
using ostrel_standin::Transport;

const WsdValues kValues{true, 7, std::string("urn:\0x", 6), std::string("http://printer:5357/\0", 21), 31};
const std::string kSocketTransport = "FENWARI_RUNTIME_TRANSPORT=socket";
#ifndef _WIN32
constexpr uid_t kNobody = 65534;
#endif

void SleepForever() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// ---- The children's side -------------------------------------------------------------------

// Hands the server a provider, then waits in a call that the server holds.
int ClientThatHolds() {
    TestClient client;
    if (!client.handler) return 2;
    if (!client.GiveProvider(std::make_shared<FakeWsdProvider>(kValues))) return 2;
    client.Call(0, root::kHold);
    return 3;
}

// Hands the server a provider that never answers getEnabled.
int ClientThatStalls() {
    TestClient client;
    if (!client.handler) return 2;
    auto provider = std::make_shared<FakeWsdProvider>(kValues);
    provider->blockEnabled = [] {
        SignalParent('e');
        SleepForever();
    };
    if (!client.GiveProvider(provider)) return 2;
    SignalParent('g');
    SleepForever();
    return 3;
}

// Serves and tells the parent about every held call.
int ServerThatHolds() {
    TestServer server;
    server.OnHold([] { SignalParent('h'); });
    server.Start();
    SignalParent('r');
    SleepForever();
    return 3;
}

#ifndef _WIN32
// Becomes another user (optionally keeping the right to pass any file permission, so that only
// the server's own check stands in its way) and tries to reach the server.
//   0: reached the socket and was refused   10: could not reach the socket
//   11: accepted                            12: the runtime connected    13: setup failed
int PeerOfAnotherUser() {
    const bool passPermissions = std::getenv("FENWARI_TEST_PASS_PERMISSIONS") != nullptr;
    if (passPermissions && prctl(PR_SET_KEEPCAPS, 1) != 0) return 13;
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
        return 13;
    if (passPermissions) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
        if (syscall(SYS_capset, &header, data) != 0) return 13;
    }
    if (geteuid() != kNobody) return 13;
    {
        RawPeer peer(ostrel_standin::SocketPath(kService));
        if (!peer.Connected()) return 10;
        if (!peer.Read(8).empty()) return 11;
    }
    // The runtime's client end refuses a server of another user by itself.
    if (TestClient().handler) return 12;
    return 0;
}
#endif

// Runs calls both ways with the call trace on.
int TracedCalls() {
    TestServer server;
    server.Start();
    TestClient client;
    if (!client.handler || !client.GiveProvider(std::make_shared<FakeWsdProvider>(kValues))) return 2;
    WsdValues read;
    if (!client.ReadThroughServer(read) || !(read == kValues)) return 4;
    server.ForgetProviders();
    return 0;
}

[[maybe_unused]] const bool roles = testing_support::ChildRoles({{"client-hold", ClientThatHolds},
                                                                 {"client-stall", ClientThatStalls},
                                                                 {"server", ServerThatHolds},
#ifndef _WIN32
                                                                 {"other-user", PeerOfAnotherUser},
#endif
                                                                 {"trace", TracedCalls}});

// ---- The tests --------------------------------------------------------------------------------

class SocketProcess : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.Ok()); }

    // A client of this process that keeps calling until told to stop, counting failed calls.
    class BusyClient {
    public:
        BusyClient() {
            thread_ = std::thread([this] {
                TestClient client;
                ready_ = client.handler != nullptr;
                while (!stop_) {
                    auto reply = client.Call(0, root::kEcho, {1, 2, 3});
                    if (!reply || Rest(*reply) != Bytes{1, 2, 3}) ++failures_;
                    ++calls_;
                }
            });
        }
        ~BusyClient() { Stop(); }
        void Stop() {
            stop_ = true;
            if (thread_.joinable()) thread_.join();
        }
        bool Ready() const { return ready_ && calls_ > 0; }
        int Failures() const { return failures_; }

    private:
        std::atomic<bool> stop_{false};
        std::atomic<bool> ready_{false};
        std::atomic<int> calls_{0};
        std::atomic<int> failures_{0};
        std::thread thread_;
    };

    // A new client is served, with a provider that the server reads.
    void ExpectNewClientServed() {
        auto provider = std::make_shared<FakeWsdProvider>(kValues);
        TestClient client;
        ASSERT_TRUE(client.handler);
        ASSERT_TRUE(client.GiveProvider(provider));
        WsdValues read;
        ASSERT_TRUE(client.ReadThroughServer(read));
        EXPECT_TRUE(read == kValues);
    }

    IsolatedRuntime dir{Transport::Socket};
};

// A client killed while the server serves its call: the server drops that connection's stubs,
// its proxy of the dead client's provider answers at once with nothing, another client calling
// all along sees no failure, and new clients are served.
TEST_F(SocketProcess, ClientKilledDuringItsCall) {
    TestServer server;
    server.Start();
    BusyClient other;
    ASSERT_TRUE(WaitFor("the busy client to be ready", [&] { return other.Ready(); }));
    ChildProcess child("client-hold", {kSocketTransport});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(WaitFor("the child's held call to reach the server", [&] { return server.HoldsEntered() == 1; }));
    auto proxy = server.ProviderAt(1);
    ASSERT_TRUE(proxy);
    auto deadEnd = std::dynamic_pointer_cast<ostrel_standin::RegistryHandler>(server.SessionAt(1)->handler.lock());
    ASSERT_TRUE(deadEnd);
    EXPECT_EQ(deadEnd->LiveStubs(), 1u);
    EXPECT_EQ(server.RootsAlive(), 2);

    child.Kill();
    EXPECT_EQ(child.Wait(), testing_support::kKilled);
    EXPECT_TRUE(WaitFor("the killed client's stubs to go", [&] { return deadEnd->LiveStubs() == 0; }));
    {
        trace_standin::Capture capture;
        EXPECT_EQ(proxy->getXAddress(), "");
        EXPECT_EQ(capture.Fatals().size(), 1u);
    }
    // The root stub still runs the held call; when that ends (its reply has nowhere to go), the
    // stub goes too and only the busy client's root is left.
    server.ReleaseHolds();
    EXPECT_TRUE(
        WaitFor("the held call's root stub to go, the busy client's left", [&] { return server.RootsAlive() == 1; }));
    ExpectNewClientServed();
    other.Stop();
    EXPECT_EQ(other.Failures(), 0);
}

// A client killed while the server waits inside a call to the client's provider: the server's
// call returns the missing reply's result, and the server goes on serving.
TEST_F(SocketProcess, ClientKilledWhileTheServerCallsIt) {
    TestServer server;
    server.Start();
    SignalPipe signals;
    ChildProcess child("client-stall", {kSocketTransport, signals.Environment()});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(signals.Expect('g'));
    auto proxy = server.ProviderAt(0);
    ASSERT_TRUE(proxy);

    trace_standin::Capture capture;
    std::atomic<bool> returned{false};
    bool enabled = true;
    std::thread caller([&] {
        enabled = proxy->getEnabled();
        returned = true;
    });
    ASSERT_TRUE(signals.Expect('e'));  // the provider is inside getEnabled now
    EXPECT_FALSE(returned.load());
    child.Kill();
    const auto ended = WaitFor("the call into the killed provider to return", [&] { return returned.load(); });
    EXPECT_TRUE(ended);
    if (!ended) std::abort();  // a caller that never returns cannot be joined
    caller.join();
    EXPECT_FALSE(enabled);
    ASSERT_EQ(capture.Fatals().size(), 1u);
    EXPECT_NE(capture.Fatals()[0].text.find("getEnabled"), std::string::npos);
    EXPECT_EQ(child.Wait(), testing_support::kKilled);
    EXPECT_TRUE(WaitFor("the killed provider's root stub to go", [&] { return server.RootsAlive() == 0; }));
    ExpectNewClientServed();
}

// A server killed while clients wait inside calls: every waiting call returns nothing, later
// calls return nothing at once, and the clients' stubs (their providers) are released.
TEST_F(SocketProcess, ServerKilledWhileClientsWait) {
    SignalPipe signals;
    ChildProcess child("server", {kSocketTransport, signals.Environment()});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(signals.Expect('r'));

    constexpr int kClients = 3;
    auto providersAlive = std::make_shared<std::atomic<int>>(0);
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<TestClient>());
        ASSERT_TRUE(clients.back()->handler);
        ASSERT_TRUE(clients.back()->GiveProvider(std::make_shared<FakeWsdProvider>(kValues, providersAlive)));
    }
    EXPECT_EQ(providersAlive->load(), kClients);
    std::atomic<int> returnedEmpty{0};
    std::vector<std::thread> waiting;
    for (auto& client : clients)
        waiting.emplace_back([&, raw = client.get()] {
            if (!raw->Call(0, root::kHold)) ++returnedEmpty;
        });
    for (int c = 0; c < kClients; ++c) ASSERT_TRUE(signals.Expect('h'));

    const auto killed = std::chrono::steady_clock::now();
    child.Kill();
    const auto allReturned =
        WaitFor("every waiting call to return empty", [&] { return returnedEmpty.load() == kClients; });
    const auto took = std::chrono::steady_clock::now() - killed;
    EXPECT_TRUE(allReturned);
    if (!allReturned) std::abort();
    for (auto& thread : waiting) thread.join();
    std::printf("waiting calls returned %lld ms after the server was killed\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(child.Wait(), testing_support::kKilled);

    for (auto& client : clients) EXPECT_FALSE(client->Call(0, root::kEcho, {1}));
    EXPECT_TRUE(WaitFor("every provider of the clients to be released", [&] { return providersAlive->load() == 0; }));
    for (auto& client : clients) EXPECT_EQ(client->Registry()->LiveStubs(), 0u);
    EXPECT_FALSE(TestClient().handler);  // its socket file is left, but nobody listens
}

#ifndef _WIN32
// A peer of another user is turned away by the server's check of its credentials, even when the
// file permissions would let it through; without that right the directory already stops it.
TEST_F(SocketProcess, PeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    TestServer server;
    server.Start();
    struct Case {
        const char* name;
        bool passPermissions;
        int expected;
    };
    for (const Case& c : {Case{"past the file permissions", true, 0}, Case{"stopped by the directory", false, 10}}) {
        SCOPED_TRACE(c.name);
        StderrCapture errors;
        std::vector<std::string> environment = {kSocketTransport};
        if (c.passPermissions) environment.push_back("FENWARI_TEST_PASS_PERMISSIONS=1");
        ChildProcess child("other-user", environment);
        ASSERT_TRUE(child.Started());
        EXPECT_EQ(child.Wait(), c.expected);
        const std::string text = errors.Text();
        if (c.passPermissions) {
            EXPECT_NE(text.find("refused a peer of uid 65534"), std::string::npos) << text;
            EXPECT_NE(text.find("is not of this user"), std::string::npos) << text;
        }
        EXPECT_EQ(server.RootsMade(), 0);
    }
    ExpectNewClientServed();
    EXPECT_EQ(server.RootsMade(), 1);
}
#endif

// With FENWARI_RUNTIME_TRACE=2 both ends print every call: object id, interface and method,
// sizes.
TEST_F(SocketProcess, TraceShowsEveryCall) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("fenwari-trace-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::FILE* file = std::fopen(path.string().c_str(), "w+");
    ASSERT_NE(file, nullptr);
    {
#ifdef _WIN32
        ChildProcess child("trace", {kSocketTransport, "FENWARI_RUNTIME_TRACE=2"}, _fileno(file));
#else
        ChildProcess child("trace", {kSocketTransport, "FENWARI_RUNTIME_TRACE=2"}, fileno(file));
#endif
        ASSERT_TRUE(child.Started());
        EXPECT_EQ(child.Wait(), 0);
    }
    std::fclose(file);
    std::stringstream written;
    {
        std::ifstream in(path, std::ios::binary);
        written << in.rdbuf();
    }
    std::filesystem::remove(path);
    // Lines as the trace wrote them (a Windows C runtime may write CR LF).
    std::string text;
    for (char c : written.str())
        if (c != '\r') text += c;
    const std::string lines[] = {
        "sent object 1 WsdPrintSettings.getEnabled (method 57): request 9 bytes, reply 1 bytes",
        "served object 1 WsdPrintSettings.getEnabled (method 57): request 9 bytes, reply 1 bytes",
        "sent object 1 WsdPrintSettings.getMetaDataVersion (method 58): request 9 bytes, reply 4 bytes",
        "sent object 1 WsdPrintSettings.getEndPointReferenceAddress (method 59): request 9 bytes, reply 10 bytes",
        "served object 1 WsdPrintSettings.getXAddress (method 60): request 9 bytes, reply 25 bytes",
        "served object 1 WsdPrintSettings.getWsdInstanceId (method 61): request 9 bytes, reply 4 bytes",
        "sent object 0 ?.? (method 101): request 13 bytes, reply 0 bytes",
        "served object 0 ?.? (method 102): request 9 bytes, reply 44 bytes",
    };
    for (const std::string& line : lines)
        EXPECT_NE(text.find("fenwari runtime: " + line + "\n"), std::string::npos) << line;
    // The provider's release when the server lets go of it.
    EXPECT_NE(text.find("sent object 1 WsdPrintSettings.release (method 55): request 13 bytes, reply 0 bytes"),
              std::string::npos)
        << text;
}

}  // namespace
