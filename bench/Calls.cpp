// The measured calls: directly on the implementation, over the in-process pair, over the socket
// transport, against a raw Unix-socket ping-pong of the same bytes; and calls per second with
// several threads on one connection and with several client processes.

#include "Calls.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RawIo.h"
#include "Report.h"
#include "Service.h"
#include "ostrel_standin/Frame.h"

extern char** environ;

namespace bench {

namespace {

constexpr int kWarmUpCalls = 64;
// Calls of the pass that splits an in-process call's allocations into both sides.
constexpr int kSplitCalls = 1000;
// Calls each client process makes per benchmark iteration.
constexpr std::uint32_t kCallsPerRound = 64;

template <class Case>
void Direct(benchmark::State& state) {
    Implementations implementations;
    const Targets targets = implementations.AsTargets();
    alloc::ScopedRole caller(alloc::Role::Caller);
    const alloc::Totals before = alloc::Snapshot();
    for (auto _ : state) Case::Call(targets);
    ReportAllocations(state, alloc::Snapshot() - before, state.iterations());
}

// What the in-process void call is held against: a fresh 13-byte buffer allocated, filled and read.
void FreshBuffer(benchmark::State& state) {
    constexpr std::size_t kSize = 13;
    std::uint8_t source[kSize] = {1, 0, 0, 0, 1, 20, 0, 0, 0, 12, 0, 0, 0};
    alloc::ScopedRole caller(alloc::Role::Caller);
    const alloc::Totals before = alloc::Snapshot();
    for (auto _ : state) {
        auto* buffer = new std::uint8_t[kSize];
        benchmark::DoNotOptimize(buffer);
        std::memcpy(buffer, source, kSize);
        benchmark::ClobberMemory();
        std::uint8_t read[kSize];
        std::memcpy(read, buffer, kSize);
        benchmark::DoNotOptimize(read);
        delete[] buffer;
    }
    ReportAllocations(state, alloc::Snapshot() - before, state.iterations());
}

template <class Case>
void InProcess(benchmark::State& state) {
    alloc::ScopedRole caller(alloc::Role::Caller);
    // Untimed: the same calls through ends that mark the serving part, for the split by side.
    alloc::Totals split;
    {
        InProcessRig marked(true);
        const Targets targets = marked.AsTargets();
        for (int i = 0; i < kWarmUpCalls; ++i) Case::Call(targets);
        const std::uint64_t callerBefore = alloc::ThisThread();
        const alloc::Totals before = alloc::Snapshot();
        for (int i = 0; i < kSplitCalls; ++i) Case::Call(targets);
        split = alloc::Snapshot() - before;
        // Only this thread takes part in an in-process call.
        split.other = 0;
        if (alloc::ThisThread() - callerBefore != split.caller + split.server)
            state.SkipWithError("allocations outside the calling thread during an in-process call");
    }
    InProcessRig rig(false);
    const Targets targets = rig.AsTargets();
    for (int i = 0; i < kWarmUpCalls; ++i) Case::Call(targets);
    const std::uint64_t before = alloc::ThisThread();
    for (auto _ : state) Case::Call(targets);
    const std::uint64_t timed = alloc::ThisThread() - before;
    ReportAllocations(state, split, kSplitCalls);
    // The timed calls themselves, both sides together: equal to the two above.
    state.counters["allocs_total"] = PerCall(timed, state.iterations());
}

template <class Case>
void Socket(benchmark::State& state) {
    const Targets targets = SocketRig::Get().AsTargets();
    alloc::ScopedRole caller(alloc::Role::Caller);
    for (int i = 0; i < kWarmUpCalls; ++i) Case::Call(targets);
    const alloc::Totals before = alloc::Snapshot();
    for (auto _ : state) Case::Call(targets);
    ReportAllocations(state, alloc::Snapshot() - before, state.iterations());
}

// Two threads joined by a Unix stream socket pair: the caller writes the request and reads the
// reply, the echo thread reads the request and writes the reply, each with plain blocking calls.
class PingPong {
public:
    PingPong(std::size_t request, std::size_t reply) : request_(request), reply_(reply), buffer_(request + reply) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("cannot make a socket pair");
        caller_ = fds[0];
        echo_ = fds[1];
        thread_ = std::thread([this] { Echo(); });
    }
    ~PingPong() {
        ::shutdown(caller_, SHUT_WR);
        thread_.join();
        ::close(caller_);
        ::close(echo_);
    }
    PingPong(const PingPong&) = delete;
    PingPong& operator=(const PingPong&) = delete;

    bool RoundTrip() {
        return WriteAll(caller_, buffer_.data(), request_) && ReadExactly(caller_, buffer_.data(), reply_);
    }

private:
    void Echo() {
        alloc::SetRole(alloc::Role::Server);
        std::vector<std::uint8_t> buffer(request_ + reply_);
        while (ReadExactly(echo_, buffer.data(), request_) && WriteAll(echo_, buffer.data(), reply_)) {
        }
    }

