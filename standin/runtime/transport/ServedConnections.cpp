#include "ServedConnections.h"

#include <chrono>
#include <string>
#include <utility>

#include "Descriptors.h"
#include "Endpoint.h"

namespace ostrel_standin {

ServedConnections::ServedConnections(std::string path, bool tapped) : path_(std::move(path)), tapped_(tapped) {
    FitConnectionsToDescriptors(RaiseDescriptorLimit());
}

bool ServedConnections::HasRoom(std::uint32_t peerProcess) {
    const auto now = Admissions::Clock::now();
    // Kept until the end: the last hold on a connection lost here goes after every lock.
    std::vector<std::shared_ptr<ConnectionEnd>> ends;
    {
        const fenwari_locks::Lock guard(mutex_);
        if (stopped_ || !admissions_.AtCap() || admissions_.ProcessAtCap(peerProcess)) return Counted(peerProcess, now);
        ends.reserve(connections_.size());
        for (const Held& held : connections_) ends.push_back(held.end);
    }
    MakeRoom(ends, now);
    const fenwari_locks::Lock guard(mutex_);
    return Counted(peerProcess, now);
}

bool ServedConnections::Counted(std::uint32_t peerProcess, Admissions::Clock::time_point now) {
    std::string trace;
    if (admissions_.HasRoom(peerProcess, now, trace)) return true;
    if (!trace.empty()) RuntimeLog(0, "%s: %s", path_.c_str(), trace.c_str());
    return false;
}

bool ServedConnections::MakeRoom(const std::vector<std::shared_ptr<ConnectionEnd>>& ends,
                                 Admissions::Clock::time_point now) {
    static const char* const kWhy = "idle at the server's cap of connections: closed for a new peer";
    std::vector<Admissions::Occupant> occupants(ends.size());
    for (std::size_t i = 0; i < ends.size(); ++i) {
        RegistryHandler& end = *ends[i];
        const std::size_t root = end.GetStub(0) ? 1 : 0;
        occupants[i].holdsNothing = end.LiveStubs() <= root && end.LiveProxies() == 0;
        Clock::TimePoint since;
        if (occupants[i].holdsNothing && ends[i]->Joined().QuietSince(since)) occupants[i].quietSince = since;
    }
    // One that something came to since it was looked at is passed over for the next.
    while (const auto chosen = Admissions::LongestIdle(occupants, now)) {
        Connection& connection = ends[chosen->index]->Joined();
        if (connection.LoseIfQuietSince(*occupants[chosen->index].quietSince, kWhy)) {
            // Its loss, seen by now, released its count.
            const fenwari_locks::Lock guard(mutex_);
            std::string trace;
            admissions_.Evicted(connection.Label(), chosen->idleFor, now, trace);
            if (!trace.empty()) RuntimeLog(0, "%s: %s", path_.c_str(), trace.c_str());
            return true;
        }
        occupants[chosen->index].quietSince.reset();
    }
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
