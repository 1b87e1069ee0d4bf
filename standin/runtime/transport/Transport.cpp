// The transport setting, the state of a connection and disconnecting one: shared by every build of
// the stand-in.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Connection.h"
#include "EndpointIo.h"
#include "PollPolicy.h"
#include "ostrel_standin/InProcess.h"
#include "ostrel_standin/Limits.h"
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

std::atomic<int> spinners{0};

}  // namespace

int MaxSpinningThreads() {
    static const int most = [] {
        const unsigned cores = std::thread::hardware_concurrency();
        return cores > 1 ? static_cast<int>(cores) - 1 : 1;
    }();
    return most;
}

SpinSlot::SpinSlot(bool wanted)
    : taken_(wanted && spinners.fetch_add(1, std::memory_order_relaxed) < MaxSpinningThreads()) {
    if (wanted && !taken_) spinners.fetch_sub(1, std::memory_order_relaxed);
}

SpinSlot::~SpinSlot() {
    Release();
}

void SpinSlot::Release() {
    if (taken_) spinners.fetch_sub(1, std::memory_order_relaxed);
    taken_ = false;
}

bool SpinSlot::Crowded() {
    return spinners.load(std::memory_order_relaxed) > 1;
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

}  // namespace ostrel_standin
