#include "fenwari/testing/Loopback.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "fenwari/Protocol.h"
#include "fenwari/testing/SimulatedService.h"
#include "fenwari_locks/Locks.h"
#include "ostrel/IProxy.h"
#include "ostrel_standin/Census.h"
#include "ostrel_standin/Faults.h"
#include "ostrel_standin/RegistryHandler.h"
#include "ostrel_standin/Socket.h"
#include "testkit/ChildProcess.h"
#include "trace_standin/Capture.h"

namespace quelt::iface::fenwari::testkit {

namespace {

// What a child started for a loopback finds in its role variable, before the service's name.
constexpr const char* kRolePrefix = "fenwari-testkit-service:";
constexpr char kReady = 'r';
// What a child prints when it starts serving (what it printed before, GoogleTest's banner, is not
// shown).
constexpr const char* kServingLine = "fenwari test kit: serving";
// The file to which a child writes its failures at its end, one a line, for the parent's result.
constexpr const char* kFailuresVariable = "FENWARI_TESTKIT_FAILURES";

unsigned long ProcessId() {
#ifdef _WIN32
    return static_cast<unsigned long>(_getpid());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

struct ChildServices {
    fenwari_locks::Mutex mutex;
    std::map<std::string, ServiceFactory> factories FENWARI_GUARDED_BY(mutex);
};
// Made on first use and never deleted, so it exists for whichever static initialiser comes first
// and outlasts static destruction.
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
    // The implementation is unregistered while its own transport is still in force. The transport
    // setting is saved and put back only after the placeholder too is unregistered, so the caller
    // sees no change.
    static void Withdraw() {
        UnregisterServer();
        const auto transport = ostrel_standin::CurrentTransport();
        ostrel_standin::SetTransport(ostrel_standin::Transport::InProcess);
        RegisterServer(std::make_shared<Placeholder>());
        UnregisterServer();
        ostrel_standin::SetTransport(transport);
    }
};

// Each line goes on a row of its own, indented by two spaces: {"a", "b"} gives "\n  a\n  b", and
// an empty list gives an empty text.
std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += "\n  " + line;
    return text;
}

// How long the objects left registered stay the same, with no call being served, before the wait
// for them ends: releases in flight arrive within it, and a leak does not cost the whole limit.
constexpr std::chrono::milliseconds kSettled{250};

std::string InFlight(int calls, std::chrono::milliseconds limit) {
    return std::to_string(calls) + " call(s) still being served " + std::to_string(limit.count()) +
           " ms after the loopback began to close its connections (torn down while calls were in flight)";
}

// Asks `left` until it gives nothing (and, with `inService`, no call is being served any more), at
// most until `deadline` and no longer than kSettled once its answer stays the same with no call
// being served; its last answer.
std::vector<std::string> Settle(const std::function<std::vector<std::string>()>& left,
                                std::chrono::steady_clock::time_point deadline, int* inService = nullptr) {
    std::vector<std::string> last = left();
    int serving = ostrel_standin::TakeCensus().requestsInService;
    auto since = std::chrono::steady_clock::now();
    while (!(last.empty() && (serving == 0 || !inService))) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (serving == 0 && now - since >= kSettled)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto next = left();
        serving = ostrel_standin::TakeCensus().requestsInService;
        if (next != last || serving > 0) since = std::chrono::steady_clock::now();
        last = std::move(next);
    }
    if (inService) *inService = serving;
    return last;
}

// Waits (as Settle) until the objects registered in this process are back to `stubs` and no
// request is being served; what is left otherwise, empty when nothing is. `limit` is the whole
// wait, for the message.
std::string LeftBehind(std::size_t stubs, std::chrono::steady_clock::time_point deadline,
                       std::chrono::milliseconds limit) {
    ostrel_standin::Census census;
    int serving = 0;
    Settle(
        [&] {
            census = ostrel_standin::TakeCensus();
            return census.stubs <= stubs ? std::vector<std::string>() : census.registered;
        },
        deadline, &serving);
    census.requestsInService = serving;
    std::ostringstream left;
    if (census.requestsInService > 0) left << InFlight(census.requestsInService, limit);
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
        const int code = Serve(std::string(role).substr(prefix.size()));
        std::fflush(nullptr);
        std::_Exit(code);
    }

