#pragma once

// How the watching thread learns that an idle connection has bytes to read or was closed: epoll
// with one-shot watches (PollerPosix.cpp), or a completion port that hears of each pipe's watch
// read (windows/PollerWindows.cpp). Used by the watching thread of ServingThreads.cpp alone,
// except Add, Arm, Disarm and Remove, which any thread calls.

#include <cstdint>
#include <unordered_map>

#include "ConnectionIo.h"
#include "fenwari_locks/Locks.h"

namespace ostrel_standin {

class Poller {
public:
    // The id Wait gives for a Wake.
    static constexpr std::uint64_t kWakeId = 0;
    static constexpr int kMaxEvents = 64;

    // False when the system gives none.
    bool Open();
    // Watches a connection, armed. False when it cannot be watched.
    bool Add(ConnectionIo& io, std::uint64_t id);
    // Arms the one-shot watch again.
    void Arm(ConnectionIo& io, std::uint64_t id);
    // Stops the watch until the next Arm (a thread reads the connection itself meanwhile).
    void Disarm(ConnectionIo& io, std::uint64_t id);
    // Stops watching, before the connection's handle is closed.
    void Remove(ConnectionIo& io, std::uint64_t id);
    // Makes Wait return at once with kWakeId.
    void Wake();
    // Waits at most `timeoutMs` (-1: untimed) and gives the ids of the watches that fired; the
    // number given.
    int Wait(std::uint64_t (&ids)[kMaxEvents], int timeoutMs);

private:
#ifdef _WIN32
    void* port_ = nullptr;
    // Wait settles the pipes' watches with it held (a connection's watch lock comes after it);
    // Add and Remove take it under a connection's state lock (its Watch and Forget).
    fenwari_locks::Mutex mutex_ FENWARI_ACQUIRED_BEFORE(ConnectionIo::watchMutex_);
    std::unordered_map<std::uint64_t, ConnectionIo*> watched_ FENWARI_GUARDED_BY(mutex_);
#else
    int epoll_ = -1;
    int wake_ = -1;
    bool wakeAdded_ = false;
#endif
};

}  // namespace ostrel_standin
