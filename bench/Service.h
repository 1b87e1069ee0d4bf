#pragma once

// The service as the benchmarks use it: minimal implementations of the measured interfaces, the
// measured calls written once over "targets" (implementations for the direct baseline, proxies
// otherwise), and the rigs that give proxies over the in-process pair and over the socket.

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

namespace bench {

namespace ostrel = quelt::proglibs::ostrel;

// A counter that several threads bump without a locked instruction: lost updates do not matter,
// a data race would.
class Tally {
public:
    void Bump() { value_.store(value_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

class BenchConsole : public fw::IConsole {
public:
    fw::ConsoleAttributes getAttributes() override { return attributes_; }
    void setAttributes(const fw::ConsoleAttributes& attributes) override { attributes_ = attributes; }
    void signalConsole() override { alloc::MarkServing(); }
    std::int32_t getVersion() override {
        alloc::MarkServing();
        return 12;
    }
    std::int32_t getModel() override { return 3400; }
    bool isMultiTouchConsolePossible() override { return true; }
    bool getMultiTouchConsole() override { return false; }
    bool setMultiTouchConsole(bool) override { return false; }

private:
    fw::ConsoleAttributes attributes_ = SampleConsoleAttributes();
};

class BenchSession : public fw::IServerSession {
public:
    BenchSession() : console_(std::make_shared<BenchConsole>()) {}

    void registerButtonObserver(std::shared_ptr<fw::IButtonNotifications>) override {}
    void sendButton(fw::Button) override {}
    void updateLights(const std::vector<fw::LightUpdate>& lightUpdates) override {
        alloc::MarkServing();
        if (!lightUpdates.empty()) lights_.Bump();
    }
    void setFirstFlag(bool) override {}
    void setSecondFlag(bool) override {}
    void setThirdFlag(bool) override {}
    std::shared_ptr<fw::IConsole> registerConsoleObserver() override { return console_; }
    void registerPeripheralsStateObserver(std::shared_ptr<fw::IPeripheralsStateNotifications>) override {}
    void registerPrimarySleepButtonObserver(std::shared_ptr<fw::IPrimarySleepButtonNotifications>) override {}
    void registerPeripheralsLightObserver(std::shared_ptr<fw::IPeripheralsLightNotifications>) override {}
    void signalSession() override {
        alloc::MarkServing();
        signals_.Bump();
    }

    const std::shared_ptr<BenchConsole>& Console() const { return console_; }
    std::uint64_t Signals() const { return signals_.Value(); }

private:
    std::shared_ptr<BenchConsole> console_;
    Tally signals_;
    Tally lights_;
};

// The client's SNMP settings provider; only the communities are measured.
class BenchSnmp : public fw::ISnmpSettings {
public:
    bool getEnabled() override { return true; }
    bool getJobMibEnabled() override { return false; }
    bool getV1V2cEnabled() override { return true; }
    bool getV1V2cWriteAccessEnabled() override { return false; }
    std::vector<fw::Community> getV1V2cCommunities() override {
        alloc::MarkServing();
        return communities_;
    }
    std::vector<fw::Authorisation> getAuthorisations() override { return {}; }
    std::string getV3EngineId() override { return "engine"; }
    bool getQueltMibEnabled() override { return false; }
    bool getMavrelMibEnabled() override { return false; }
    bool getPpmPpgMibEnabled() override { return false; }

private:
    std::vector<fw::Community> communities_ = EightCommunities();
};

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

// The implementations, for the direct baseline.
struct Implementations {
    std::shared_ptr<BenchSession> session = std::make_shared<BenchSession>();
    std::shared_ptr<BenchSnmp> snmp = std::make_shared<BenchSnmp>();
    Targets AsTargets() const { return {session.get(), session->Console().get(), snmp.get()}; }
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
