// How a thread waits for a connection's bytes: it polls within the poll budget while the peer
// answers in time, and blocks otherwise, so that a slow or idle peer costs no spinning.

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PollPolicy.h"
#include "ostrel_standin/Limits.h"
#include "ostrel_standin/Socket.h"
#include "support/ChildProcess.h"
#include "support/SocketTestSupport.h"

namespace {

using namespace socket_test;
using namespace std::chrono_literals;
using ostrel_standin::kDefaultPollBudget;
using ostrel_standin::kMaxPollBudget;
using ostrel_standin::PollBudget;
using ostrel_standin::SetPollBudget;
using ostrel_standin::Transport;
using testing_support::ChildProcess;

// Ends with 0 when the budget that the environment gave is the one in EXPECTED_POLL_US.
int ReportPollBudget() {
    const char* expected = std::getenv("EXPECTED_POLL_US");
    return expected && PollBudget().count() == std::atoll(expected) ? 0 : 1;
}

[[maybe_unused]] const bool roles = testing_support::ChildRoles({{"poll-budget", ReportPollBudget}});

// ---- The setting --------------------------------------------------------------------------------

TEST(PollBudgetSetting, IsCutToItsBounds) {
    const std::pair<std::chrono::microseconds, std::chrono::microseconds> cases[] = {
        {-5us, 0us},
        {0us, 0us},
        {35us, 35us},
        {kMaxPollBudget, kMaxPollBudget},
        {kMaxPollBudget + 1us, kMaxPollBudget}};
    for (const auto& [set, got] : cases) {
        SetPollBudget(set);
        EXPECT_EQ(PollBudget(), got) << set.count();
    }
    SetPollBudget(kDefaultPollBudget);
}

TEST(PollBudgetSetting, StartsFromTheEnvironment) {
    const std::string fallback = std::to_string(kDefaultPollBudget.count());
    const std::pair<const char*, std::string> cases[] = {
        {"0", "0"},       {"35", "35"},      {"1000", "1000"}, {"1001", fallback},
        {"-5", fallback}, {"12x", fallback}, {"", fallback},   {"99999999999999999999", fallback},
    };
    for (const auto& [value, expected] : cases) {
        ChildProcess child("poll-budget",
                           {std::string("FENWARI_RUNTIME_POLL_US=") + value, "EXPECTED_POLL_US=" + expected});
        EXPECT_EQ(child.Wait(), 0) << "FENWARI_RUNTIME_POLL_US=\"" << value << "\"";
    }
}

// ---- The bound of spinning threads ------------------------------------------------------------

TEST(SpinSlots, NoMoreThanTheBoundSpinAtOnce) {
    using ostrel_standin::SpinSlot;
    const int most = ostrel_standin::MaxSpinningThreads();
    ASSERT_GE(most, 1);
    std::vector<std::unique_ptr<SpinSlot>> taken;
    // Pollers and a lock's tries share the bound (every other slot a lock's).
    for (int i = 0; i < most; ++i) {
        taken.push_back(std::make_unique<SpinSlot>(true, i % 2 ? SpinSlot::kLock : SpinSlot::kPoll));
        EXPECT_TRUE(*taken.back()) << i;
    }
    EXPECT_FALSE(SpinSlot(true)) << "one beyond the bound";
    EXPECT_FALSE(SpinSlot(true, SpinSlot::kLock)) << "one beyond the bound, for a lock";
    EXPECT_FALSE(SpinSlot(false)) << "not wanted";
    taken.back()->Release();
    EXPECT_TRUE(SpinSlot(true)) << "a released slot is free again";
    taken.clear();
    EXPECT_TRUE(SpinSlot(true));
}

// ---- Waiting over a live connection -----------------------------------------------------------

#ifdef __linux__

std::chrono::nanoseconds CpuOf(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

long VoluntarySwitchesOfThisThread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// Voluntary context switches of every thread of this process but the calling one: the threads that
// watch the sockets, serve requests and read for them.
long VoluntarySwitchesOfOtherThreads() {
    const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
    long switches = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        if (task.path().filename() == self) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches += std::atol(line.c_str() + 24);
    }
    return switches;
}

class SocketWaiting : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.Ok());
        server->Start();
    }
    void TearDown() override { SetPollBudget(kDefaultPollBudget); }

    // Voluntary context switches of the calling threads over `calls` echo calls from each of
    // `threads` threads sharing the client's connection.
    static long SwitchesOverCalls(TestClient& client, int calls, int threads = 1) {
        std::atomic<long> switches{0};
        std::atomic<int> failed{0};
        auto caller = [&] {
            client.Call(0, root::kEcho);  // the policies' first look at this peer
            const long before = VoluntarySwitchesOfThisThread();
            for (int i = 0; i < calls; ++i)
                if (!client.Call(0, root::kEcho)) ++failed;
            switches += VoluntarySwitchesOfThisThread() - before;
        };
        std::vector<std::thread> others;
        for (int i = 1; i < threads; ++i) others.emplace_back(caller);
        caller();
        for (auto& other : others) other.join();
        EXPECT_EQ(failed.load(), 0);
        return switches.load();
    }

    // Rounds of both modes until one shows it: blocking, most calls sleep; polling, fewer than half
    // as many. On a machine so loaded that the peer's thread misses its turn the replies are slow
    // and the callers rightly block; one with a core to spare may answer before a blocking caller
    // sleeps. Either spoils a round, not the behaviour.
    static void ExpectPollingToSaveSleeps(TestClient& client, int calls, int threads) {
        std::string rounds;
        for (int round = 0; round < 10; ++round) {
            SetPollBudget(0us);
            const long blocking = SwitchesOverCalls(client, calls, threads);
            SetPollBudget(kMaxPollBudget);
            const long polling = SwitchesOverCalls(client, calls, threads);
            if (blocking >= calls * threads / 2 && polling * 2 < blocking) return;
            rounds += " " + std::to_string(polling) + "/" + std::to_string(blocking);
        }
        ADD_FAILURE() << "no round where polling saved sleeps (polling/blocking switches:" << rounds << ")";
    }

    IsolatedRuntime dir{Transport::Socket};
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
};

