#pragma once

// The service as the benchmarks use it: the implementations of the measured interfaces (the tests'
// fakes), the measured calls written once over "targets" (implementations for the direct baseline,
// proxies otherwise), and the rigs that give proxies over the in-process pair and over the socket.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "Values.h"
#include "fenwari/IPeripherals.h"
#include "ostrel_standin/InProcess.h"
#include "support/Fakes.h"

namespace bench {

namespace ostrel = quelt::proglibs::ostrel;

// The implementations behind the measured calls are the tests' fakes, without a call log; each
// marks the thread that serves a call as the serving side.
inline void MarkServingAtEachCall(testing_support::FakeBase& fake) {
    fake.onCall = [](const char*) { alloc::MarkServing(); };
}

// What a measured call is made on.
struct Targets {
    fw::IServerSession* session = nullptr;
    fw::IConsole* console = nullptr;
    fw::ISnmpSettings* snmp = nullptr;
};

// The four measured calls. Each reads its target through DoNotOptimize so that the direct
// baseline stays a real virtual call.
struct SignalSession {
    static constexpr const char* kName = "signalSession";
    static CallSizes Sizes() { return SignalSessionSizes(); }
    static void Call(const Targets& t) {
        fw::IServerSession* session = t.session;
        benchmark::DoNotOptimize(session);
        session->signalSession();
    }
};

struct UpdateLights {
    static constexpr const char* kName = "updateLights_3";
    static CallSizes Sizes() { return UpdateLightsSizes(); }
    static void Call(const Targets& t) {
        fw::IServerSession* session = t.session;
        benchmark::DoNotOptimize(session);
        session->updateLights(ThreeLightUpdates());
    }
};

struct GetVersion {
    static constexpr const char* kName = "getVersion";
    static CallSizes Sizes() { return GetVersionSizes(); }
    static void Call(const Targets& t) {
        fw::IConsole* console = t.console;
        benchmark::DoNotOptimize(console);
        std::int32_t version = console->getVersion();
        benchmark::DoNotOptimize(version);
    }
};

struct GetCommunities {
    static constexpr const char* kName = "getV1V2cCommunities_8";
    static CallSizes Sizes() { return GetCommunitiesSizes(); }
    static void Call(const Targets& t) {
        fw::ISnmpSettings* snmp = t.snmp;
        benchmark::DoNotOptimize(snmp);
        std::vector<fw::Community> communities = snmp->getV1V2cCommunities();
        benchmark::DoNotOptimize(communities.data());
    }
};

// The implementations, for the direct baseline: the session hands out the console; the client's
// SNMP settings provider answers eight communities.
struct Implementations {
    std::shared_ptr<testing_support::FakeServerSession> session =
        std::make_shared<testing_support::FakeServerSession>();
    std::shared_ptr<testing_support::FakeConsole> console = std::make_shared<testing_support::FakeConsole>();
    std::shared_ptr<testing_support::FakeSnmpSettings> snmp = std::make_shared<testing_support::FakeSnmpSettings>();

    Implementations() {
        console->attributes = SampleConsoleAttributes();
        console->version = 12;
        console->model = 3400;
        session->console = console;
        snmp->communities = EightCommunities();
        snmp->engineId = "engine";
        MarkServingAtEachCall(*session);
        MarkServingAtEachCall(*console);
        MarkServingAtEachCall(*snmp);
    }
    Targets AsTargets() const { return {session.get(), console.get(), snmp.get()}; }
};

// Both ends of an in-process pair with the three measured objects exported by the side that
// implements them, and proxies on the other side. With `markServing` the proxies reach their
// ends through a pass-through handler that gives the thread the Server role for the duration of
// Send, so that one thread's allocations split into calling and serving side.
class InProcessRig {
public:
    explicit InProcessRig(bool markServing);
    ~InProcessRig();
    InProcessRig(const InProcessRig&) = delete;
    InProcessRig& operator=(const InProcessRig&) = delete;

    Targets AsTargets() const { return {session_.get(), console_.get(), snmp_.get()}; }

private:
    Implementations implementations_;
    ostrel_standin::InProcessPair pair_;
    std::shared_ptr<fw::IServerSession> session_;
    std::shared_ptr<fw::IConsole> console_;
    std::shared_ptr<fw::ISnmpSettings> snmp_;
};

// The service over the socket transport inside this process, reached through the library's entry
// points: IPeripherals::RegisterServer on the serving side, IPeripherals::Connect on the calling
// side. The session and console come from one connection; the SNMP provider is registered over a
// second one, so that the threads serving the server's calls into the client never handle the
// session's traffic. Made once, on first use.
class SocketRig {
public:
    static SocketRig& Get();
    // Closes every connection and withdraws the service; at the end of the run.
    static void TearDown();

    Targets AsTargets() const { return {session_.get(), console_.get(), snmp_.get()}; }
    // The socket directory, for client processes.
    const std::string& Directory() const { return directory_; }

    ~SocketRig();

private:
    SocketRig();
    class Server;

    std::string directory_;
    std::shared_ptr<Server> server_;
    std::shared_ptr<fw::IPeripherals> root_;
    std::shared_ptr<fw::IPeripherals> providerRoot_;
    std::shared_ptr<fw::IServerSession> session_;
    std::shared_ptr<fw::IConsole> console_;
    std::shared_ptr<fw::ISnmpSettings> snmp_;
};

// Gives the runtime a private socket directory and forces the socket transport (also for the
// client processes that inherit the environment).
std::string PrepareSocketRuntime();
void RemoveSocketRuntime(const std::string& directory);

}  // namespace bench
