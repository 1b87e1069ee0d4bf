// The transport setting, the state of a connection and disconnecting one: shared by every build of
// the stand-in.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Connection.h"
#include "EndpointIo.h"
#include "PeerLog.h"
#include "PollPolicy.h"
#include "ostrel_standin/InProcess.h"
#include "ostrel_standin/Limits.h"
#include "ostrel_standin/Monitor.h"
#include "ostrel_standin/RegistryHandler.h"
#include "ostrel_standin/Socket.h"

namespace ostrel_standin {

namespace {

Transport TransportFromEnvironment() {
    const char* value = std::getenv("FENWARI_RUNTIME_TRANSPORT");
    if (!value) return Transport::Automatic;
    if (std::strcmp(value, "socket") == 0) return Transport::Socket;
    if (std::strcmp(value, "inprocess") == 0) return Transport::InProcess;
    return Transport::Automatic;
}

std::atomic<int>& TransportSetting() {
    static std::atomic<int> setting{static_cast<int>(TransportFromEnvironment())};
    return setting;
}

std::chrono::microseconds PollBudgetFromEnvironment() {
    const char* value = std::getenv("FENWARI_RUNTIME_POLL_US");
    if (!value || !*value) return kDefaultPollBudget;
    long long micros = 0;
    for (const char* at = value; *at; ++at) {
        if (*at < '0' || *at > '9') return kDefaultPollBudget;
        micros = micros * 10 + (*at - '0');
        if (micros > kMaxPollBudget.count()) return kDefaultPollBudget;
    }
    return std::chrono::microseconds(micros);
}

std::atomic<long long>& PollBudgetSetting() {
    static std::atomic<long long> setting{PollBudgetFromEnvironment().count()};
    return setting;
}

// The spinning threads by kind (SpinSlot::Kind), each count on a cache line of its own.
struct alignas(64) Spinners {
    std::atomic<int> count{0};
};
Spinners spinners[2];

}  // namespace

int MaxSpinningThreads() {
    static const int most = [] {
        const unsigned cores = std::thread::hardware_concurrency();
        return cores > 1 ? static_cast<int>(cores) - 1 : 1;
    }();
    return most;
}

SpinSlot::SpinSlot(bool wanted, Kind kind) : kind_(kind), taken_(false) {
    if (!wanted) return;
    std::atomic<int>& mine = spinners[kind].count;
    // Counted in first, then both counts read (all sequentially consistent): of any threads that
    // hold slots at once, the last to count itself in reads every one of them, so it is granted
    // only while they are within the bound.
    mine.fetch_add(1);
    taken_ = mine.load() + spinners[1 - kind].count.load() <= MaxSpinningThreads();
    if (!taken_) mine.fetch_sub(1);
}

SpinSlot::~SpinSlot() {
    Release();
}

void SpinSlot::Release() {
    if (taken_) spinners[kind_].count.fetch_sub(1, std::memory_order_relaxed);
    taken_ = false;
}

bool SpinSlot::Crowded() {
    return spinners[kPoll].count.load(std::memory_order_relaxed) > 1;
}

std::chrono::microseconds PollBudget() {
    return std::chrono::microseconds(PollBudgetSetting().load(std::memory_order_relaxed));
}

void SetPollBudget(std::chrono::microseconds budget) {
    const long long micros = budget.count() < 0 ? 0 : std::min<long long>(budget.count(), kMaxPollBudget.count());
    PollBudgetSetting().store(micros, std::memory_order_relaxed);
}

Transport CurrentTransport() {
    return static_cast<Transport>(TransportSetting().load());
}

void SetTransport(Transport transport) {
    TransportSetting().store(static_cast<int>(transport));
}

bool IsConnected(const std::shared_ptr<quelt::proglibs::ostrel::ConnectionHandler>& handler) {
    const auto* end = dynamic_cast<const RegistryHandler*>(handler.get());
    return end && !end->Closed();
}

bool Disconnect(const std::shared_ptr<quelt::proglibs::ostrel::ConnectionHandler>& handler) {
    if (auto* socketEnd = dynamic_cast<ConnectionEnd*>(handler.get())) {
        socketEnd->Joined().Close("disconnected by this end");
        return true;
    }
    if (auto* inProcessEnd = dynamic_cast<InProcessEnd*>(handler.get())) {
        inProcessEnd->Disconnect();
        return true;
    }
    return false;
}

// ---- The connecting end, on every platform ----------------------------------------------------

namespace {

// Why this thread's last connecting failed (LastConnectProblem).
thread_local std::string lastConnectProblem;

}  // namespace

std::string LastConnectProblem() {
    return lastConnectProblem;
}

namespace endpoint_io {

void ConnectStarting() {
    lastConnectProblem.clear();
}

std::shared_ptr<RegistryHandler> ConnectFailed(std::string problem) {
    lastConnectProblem = std::move(problem);
    return nullptr;
}

void TraceGreetingNotSent(const std::string& path, unsigned long process, bool peerGone) {
    if (peerGone)
        RuntimeLog(1, "%s: a peer of process %lu went away before its greeting", path.c_str(), process);
    else
        PeerLog(PeerLine::GreetingNotSent, 0,
                "%s: the greeting could not be sent at once to a peer of process %lu; closed", path.c_str(), process);
}

const char* GreetingProblem(bool received, const std::uint8_t (&greeting)[sizeof kGreeting]) {
    if (!received) return "refused the connection";
    if (std::memcmp(greeting, kGreeting, sizeof greeting) != 0) return "speaks another protocol";
    return nullptr;
}

std::shared_ptr<RegistryHandler> StartClientEnd(const std::shared_ptr<Connection>& connection,
                                                const std::string& serviceName, const std::string& endpoint) {
    connection->SetTapped(!IsMonitorService(serviceName));  // a monitor's own calls are never watched
    auto end = std::make_shared<ConnectionEnd>(false, connection);
    if (!connection->Start(end, nullptr)) return ConnectFailed("the connection to " + endpoint + " could not start");
    RuntimeLog(1, "%s to %s", connection->Label().c_str(), endpoint.c_str());
    return end;
}

}  // namespace endpoint_io

}  // namespace ostrel_standin