private:
    static int Serve(const std::string& name) {
        // What the child prints from here on is the parent's to show, line by line.
        std::printf("%s\n", kServingLine);
        std::fflush(stdout);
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
        const std::string left = LeftBehind(before, std::chrono::steady_clock::now() + kDefaultWait, kDefaultWait);
        if (!left.empty()) ADD_FAILURE() << "in the child process serving '" << name << "': " << left;
        ostrel_standin::SetDispatchFailureHook({});
        ostrel_standin::CountRequests(false);
        // Each failure in one line, for the parent's result.
        const auto& results = ::testing::UnitTest::GetInstance()->ad_hoc_test_result();
        const char* path = std::getenv(kFailuresVariable);
        std::FILE* failures = path ? std::fopen(path, "w") : nullptr;
        for (int i = 0; failures && i < results.total_part_count(); ++i) {
            const auto& part = results.GetTestPartResult(i);
            if (!part.failed()) continue;
            std::string message = part.message();
            const std::string failed = "Failed\n";  // what ADD_FAILURE puts before the words
            if (message.rfind(failed, 0) == 0) message.erase(0, failed.size());
            for (char& c : message)
                if (c == '\n') c = ' ';
            std::string line;
            if (const char* file = part.file_name())
                line += std::string(file) + ":" + std::to_string(part.line_number()) + ": ";
            std::fprintf(failures, "%s%s\n", line.c_str(), message.c_str());
        }
        if (failures) std::fclose(failures);
        std::fflush(stdout);
        return results.Failed() ? 1 : 0;
    }
};

// Added during static initialisation, so it is in place before the tests are run. GoogleTest owns
// the environment; the variable exists only to run the call.
[[maybe_unused]] ::testing::Environment* const childEnvironment =
    ::testing::AddGlobalTestEnvironment(new ChildServiceEnvironment);

// True from a successful Claim until the owner's TearDown has finished.
std::atomic<bool> loopbackAlive{false};

namespace protocol = quelt::iface::fenwari::protocol;
using quelt::proglibs::ostrel::ByteStream;
using quelt::proglibs::ostrel::ConnectionHandler;
using quelt::proglibs::ostrel::IProxy;

// The method ids that a fault's method names: "registerClient" or "SnmpSettings.getEnabled".
std::set<std::int32_t> MethodIds(const std::string& method) {
    std::set<std::int32_t> ids;
    const auto dot = method.find('.');
    const std::string interface = dot == std::string::npos ? std::string() : method.substr(0, dot);
    const std::string name = dot == std::string::npos ? method : method.substr(dot + 1);
    for (const auto& info : protocol::kMethods) {
        if (name != info.name) continue;
        const std::string of = info.interface->name;
        if (interface.empty() || interface == of || interface == "I" + of) ids.insert(info.id);
    }
    return ids;
}

// Whether the method is served by the server: a call, not a callback into the client.
bool ServedByServer(std::int32_t id) {
    const auto* method = protocol::FindMethod(id);
    return method && method->interface->implementedOn == protocol::Side::Server;
}

// The interface of a proxy, as the runtime names its objects ("ServerSession").
std::string InterfaceOf(IProxy* proxy) {
    if (dynamic_cast<IServerSession*>(proxy)) return protocol::kServerSession.name;
    if (dynamic_cast<IConsole*>(proxy)) return protocol::kConsole.name;
    if (dynamic_cast<IPeripherals*>(proxy)) return protocol::kPeripherals.name;
    if (dynamic_cast<ISnmpSettings*>(proxy)) return protocol::kSnmpSettings.name;
    if (dynamic_cast<IWsdPrintSettings*>(proxy)) return protocol::kWsdPrintSettings.name;
    if (dynamic_cast<IButtonNotifications*>(proxy)) return protocol::kButtonNotifications.name;
    if (dynamic_cast<IPrimarySleepButtonNotifications*>(proxy)) return protocol::kPrimarySleepButtonNotifications.name;
    if (dynamic_cast<IPeripheralsStateNotifications*>(proxy)) return protocol::kPeripheralsStateNotifications.name;
    if (dynamic_cast<IPeripheralsLightNotifications*>(proxy)) return protocol::kPeripheralsLightNotifications.name;
    return "an object";
}

