#include "ServedConnections.h"

#include <chrono>
#include <string>
#include <utility>

#include "Endpoint.h"

namespace ostrel_standin {

bool ServedConnections::HasRoom(std::uint32_t peerProcess) {
    const fenwari_locks::Lock guard(mutex_);
    std::string trace;
    if (admissions_.HasRoom(peerProcess, Admissions::Clock::now(), trace)) return true;
    if (!trace.empty()) RuntimeLog(0, "%s: %s", path_.c_str(), trace.c_str());
    return false;
}

void ServedConnections::Adopt(std::shared_ptr<Connection> connection, const RootRegistration& root,
                              std::uint32_t peerProcess) {
    auto end = std::make_shared<ConnectionEnd>(true, connection);
    {
        fenwari_locks::Lock guard(mutex_);
        if (stopped_) return;
        connections_.push_back(Held{end, peerProcess});
        admissions_.Admitted(peerProcess);
    }
    std::weak_ptr<ServedConnections> weakThis = shared_from_this();
    const RegistryHandler* key = end.get();
    RuntimeLog(1, "%s accepted on %s", connection->Label().c_str(), path_.c_str());
    // The root stub holds its connection end: only a started connection, whose loss drops the
    // stubs, may have one. Requests wait in the socket or pipe until the readers start.
    end->InstallRoot(root);
    connection->SetTapped(tapped_);
    connection->Start(end, [weakThis, key] {
        if (auto self = weakThis.lock()) self->Forget(key);
    });
}

bool ServedConnections::Stop() {
    fenwari_locks::Lock guard(mutex_);
    return !std::exchange(stopped_, true);
}

void ServedConnections::LoseAll() {
    std::vector<Held> connections;
    {
        fenwari_locks::Lock guard(mutex_);
        connections.swap(connections_);
        admissions_.Clear();
    }
    for (auto& held : connections) held.end->Joined().Lose("the server stopped");
    const auto deadline = std::chrono::steady_clock::now() + Connection::kServeExitWait;
    for (auto& held : connections) held.end->Joined().AwaitServes(deadline);
}

void ServedConnections::Forget(const RegistryHandler* end) {
    // Released after the lock: it may be the last hold on the connection.
    std::shared_ptr<ConnectionEnd> dropped;
    fenwari_locks::Lock guard(mutex_);
    for (auto at = connections_.begin(); at != connections_.end(); ++at) {
        if (at->end.get() != end) continue;
        admissions_.Released(at->peerProcess);
        dropped = std::move(at->end);
        connections_.erase(at);
        break;
    }
}

}  // namespace ostrel_standin
