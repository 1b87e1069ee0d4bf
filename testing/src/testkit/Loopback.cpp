#include "fenwari/testing/Loopback.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "fenwari_locks/Locks.h"
#include "ostrel/IProxy.h"
#include "ostrel_standin/Census.h"
#include "ostrel_standin/Socket.h"
#include "testkit/ChildProcess.h"

namespace quelt::iface::fenwari::testkit {

namespace {

// What a child started for a loopback finds in its role variable, before the service's name.
constexpr const char* kRolePrefix = "fenwari-testkit-service:";
constexpr char kReady = 'r';

struct ChildServices {
    fenwari_locks::Mutex mutex;
    std::map<std::string, ServiceFactory> factories FENWARI_GUARDED_BY(mutex);
};
ChildServices& Registered() {
    static ChildServices* services = new ChildServices;  // registered from static initialisers
    return *services;
}

// The library keeps the last root implementation it was given until another replaces it: this
// registers one that holds nothing and withdraws it, so that the implementation is let go. In-process,
// so that the swap opens no socket.
struct Placeholder : IPeripherals {
    std::shared_ptr<IServerSession> registerClient(std::string) override { return nullptr; }
    void registerSnmpSettings(std::string, std::shared_ptr<ISnmpSettings>) override {}
    void unregisterSnmpSettings(std::shared_ptr<ISnmpSettings>) override {}
    void registerWsdPrintSettings(std::string, std::shared_ptr<IWsdPrintSettings>) override {}
    void unregisterWsdPrintSettings(std::shared_ptr<IWsdPrintSettings>) override {}
    // A server's entry points are the interface's own.
    static void Publish(std::shared_ptr<IPeripherals> implementation) { RegisterServer(std::move(implementation)); }
    static void Unpublish() { UnregisterServer(); }
    static void Withdraw() {
        UnregisterServer();
        const auto transport = ostrel_standin::CurrentTransport();
        ostrel_standin::SetTransport(ostrel_standin::Transport::InProcess);
        RegisterServer(std::make_shared<Placeholder>());
        UnregisterServer();
        ostrel_standin::SetTransport(transport);
    }
};

std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += "\n  " + line;
    return text;
}

// Waits until the objects registered in this process are back to `stubs` and no request is being
// served; what is left otherwise, empty when nothing is.
std::string LeftBehind(std::size_t stubs, std::chrono::milliseconds limit) {
    ostrel_standin::Census census;
    Eventually(
        [&] {
            census = ostrel_standin::TakeCensus();
            return census.stubs <= stubs && census.requestsInService == 0;
        },
        limit);
    std::ostringstream left;
    if (census.requestsInService > 0)
        left << census.requestsInService << " call(s) still being served " << limit.count()
             << " ms after the loopback closed its connections (torn down while calls were in flight)";
    if (census.stubs > stubs) {
        if (census.requestsInService > 0) left << "; ";
        left << census.stubs - stubs << " object(s) still registered with the runtime:" << Lines(census.registered);
    }
    return left.str();
}

// A child started for a loopback: serves the service its role names until the parent stops it,
// then ends with the failures of what ran in it. Runs from GoogleTest's start, where mocks and
// expectations work.
class ChildServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* role = std::getenv(detail::kRoleVariable);
        const std::string prefix = kRolePrefix;
        if (!role || std::string(role).rfind(prefix, 0) != 0) return;
        std::fflush(nullptr);
        std::_Exit(Serve(std::string(role).substr(prefix.size())));
    }