// A caller whose replies come within the budget polls for them instead of sleeping; with the
// budget at 0 it sleeps for each.
TEST_F(SocketWaiting, AFastPeerIsAwaitedWithoutSleeping) {
    TestClient client;
    ASSERT_TRUE(client.handler);
    ExpectPollingToSaveSleeps(client, 200, 1);
}

// Callers of one connection behind another's read wait for the reply it hands them: they spin for
// it while it comes in time, instead of sleeping on their wake-up.
TEST_F(SocketWaiting, CallersHandedTheirRepliesDoNotSleepForThem) {
    TestClient client;
    ASSERT_TRUE(client.handler);
    ExpectPollingToSaveSleeps(client, 100, std::min(4, ostrel_standin::MaxSpinningThreads()));
}

// A caller that reads its own reply wakes no other thread of its process for it: not the thread
// that watches the sockets (the caller holds the role, so the socket is not armed), and between
// calls the socket is not armed either. Only the guard looks every few milliseconds.
TEST_F(SocketWaiting, AReplyReadByItsCallerWakesNoOtherThread) {
    TestClient client;
    ASSERT_TRUE(client.handler);
    SetPollBudget(kMaxPollBudget);  // the server's thread polls for the next request meanwhile
    constexpr int kCalls = 200;
    std::string rounds;
    // A round on a machine so loaded that the serving thread misses its turn shows its sleeps,
    // not the watcher's; one woken for every reply shows at least one wake-up a call in each.
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(client.Call(0, root::kEcho));
        const long before = VoluntarySwitchesOfOtherThreads();
        for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(client.Call(0, root::kEcho));
        const long woken = VoluntarySwitchesOfOtherThreads() - before;
        if (woken < kCalls / 4) return;
        rounds += " " + std::to_string(woken);
    }
    ADD_FAILURE() << "other threads slept and woke in every round (per " << kCalls << " calls:" << rounds << ")";
}

// Replies that take longer than the budget are awaited blocked: polls that run out turn polling
// off, and the probes that follow come ever more rarely, so the caller spins for a few budgets,
// not one per call.
TEST_F(SocketWaiting, ASlowPeerCostsNoSpinning) {
    server->ReleaseHolds();
    server->OnHold([] { std::this_thread::sleep_for(5ms); });
    TestClient client;
    ASSERT_TRUE(client.handler);
    SetPollBudget(kMaxPollBudget);
    constexpr int kCalls = 20;
    const auto before = CpuOf(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(client.Call(0, root::kHold));
    const auto spent = CpuOf(CLOCK_THREAD_CPUTIME_ID) - before;
    // Polling through every wait would spend the whole budget each time.
    EXPECT_LT(spent, kMaxPollBudget * kCalls / 2)
        << std::chrono::duration_cast<std::chrono::microseconds>(spent).count() << " µs";
}

// Connected and not called, neither end spends CPU, whatever the budget.
TEST_F(SocketWaiting, AnIdleConnectionCostsNoCpu) {
    TestClient client;
    ASSERT_TRUE(client.handler);
    SetPollBudget(kMaxPollBudget);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.Call(0, root::kEcho));
    // The serving thread lingers a little for a next request before it gives the socket back.
    std::this_thread::sleep_for(ostrel_standin::kReadLinger * 5);
    const auto before = CpuOf(CLOCK_PROCESS_CPUTIME_ID);
    std::this_thread::sleep_for(300ms);
    const auto spent = CpuOf(CLOCK_PROCESS_CPUTIME_ID) - before;
    EXPECT_LT(spent, 30ms) << std::chrono::duration_cast<std::chrono::microseconds>(spent).count() << " µs";
}

#endif  // __linux__

}  // namespace
