#include "Admissions.h"

#include <atomic>
#include <utility>

#include "ostrel_standin/Limits.h"

namespace ostrel_standin {

namespace {

std::atomic<std::size_t> maxOfOneProcess{kMaxConnectionsPerPeerProcess};

std::string UntracedText(std::size_t untraced) {
    return untraced == 0 ? std::string() : " (" + std::to_string(untraced) + " more refused since the last line)";
}

}  // namespace

void SetMaxConnectionsPerPeerProcessForTesting(std::size_t count) {
    maxOfOneProcess.store(count);
}

bool Admissions::TraceNow(Refusals& refusals, Clock::time_point now, std::size_t& untraced) {
    if (refusals.traced && now - refusals.last < kRefusalTraceInterval) {
        ++refusals.untraced;
        return false;
    }
    refusals.traced = true;
    refusals.last = now;
    untraced = std::exchange(refusals.untraced, 0);
    return true;
}

bool Admissions::HasRoom(std::uint32_t peerProcess, Clock::time_point now, std::string& trace) {
    trace.clear();
    std::size_t untraced = 0;
    if (held_ >= kMaxConnections) {
        if (TraceNow(refusedAtCap_, now, untraced))
            trace = "refused a peer: " + std::to_string(held_) + " connections, the cap (kMaxConnections)" +
                    UntracedText(untraced);
        return false;
    }
    if (peerProcess == 0) return true;
    const std::size_t ofThisProcess = HeldOf(peerProcess);
    if (ofThisProcess < maxOfOneProcess.load()) return true;
    if (TraceNow(refusedOfProcess_, now, untraced))
        trace = "refused a peer of process " + std::to_string(peerProcess) + ": " + std::to_string(ofThisProcess) +
                " connections of that process, the cap (kMaxConnectionsPerPeerProcess)" + UntracedText(untraced);
    return false;
}

void Admissions::Admitted(std::uint32_t peerProcess) {
    ++held_;
    if (peerProcess != 0) ++ofProcess_[peerProcess];
}

void Admissions::Released(std::uint32_t peerProcess) {
    if (held_ > 0) --held_;
    if (peerProcess == 0) return;
    const auto held = ofProcess_.find(peerProcess);
    if (held != ofProcess_.end() && --held->second == 0) ofProcess_.erase(held);
}

void Admissions::Clear() {
    held_ = 0;
    ofProcess_.clear();
}

std::size_t Admissions::HeldOf(std::uint32_t peerProcess) const {
    const auto held = ofProcess_.find(peerProcess);
    return held == ofProcess_.end() ? 0 : held->second;
}

}  // namespace ostrel_standin
