#pragma once

// The counts that a listening server admits peers by: the connections it holds, up to
// MaxConnections() (kMaxConnections, or what the process's descriptors allow), and those of each
// peer process, up to kMaxConnectionsPerPeerProcess (or what SetMaxConnectionsPerPeerProcessForTesting
// set); and which connection makes room for a newcomer at the first cap. No lock and no I/O:
// ServedConnections holds it under its lock and traces the lines it gives.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrel_standin {

class Admissions {
public:
    using Clock = std::chrono::steady_clock;

    // What the server knows of one connection it holds, when a newcomer finds it at its cap.
    struct Occupant {
        // No object of the server registered for the peer beyond the root, no proxy of the peer's.
        bool holdsNothing = false;
        // Since when no call of the server's has waited on it, no request has been read or in
        // service and nothing has been buffered; none while something is.
        std::optional<Clock::time_point> quietSince;
    };
    // The occupant to close for a newcomer, and how long it has been idle.
    struct Eviction {
        std::size_t index;
        Clock::duration idleFor;
    };
    // The occupant idle longest at `now` among those that hold nothing and are quiet (the first of
    // equals); none when none is.
    static std::optional<Eviction> LongestIdle(const std::vector<Occupant>& occupants, Clock::time_point now);

    // Whether a peer of `peerProcess` (0: the system does not tell, and only the first cap
    // applies) may be admitted at `now`. A refusal sets `trace` to the line to trace, without the
    // server's path: at the first refusal of a cap, then at most once per kRefusalTraceInterval,
    // saying how many went untraced since; `trace` is left empty otherwise.
    bool HasRoom(std::uint32_t peerProcess, Clock::time_point now, std::string& trace);
    // Whether the server holds as many connections as it may: a newcomer is admitted only in
    // place of an idle one.
    bool AtCap() const;
    // Whether the connections of `peerProcess` are at their own cap (never for 0): no idle
    // connection is closed for its newcomer, which is refused.
    bool ProcessAtCap(std::uint32_t peerProcess) const;
    // A connection of `peerProcess` is held from now on.
    void Admitted(std::uint32_t peerProcess);
    // A connection of `peerProcess` that was admitted is no longer held.
    void Released(std::uint32_t peerProcess);
    // The connection `label`, idle for `idleFor`, was closed at `now` for a newcomer at the cap
    // (its release is the loss's, Released): `trace` is set to the line to trace, as for refusals,
    // or left empty.
    void Evicted(const std::string& label, Clock::duration idleFor, Clock::time_point now, std::string& trace);
    // No connection is held any more (the server lost them all).
    void Clear();

    std::size_t Held() const { return held_; }
    std::size_t HeldOf(std::uint32_t peerProcess) const;

private:
    // The refusals of one cap (or the connections closed for newcomers): traced at the first, then
    // at most once per kRefusalTraceInterval.
    struct Refusals {
        bool traced = false;
        Clock::time_point last;
        std::size_t untraced = 0;  // refused since the last line
    };
    // Whether this refusal is traced; `untraced`: how many went untraced before it.
    static bool TraceNow(Refusals& refusals, Clock::time_point now, std::size_t& untraced);
    // "the cap (kMaxConnections)", saying so when the cap is lowered.
    static std::string CapText();

    std::size_t held_ = 0;
    std::unordered_map<std::uint32_t, std::size_t> ofProcess_;  // connections held per known peer process
    Refusals refusedAtCap_;
    Refusals refusedOfProcess_;
    Refusals evicted_;
};

// The connections that a listening server of a process that may have `descriptors` open holds at
// once: kMaxConnections, or fewer so as to leave kDescriptorReserve for the process's own files,
// at least 1. SIZE_MAX: no such bound.
std::size_t ConnectionCapFor(std::size_t descriptors);

// The process may have `descriptors` open from now on: MaxConnections() fits them.
void FitConnectionsToDescriptors(std::size_t descriptors);

}  // namespace ostrel_standin
