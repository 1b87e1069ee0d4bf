#pragma once

// A live service for tests that attack it, made of the shared fakes: a counted server (root, one
// session and one console per client) published through IPeripherals::RegisterServer, and clients
// that connect through IPeripherals::Connect and give the server a counted button observer, so that
// the test reaches both ends' registries (the client's through its root proxy, the server's
// through the observer proxy that the session holds).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fenwari/ConsoleProxy.h"
#include "fenwari/IPeripherals.h"
#include "fenwari/ServerSessionProxy.h"
#include "ostrel/ostrel.h"
#include "ostrel_standin/RegistryHandler.h"
#include "support/Fakes.h"
#include "support/Gate.h"
#include "support/IsolatedRuntime.h"
#include "support/ServiceRuntime.h"
#include "support/Wait.h"

namespace testing_support::live {

using testing_support::CallLog;
using testing_support::FakeButtonNotifications;
using testing_support::FakeConsole;
using testing_support::FakePeripherals;
using testing_support::FakeServerSession;
using testing_support::FakeWsdPrintSettings;
using testing_support::Gate;
using testing_support::WaitFor;

namespace fw = quelt::iface::fenwari;
namespace ostrel = quelt::proglibs::ostrel;

// Live objects per kind, on both sides: the live service's fakes share one call log, which counts
// them and keeps no calls (floods make many).
struct Census {
    std::shared_ptr<CallLog> log = [] {
        auto made = std::make_shared<CallLog>();
        made->keep = false;
        return made;
    }();
    int Sessions() const { return log->Live("ServerSession"); }
    int Consoles() const { return log->Live("Console"); }
    int Observers() const { return log->Live("ButtonNotifications"); }
    int Providers() const { return log->Live("WsdPrintSettings"); }
    int Live() const { return Sessions() + Consoles() + Observers() + Providers(); }

    std::atomic<int> registerClientCalls{0};
    std::atomic<int> updateLightsCalls{0};
    std::atomic<int> lastLightCount{-1};
    std::atomic<int> sendButtonCalls{0};
    // Hooks that run inside the server's implementation (set before the clients call).
    std::function<void()> onRegisterClient;
    std::function<void()> onGetVersion;
    // When set, registerConsoleObserver returns what this makes instead of the session's console.
    std::function<std::shared_ptr<fw::IConsole>()> makeConsole;

    // The server's end of every connection whose client gave its session an observer.
    void RecordServerEnd(const std::shared_ptr<ostrel::ConnectionHandler>& end) {
        std::lock_guard<std::mutex> guard(endsMutex);
        serverEnds.push_back(end);
    }
    // The recorded server ends still alive.
    std::vector<std::shared_ptr<ostrel::ConnectionHandler>> LiveServerEnds() {
        std::lock_guard<std::mutex> guard(endsMutex);
        std::vector<std::shared_ptr<ostrel::ConnectionHandler>> live;
        for (auto& end : serverEnds)
            if (auto locked = end.lock()) live.push_back(locked);
        return live;
    }
    std::mutex endsMutex;
    std::vector<std::weak_ptr<ostrel::ConnectionHandler>> serverEnds;
};

// A console that answers 12 to getVersion (after the census's hook) and 3400 to getModel.
inline std::shared_ptr<FakeConsole> LiveConsole(const std::shared_ptr<Census>& census) {
    auto console = std::make_shared<FakeConsole>(census->log);
    console->version = 12;
    console->model = 3400;
    console->setMultiTouchResult = true;
    std::weak_ptr<Census> weak = census;
    console->onCall = [weak](const char* method) {
        auto alive = weak.lock();
        if (alive && alive->onGetVersion && std::string(method) == "getVersion") alive->onGetVersion();
    };
    return console;
}

// A session that passes each button sent to its button observer, as a real server's would.
class LiveSession : public FakeServerSession {
public:
    explicit LiveSession(std::shared_ptr<Census> census) : FakeServerSession(census->log), census_(std::move(census)) {
        console = LiveConsole(census_);
    }

