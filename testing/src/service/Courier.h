#pragma once

// Carries the service's calls into its clients (notifications, settings queries): one Outbox and
// one sender thread per client connection, so that no thread of the service ever waits for a
// client, and a client that does not return holds up only its own calls.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fenwari/testing/TestClock.h"
#include "fenwari_locks/Locks.h"
#include "ostrel/ConnectionHandler.h"
#include "ostrel/IProxy.h"
#include "service/Outbox.h"

namespace quelt::iface::fenwari::testkit {

class Courier {
public:
    using Job = std::function<void()>;
    using Log = std::function<void(const std::string&)>;
    // Told on the sender's thread after each call into a client has returned.
    using Delivered = std::function<void()>;
    using Connection = quelt::proglibs::ostrel::ConnectionHandler;

    // Calls waiting per client connection; beyond it the oldest are dropped.
    static constexpr std::size_t kPendingPerClient = 64;
    // Sender threads at once. At the bound the idle senders are retired (and made again when
    // needed); a call for a further client while all of them are busy is dropped and logged.
    static constexpr std::size_t kMaxSenders = 128;

    explicit Courier(Log log, std::size_t maxSenders = kMaxSenders, Delivered delivered = nullptr);
    // Stops with a short wait; senders still in a call after it are left to end on their own.
    ~Courier();
    Courier(const Courier&) = delete;
    Courier& operator=(const Courier&) = delete;

    // The connection through which `object` (a proxy of a client's object) is reached; nullptr
    // for an object of this process.
    template <class T>
    static std::shared_ptr<Connection> ConnectionOf(const std::shared_ptr<T>& object) {
        auto proxy = std::dynamic_pointer_cast<quelt::proglibs::ostrel::IProxy>(object);
        return proxy ? proxy->GetConnectionHandler() : nullptr;
    }

    // Queues `job` for the sender of `connection`; `client` names it in the log. Does nothing
    // once stopped or for a lost connection.
    void Post(const std::shared_ptr<Connection>& connection, const std::string& client, Job job);

    // Waits until every queue is empty and no sender is in a call; false at the deadline.
    bool WaitIdle(std::chrono::steady_clock::time_point deadline);
    // WaitIdle until `deadline` has passed, on its clock.
    bool WaitIdle(Deadline& deadline);

    // Refuses further calls, drops those pending and waits for the senders until the deadline;
    // false when a sender is still in a call then (it is left to end on its own).
    bool Stop(std::chrono::steady_clock::time_point deadline);

    // Senders running, those of lost connections not yet retired included.
    std::size_t Senders() const;
    // Senders with calls pending or in progress.
    std::size_t Busy() const;
    // The clients of those senders, as named by the first call posted for each.
    std::vector<std::string> BusyClients() const;

private:
    struct Channel;
    void RetireLostLocked() FENWARI_REQUIRES(mutex_);
    void RetireIdleLocked() FENWARI_REQUIRES(mutex_);
    static void Run(const std::shared_ptr<Channel>& channel);

    const Log log_;
    const std::size_t maxSenders_;
    const Delivered delivered_;
    // Taken before a channel's own.
    mutable fenwari_locks::Mutex mutex_;
    bool stopped_ FENWARI_GUARDED_BY(mutex_) = false;
    std::vector<std::shared_ptr<Channel>> channels_ FENWARI_GUARDED_BY(mutex_);
};

}  // namespace quelt::iface::fenwari::testkit
