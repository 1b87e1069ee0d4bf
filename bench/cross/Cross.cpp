// Calls between processes: the peripherals service in a process of its own, called through the
// public API from this process and from client processes, against raw Unix-socket ping-pongs of
// the same bytes between two processes (blocking, and polling briefly before blocking), and
// against Cap'n Proto RPC and gRPC over the same kind of socket when they are built in. The calls
// from this process run with the runtime's default poll budget on both ends and, against a second
// service process, with polling off on both ends; the void call and getVersion and their raw
// ping-pongs also report the CPU time per call of each end and the spread of the calls' times
// (median, p99, p99.9, the share over the poll budget and the longest run of those). Many callers
// run free, each as fast as it goes for a while, and report calls per second. Also the service's
// threads and resident memory per connected client, the CPU that idle connections cost, and encode
// + decode of the light update lists that the largest calls carry.

#include "Cross.h"

#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "Values.h"
#include "fenwari/IPeripherals.h"
#include "ostrel_standin/Frame.h"
#include "ostrel_standin/Limits.h"
#include "ostrel_standin/Socket.h"

namespace bench::cross {

namespace {

namespace ostrel = quelt::proglibs::ostrel;

constexpr std::int32_t kVersion = 12;
constexpr int kWarmUpCalls = 64;
// How long the helpers call (or make round trips), each as fast as it goes, per benchmark
// iteration of the many-caller rows.
constexpr std::chrono::milliseconds kRound{50};
// How long a polling ping-pong side tries recv(MSG_DONTWAIT), and a shared-memory side spins,
// before it blocks: as long as the runtime's waiting readers poll by default.
// The runtime's default, or FENWARI_BENCH_POLL_US (microseconds) to try another budget in this
// process, its helpers and the raw ping-pongs alike.
const std::chrono::microseconds kPollBudget = [] {
    const char* value = std::getenv("FENWARI_BENCH_POLL_US");
    if (!value) return ostrel_standin::kDefaultPollBudget;
    return std::clamp(std::chrono::microseconds(std::atoll(value)), std::chrono::microseconds(0),
                      ostrel_standin::kMaxPollBudget);
}();
// The list sizes of the payload benchmarks.
constexpr std::size_t kListSizes[] = {1, 16, 256, 4096};
// Threads on one connection; client processes and raw pairs (beyond the cores too).
constexpr int kCallers[] = {1, 2, 4, 8, 16};
constexpr int kProcesses[] = {1, 2, 4, 8, 16, 32, 64};
// Idle clients whose CPU is counted, and for how long (FENWARI_BENCH_IDLE_S seconds, default 10).
constexpr int kIdleClients[] = {1, 100};
const std::chrono::seconds kIdleWindow{[] {
    const char* value = std::getenv("FENWARI_BENCH_IDLE_S");
    return value ? std::max(1LL, std::atoll(value)) : 10LL;
}()};

// The CPU time per iteration that this process and the far one (an echo or a service process)
// spend over a benchmark's timed loop, as the counters cpu_caller_ns and cpu_far_ns: Start right
// before the loop, Finish right after it, so that the set-up is not counted.
class CpuPerCall {
public:
    explicit CpuPerCall(pid_t far) : far_(far) {}

    void Start() {
        farStart_ = CpuTimeNs(far_);
        callerStart_ = CpuTimeNs(0);
    }
    void Finish(benchmark::State& state) const {
        const std::int64_t caller = CpuTimeNs(0);
        const std::int64_t far = CpuTimeNs(far_);
        if (state.iterations() == 0 || callerStart_ < 0 || caller < 0 || farStart_ < 0 || far < 0) return;
        const auto calls = static_cast<double>(state.iterations());
        state.counters["cpu_caller_ns"] = static_cast<double>(caller - callerStart_) / calls;
        state.counters["cpu_far_ns"] = static_cast<double>(far - farStart_) / calls;
    }

private:
    const pid_t far_;
    std::int64_t callerStart_ = -1;
    std::int64_t farStart_ = -1;
};

// The time of each call of a benchmark's timed loop, and their spread as counters: p50_ns,
// p99_ns, p999_ns, the share of calls that took longer than the poll budget (over_budget) and the
// longest run of such calls one after another (over_budget_run). Room for every iteration is made
// before the loop; a call costs two clock reads more.
class CallTimes {
public:
    explicit CallTimes(benchmark::State& state) { times_.reserve(static_cast<std::size_t>(state.max_iterations)); }

    template <class Call>
    void Time(Call&& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const auto end = std::chrono::steady_clock::now();
        if (times_.size() < times_.capacity()) times_.push_back((end - start).count());
    }

