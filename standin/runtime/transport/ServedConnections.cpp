#include "ServedConnections.h"

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "Endpoint.h"
#include "ostrel_standin/Limits.h"

namespace ostrel_standin {

namespace {

std::atomic<std::size_t> maxOfOneProcess{kMaxConnectionsPerPeerProcess};

std::string UntracedText(std::size_t untraced) {
    return untraced == 0 ? std::string() : " (" + std::to_string(untraced) + " more refused since the last line)";
}

}  // namespace

void SetMaxConnectionsPerPeerProcessForTesting(std::size_t count) {
    maxOfOneProcess.store(count);
}

bool ServedConnections::TraceNow(Refusals& refusals, std::size_t& untraced) {
    const auto now = std::chrono::steady_clock::now();
    if (refusals.traced && now - refusals.last < kRefusalTraceInterval) {
        ++refusals.untraced;
        return false;
    }
    refusals.traced = true;
    refusals.last = now;
    untraced = std::exchange(refusals.untraced, 0);
    return true;
}

bool ServedConnections::HasRoom(std::uint32_t peerProcess) {
    fenwari_locks::Lock guard(mutex_);
    std::size_t untraced = 0;
    if (connections_.size() >= kMaxConnections) {
        if (TraceNow(refusedAtCap_, untraced))
            RuntimeLog(0, "%s: refused a peer: %zu connections, the cap (kMaxConnections)%s", path_.c_str(),
                       connections_.size(), UntracedText(untraced).c_str());
        return false;
    }
    if (peerProcess == 0) return true;
    const auto held = ofProcess_.find(peerProcess);
    const std::size_t most = maxOfOneProcess.load();
    if (held == ofProcess_.end() || held->second < most) return true;
    if (TraceNow(refusedOfProcess_, untraced))
        RuntimeLog(0,
                   "%s: refused a peer of process %lu: %zu connections of that process, the cap "
                   "(kMaxConnectionsPerPeerProcess)%s",
                   path_.c_str(), static_cast<unsigned long>(peerProcess), held->second,
                   UntracedText(untraced).c_str());
    return false;
}

void ServedConnections::Adopt(std::shared_ptr<Connection> connection, const RootRegistration& root,
                              std::uint32_t peerProcess) {
    auto end = std::make_shared<ConnectionEnd>(true, connection);
    {
        fenwari_locks::Lock guard(mutex_);
        if (stopped_) return;
        connections_.push_back(Held{end, peerProcess});
        if (peerProcess != 0) ++ofProcess_[peerProcess];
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
        ofProcess_.clear();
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
        if (at->peerProcess != 0) {
            const auto held = ofProcess_.find(at->peerProcess);
            if (held != ofProcess_.end() && --held->second == 0) ofProcess_.erase(held);
        }
        dropped = std::move(at->end);
        connections_.erase(at);
        break;
    }
}

}  // namespace ostrel_standin