// The faults of a loopback, shared with the runtime's request hook, which may run on any serving
// thread and outlive a Remove.
class FaultTable {
public:
    int Add(const Fault& fault, std::set<std::int32_t> ids) {
        std::lock_guard<std::mutex> guard(mutex_);
        const int id = nextId_++;
        entries_.emplace(id, Entry{fault, std::move(ids), fault.Calls()});
        hits_[id] = 0;
        return id;
    }
    void Remove(int id) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            entries_.erase(id);
            removed_.insert(id);
        }
        changed_.notify_all();
    }
    void Clear() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            entries_.clear();
            ++cleared_;
        }
        changed_.notify_all();
    }
    void UseClock(std::shared_ptr<TestClock> clock) {
        std::lock_guard<std::mutex> guard(mutex_);
        clock_ = std::move(clock);
    }
    int Hits(int id) const {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto at = hits_.find(id);
        return at == hits_.end() ? 0 : at->second;
    }

    // The request hook: the first fault that matches the request acts on it.
    std::shared_ptr<ByteStream> Serve(const ostrel_standin::ServedRequest& request,
                                      const ostrel_standin::ServeRequest& serve) {
        const bool atClient = request.end && !request.end->IsServer();
        std::optional<Fault> fault;
        int id = 0;
        std::uint64_t epoch = 0;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (auto at = entries_.begin(); at != entries_.end(); ++at) {
                Entry& entry = at->second;
                const bool matches =
                    entry.fault.What() == Fault::Kind::HoldCallbacks ? atClient : entry.ids.count(request.methodId) > 0;
                if (!matches) continue;
                fault = entry.fault;
                id = at->first;
                epoch = cleared_;
                ++hits_[id];
                if (entry.left > 0 && --entry.left == 0) entries_.erase(at);
                break;
            }
        }
        if (!fault) return serve();
        switch (fault->What()) {
            case Fault::Kind::BreakBefore: ostrel_standin::Disconnect(request.end); return nullptr;
            case Fault::Kind::BreakAfter: {
                auto reply = serve();
                ostrel_standin::Disconnect(request.end);
                return nullptr;
            }
            case Fault::Kind::EmptyReply: return nullptr;
            case Fault::Kind::MalformedReply: return std::make_shared<ByteStream>();
            case Fault::Kind::Delay:
            case Fault::Kind::HoldCallbacks: {
                // Until the time has passed (on the test's clock, when it gave one) or the fault is
                // removed.
                std::unique_lock<std::mutex> lock(mutex_);
                const auto ended = [&] { return removed_.count(id) > 0 || cleared_ != epoch; };
                if (const std::shared_ptr<TestClock> clock = clock_) {
                    const auto until = clock->Now() + fault->Duration();
                    // The clock tells nobody when it moves: looked at every 2 ms.
                    while (!ended() && clock->Now() < until) changed_.wait_for(lock, std::chrono::milliseconds(2));
                } else {
                    changed_.wait_until(lock, std::chrono::steady_clock::now() + fault->Duration(), ended);
                }
                lock.unlock();
                return serve();
            }
        }
        return serve();
    }

private:
    struct Entry {
        Fault fault;
        std::set<std::int32_t> ids;
        int left;  // calls it still applies to; 0 for every call
    };
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Entry> entries_;
    std::map<int, int> hits_;           // kept after a fault goes
    std::set<int> removed_;             // by Remove, which ends their waits
    std::shared_ptr<TestClock> clock_;  // what delays are measured on; the steady clock without one
    std::uint64_t cleared_ = 0;         // counts Clear, which ends every wait
    int nextId_ = 1;
};

}  // namespace