    void Finish(benchmark::State& state) {
        if (times_.empty()) return;
        const std::int64_t budget = std::chrono::nanoseconds(kPollBudget).count();
        std::int64_t over = 0;
        std::int64_t run = 0;
        std::int64_t longest = 0;
        for (const std::int64_t time : times_) {
            run = time > budget ? run + 1 : 0;
            over += time > budget;
            longest = std::max(longest, run);
        }
        std::sort(times_.begin(), times_.end());
        const auto at = [this](double share) {
            const auto index = static_cast<std::size_t>(share * static_cast<double>(times_.size() - 1));
            return static_cast<double>(times_[index]);
        };
        state.counters["p50_ns"] = at(0.5);
        state.counters["p99_ns"] = at(0.99);
        state.counters["p999_ns"] = at(0.999);
        state.counters["over_budget"] = static_cast<double>(over) / static_cast<double>(times_.size());
        state.counters["over_budget_run"] = static_cast<double>(longest);
    }

private:
    std::vector<std::int64_t> times_;
};

// An environment variable set for a scope, as it was afterwards.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* const name_;
    std::optional<std::string> old_;
};

// This process's poll budget for a scope, as it was afterwards.
class ScopedPollBudget {
public:
    explicit ScopedPollBudget(std::chrono::microseconds budget) : old_(ostrel_standin::PollBudget()) {
        ostrel_standin::SetPollBudget(budget);
    }
    ~ScopedPollBudget() { ostrel_standin::SetPollBudget(old_); }
    ScopedPollBudget(const ScopedPollBudget&) = delete;
    ScopedPollBudget& operator=(const ScopedPollBudget&) = delete;

private:
    const std::chrono::microseconds old_;
};

// ---- The service, as a server program writes it.

class ServedConsole : public fw::IConsole {
public:
    fw::ConsoleAttributes getAttributes() override { return attributes_; }
    void setAttributes(const fw::ConsoleAttributes&) override {}
    void signalConsole() override {}
    std::int32_t getVersion() override { return kVersion; }
    std::int32_t getModel() override { return 3400; }
    bool isMultiTouchConsolePossible() override { return true; }
    bool getMultiTouchConsole() override { return false; }
    bool setMultiTouchConsole(bool) override { return false; }

private:
    const fw::ConsoleAttributes attributes_ = SampleConsoleAttributes();
};

class ServedSession : public fw::IServerSession {
public:
    explicit ServedSession(std::shared_ptr<fw::IConsole> console) : console_(std::move(console)) {}

    void registerButtonObserver(std::shared_ptr<fw::IButtonNotifications>) override {}
    void sendButton(fw::Button) override {}
    void updateLights(const std::vector<fw::LightUpdate>&) override {}
    void setFirstFlag(bool) override {}
    void setSecondFlag(bool) override {}
    void setThirdFlag(bool) override {}
    std::shared_ptr<fw::IConsole> registerConsoleObserver() override { return console_; }
    void registerPeripheralsStateObserver(std::shared_ptr<fw::IPeripheralsStateNotifications>) override {}
    void registerPrimarySleepButtonObserver(std::shared_ptr<fw::IPrimarySleepButtonNotifications>) override {}
    void registerPeripheralsLightObserver(std::shared_ptr<fw::IPeripheralsLightNotifications>) override {}
    void signalSession() override {}

private:
    const std::shared_ptr<fw::IConsole> console_;
};

class ServedPeripherals : public fw::IPeripherals {
public:
    static void Start(std::shared_ptr<ServedPeripherals> service) { RegisterServer(std::move(service)); }
    static void Stop() { UnregisterServer(); }

    // A session per client, as the service has.
    std::shared_ptr<fw::IServerSession> registerClient(std::string) override {
        return std::make_shared<ServedSession>(console_);
    }
    void registerSnmpSettings(std::string, std::shared_ptr<fw::ISnmpSettings>) override {}
    void unregisterSnmpSettings(std::shared_ptr<fw::ISnmpSettings>) override {}
    void registerWsdPrintSettings(std::string, std::shared_ptr<fw::IWsdPrintSettings>) override {}
    void unregisterWsdPrintSettings(std::shared_ptr<fw::IWsdPrintSettings>) override {}

private:
    const std::shared_ptr<fw::IConsole> console_ = std::make_shared<ServedConsole>();
};

int Serve() {
    ServedPeripherals::Start(std::make_shared<ServedPeripherals>());
    if (!WriteAll(1, &kReady, 1)) return 1;
    AwaitEndOfInput();
    ServedPeripherals::Stop();
    return 0;
}

// ---- A client, as a client program writes it.

struct Client {
    std::shared_ptr<fw::IPeripherals> root;
    std::shared_ptr<fw::IServerSession> session;
    std::shared_ptr<fw::IConsole> console;