private:
    static int Serve(const std::string& name) {
        ServiceFactory factory;
        {
            auto& services = Registered();
            fenwari_locks::Lock guard(services.mutex);
            auto at = services.factories.find(name);
            if (at != services.factories.end()) factory = at->second;
        }
        if (!factory) {
            std::fprintf(stderr, "fenwari test kit: no service '%s' was registered with ChildService\n", name.c_str());
            return 3;
        }
        ostrel_standin::SetTransport(ostrel_standin::Transport::Socket);
        const std::size_t before = ostrel_standin::TakeCensus().stubs;
        ostrel_standin::CountRequests(true);
        ostrel_standin::SetDispatchFailureHook([](const std::string& line) {
            ADD_FAILURE() << "in the child process: " << line << "; the caller got the empty reply";
        });
        {
            std::shared_ptr<IPeripherals> implementation = factory();
            if (!implementation) {
                ADD_FAILURE() << "the factory of the child service '" << name << "' made no implementation";
            } else {
                Placeholder::Publish(std::move(implementation));
                detail::SignalParent(kReady);
                detail::WaitForStop();
                ReleaseServer();
            }
        }
        const std::string left = LeftBehind(before, kDefaultWait);
        if (!left.empty()) ADD_FAILURE() << "in the child process serving '" << name << "': " << left;
        ostrel_standin::SetDispatchFailureHook({});
        ostrel_standin::CountRequests(false);
        return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed() ? 1 : 0;
    }
};

[[maybe_unused]] ::testing::Environment* const childEnvironment =
    ::testing::AddGlobalTestEnvironment(new ChildServiceEnvironment);

std::atomic<bool> loopbackAlive{false};

}  // namespace

std::ostream& operator<<(std::ostream& out, Over over) {
    switch (over) {
        case Over::InProcess: return out << "InProcess";
        case Over::Socket: return out << "Socket";
        case Over::ChildProcess: return out << "ChildProcess";
    }
    return out << "Over(" << static_cast<int>(over) << ")";
}

void ReleaseServer() {
    Placeholder::Withdraw();
}

bool ChildService(const std::string& name, ServiceFactory factory) {
    auto& services = Registered();
    fenwari_locks::Lock guard(services.mutex);
    services.factories[name] = std::move(factory);
    return true;
}

struct Loopback::State {
    State(Over mode, ostrel_standin::Transport transport) : over(mode), runtime(transport) {}

    const Over over;
    IsolatedRuntime runtime;
    bool owner = false;  // the one loopback of the process
    bool published = false;
    bool tornDown = false;
    std::size_t stubsBefore = 0;
    std::string childName;
    std::optional<detail::SignalPipe> ready;
    std::optional<detail::StopPipe> stop;
    std::unique_ptr<detail::ChildProcess> child;
    std::vector<std::weak_ptr<quelt::proglibs::ostrel::ConnectionHandler>> connections;

    // Takes the process's one loopback; false with a failure of the test when another one lives.
    bool Claim() {
        if (loopbackAlive.exchange(true)) {
            ADD_FAILURE() << "a Loopback is alive already: the library publishes one service per process, so "
                             "a test makes one loopback at a time";
            return false;
        }
        owner = true;
        stubsBefore = ostrel_standin::TakeCensus().stubs;
        ostrel_standin::CountRequests(true);
        ostrel_standin::SetDispatchFailureHook(
            [](const std::string& line) { ADD_FAILURE() << line << "; the caller got the empty reply"; });
        return true;
    }
};

Loopback::Loopback(std::shared_ptr<IPeripherals> implementation, Over over)
    : state_(std::make_unique<State>(
          over, over == Over::InProcess ? ostrel_standin::Transport::InProcess : ostrel_standin::Transport::Socket)) {
    if (over == Over::ChildProcess) {
        ADD_FAILURE() << "a loopback over a child process is made with Loopback(InChild{name}): the child makes "
                         "the implementation";
        return;
    }
    if (!implementation) {
        ADD_FAILURE() << "Loopback was given no implementation";
        return;
    }
    if (!state_->Claim()) return;
    Placeholder::Publish(std::move(implementation));
    state_->published = true;
}