Fault Fault::BreakBefore(const std::string& method) {
    return Fault(Kind::BreakBefore, method, std::chrono::milliseconds(0));
}
Fault Fault::BreakAfter(const std::string& method) {
    return Fault(Kind::BreakAfter, method, std::chrono::milliseconds(0));
}
Fault Fault::Delay(const std::string& method, std::chrono::milliseconds delay) {
    return Fault(Kind::Delay, method, delay);
}
Fault Fault::EmptyReply(const std::string& method) {
    return Fault(Kind::EmptyReply, method, std::chrono::milliseconds(0));
}
Fault Fault::MalformedReply(const std::string& method) {
    return Fault(Kind::MalformedReply, method, std::chrono::milliseconds(0));
}
Fault Fault::HoldCallbacks(std::chrono::milliseconds duration) {
    return Fault(Kind::HoldCallbacks, std::string(), duration);
}

Fault Fault::Times(int calls) const {
    Fault counted = *this;
    counted.calls_ = calls < 1 ? 1 : calls;
    return counted;
}

std::string Fault::Describe() const {
    std::string text;
    switch (kind_) {
        case Kind::BreakBefore: text = "a broken connection when " + method_ + " is called"; break;
        case Kind::BreakAfter: text = "a broken connection after " + method_ + " is served"; break;
        case Kind::Delay: text = "a delay of " + std::to_string(duration_.count()) + " ms to " + method_; break;
        case Kind::EmptyReply: text = "the empty reply to " + method_; break;
        case Kind::MalformedReply: text = "a malformed reply to " + method_; break;
        case Kind::HoldCallbacks: text = "callbacks held back for " + std::to_string(duration_.count()) + " ms"; break;
    }
    if (calls_ > 0) text += " (" + std::to_string(calls_) + (calls_ == 1 ? " call)" : " calls)");
    return text;
}

std::ostream& operator<<(std::ostream& out, const Fault& fault) {
    return out << fault.Describe();
}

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

namespace {

// The output of a child, its standard output and error through one pipe: shown line by line with
// the child's name before each, from the time it starts serving (GoogleTest's banner before is
// the parent's run, not the child's).
class ChildOutput {
public:
    explicit ChildOutput(const std::string& name) : prefix_("[child serving '" + name + "'] ") {
#ifdef _WIN32
        // Neither end is inherited: the child gets a copy of the write end (ChildProcess), so that
        // no other child holds it and the reading ends with this one.
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        if (!CreatePipe(&read, &write, nullptr, 0)) return;
        read_ = read;
        writeEnd_ = _open_osfhandle(reinterpret_cast<std::intptr_t>(write), 0);
        if (writeEnd_ < 0) CloseHandle(write);
#else
        int fds[2];
        if (pipe(fds) != 0) return;
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        readEnd_ = fds[0];
        writeEnd_ = fds[1];
#endif
    }
    ~ChildOutput() {
        Started();
        Finish();
#ifdef _WIN32
        if (read_) CloseHandle(read_);
#else
        if (readEnd_ >= 0) close(readEnd_);
#endif
    }
    ChildOutput(const ChildOutput&) = delete;
    ChildOutput& operator=(const ChildOutput&) = delete;