    bool Connect(const std::string& name) {
        root = fw::IPeripherals::Connect();
        session = root ? root->registerClient(name) : nullptr;
        console = session ? session->registerConsoleObserver() : nullptr;
        return console != nullptr;
    }
    // A void call returns silently on a lost connection; a call with a result tells.
    bool Alive() const { return console && console->getVersion() == kVersion; }
};

// Calls `call` until `micros` microseconds have passed since the command came; how many went.
template <class Call>
std::uint32_t CallFor(std::uint32_t micros, Call&& call) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    std::uint32_t calls = 0;
    do {
        // The clock is read every few calls: a read costs about as much as a short call.
        for (int i = 0; i < 8; ++i) call();
        calls += 8;
    } while (std::chrono::steady_clock::now() < end);
    return calls;
}

// A client process: each command's calls are signalSession, and a getVersion after them checks
// the connection.
int RunClient() {
    Client client;
    if (!client.Connect("client " + std::to_string(::getpid()))) return 1;
    for (int i = 0; i < kWarmUpCalls; ++i) client.session->signalSession();
    if (!WriteAll(1, &kReady, 1)) return 1;
    std::uint32_t micros = 0;
    while (ReadExactly(0, &micros, sizeof micros)) {
        std::uint32_t calls = CallFor(micros, [&] { client.session->signalSession(); });
        if (!client.Alive()) calls = kFailedCount;
        if (!WriteAll(1, &calls, sizeof calls)) return 1;
    }
    return 0;
}

