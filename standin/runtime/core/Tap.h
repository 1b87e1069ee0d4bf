#pragma once

// The runtime's side of the monitor (ostrel_standin/Monitor.h): the points of the transport where
// calls and connection events pass call these; each does nothing but a check while no monitor is
// attached.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ostrel/ByteStream.h"
#include "ostrel_standin/Monitor.h"
#include "ostrel_standin/RegistryHandler.h"

namespace ostrel_standin::tap {

namespace detail {
extern std::atomic<bool> attached;
}

inline bool On() {
    return detail::attached.load(std::memory_order_relaxed);
}

// One call as it passes: made when the request is about to be served or sent (its bytes are
// copied then, as the stub frees them for reuse), finished with the reply. Calls made while it
// lives on this thread are nested under it. Inert when no monitor is attached at its start.
class Call {
public:
    // `watched` false (a monitor's own connection) makes it inert too.
    Call(bool watched, monitor::Kind kind, std::uint64_t connection, std::uint32_t peerProcess,
         const quelt::proglibs::ostrel::ByteStream* request);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    void Replied(const quelt::proglibs::ostrel::ByteStream* reply);
    // Whether it records (a monitor was attached at its start).
    bool Recording() const { return event_ != nullptr; }
    // What the runtime knows of the call beyond its bytes ("unknown object").
    void Say(const std::string& text);

private:
    std::unique_ptr<monitor::Event> event_;  // while a monitor was attached at the start
    std::uint64_t previous_ = 0;
    std::int64_t startSteady_ = 0;
};

// A connection event with what happened (a reason, a cap, a length), and the request it concerns
// if any (a request refused unserved), copied as a call's.
void Note(monitor::Kind kind, std::uint64_t connection, std::uint32_t peerProcess, const std::string& text,
          const quelt::proglibs::ostrel::ByteStream* request = nullptr);

// The root of the monitor's service, one per connection: the first connection that asks is the
// monitor, whose requests get the batch of what happened since the last; another's get the empty
// reply. A connection that asks nothing within kMonitorAskDeadline is closed.
RootRegistration MonitorRoot();

}  // namespace ostrel_standin::tap
