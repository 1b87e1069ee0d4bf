#pragma once

// What a connection asks of the threads that watch and serve it: the serving threads of the
// process (ServingThreads.h) over the system's I/O, or a test's scheduler.

#include <chrono>
#include <cstdint>
#include <memory>

#include "ConnectionIo.h"
#include "ServingThreads.h"

namespace ostrel_standin {

class Watcher {
public:
    virtual ~Watcher() = default;
    // Has the connection watched, armed. False when it cannot be.
    virtual bool Watch(std::uint64_t id, const std::shared_ptr<Watched>& connection) = 0;
    // Arms the one-shot watch again.
    virtual void Arm(std::uint64_t id) = 0;
    // Stops the watch while a thread of the connection reads what comes itself.
    virtual void Disarm(std::uint64_t id) = 0;
    // Stops watching, before the connection's I/O is closed.
    virtual void Forget(std::uint64_t id) = 0;
    // Hands the connection to a serving thread. False when none can be had: the connection is lost.
    virtual bool Post(std::shared_ptr<Watched> connection) = 0;
    // A lend started: the guard looks at the connection while lends go on.
    virtual void LendStarted() = 0;
    // Has the connection's FrameDue called at `when` (one time per connection: a later call
    // replaces it, Forget drops it).
    virtual void ExpireAt(std::uint64_t id, std::chrono::steady_clock::time_point when) = 0;
};

// The serving threads of the process, watching `io`.
class ServingWatcher final : public Watcher {
public:
    explicit ServingWatcher(ConnectionIo& io) : io_(io) {}

    bool Watch(std::uint64_t id, const std::shared_ptr<Watched>& connection) override {
        return serving::Watch(io_, id, connection);
    }
    void Arm(std::uint64_t id) override { serving::Arm(io_, id); }
    void Disarm(std::uint64_t id) override { serving::Disarm(io_, id); }
    void Forget(std::uint64_t id) override { serving::Forget(io_, id); }
    bool Post(std::shared_ptr<Watched> connection) override { return serving::Post(std::move(connection)); }
    void LendStarted() override { serving::LendStarted(); }
    void ExpireAt(std::uint64_t id, std::chrono::steady_clock::time_point when) override {
        serving::ExpireAt(id, when);
    }

private:
    ConnectionIo& io_;
};

}  // namespace ostrel_standin