// ---- Raw ping-pong.

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool SendAll(int fd, const std::uint8_t* at, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, at, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        at += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Receives `size` bytes. Polling, it first tries recv(MSG_DONTWAIT) for up to kPollBudget and
// blocks in recv only after that.
bool ReceiveAll(int fd, std::uint8_t* at, std::size_t size, bool poll) {
    const auto deadline = poll ? std::chrono::steady_clock::now() + kPollBudget : std::chrono::steady_clock::now();
    while (size > 0) {
        const ssize_t got = ::recv(fd, at, size, poll ? MSG_DONTWAIT : 0);
        if (got > 0) {
            at += got;
            size -= static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            poll = false;
        } else {
            CpuRelax();
        }
    }
    return true;
}

struct PingPongShape {
    bool poll = false;
    std::size_t request = 0;
    std::size_t reply = 0;

    std::vector<std::string> Arguments() const {
        return {poll ? "poll" : "block", std::to_string(request), std::to_string(reply)};
    }
    static bool Parse(int argc, char** argv, PingPongShape& shape) {
        if (argc != 5) return false;
        shape.poll = std::strcmp(argv[2], "poll") == 0;
        shape.request = std::strtoul(argv[3], nullptr, 10);
        shape.reply = std::strtoul(argv[4], nullptr, 10);
        return shape.request > 0 && shape.reply > 0;
    }
};

void Echo(int fd, const PingPongShape& shape) {
    std::vector<std::uint8_t> buffer(std::max(shape.request, shape.reply));
    while (ReceiveAll(fd, buffer.data(), shape.request, shape.poll) && SendAll(fd, buffer.data(), shape.reply)) {
    }
}

// The calling end of a ping-pong.
bool RoundTrip(int fd, std::vector<std::uint8_t>& buffer, const PingPongShape& shape) {
    return SendAll(fd, buffer.data(), shape.request) && ReceiveAll(fd, buffer.data(), shape.reply, shape.poll);
}

// The echoing end, on its standard input.
int RunEcho(const PingPongShape& shape) {
    if (!WriteAll(1, &kReady, 1)) return 1;
    Echo(0, shape);
    return 0;
}

// A ping-pong pair: this process calls on command, a child of it echoes.
int RunPair(const PingPongShape& shape) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
    const pid_t echo = ::fork();
    if (echo < 0) return 1;
    if (echo == 0) {
        ::close(fds[0]);
        Echo(fds[1], shape);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::vector<std::uint8_t> buffer(std::max(shape.request, shape.reply));
    bool ok = true;
    for (int i = 0; i < kWarmUpCalls; ++i) ok = ok && RoundTrip(fds[0], buffer, shape);
    if (!ok || !WriteAll(1, &kReady, 1)) return 1;
    std::uint32_t micros = 0;
    while (ReadExactly(0, &micros, sizeof micros)) {
        std::uint32_t calls = CallFor(micros, [&] { ok = ok && RoundTrip(fds[0], buffer, shape); });
        if (!ok) calls = kFailedCount;
        if (!WriteAll(1, &calls, sizeof calls)) break;
    }
    ::shutdown(fds[0], SHUT_RDWR);
    int status = 0;
    while (::waitpid(echo, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

// ---- Shared-memory ping-pong: the same bytes through a shared mapping, each side spinning on a
// sequence number for up to kPollBudget before it waits on it with a futex.

constexpr std::size_t kSharedBytes = 256;
constexpr std::uint32_t kStop = 0xffffffff;
// A wait that lasts this long means that the other side is gone.
constexpr std::chrono::seconds kSharedPatience{5};

struct SharedPingPong {
    std::atomic<std::uint32_t> request{0};
    std::atomic<std::uint32_t> reply{0};
    std::atomic<std::uint32_t> requestSleepers{0};
    std::atomic<std::uint32_t> replySleepers{0};
    std::uint8_t bytes[kSharedBytes] = {};
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the shared words must be lock-free");

long Futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value, const timespec* timeout) {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), operation, value, timeout, nullptr, 0);
}

// Waits until `word` differs from `old`: spins, then sleeps on the futex. False when the other
// side has not moved for kSharedPatience.
bool AwaitChange(std::atomic<std::uint32_t>& word, std::uint32_t old, std::atomic<std::uint32_t>& sleepers) {
    const auto start = std::chrono::steady_clock::now();
    while (word.load(std::memory_order_acquire) == old) {
        const auto now = std::chrono::steady_clock::now();
        if (now - start < kPollBudget) {
            CpuRelax();
            continue;
        }
        if (now - start > kSharedPatience) return false;
        sleepers.fetch_add(1);
        const timespec slice{0, 100'000'000};
        if (word.load() == old) Futex(word, FUTEX_WAIT, old, &slice);
        sleepers.fetch_sub(1);
    }
    return true;
}

void Publish(std::atomic<std::uint32_t>& word, std::uint32_t value, std::atomic<std::uint32_t>& sleepers) {
    word.store(value);
    if (sleepers.load() != 0) Futex(word, FUTEX_WAKE, 1, nullptr);
}

SharedPingPong* MapShared(int fd) {
    void* mapped = ::mmap(nullptr, sizeof(SharedPingPong), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<SharedPingPong*>(mapped);
}

// The echoing end, on the mapping of its standard input.
int RunSharedEcho(const PingPongShape& shape) {
    SharedPingPong* shared = MapShared(0);
    if (!shared || shape.request > kSharedBytes || shape.reply > kSharedBytes) return 1;
    if (!WriteAll(1, &kReady, 1)) return 1;
    std::uint8_t buffer[kSharedBytes];
    std::uint32_t seen = 0;
    while (AwaitChange(shared->request, seen, shared->requestSleepers)) {
        seen = shared->request.load(std::memory_order_acquire);
        if (seen == kStop) break;
        std::memcpy(buffer, shared->bytes, shape.request);
        std::memcpy(shared->bytes, buffer, shape.reply);
        Publish(shared->reply, seen, shared->replySleepers);
    }
    return 0;
}

void SharedMemoryPingPong(benchmark::State& state, PingPongShape shape) {
    const int fd = ::memfd_create("fenwari-pingpong", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, sizeof(SharedPingPong)) != 0) {
        if (fd >= 0) ::close(fd);
        return state.SkipWithError("cannot make the shared memory");
    }
    SharedPingPong* shared = MapShared(fd);
    if (!shared) {
        ::close(fd);
        return state.SkipWithError("cannot map the shared memory");
    }
    new (shared) SharedPingPong();
    std::vector<std::string> arguments{kSharedEchoFlag};
    for (std::string& word : shape.Arguments()) arguments.push_back(word);
    Helper echo(arguments, fd);
    ::close(fd);
    std::uint8_t buffer[kSharedBytes] = {};
    std::uint32_t sequence = 0;
    const auto roundTrip = [&] {
        std::memcpy(shared->bytes, buffer, shape.request);
        Publish(shared->request, ++sequence, shared->requestSleepers);
        if (!AwaitChange(shared->reply, sequence - 1, shared->replySleepers)) return false;
        std::memcpy(buffer, shared->bytes, shape.reply);
        return shared->reply.load() == sequence;
    };
    bool ok = echo.Ready();
    for (int i = 0; ok && i < kWarmUpCalls; ++i) ok = roundTrip();
    if (!ok) state.SkipWithError("the echo process failed");
    for (auto _ : state) {
        if (!ok) break;
        if (!roundTrip()) {
            state.SkipWithError("the shared-memory ping-pong failed");
            break;
        }
    }
    Publish(shared->request, kStop, shared->requestSleepers);
    echo.Stop();
    ::munmap(shared, sizeof(SharedPingPong));
    state.SetLabel(std::to_string(shape.request) + " B request, " + std::to_string(shape.reply) +
                   " B reply, spinning " + std::to_string(kPollBudget.count()) + " µs before a futex wait");
}

// What the transport sends for a call: the frame header and the library's request; the void
// reply is a frame header alone.
std::size_t Framed(std::size_t payload) {
    return payload + ostrel_standin::frame::kHeaderSize;
}

PingPongShape ShapeOf(CallSizes sizes, bool poll) {
    return {poll, Framed(sizes.request), Framed(sizes.reply)};
}

CallSizes UpdateLightsSizes(std::size_t elements) {
    return {SignalSessionSizes().request +
                static_cast<std::size_t>(fw::LightUpdatesMarshaller::SizeOf(ListOf(elements, SampleLightUpdate))),
            0};
}

void RawPingPong(benchmark::State& state, PingPongShape shape) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("cannot make a socket pair");
        return;
    }
    std::vector<std::string> arguments{kEchoFlag};
    for (std::string& word : shape.Arguments()) arguments.push_back(word);
    Helper echo(arguments, fds[1]);
    ::close(fds[1]);
    std::vector<std::uint8_t> buffer(std::max(shape.request, shape.reply));
    bool ok = echo.Ready();
    for (int i = 0; ok && i < kWarmUpCalls; ++i) ok = RoundTrip(fds[0], buffer, shape);
    if (!ok) state.SkipWithError("the echo process failed");
    CpuPerCall cpu(echo.Pid());
    CallTimes times(state);
    cpu.Start();
    for (auto _ : state) {
        if (!ok) break;
        times.Time([&] { ok = RoundTrip(fds[0], buffer, shape); });
        if (!ok) {
            state.SkipWithError("the ping-pong socket failed");
            break;
        }
    }
    cpu.Finish(state);
    times.Finish(state);
    ::shutdown(fds[0], SHUT_RDWR);
    ::close(fds[0]);
    echo.Stop();
    state.SetLabel(std::to_string(shape.request) + " B request, " + std::to_string(shape.reply) + " B reply" +
                   (shape.poll ? ", polling " + std::to_string(kPollBudget.count()) + " µs" : ""));
}