    // The descriptor that the child writes to, -1 without a pipe.
    int WriteEnd() const {
        return writeEnd_;
    }
    // Once the child has it: the parent's copy goes, so that the reading ends with the child.
    void Started() {
        if (writeEnd_ < 0) return;
#ifdef _WIN32
        _close(writeEnd_);
        const bool readable = read_ != nullptr;
#else
        close(writeEnd_);
        const bool readable = readEnd_ >= 0;
#endif
        writeEnd_ = -1;
        if (readable && !reader_.joinable()) reader_ = std::thread([this] { Read(); });
    }
    // Once the child has ended: what it printed has been shown.
    void Finish() {
        if (reader_.joinable()) reader_.join();
    }

private:
    // The next bytes of the child's output; 0 once every writer has closed the pipe.
    std::size_t ReadSome(char* buffer, std::size_t size) {
#ifdef _WIN32
        DWORD got = 0;
        if (!ReadFile(read_, buffer, static_cast<DWORD>(size), &got, nullptr)) return 0;  // broken: the child ended
        return got;
#else
        for (;;) {
            const ssize_t got = read(readEnd_, buffer, size);
            if (got < 0 && errno == EINTR) continue;
            return got < 0 ? 0 : static_cast<std::size_t>(got);
        }
#endif
    }
    void Read() {
        std::string pending;
        char buffer[4096];
        for (std::size_t got; (got = ReadSome(buffer, sizeof buffer)) > 0;) {
            pending.append(buffer, got);
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                Line(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        if (!pending.empty()) Line(pending);
    }
    void Line(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();  // a Windows child's text mode
        if (!serving_) {
            serving_ = line == kServingLine;
            return;
        }
        std::fprintf(stdout, "%s%s\n", prefix_.c_str(), line.c_str());
        std::fflush(stdout);
    }

    const std::string prefix_;
#ifdef _WIN32
    HANDLE read_ = nullptr;
#else
    int readEnd_ = -1;
#endif
    int writeEnd_ = -1;
    std::thread reader_;
    bool serving_ = false;  // the reader's own
};

}  // namespace

struct Loopback::State {
    State(Over mode, ostrel_standin::Transport transport, Site made) : over(mode), runtime(transport), site(made) {}

    const Over over;
    IsolatedRuntime runtime;
    const Site site;
    bool owner = false;  // the one loopback of the process
    bool published = false;
    bool tornDown = false;
    std::size_t stubsBefore = 0;
    std::weak_ptr<IPeripherals> implementation;  // to publish again on a restart
    std::weak_ptr<SimulatedService> simulated;   // its calls into clients end before the checks
    std::string childName;
    std::optional<detail::SignalPipe> ready;
    std::optional<detail::StopPipe> stop;
    std::unique_ptr<detail::ChildProcess> child;
    std::string failuresFile;  // where the child writes its failures
    std::unique_ptr<ChildOutput> output;
    std::vector<std::weak_ptr<ConnectionHandler>> connections;
    std::shared_ptr<FaultTable> faults = std::make_shared<FaultTable>();
    bool hooked = false;
    // The closing of a teardown, which goes on past a limit that it outlasts, until the loopback
    // goes; the reports that it causes are kept out of the output meanwhile.
    std::thread closer;
    std::vector<std::string> closingFailures;  // written by the closer
    std::optional<trace_standin::Capture> quiet;
    bool finished = false;

    // Takes the process's one loopback; false with a failure of the test when another one lives.
    bool Claim() {
        if (loopbackAlive.exchange(true)) {
            ADD_FAILURE_AT(site.file, site.line)
                << "a Loopback is alive already: the library publishes one service per process, so "
                   "a test makes one loopback at a time";
            return false;
        }
        owner = true;
        stubsBefore = ostrel_standin::TakeCensus().stubs;
        ostrel_standin::CountRequests(true);
        ostrel_standin::SetDispatchFailureHook([at = site](const std::string& line) {
            ADD_FAILURE_AT(at.file, at.line) << line << "; the caller got the empty reply";
        });
        return true;
    }

    void Publish(std::shared_ptr<IPeripherals> what) {
        implementation = what;
        simulated = std::dynamic_pointer_cast<SimulatedService>(what);
        Placeholder::Publish(std::move(what));
        published = true;
    }

