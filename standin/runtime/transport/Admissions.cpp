/*
 * Decides whether a listening server may take one more peer, from two counts: the connections held
 * in total and those held per peer process. HasRoom only checks the counts, so the caller must
 * report each admission through Admitted and each end through Released, with the same process
 * number. The caps are process-wide atomics, so a changed cap takes effect at the next check and
 * closes nothing already held. LongestIdle and Evicted leave the counts alone too: an evicted
 * connection counts until its Released.
 */
#include "Admissions.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "ostrel_standin/Limits.h"

namespace ostrel_standin {

namespace {

std::atomic<std::size_t> maxOfOneProcess{kMaxConnectionsPerPeerProcess};
// What the descriptors allow (FitConnectionsToDescriptors) and what a test set.
std::atomic<std::size_t> maxForDescriptors{kMaxConnections};
std::atomic<std::size_t> maxForTesting{kMaxConnections};

std::string UntracedText(std::size_t untraced, const char* what) {
    return untraced == 0 ? std::string() : " (" + std::to_string(untraced) + " more " + what + " since the last line)";
}

}  // namespace

void SetMaxConnectionsPerPeerProcessForTesting(std::size_t count) {
    maxOfOneProcess.store(count);
}

void SetMaxConnectionsForTesting(std::size_t count) {
    maxForTesting.store(count);
}

std::size_t MaxConnections() {
    // The smallest bound wins, so a test can lower the cap but not raise it above kMaxConnections.
    return std::min({kMaxConnections, maxForDescriptors.load(), maxForTesting.load()});
}

std::size_t ConnectionCapFor(std::size_t descriptors) {
    // Without this return the unsigned subtraction below would wrap for fewer descriptors than the
    // reserve, and give 0 for exactly the reserve.
    if (descriptors <= kDescriptorReserve) return 1;
    return std::min(kMaxConnections, descriptors - kDescriptorReserve);
}

void FitConnectionsToDescriptors(std::size_t descriptors) {
    maxForDescriptors.store(ConnectionCapFor(descriptors));
}

std::optional<Admissions::Eviction> Admissions::LongestIdle(const std::vector<Occupant>& occupants,
                                                            Clock::time_point now) {
    std::optional<Eviction> longest;
    for (std::size_t i = 0; i < occupants.size(); ++i) {
        const Occupant& occupant = occupants[i];
        if (!occupant.holdsNothing || !occupant.quietSince) continue;
        // A quiet time later than `now` counts as idle for zero, so that occupant can still be
        // chosen. With idle times of 5, 9 and 9 ms the result is index 1, since only a strictly
        // longer time replaces the choice.
        const Clock::duration idleFor = std::max(Clock::duration::zero(), now - *occupant.quietSince);
        if (!longest || idleFor > longest->idleFor) longest = Eviction{i, idleFor};
    }
    return longest;
}

bool Admissions::TraceNow(Refusals& refusals, Clock::time_point now, std::size_t& untraced) {
    // An untraced refusal leaves `last` alone, so a steady stream of refusals still gets a line
    // per interval. One traced refusal, three within the interval and one after it give two lines,
    // the second reporting 3 untraced.
    if (refusals.traced && now - refusals.last < kRefusalTraceInterval) {
        ++refusals.untraced;
        return false;
    }
    refusals.traced = true;
    refusals.last = now;
    untraced = std::exchange(refusals.untraced, 0);
    return true;
}

std::string Admissions::CapText() {
    return MaxConnections() < kMaxConnections ? "the cap (kMaxConnections, lowered to fit the process's descriptors)"
                                              : "the cap (kMaxConnections)";
}

bool Admissions::AtCap() const {
    return held_ >= MaxConnections();
}

bool Admissions::ProcessAtCap(std::uint32_t peerProcess) const {
    return peerProcess != 0 && HeldOf(peerProcess) >= maxOfOneProcess.load();
}

bool Admissions::HasRoom(std::uint32_t peerProcess, Clock::time_point now, std::string& trace) {
    trace.clear();
    std::size_t untraced = 0;
    // The total cap is tested first, so a peer over both caps is traced and rate-limited as a
    // refusal of this one.
    if (AtCap()) {
        if (TraceNow(refusedAtCap_, now, untraced))
            trace = "refused a peer: " + std::to_string(held_) + " connections, " + CapText() +
                    UntracedText(untraced, "refused");
        return false;
    }
    if (!ProcessAtCap(peerProcess)) return true;
    if (TraceNow(refusedOfProcess_, now, untraced))
        trace =
            "refused a peer of process " + std::to_string(peerProcess) + ": " + std::to_string(HeldOf(peerProcess)) +
            " connections of that process, the cap (kMaxConnectionsPerPeerProcess)" + UntracedText(untraced, "refused");
    return false;
}

void Admissions::Evicted(const std::string& label, Clock::duration idleFor, Clock::time_point now, std::string& trace) {
    trace.clear();
    std::size_t untraced = 0;
    if (!TraceNow(evicted_, now, untraced)) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(idleFor).count();
    trace = "closed " + label + " (idle for " + std::to_string(ms) +
            " ms, holding nothing) for a new peer: " + std::to_string(MaxConnections()) + " connections, " + CapText() +
            UntracedText(untraced, "closed");
}

void Admissions::Admitted(std::uint32_t peerProcess) {
    ++held_;
    if (peerProcess != 0) ++ofProcess_[peerProcess];
}

void Admissions::Released(std::uint32_t peerProcess) {
    // The count is unsigned: a release that comes after Clear must not wrap it.
    if (held_ > 0) --held_;
    if (peerProcess == 0) return;
    const auto held = ofProcess_.find(peerProcess);
    // Erasing at zero keeps the map to processes that hold connections now.
    if (held != ofProcess_.end() && --held->second == 0) ofProcess_.erase(held);
}

// The trace times stay, so clearing does not restart the rate limit.
void Admissions::Clear() {
    held_ = 0;
    ofProcess_.clear();
}

std::size_t Admissions::HeldOf(std::uint32_t peerProcess) const {
    const auto held = ofProcess_.find(peerProcess);
    return held == ofProcess_.end() ? 0 : held->second;
}

}  // namespace ostrel_standin
