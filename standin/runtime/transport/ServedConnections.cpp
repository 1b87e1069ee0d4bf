#include "ServedConnections.h"

#include <chrono>
#include <utility>

#include "Endpoint.h"
#include "ostrel_standin/Limits.h"

namespace ostrel_standin {

bool ServedConnections::HasRoom() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (connections_.size() < kMaxConnections) return true;
    RuntimeLog(0, "%s: refused a peer: %zu connections, the cap (kMaxConnections)", path_.c_str(), connections_.size());
    return false;
}

void ServedConnections::Adopt(std::shared_ptr<Connection> connection, const RootRegistration& root) {
    auto end = std::make_shared<ConnectionEnd>(true, connection);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopped_) return;
        connections_.push_back(end);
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
    std::lock_guard<std::mutex> guard(mutex_);
    return !std::exchange(stopped_, true);
}

void ServedConnections::LoseAll() {
    std::vector<std::shared_ptr<ConnectionEnd>> connections;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        connections.swap(connections_);
    }
    for (auto& end : connections) end->Joined().Lose("the server stopped");
    const auto deadline = std::chrono::steady_clock::now() + Connection::kServeExitWait;
    for (auto& end : connections) end->Joined().AwaitServes(deadline);
}

void ServedConnections::Forget(const RegistryHandler* end) {
    // Released after the lock: it may be the last hold on the connection.
    std::shared_ptr<ConnectionEnd> dropped;
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto at = connections_.begin(); at != connections_.end(); ++at) {
        if (at->get() == end) {
            dropped = std::move(*at);
            connections_.erase(at);
            break;
        }
    }
}

}  // namespace ostrel_standin