    // Starts the child that serves `childName`; false, with a failure, when it does not serve.
    bool StartChild(const Site& at) {
        ready.emplace();
        stop.emplace();
        static std::atomic<unsigned> started{0};
        failuresFile =
            (std::filesystem::temp_directory_path() / ("fenwari-testkit-" + std::to_string(ProcessId()) + "-" +
                                                       std::to_string(started.fetch_add(1)) + ".failures"))
                .string();
        const std::vector<std::string> environment{ready->Environment(), stop->Environment(),
                                                   std::string(kFailuresVariable) + "=" + failuresFile};
        output = std::make_unique<ChildOutput>(childName);
        child = std::make_unique<detail::ChildProcess>(kRolePrefix + childName, environment, output->WriteEnd(),
                                                       output->WriteEnd());
        output->Started();
        stop->Started();
        if (!child->Started()) {
            ADD_FAILURE_AT(at.file, at.line) << "the child process serving '" << childName << "' could not be started";
            child.reset();
            return false;
        }
        // Ready, or ended without serving (its output says why), within the child's patience.
        bool serving = false;
        const auto until = std::chrono::steady_clock::now() + detail::kChildPatience;
        while (!serving && child->Running() && std::chrono::steady_clock::now() < until)
            serving = ready->Expect(kReady, std::chrono::milliseconds(50));
        if (!serving) {
            stop->Stop();
            const int code = child->Wait();
            const std::string failed = ChildFailures();
            ADD_FAILURE_AT(at.file, at.line)
                << "the child process serving '" << childName << "' did not start serving (exit code " << code
                << "; its output is above)" << failed;
            child.reset();
        }
        return serving;
    }

    // Once the child has ended: "; what failed in it: ...", empty when it reported no failure.
    std::string ChildFailures() {
        if (output) output->Finish();
        output.reset();
        std::string text;
        std::ifstream in(failuresFile);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) text += (text.empty() ? "; what failed in it: " : "; ") + line;
        in.close();
        std::error_code ignored;
        std::filesystem::remove(failuresFile, ignored);
        return text;
    }

    // Stops the child; what went wrong, empty when it ended well.
    std::string StopChild() {
        if (!child) return {};
        stop->Stop();
        const int code = child->Wait();
        child.reset();
        const std::string failed = ChildFailures();
        if (code == 0 && failed.empty()) return {};
        return "the child process serving '" + childName + "' " +
               (code < 0 ? std::string("did not end in time and was killed")
                         : "ended with exit code " + std::to_string(code)) +
               " (its output is above)" + failed;
    }

    void Break() {
        for (auto& weak : connections)
            if (auto connection = weak.lock()) ostrel_standin::Disconnect(connection);
    }

    // The objects that the program holds on the loopback's connections, one line each: the
    // proxies of each connection but its root.
    std::vector<std::string> Held() const {
        std::vector<std::string> lines;
        for (const auto& weak : connections) {
            auto connection = weak.lock();
            auto* end = dynamic_cast<ostrel_standin::RegistryHandler*>(connection.get());
            if (!end) continue;
            const bool connected = ostrel_standin::IsConnected(connection);
            for (const auto& [id, proxy] : end->Proxies())
                if (id != 0)
                    lines.push_back(InterfaceOf(proxy.get()) + " #" + std::to_string(id) + " on a client end" +
                                    (connected ? "" : " (its connection lost)"));
        }
        return lines;
    }

    void StopFaults() {
        faults->Clear();
        if (hooked) ostrel_standin::SetRequestHook({});
        hooked = false;
    }

    // What a teardown closes, on the closer's thread: what it found wrong goes to closingFailures.
    void Close() {
        if (published) Placeholder::Unpublish();
        Break();
        connections.clear();
        const std::string child = StopChild();
        if (!child.empty()) closingFailures.push_back(child);
        if (published) ReleaseServer();
        // The service's calls into clients of closed connections return at once: let them (on the
        // steady clock, whatever clock the test gave the service).
        Deadline patience(kDefaultWait);
        if (auto service = simulated.lock()) service->WaitForClients(patience);
    }