Loopback::Loopback(InChild child)
    : state_(std::make_unique<State>(Over::ChildProcess, ostrel_standin::Transport::Socket)) {
    state_->childName = child.name;
    if (!state_->Claim()) return;
    if (!state_->runtime.Ok()) {
        ADD_FAILURE() << "no runtime directory of the loopback's own could be made";
        return;
    }
    state_->ready.emplace();
    state_->stop.emplace();
    state_->child = std::make_unique<detail::ChildProcess>(
        kRolePrefix + child.name, std::vector<std::string>{state_->ready->Environment(), state_->stop->Environment()});
    state_->stop->Started();
    if (!state_->child->Started()) {
        ADD_FAILURE() << "the child process serving '" << child.name << "' could not be started";
        state_->child.reset();
        return;
    }
    // Ready, or ended without serving (its output says why), within the child's patience.
    bool ready = false;
    const auto until = std::chrono::steady_clock::now() + detail::kChildPatience;
    while (!ready && state_->child->Running() && std::chrono::steady_clock::now() < until)
        ready = state_->ready->Expect(kReady, std::chrono::milliseconds(50));
    if (!ready) {
        state_->stop->Stop();
        ADD_FAILURE() << "the child process serving '" << child.name << "' did not start serving (exit code "
                      << state_->child->Wait() << "; its output is above)";
        state_->child.reset();
    }
}

Loopback::~Loopback() {
    const ::testing::AssertionResult result = TearDown();
    if (!result) ADD_FAILURE() << result.message();
}

std::shared_ptr<IPeripherals> Loopback::Connect() {
    if (state_->tornDown) {
        ADD_FAILURE() << "Loopback::Connect after the loopback was torn down";
        return nullptr;
    }
    const bool serving = state_->published || state_->child;
    std::shared_ptr<IPeripherals> root = serving ? IPeripherals::Connect() : nullptr;
    if (!root) {
        ADD_FAILURE() << "IPeripherals::Connect() found no service "
                      << (serving ? "at " + (Endpoint().empty() ? std::string("in this process") : Endpoint())
                                  : std::string("(the loopback failed to start)"));
        return nullptr;
    }
    if (auto proxy = std::dynamic_pointer_cast<quelt::proglibs::ostrel::IProxy>(root))
        state_->connections.push_back(proxy->GetConnectionHandler());
    return root;
}

::testing::AssertionResult Loopback::TearDown(std::chrono::milliseconds limit) {
    State& state = *state_;
    if (state.tornDown || !state.owner) {
        state.tornDown = true;
        return ::testing::AssertionSuccess();
    }
    state.tornDown = true;
    std::vector<std::string> failures;

    // Calls still made on the loopback's connections get the empty reply from here on.
    if (state.published) Placeholder::Unpublish();
    for (auto& weak : state.connections)
        if (auto connection = weak.lock()) ostrel_standin::Disconnect(connection);
    state.connections.clear();

    if (state.child) {
        state.stop->Stop();
        const int code = state.child->Wait();
        if (code != 0)
            failures.push_back("the child process serving '" + state.childName + "' " +
                               (code < 0 ? std::string("did not end in time and was killed")
                                         : "ended with exit code " + std::to_string(code)) +
                               " (what failed in it is in the output above)");
        state.child.reset();
    }
    if (state.published) ReleaseServer();

    const std::string left = LeftBehind(state.stubsBefore, limit);
    if (!left.empty()) failures.push_back(left);

    ostrel_standin::SetDispatchFailureHook({});
    ostrel_standin::CountRequests(false);
    loopbackAlive.store(false);

    if (failures.empty()) return ::testing::AssertionSuccess();
    std::string text = "Loopback torn down: " + failures.front();
    for (std::size_t i = 1; i < failures.size(); ++i) text += "; " + failures[i];
    return ::testing::AssertionFailure() << text;
}

std::string Loopback::Endpoint() const {
    return state_->over == Over::InProcess ? std::string() : state_->runtime.SocketFile();
}

Over Loopback::Transport() const {
    return state_->over;
}

}  // namespace quelt::iface::fenwari::testkit