// ---- Calls from this process.

// How both ends of a connection wait for a frame: polling for the runtime's default budget
// before they block, or blocking at once (budget 0).
enum class Waiting { kPolling, kBlocking };

// A service process and this process's connection to it, made on first use and kept for the run:
// the polling one in the run's directory, the blocking one in a directory of its own and with
// polling off in its environment.
class Service {
public:
    static Service& Get(Waiting waiting = Waiting::kPolling) {
        static std::once_flag made[2];
        const auto index = static_cast<std::size_t>(waiting);
        std::call_once(made[index], [waiting, index] { instances[index] = new Service(waiting); });
        return *instances[index];
    }
    static void TearDown() {
        for (Service*& instance : instances) {
            delete instance;
            instance = nullptr;
        }
    }

    bool Usable() const { return usable_; }
    Client& Connection() { return client_; }
    pid_t Pid() const { return server_.Pid(); }

private:
    explicit Service(Waiting waiting) {
        if (waiting == Waiting::kPolling) {
            server_ = Helper({kServeFlag});
            usable_ = server_.Ready() && client_.Connect("bench") && client_.Alive();
            return;
        }
        const std::string directory = SocketIn("blocking");
        if (::mkdir(directory.c_str(), 0700) != 0) return;
        server_ = Helper({kServeFlag}, -1, true, {RuntimeDirectoryVariable(directory), "FENWARI_RUNTIME_POLL_US=0"});
        // The runtime finds the service's socket in the directory that the environment names when
        // it connects.
        const ScopedVariable at("FENWARI_RUNTIME_DIR", directory);
        usable_ = server_.Ready() && client_.Connect("bench, blocking") && client_.Alive();
    }
    ~Service() {
        // The connection goes before the service.
        client_ = Client();
        server_.Stop();
    }

    static inline Service* instances[2] = {nullptr, nullptr};
    Helper server_;
    Client client_;
    bool usable_ = false;
};

// This process's poll budget while it calls, beside the service's.
std::chrono::microseconds BudgetOf(Waiting waiting) {
    return waiting == Waiting::kBlocking ? std::chrono::microseconds(0) : kPollBudget;
}

std::string WaitingLabel(Waiting waiting) {
    return waiting == Waiting::kBlocking ? "poll budget 0 (blocking) on both ends"
                                         : "poll budget " + std::to_string(kPollBudget.count()) + " µs on both ends";
}

void CallSignalSession(benchmark::State& state, Waiting waiting) {
    const ScopedPollBudget budget(BudgetOf(waiting));
    Service& service = Service::Get(waiting);
    if (!service.Usable()) return state.SkipWithError("the service process is not there");
    fw::IServerSession& session = *service.Connection().session;
    for (int i = 0; i < kWarmUpCalls; ++i) session.signalSession();
    CpuPerCall cpu(service.Pid());
    CallTimes times(state);
    cpu.Start();
    for (auto _ : state) times.Time([&] { session.signalSession(); });
    cpu.Finish(state);
    times.Finish(state);
    if (!service.Connection().Alive()) state.SkipWithError("the connection was lost");
    state.SetLabel(WaitingLabel(waiting));
}

