#pragma once

// The process-wide bound on the bytes of large requests in service at once
// (kMaxLargeRequestBytesInService, Limits.h): a serving thread that has a request of more than
// kLargestKeptStream bytes waits for its turn before it dispatches it, so that only so many bytes
// are decoded at once (a list of 16 MiB decodes into many times its bytes); the others wait with
// their bytes undecoded, in the order they came.
//
// LargeRequestLine is the account alone (bytes held, requests in line), without threads or
// clocks; LargeRequests puts the serving threads through it.
//
// A thread that holds bytes of the bound takes no more: a nested request (a callback) served on
// the stack of a thread whose own large serve holds bytes goes ahead, since the serve below it
// cannot end before it does. A thread that waits longer than its wait's bound goes ahead without
// taking bytes (traced), so that serves which hold the bound while they wait for a peer (a
// callback whose answer needs another large request of this process) hold the others back for
// that long at most, never for ever.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "fenwari_locks/Locks.h"

namespace ostrel_standin {

// Who goes ahead. A request goes ahead when nobody waits before it and its bytes fit beside those
// held, or when nothing is held at all (so a request of any size goes ahead alone); otherwise it
// waits in line, and the line moves from its front when bytes come back or a waiting one gives up.
//
// Invariants (checked in debug builds after each step): bytes are held only while requests go
// ahead; the front of the line does not fit; the bytes held exceed the budget only by one request
// that went ahead alone.
class LargeRequestLine {
public:
    using Ticket = std::uint64_t;

    explicit LargeRequestLine(std::size_t budget) : budget_(budget) {}

    // A request of `bytes` arrives as `ticket`: true when it goes ahead now (its bytes held), false
    // when it waits in line.
    bool Arrive(Ticket ticket, std::size_t bytes);
    // A request that went ahead with `bytes` ends. Appends to `ahead` the tickets that go ahead
    // now, in their order.
    void End(std::size_t bytes, std::vector<Ticket>& ahead);
    // A waiting request leaves the line without going ahead (false when it is not in line).
    // Appends to `ahead` the tickets that go ahead now that it is gone.
    bool GiveUp(Ticket ticket, std::vector<Ticket>& ahead);

    std::size_t Held() const { return held_; }
    std::size_t Going() const { return going_; }
    std::size_t Waiting() const { return waiting_.size(); }

private:
    bool Fits(std::size_t bytes) const { return going_ == 0 || held_ + bytes <= budget_; }
    void MoveLine(std::vector<Ticket>& ahead);
    void Check() const;

    struct Waiter {
        Ticket ticket;
        std::size_t bytes;
    };

    const std::size_t budget_;
    std::size_t held_ = 0;   // bytes of the requests going ahead
    std::size_t going_ = 0;  // requests going ahead
    std::deque<Waiter> waiting_;
};

class LargeRequests {
public:
    LargeRequests(std::size_t budget, std::chrono::milliseconds wait) : wait_(wait), line_(budget) {}
    LargeRequests(const LargeRequests&) = delete;
    LargeRequests& operator=(const LargeRequests&) = delete;

    // The process's bound: kMaxLargeRequestBytesInService, waited for kLargeRequestWait at most.
    static LargeRequests& OfProcess();

    // Whether a request of `bytes` goes through the bound.
    static bool Large(std::size_t bytes);

    // Bytes held now, and requests in line.
    std::size_t Held() FENWARI_EXCLUDES(mutex_);
    std::size_t Waiting() FENWARI_EXCLUDES(mutex_);

    // The bytes of a request held for its scope when the request is large and this thread holds
    // none of these bounds' bytes yet; nothing otherwise.
    class Slot {
    public:
        Slot(LargeRequests& bound, std::size_t bytes);
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        // Whether this one holds bytes (false for a small request, a nested one on a thread that
        // holds some, and one that went ahead after the wait).
        bool Holds() const { return holds_; }
        // Whether it went ahead without bytes after its wait's bound.
        bool Overran() const { return overran_; }

    private:
        LargeRequests& bound_;
        const LargeRequests* outer_ = nullptr;  // what this thread held before, given back after
        const std::size_t bytes_;
        bool holds_ = false;
        bool overran_ = false;
    };

private:
    // Takes `bytes`, waiting for its turn up to wait_: false when the turn did not come.
    bool Take(std::size_t bytes) FENWARI_EXCLUDES(mutex_);
    void Give(std::size_t bytes) FENWARI_EXCLUDES(mutex_);
    // Marks the tickets in ahead_ as gone ahead (their threads wake and find it).
    void Admit() FENWARI_REQUIRES(mutex_);

    const std::chrono::milliseconds wait_;
    fenwari_locks::Mutex mutex_;
    std::condition_variable turn_;
    LargeRequestLine line_ FENWARI_GUARDED_BY(mutex_);
    LargeRequestLine::Ticket next_ FENWARI_GUARDED_BY(mutex_) = 0;
    // Tickets that went ahead whose threads have not yet seen it: at most the threads in line.
    std::vector<LargeRequestLine::Ticket> admitted_ FENWARI_GUARDED_BY(mutex_);
    std::vector<LargeRequestLine::Ticket> ahead_ FENWARI_GUARDED_BY(mutex_);  // scratch of the line's steps
};

}  // namespace ostrel_standin
