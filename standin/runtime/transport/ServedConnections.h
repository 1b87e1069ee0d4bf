#pragma once

// The connections that one listening server holds, whatever carries them (a Unix domain socket or
// a named pipe): admitted up to MaxConnections() (at the cap, in place of the connection idle
// longest that holds nothing), and up to kMaxConnectionsPerPeerProcess of one peer process, each
// given registries of its own and the server's root, forgotten when it is lost, and lost together
// when the server stops.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Admissions.h"
#include "Connection.h"
#include "EndpointIo.h"
#include "fenwari_locks/Locks.h"
#include "ostrel_standin/RegistryHandler.h"

namespace ostrel_standin {

class ServedConnections : public std::enable_shared_from_this<ServedConnections> {
public:
    // `tapped`: whether an attached monitor sees the calls of these connections (not those of the
    // monitor's own service). The server starts: the process's soft limit of descriptors is raised
    // to its hard limit, and MaxConnections() fits what it allows.
    ServedConnections(std::string path, bool tapped);

    // Whether a peer of `peerProcess` may be admitted. At MaxConnections(), the connection idle
    // longest among those that hold nothing is lost (traced, kRefusalTraceInterval) to make room.
    // False, and traced (kRefusalTraceInterval), when none is idle, or when the server holds
    // kMaxConnectionsPerPeerProcess of `peerProcess` (0: the system does not tell, and only the
    // first cap applies): the caller refuses the peer before the greeting, so that its connect
    // reports a refusal. Called by the one thread that admits peers, before Adopt.
    bool HasRoom(std::uint32_t peerProcess) FENWARI_EXCLUDES(mutex_);
    // Gives a greeted connection of `peerProcess` its registries and the root, and starts it. A
    // server that stopped meanwhile lets it go (closed with the last hold).
    void Adopt(std::shared_ptr<Connection> connection, const RootRegistration& root, std::uint32_t peerProcess)
        FENWARI_EXCLUDES(mutex_);
    // Marks the server stopped; true the first time.
    bool Stop() FENWARI_EXCLUDES(mutex_);
    // Loses every connection held and waits a little for their serves to end.
    void LoseAll() FENWARI_EXCLUDES(mutex_);

private:
    struct Held {
        std::shared_ptr<ConnectionEnd> end;
        std::uint32_t peerProcess;
    };

    // A connection was lost (its loss callback, with none of its locks held).
    void Forget(const RegistryHandler* end) FENWARI_EXCLUDES(mutex_);
    // HasRoom's answer by the counts alone, traced.
    bool Counted(std::uint32_t peerProcess, Admissions::Clock::time_point now) FENWARI_REQUIRES(mutex_);
    // At the cap: loses the connection of `ends` idle longest that holds nothing (their locks are
    // taken, not this one's). False when none is idle.
    bool MakeRoom(const std::vector<std::shared_ptr<ConnectionEnd>>& ends, Admissions::Clock::time_point now)
        FENWARI_EXCLUDES(mutex_);

    const std::string path_;
    const bool tapped_;
    // Held alone: connections are started, lost and let go after it.
    fenwari_locks::Mutex mutex_;
    bool stopped_ FENWARI_GUARDED_BY(mutex_) = false;
    std::vector<Held> connections_ FENWARI_GUARDED_BY(mutex_);
    Admissions admissions_ FENWARI_GUARDED_BY(mutex_);  // counts connections_
};

}  // namespace ostrel_standin