void CallGetVersion(benchmark::State& state, Waiting waiting) {
    const ScopedPollBudget budget(BudgetOf(waiting));
    Service& service = Service::Get(waiting);
    if (!service.Usable()) return state.SkipWithError("the service process is not there");
    fw::IConsole& console = *service.Connection().console;
    for (int i = 0; i < kWarmUpCalls; ++i) console.getVersion();
    CpuPerCall cpu(service.Pid());
    CallTimes times(state);
    cpu.Start();
    for (auto _ : state) {
        bool right = true;
        times.Time([&] { right = console.getVersion() == kVersion; });
        if (!right) {
            state.SkipWithError("getVersion failed");
            break;
        }
    }
    cpu.Finish(state);
    times.Finish(state);
    state.SetLabel(WaitingLabel(waiting));
}

void CallUpdateLights(benchmark::State& state, std::size_t elements) {
    Service& service = Service::Get();
    if (!service.Usable()) return state.SkipWithError("the service process is not there");
    fw::IServerSession& session = *service.Connection().session;
    const std::vector<fw::LightUpdate> updates = ListOf(elements, SampleLightUpdate);
    for (int i = 0; i < kWarmUpCalls; ++i) session.updateLights(updates);
    for (auto _ : state) session.updateLights(updates);
    if (!service.Connection().Alive()) state.SkipWithError("the connection was lost");
    state.SetLabel(std::to_string(Framed(UpdateLightsSizes(elements).request)) + " B request");
}

// signalSession from every benchmark thread over the one session of this process's connection,
// each thread calling as fast as it goes for kRound per iteration.
void ThreadsOnOneConnection(benchmark::State& state) {
    Service& service = Service::Get();
    if (!service.Usable()) return state.SkipWithError("the service process is not there");
    fw::IServerSession& session = *service.Connection().session;
    const auto micros = static_cast<std::uint32_t>(std::chrono::microseconds(kRound).count());
    std::int64_t calls = 0;
    for (auto _ : state) calls += CallFor(micros, [&] { session.signalSession(); });
    state.SetItemsProcessed(calls);
    if (state.thread_index() == 0 && !service.Connection().Alive()) state.SkipWithError("the connection was lost");
}

// ---- Calls from many processes.

