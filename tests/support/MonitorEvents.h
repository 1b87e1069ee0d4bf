#pragma once

// Monitor events made from the calls of a rig, as the service's process records them: for the
// tests of the monitor's view, statistics and capture files.

#include <cstdint>

#include "ostrel_standin/Monitor.h"
#include "support/ServiceRig.h"

namespace testing_support {

// The event of the last call a proxy of `calling` made: a request the service served
// (`toService`), or one it sent to the client; with its bytes, and its reply's if one was made.
// The caller sets its ids, connection and times.
inline ostrel_standin::monitor::Event LastCallEvent(Rig& rig, bool toService) {
    auto& calling = toService ? rig.client : rig.server;
    auto& implementing = toService ? rig.server : rig.client;
    ostrel_standin::monitor::Event event;
    event.kind = toService ? ostrel_standin::monitor::Kind::Served : ostrel_standin::monitor::Kind::Sent;
    if (!calling->sent.empty()) event.request = BytesOf(*calling->sent.back());
    event.requestLength = static_cast<std::uint32_t>(event.request.size());
    event.replied = !implementing->repliesMade.empty();
    if (event.replied) event.reply = implementing->repliesMade.back();
    event.replyLength = static_cast<std::uint32_t>(event.reply.size());
    return event;
}

}  // namespace testing_support