    std::size_t request_;
    std::size_t reply_;
    std::vector<std::uint8_t> buffer_;
    int caller_ = -1;
    int echo_ = -1;
    std::thread thread_;
};

template <class Case>
void RawPingPong(benchmark::State& state) {
    const CallSizes sizes = Case::Sizes();
    const std::size_t request = sizes.request + ostrel_standin::frame::kHeaderSize;
    const std::size_t reply = sizes.reply + ostrel_standin::frame::kHeaderSize;
    PingPong pingPong(request, reply);
    alloc::ScopedRole caller(alloc::Role::Caller);
    for (int i = 0; i < kWarmUpCalls; ++i) pingPong.RoundTrip();
    const alloc::Totals before = alloc::Snapshot();
    for (auto _ : state) {
        if (!pingPong.RoundTrip()) {
            state.SkipWithError("the ping-pong socket failed");
            break;
        }
    }
    ReportAllocations(state, alloc::Snapshot() - before, state.iterations());
    state.SetLabel(std::to_string(request) + " B request, " + std::to_string(reply) + " B reply");
}

// signalSession from every benchmark thread over the one session proxy of the one connection.
void ThreadsOnOneConnection(benchmark::State& state) {
    alloc::ScopedRole caller(alloc::Role::Caller);
    const Targets targets = SocketRig::Get().AsTargets();
    static alloc::Totals before;
    bool first = true;
    for (auto _ : state) {
        // Taken inside the loop: every thread has its role once the loop has started.
        if (first && state.thread_index() == 0) before = alloc::Snapshot();
        first = false;
        SignalSession::Call(targets);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        ReportAllocations(state, alloc::Snapshot() - before,
                          static_cast<std::uint64_t>(state.iterations()) * static_cast<std::uint64_t>(state.threads()));
    }
}

std::string ThisExecutable() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) throw std::runtime_error("cannot find this executable");
    return std::string(path, static_cast<std::size_t>(length));
}

// A client process of this executable: commands (a number of calls) in, allocation counts out.
struct ClientProcess {
    pid_t pid = -1;
    int commands = -1;
    int answers = -1;
};

ClientProcess StartClientProcess(const std::string& executable) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::string mode = kClientProcessFlag;
    char* arguments[] = {const_cast<char*>(executable.c_str()), mode.data(), nullptr};
    ClientProcess child;
    const int failed = ::posix_spawn(&child.pid, executable.c_str(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (failed != 0) throw std::runtime_error("cannot start a client process");
    child.commands = toChild[1];
    child.answers = fromChild[0];
    return child;
}

void StopClientProcess(ClientProcess& child) {
    ::close(child.commands);
    ::close(child.answers);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// signalSession from N client processes, each over a connection of its own.
void ClientProcesses(benchmark::State& state) {
    SocketRig::Get();
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::string executable = ThisExecutable();
    std::vector<ClientProcess> children;
    for (std::size_t i = 0; i < count; ++i) children.push_back(StartClientProcess(executable));
    bool ready = true;
    for (auto& child : children) {
        char byte = 0;
        ready = ready && ReadExactly(child.answers, &byte, 1) && byte == 'r';
    }
    std::uint64_t clientAllocations = 0;
    std::uint64_t calls = 0;
    const alloc::Totals before = alloc::Snapshot();
    if (ready) {
        for (auto _ : state) {
            bool ok = true;
            for (auto& child : children) ok = ok && WriteAll(child.commands, &kCallsPerRound, sizeof kCallsPerRound);
            for (auto& child : children) {
                std::uint64_t allocations = 0;
                ok = ok && ReadExactly(child.answers, &allocations, sizeof allocations);
                clientAllocations += allocations;
            }
            if (!ok) {
                state.SkipWithError("a client process failed");
                break;
            }
            calls += kCallsPerRound * count;
        }
    } else {
        state.SkipWithError("a client process did not connect");
    }
    const alloc::Totals delta = alloc::Snapshot() - before;
    for (auto& child : children) StopClientProcess(child);
    state.SetItemsProcessed(static_cast<std::int64_t>(calls));
    // The client side is each client process as a whole: its calling thread and its runtime's threads.
    state.counters["allocs_call"] = PerCall(clientAllocations, calls);
    state.counters["allocs_serve"] = PerCall(delta.server, calls);
    state.counters["allocs_other"] = PerCall(delta.other, calls);
}

template <class Case>
void RegisterCase() {
    const std::string name = Case::kName;
    benchmark::RegisterBenchmark(("direct/" + name).c_str(), Direct<Case>);
    benchmark::RegisterBenchmark(("inprocess/" + name).c_str(), InProcess<Case>);
    benchmark::RegisterBenchmark(("pingpong/" + name).c_str(), RawPingPong<Case>);
    benchmark::RegisterBenchmark(("socket/" + name).c_str(), Socket<Case>);
}

}  // namespace

int RunClientProcess() {
    alloc::SetRole(alloc::Role::Caller);
    auto root = fw::IPeripherals::Connect();
    auto session = root ? root->registerClient("client process") : nullptr;
    if (!session) return 1;
    for (int i = 0; i < kWarmUpCalls; ++i) session->signalSession();
    const char ready = 'r';
    if (!WriteAll(1, &ready, 1)) return 1;
    std::uint32_t calls = 0;
    while (ReadExactly(0, &calls, sizeof calls)) {
        const std::uint64_t before = alloc::Snapshot().All();
        for (std::uint32_t i = 0; i < calls; ++i) session->signalSession();
        const std::uint64_t allocations = alloc::Snapshot().All() - before;
        if (!WriteAll(1, &allocations, sizeof allocations)) break;
    }
    return 0;
}

void RegisterCalls() {
    benchmark::RegisterBenchmark("fresh13", FreshBuffer);
    RegisterCase<SignalSession>();
    RegisterCase<UpdateLights>();
    RegisterCase<GetVersion>();
    RegisterCase<GetCommunities>();
    benchmark::RegisterBenchmark("throughput/signalSession", ThreadsOnOneConnection)
        ->Threads(1)
        ->Threads(4)
        ->Threads(16)
        ->UseRealTime();
    benchmark::RegisterBenchmark("throughput/signalSession/processes", ClientProcesses)->Arg(4)->UseRealTime();
}

}  // namespace bench