// Each iteration has every helper call as fast as it goes for kRound, none waiting for another:
// the calls per second of them all, not of the slowest helper of each step.
bool RunRounds(benchmark::State& state, const std::vector<Helper>& helpers) {
    const auto micros = static_cast<std::uint32_t>(std::chrono::microseconds(kRound).count());
    std::uint64_t calls = 0;
    bool ok = true;
    for (auto _ : state) {
        for (const Helper& helper : helpers) ok = ok && helper.Command(micros);
        for (const Helper& helper : helpers) {
            std::uint32_t count = 0;
            ok = helper.Counted(count) && ok;
            calls += count;
        }
        if (!ok) {
            state.SkipWithError("a helper process failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(calls));
    return ok;
}

// A runtime directory of its own for a service process started for one benchmark, removed after.
class PrivateDirectory {
public:
    PrivateDirectory() : path_(SocketIn("service-" + std::to_string(runs_++))) {
        made_ = ::mkdir(path_.c_str(), 0700) == 0;
    }
    ~PrivateDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
    bool Made() const { return made_; }
    // The environment of the service and its clients: this directory, and the poll budget.
    std::vector<std::string> Environment(Waiting waiting) const {
        std::vector<std::string> environment{RuntimeDirectoryVariable(path_)};
        if (waiting == Waiting::kBlocking) environment.emplace_back("FENWARI_RUNTIME_POLL_US=0");
        return environment;
    }

private:
    static inline std::atomic<int> runs_{0};
    const std::string path_;
    bool made_ = false;
};

// N client processes connected to a service process started for them alone; false when one of
// them did not come up.
bool StartClients(const PrivateDirectory& directory, Waiting waiting, std::size_t count, Helper& server,
                  std::vector<Helper>& clients) {
    server = Helper({kServeFlag}, -1, true, directory.Environment(waiting));
    if (!server.Ready()) return false;
    for (std::size_t i = 0; i < count; ++i) {
        clients.emplace_back(std::vector<std::string>{kClientFlag}, -1, true, directory.Environment(waiting));
        if (!clients.back().Ready()) return false;
    }
    return true;
}

// signalSession from N client processes, each over a connection of its own, to a service process
// started for them alone: its threads and resident memory are those of these connections.
void ClientProcesses(benchmark::State& state, Waiting waiting) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const PrivateDirectory directory;
    if (!directory.Made()) return state.SkipWithError("cannot make a runtime directory");
    Helper server({kServeFlag}, -1, true, directory.Environment(waiting));
    if (!server.Ready()) return state.SkipWithError("the service process did not start");
    const ProcessStatus idle = StatusOf(server.Pid());
    std::vector<Helper> clients;
    for (std::size_t i = 0; i < count; ++i) {
        clients.emplace_back(std::vector<std::string>{kClientFlag}, -1, true, directory.Environment(waiting));
        if (!clients.back().Ready()) return state.SkipWithError("a client process did not connect");
    }
    const ProcessStatus connected = StatusOf(server.Pid());
    RunRounds(state, clients);
    const ProcessStatus busy = StatusOf(server.Pid());
    const auto perClient = [count](long now, long before) {
        return static_cast<double>(now - before) / static_cast<double>(count);
    };
    state.counters["service_threads_idle"] = static_cast<double>(idle.threads);
    state.counters["service_threads"] = static_cast<double>(busy.threads);
    state.counters["service_threads_per_client"] = perClient(busy.threads, idle.threads);
    state.counters["service_threads_per_client_connected"] = perClient(connected.threads, idle.threads);
    state.counters["service_rss_kib_idle"] = static_cast<double>(idle.residentKiB);
    state.counters["service_rss_kib"] = static_cast<double>(busy.residentKiB);
    state.counters["service_rss_kib_per_client"] = perClient(busy.residentKiB, idle.residentKiB);
    clients.clear();
    server.Stop();
}

// The CPU that a service process and N connected client processes spend over kIdleWindow while
// nobody calls (after each client's warm-up calls and the serving threads' linger), as cpu_ns.
void IdleClients(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const PrivateDirectory directory;
    if (!directory.Made()) return state.SkipWithError("cannot make a runtime directory");
    Helper server;
    std::vector<Helper> clients;
    if (!StartClients(directory, Waiting::kPolling, count, server, clients))
        return state.SkipWithError("the service or a client did not start");
    // Past every linger of a serving thread and the guard's last look.
    ::usleep(static_cast<useconds_t>(std::chrono::microseconds(ostrel_standin::kIdleThreadLinger).count() * 2));
    const auto cpuOfAll = [&] {
        std::int64_t total = CpuTimeNs(server.Pid());
        for (const Helper& client : clients) total += CpuTimeNs(client.Pid());
        return total;
    };
    std::int64_t spent = 0;
    for (auto _ : state) {
        const std::int64_t before = cpuOfAll();
        ::usleep(static_cast<useconds_t>(std::chrono::microseconds(kIdleWindow).count()));
        spent += cpuOfAll() - before;
    }
    state.counters["cpu_ns"] = static_cast<double>(spent) / static_cast<double>(state.iterations());
    state.counters["window_s"] = static_cast<double>(kIdleWindow.count());
    state.counters["service_threads"] = static_cast<double>(StatusOf(server.Pid()).threads);
    clients.clear();
    server.Stop();
}

// N raw ping-pong pairs, two processes each, with the void call's bytes, blocking or polling.
void PingPongPairs(benchmark::State& state, bool poll) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> arguments{kPairFlag};
    for (std::string& word : ShapeOf(SignalSessionSizes(), poll).Arguments()) arguments.push_back(word);
    std::vector<Helper> pairs;
    for (std::size_t i = 0; i < count; ++i) {
        pairs.emplace_back(arguments);
        if (!pairs.back().Ready()) return state.SkipWithError("a ping-pong pair did not start");
    }
    RunRounds(state, pairs);
}

// ---- Encode + decode of the light update lists, in this process.

void EncodeDecodeLights(benchmark::State& state, std::size_t elements) {
    const std::vector<fw::LightUpdate> updates = ListOf(elements, SampleLightUpdate);
    const auto size = static_cast<std::size_t>(fw::LightUpdatesMarshaller::SizeOf(updates));
    auto stream = std::make_shared<ostrel::ByteStream>(size);
    fw::LightUpdatesMarshaller::Encode(stream, updates, nullptr);
    if (fw::LightUpdatesMarshaller::Decode(stream, nullptr) != updates) {
        return state.SkipWithError("the list does not survive Encode and Decode");
    }
    for (auto _ : state) {
        stream->Bytes().clear();
        stream->Rewind(0);
        fw::LightUpdatesMarshaller::Encode(stream, updates, nullptr);
        auto decoded = fw::LightUpdatesMarshaller::Decode(stream, nullptr);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.SetLabel(std::to_string(size) + " B");
}

void RegisterOurs() {
    for (bool poll : {false, true}) {
        const std::string kind = poll ? "cross/rawpoll/" : "cross/raw/";
        benchmark::RegisterBenchmark((kind + "signalSession").c_str(), RawPingPong,
                                     ShapeOf(SignalSessionSizes(), poll));
        benchmark::RegisterBenchmark((kind + "getVersion").c_str(), RawPingPong, ShapeOf(GetVersionSizes(), poll));
    }
    benchmark::RegisterBenchmark("cross/rawshm/signalSession", SharedMemoryPingPong,
                                 ShapeOf(SignalSessionSizes(), true));
    for (Waiting waiting : {Waiting::kPolling, Waiting::kBlocking}) {
        const std::string kind = waiting == Waiting::kPolling ? "cross/fenwari/" : "cross/fenwari-blocking/";
        benchmark::RegisterBenchmark((kind + "signalSession").c_str(), CallSignalSession, waiting);
        benchmark::RegisterBenchmark((kind + "getVersion").c_str(), CallGetVersion, waiting);
    }
    for (std::size_t elements : kListSizes) {
        const std::string n = std::to_string(elements);
        benchmark::RegisterBenchmark(("cross/raw/updateLights/" + n).c_str(), RawPingPong,
                                     ShapeOf(UpdateLightsSizes(elements), false));
        benchmark::RegisterBenchmark(("cross/fenwari/updateLights/" + n).c_str(), CallUpdateLights, elements);
        benchmark::RegisterBenchmark(("cross/marshal/LightUpdates/" + n).c_str(), EncodeDecodeLights, elements);
    }
    auto* threads = benchmark::RegisterBenchmark("cross/threads/signalSession", ThreadsOnOneConnection);
    for (int callers : kCallers) threads->Threads(callers);
    threads->UseRealTime();
    for (auto* many :
         {benchmark::RegisterBenchmark("cross/processes/signalSession", ClientProcesses, Waiting::kPolling),
          benchmark::RegisterBenchmark("cross/processes-blocking/signalSession", ClientProcesses, Waiting::kBlocking),
          benchmark::RegisterBenchmark("cross/rawpairs/signalSession", PingPongPairs, false),
          benchmark::RegisterBenchmark("cross/rawpollpairs/signalSession", PingPongPairs, true)}) {
        for (int callers : kProcesses) many->Arg(callers);
        many->UseRealTime();
    }
    // Once each: the window is long.
    auto* idle = benchmark::RegisterBenchmark("cross/idle/clients", IdleClients);
    for (int clients : kIdleClients) idle->Arg(clients);
    idle->Iterations(1)->Repetitions(1)->UseRealTime();
}

}  // namespace

}  // namespace bench::cross

