#pragma once

// The counts that a listening server admits peers by: the connections it holds, up to
// kMaxConnections, and those of each peer process, up to kMaxConnectionsPerPeerProcess (or what
// SetMaxConnectionsPerPeerProcessForTesting set). No lock and no I/O: ServedConnections holds it
// under its lock and traces the lines it gives.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace ostrel_standin {

class Admissions {
public:
    using Clock = std::chrono::steady_clock;

    // Whether a peer of `peerProcess` (0: the system does not tell, and only the first cap
    // applies) may be admitted at `now`. A refusal sets `trace` to the line to trace, without the
    // server's path: at the first refusal of a cap, then at most once per kRefusalTraceInterval,
    // saying how many went untraced since; `trace` is left empty otherwise.
    bool HasRoom(std::uint32_t peerProcess, Clock::time_point now, std::string& trace);
    // A connection of `peerProcess` is held from now on.
    void Admitted(std::uint32_t peerProcess);
    // A connection of `peerProcess` that was admitted is no longer held.
    void Released(std::uint32_t peerProcess);
    // No connection is held any more (the server lost them all).
    void Clear();

    std::size_t Held() const { return held_; }
    std::size_t HeldOf(std::uint32_t peerProcess) const;

private:
    // The refusals of one cap: traced at the first, then at most once per kRefusalTraceInterval.
    struct Refusals {
        bool traced = false;
        Clock::time_point last;
        std::size_t untraced = 0;  // refused since the last line
    };
    // Whether this refusal is traced; `untraced`: how many went untraced before it.
    static bool TraceNow(Refusals& refusals, Clock::time_point now, std::size_t& untraced);

    std::size_t held_ = 0;
    std::unordered_map<std::uint32_t, std::size_t> ofProcess_;  // connections held per known peer process
    Refusals refusedAtCap_;
    Refusals refusedOfProcess_;
};

}  // namespace ostrel_standin