    void registerButtonObserver(std::shared_ptr<fw::IButtonNotifications> observer) override {
        if (auto* proxy = dynamic_cast<ostrel::IProxy*>(observer.get()))
            census_->RecordServerEnd(proxy->GetConnectionHandler());
        FakeServerSession::registerButtonObserver(std::move(observer));
    }
    void sendButton(fw::Button button) override {
        ++census_->sendButtonCalls;
        FakeServerSession::sendButton(button);
        if (auto observer = ButtonObserver()) observer->notifyButton(button);
    }
    void updateLights(const std::vector<fw::LightUpdate>& lightUpdates) override {
        ++census_->updateLightsCalls;
        census_->lastLightCount = static_cast<int>(lightUpdates.size());
        FakeServerSession::updateLights(lightUpdates);
    }
    std::shared_ptr<fw::IConsole> registerConsoleObserver() override {
        if (census_->makeConsole) return census_->makeConsole();
        return FakeServerSession::registerConsoleObserver();
    }

    // The server's end of this session's connection, through the observer's proxy.
    std::weak_ptr<ostrel::ConnectionHandler> ServerEnd() {
        auto* proxy = dynamic_cast<ostrel::IProxy*>(ButtonObserver().get());
        return proxy ? proxy->GetConnectionHandler() : nullptr;
    }

private:
    std::shared_ptr<Census> census_;
};

// The root: a session of its own for each client (kept only by the client), providers not kept.
class LiveServer : public FakePeripherals, public std::enable_shared_from_this<LiveServer> {
public:
    explicit LiveServer(std::shared_ptr<Census> census) : FakePeripherals(census->log), census_(std::move(census)) {}

    void Start() { RegisterServer(shared_from_this()); }
    // Withdraws the registration and lets go of the implementation (a placeholder replaces it).
    static void StopAndForget() {
        UnregisterServer();
        ForgetServer();
    }

    std::shared_ptr<fw::IServerSession> registerClient(std::string clientName) override {
        ++census_->registerClientCalls;
        if (census_->onRegisterClient) census_->onRegisterClient();
        Called("registerClient");
        auto session = std::make_shared<LiveSession>(census_);
        std::lock_guard<std::mutex> guard(mutex_);
        sessions_[clientName] = session;
        return session;
    }
    void registerSnmpSettings(std::string, std::shared_ptr<fw::ISnmpSettings>) override {
        Called("registerSnmpSettings");
    }
    void unregisterSnmpSettings(std::shared_ptr<fw::ISnmpSettings>) override { Called("unregisterSnmpSettings"); }
    void registerWsdPrintSettings(std::string, std::shared_ptr<fw::IWsdPrintSettings> provider) override {
        Called("registerWsdPrintSettings");
        if (onWsd) onWsd(provider);
    }
    void unregisterWsdPrintSettings(std::shared_ptr<fw::IWsdPrintSettings>) override {
        Called("unregisterWsdPrintSettings");
    }

    std::shared_ptr<LiveSession> SessionOf(const std::string& clientName) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto at = sessions_.find(clientName);
        return at == sessions_.end() ? nullptr : at->second.lock();
    }

    // Runs inside registerWsdPrintSettings, on the server, while the client waits.
    std::function<void(const std::shared_ptr<fw::IWsdPrintSettings>&)> onWsd;

private:
    std::shared_ptr<Census> census_;
    std::map<std::string, std::weak_ptr<LiveSession>> sessions_;
};

// A client's observer and provider, counted by the census.
using Observer = FakeButtonNotifications;
inline std::shared_ptr<FakeWsdPrintSettings> LiveProvider(const std::shared_ptr<Census>& census) {
    return std::make_shared<FakeWsdPrintSettings>(census->log);
}

inline std::shared_ptr<ostrel_standin::RegistryHandler> Registries(
    const std::shared_ptr<ostrel::ConnectionHandler>& end) {
    return std::dynamic_pointer_cast<ostrel_standin::RegistryHandler>(end);
}