int main(int argc, char** argv) {
    using namespace bench::cross;
    ::signal(SIGPIPE, SIG_IGN);
    const bool helper = argc >= 2 && [part = std::string(argv[1])] {
        for (const char* flag :
             {kServeFlag, kClientFlag, kEchoFlag, kPairFlag, kSharedEchoFlag, kServeCapnpFlag, kServeGrpcFlag})
            if (part == flag) return true;
        return false;
    }();
    if (helper) {
        DieWithParent();
        const std::string part = argv[1];
        PingPongShape shape;
        if (part == kServeFlag) return Serve();
        if (part == kClientFlag) return RunClient();
        if (part == kEchoFlag && PingPongShape::Parse(argc, argv, shape)) return RunEcho(shape);
        if (part == kPairFlag && PingPongShape::Parse(argc, argv, shape)) return RunPair(shape);
        if (part == kSharedEchoFlag && PingPongShape::Parse(argc, argv, shape)) return RunSharedEcho(shape);
#ifdef FENWARI_BENCH_CAPNP
        if (part == kServeCapnpFlag && argc == 3) return ServeCapnp(argv[2]);
#endif
#ifdef FENWARI_BENCH_GRPC
        if (part == kServeGrpcFlag && argc == 3) return ServeGrpc(argv[2]);
#endif
        return 2;
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The helpers inherit the transport and the runtime directory, as a user's programs would.
    ::setenv("FENWARI_RUNTIME_DIR", RunDirectory().c_str(), 1);
    ::setenv("FENWARI_RUNTIME_TRANSPORT", "socket", 1);
    // This process and the helpers wait with the runtime's default poll budget, whatever the
    // caller's environment says; the blocking service and its calls turn it off for themselves.
    ::setenv("FENWARI_RUNTIME_POLL_US", std::to_string(kPollBudget.count()).c_str(), 1);
    ostrel_standin::SetPollBudget(kPollBudget);
    benchmark::AddCustomContext("poll_budget_us", std::to_string(kPollBudget.count()));
    benchmark::AddCustomContext("round_ms", std::to_string(kRound.count()));
    benchmark::AddCustomContext("idle_window_s", std::to_string(kIdleWindow.count()));
    benchmark::AddCustomContext("spinning_threads", std::to_string(ostrel_standin::MaxSpinningThreads()));
    RegisterOurs();
#ifdef FENWARI_BENCH_CAPNP
    RegisterCapnp();
    benchmark::AddCustomContext("capnp", "yes");
#endif
#ifdef FENWARI_BENCH_GRPC
    RegisterGrpc();
    benchmark::AddCustomContext("grpc", "yes");
#endif
    // Started here, not by whichever benchmark thread comes first: a helper dies with the thread
    // that started it (DieWithParent), and benchmark threads end after each run.
    Service::Get();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Service::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(RunDirectory(), ignored);
    return 0;
}