    // The end of a teardown, once the closer is done.
    void Finish() {
        if (finished || !owner) return;
        finished = true;
        if (closer.joinable()) closer.join();
        ostrel_standin::SetDispatchFailureHook({});
        ostrel_standin::CountRequests(false);
        quiet.reset();
        loopbackAlive.store(false);
    }
};

Loopback::Loopback(std::shared_ptr<IPeripherals> implementation, Over over, Site site)
    : state_(std::make_unique<State>(
          over, over == Over::InProcess ? ostrel_standin::Transport::InProcess : ostrel_standin::Transport::Socket,
          site)) {
    if (over == Over::ChildProcess) {
        ADD_FAILURE_AT(site.file, site.line) << "a loopback over a child process is made with "
                                                "Loopback(InChild{name}): the child makes the implementation";
        return;
    }
    if (!implementation) {
        ADD_FAILURE_AT(site.file, site.line) << "Loopback was given no implementation";
        return;
    }
    if (!state_->Claim()) return;
    state_->Publish(std::move(implementation));
}

Loopback::Loopback(InChild child, Site site)
    : state_(std::make_unique<State>(Over::ChildProcess, ostrel_standin::Transport::Socket, site)) {
    state_->childName = child.name;
    if (!state_->Claim()) return;
    if (!state_->runtime.Ok()) {
        ADD_FAILURE_AT(site.file, site.line) << "no runtime directory of the loopback's own could be made";
        return;
    }
    state_->StartChild(site);
}

Loopback::~Loopback() {
    const ::testing::AssertionResult result = TearDown();
    if (!result) ADD_FAILURE_AT(state_->site.file, state_->site.line) << result.message();
    state_->Finish();
}

std::shared_ptr<IPeripherals> Loopback::Connect(Site site) {
    if (state_->tornDown) {
        ADD_FAILURE_AT(site.file, site.line) << "Loopback::Connect after the loopback was torn down";
        return nullptr;
    }
    const bool serving = state_->published || state_->child;
    std::shared_ptr<IPeripherals> root = serving ? IPeripherals::Connect() : nullptr;
    if (!root) {
        ADD_FAILURE_AT(site.file, site.line)
            << "IPeripherals::Connect() found no service "
            << (serving ? "at " + (Endpoint().empty() ? std::string("in this process") : Endpoint())
                        : std::string("(the loopback failed to start)"));
        return nullptr;
    }
    if (auto proxy = std::dynamic_pointer_cast<IProxy>(root))
        state_->connections.push_back(proxy->GetConnectionHandler());
    return root;
}

int Loopback::Inject(const Fault& fault, Site site) {
    State& state = *state_;
    if (state.tornDown || !state.owner) {
        ADD_FAILURE_AT(site.file, site.line) << "Loopback::Inject(" << fault << ") on a loopback that does not serve";
        return 0;
    }
    std::set<std::int32_t> ids;
    if (fault.What() != Fault::Kind::HoldCallbacks) {
        ids = MethodIds(fault.Method());
        if (ids.empty()) {
            ADD_FAILURE_AT(site.file, site.line)
                << "Loopback::Inject(" << fault << "): no interface has a method '" << fault.Method() << "'";
            return 0;
        }
        if (state.over == Over::ChildProcess) {
            for (const auto id : ids) {
                if (!ServedByServer(id)) continue;
                ADD_FAILURE_AT(site.file, site.line)
                    << "Loopback::Inject(" << fault << "): over a child process the service's methods are served "
                    << "there, out of the loopback's reach; faults apply to the callbacks into this process";
                return 0;
            }
        }
    }
    const int id = state.faults->Add(fault, std::move(ids));
    if (!state.hooked) {
        std::shared_ptr<FaultTable> table = state.faults;
        ostrel_standin::SetRequestHook(
            [table](const ostrel_standin::ServedRequest& request, const ostrel_standin::ServeRequest& serve) {
                return table->Serve(request, serve);
            });
        state.hooked = true;
    }
    return id;
}

void Loopback::Remove(int fault) {
    state_->faults->Remove(fault);
}

void Loopback::RemoveFaults() {
    state_->faults->Clear();
}

int Loopback::Hits(int fault) const {
    return state_->faults->Hits(fault);
}

void Loopback::UseClock(std::shared_ptr<TestClock> clock) {
    state_->faults->UseClock(std::move(clock));
}

void Loopback::BreakConnections() {
    state_->Break();
}

void Loopback::Restart(std::shared_ptr<IPeripherals> next, Site site) {
    State& state = *state_;
    if (state.tornDown || !state.owner) {
        ADD_FAILURE_AT(site.file, site.line) << "Loopback::Restart on a loopback that does not serve";
        return;
    }
    if (state.over == Over::ChildProcess) {
        if (next)
            ADD_FAILURE_AT(site.file, site.line)
                << "Loopback::Restart over a child process takes no implementation: the child makes it";
        state.Break();
        const std::string ended = state.StopChild();
        if (!ended.empty()) ADD_FAILURE_AT(site.file, site.line) << "restarting: " << ended;
        state.StartChild(site);
        return;
    }
    std::shared_ptr<IPeripherals> implementation = next ? std::move(next) : state.implementation.lock();
    if (state.published) Placeholder::Unpublish();
    state.Break();
    ReleaseServer();
    state.published = false;
    if (!implementation) {
        ADD_FAILURE_AT(site.file, site.line)
            << "Loopback::Restart: nothing to publish again (the implementation before is gone; give one)";
        return;
    }
    state.Publish(std::move(implementation));
}

::testing::AssertionResult Loopback::TearDown(std::chrono::milliseconds limit) {
    State& state = *state_;
    if (state.tornDown || !state.owner) {
        state.tornDown = true;
        return ::testing::AssertionSuccess();
    }
    state.tornDown = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> failures;

    // Calls that faults hold or delay go on first.
    state.StopFaults();
    // What the program still holds, before the closing lets it go (a callback that is still
    // running may hold a proxy for a moment).
    const auto held = Settle([&state] { return state.Held(); }, deadline);
    if (!held.empty())
        failures.push_back(std::to_string(held.size()) +
                           " object(s) that the program still holds on the loopback's connections (kept by a "
                           "variable, or by a cycle such as an observer that holds its own session):" +
                           Lines(held));

    state.quiet.emplace();
    const bool hadChild = state.child != nullptr;
    std::promise<void> closed;
    auto done = closed.get_future();
    state.closer = std::thread([&state, closed = std::move(closed)]() mutable {
        state.Close();
        closed.set_value();
    });
    if (done.wait_until(deadline) == std::future_status::ready) {
        state.closer.join();
        for (auto& failure : state.closingFailures) failures.push_back(failure);
        const std::string left = LeftBehind(state.stubsBefore, deadline, limit);
        if (!left.empty()) failures.push_back(left);
        state.Finish();
    } else {
        // The closing waits for what is still served: said now, finished when the loopback goes
        // (what it reports from here on is printed: the captures of the process nest in the
        // order of their making, and a test's own may go before the loopback).
        state.quiet.reset();
        const auto census = ostrel_standin::TakeCensus();
        if (census.requestsInService > 0) failures.push_back(InFlight(census.requestsInService, limit));
        if (census.requestsInService == 0)
            failures.push_back(
                "the loopback had not closed its connections " + std::to_string(limit.count()) +
                " ms after it began to" +
                (hadChild ? " (or the child process serving '" + state.childName + "' had not ended)" : std::string()));
    }

    if (failures.empty()) return ::testing::AssertionSuccess();
    std::string text = "Loopback torn down: " + failures.front();
    for (std::size_t i = 1; i < failures.size(); ++i) text += "; " + failures[i];
    return ::testing::AssertionFailure() << text;
}

// Empty in-process, where there is no socket file; Connect's message relies on that to say "in
// this process".
std::string Loopback::Endpoint() const {
    return state_->over == Over::InProcess ? std::string() : state_->runtime.SocketFile();
}

Over Loopback::Transport() const {
    return state_->over;
}

}  // namespace quelt::iface::fenwari::testkit