// One client program: connected, registered under its name, its observer given to its session and
// the console fetched.
struct LiveClient {
    std::shared_ptr<fw::IPeripherals> root;
    std::shared_ptr<fw::IServerSession> session;
    std::shared_ptr<fw::IConsole> console;
    std::shared_ptr<Observer> observer;
    std::shared_ptr<ostrel::ConnectionHandler> handler;

    static std::unique_ptr<LiveClient> Connect(const std::string& name, const std::shared_ptr<Census>& census) {
        auto client = std::make_unique<LiveClient>();
        client->root = fw::IPeripherals::Connect();
        if (!client->root) return nullptr;
        client->handler = dynamic_cast<ostrel::IProxy&>(*client->root).GetConnectionHandler();
        client->session = client->root->registerClient(name);
        if (!client->session) return nullptr;
        client->observer = std::make_shared<Observer>(census->log);
        client->session->registerButtonObserver(client->observer);
        client->console = client->session->registerConsoleObserver();
        if (!client->console) return nullptr;
        return client;
    }

    std::int32_t SessionId() const { return dynamic_cast<fw::ServerSessionProxy&>(*session).GetObjectId(); }
    std::int32_t ConsoleId() const { return dynamic_cast<fw::ConsoleProxy&>(*console).GetObjectId(); }

    // The connection answers: a call with a result, and a call back into this client.
    bool Works() {
        const auto before = observer->CallCount();
        if (console->getVersion() != 12) return false;
        session->sendButton(fw::BUTTON_GO);
        return observer->CallCount() == before + 1;
    }
};

// The client lets go of everything but its root: the server keeps only the root's stub, the client
// only its root proxy, and its counted objects (session, console, observer) are gone; then the root
// goes and both ends of the connection with it.
inline void ExpectRetired(std::unique_ptr<LiveClient> client, LiveServer& server, const std::string& name,
                          const Census& census) {
    const int others = census.Live() - 3;
    auto session = server.SessionOf(name);
    ASSERT_NE(session, nullptr);
    std::weak_ptr<ostrel::ConnectionHandler> serverEnd = session->ServerEnd();
    session.reset();
    std::weak_ptr<ostrel::ConnectionHandler> clientEnd = client->handler;
    client->console.reset();
    client->session.reset();
    client->observer.reset();
    auto serverRegistries = Registries(serverEnd.lock());
    auto clientRegistries = Registries(client->handler);
    ASSERT_NE(serverRegistries, nullptr);
    ASSERT_NE(clientRegistries, nullptr);
    EXPECT_TRUE(
        WaitFor("the server's end to keep only its root stub", [&] { return serverRegistries->LiveStubs() == 1; }))
        << serverRegistries->LiveStubs() << " server stubs";
    EXPECT_EQ(serverRegistries->LiveProxies(), 0u);
    EXPECT_EQ(clientRegistries->LiveStubs(), 0u);
    EXPECT_EQ(clientRegistries->LiveProxies(), 1u);
    EXPECT_TRUE(WaitFor("the client's objects to go", [&] { return census.Live() == others; }))
        << census.Live() - others << " objects left";
    serverRegistries.reset();
    clientRegistries.reset();
    client.reset();
    EXPECT_TRUE(WaitFor("both ends of the connection to go once the client did",
                        [&] { return clientEnd.expired() && serverEnd.expired(); }));
}

// A fixture for attacks and faults over the socket transport: a runtime directory of its own, the
// census, a live server started on demand, and a tear-down that stops it and checks that every
// object the census counted is gone.
class LiveSocketTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (server_) {
            server_.reset();
            LiveServer::StopAndForget();
        }
        EXPECT_TRUE(WaitFor("every object to go", [&] { return census_->Live() == 0; }))
            << census_->Live() << " objects left";
    }

    void StartServer() {
        server_ = std::make_shared<LiveServer>(census_);
        server_->Start();
    }

    IsolatedRuntime runtime_{ostrel_standin::Transport::Socket};
    std::shared_ptr<Census> census_ = std::make_shared<Census>();
    std::shared_ptr<LiveServer> server_;
};

}  // namespace testing_support::live
