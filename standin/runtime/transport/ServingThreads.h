#pragma once

// The threads that serve the socket connections of this process: one thread watches every
// connection's socket (and guards lends), and a bounded pool of serving threads, shared by all
// connections, reads and serves the connections whose sockets fired. An idle connection costs no
// thread.

#include <chrono>
#include <cstdint>
#include <memory>

#include "ConnectionIo.h"

namespace ostrel_standin {

// What the serving threads call on a connection.
class Watched {
public:
    virtual ~Watched() = default;
    // The socket's one-shot watch fired (on the watching thread).
    virtual void Fired() = 0;
    // A serving thread takes the connection up.
    virtual void Work() = 0;
    // The guard's look at the connection's lend; true while a lend is outstanding.
    virtual bool GuardTick() = 0;
    // The time the connection asked for with ExpireAt has come (on the watching thread).
    virtual void FrameDue() = 0;
};

namespace serving {

// Registers a socket or pipe, armed. False when the watching thread cannot be had.
bool Watch(ConnectionIo& io, std::uint64_t id, const std::shared_ptr<Watched>& connection);
// Arms the one-shot watch again.
void Arm(ConnectionIo& io, std::uint64_t id);
// Stops the watch until Arm: a thread reads the connection itself.
void Disarm(ConnectionIo& io, std::uint64_t id);
// Stops watching before the socket or pipe is closed.
void Forget(ConnectionIo& io, std::uint64_t id);
// Hands the connection to a serving thread. False when none can be started: the caller loses the
// connection.
bool Post(std::shared_ptr<Watched> connection);
// A lend started: the guard looks every few milliseconds while lends go on.
void LendStarted();
// Has the watching thread call FrameDue on the connection `id` at `when`; a later call for the
// same connection replaces the time, Forget drops it.
void ExpireAt(std::uint64_t id, std::chrono::steady_clock::time_point when);
// Serving threads that work for a connection now (reading or serving it), lock-free.
int Busy();

}  // namespace serving
}  // namespace ostrel_standin
