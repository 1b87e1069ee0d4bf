#pragma once

// The calls waiting to go to one client, as a model without threads or I/O: the client's sender
// takes them one at a time, so that a client that does not return from a call holds up only its
// own queue. The queue is bounded; a client that does not keep up loses its oldest calls.
//
// States and transitions (Post by anyone, Take and Delivered by the client's sender only):
//
//   Idle        nothing pending, the sender waits       Post -> Pending (the sender is to be woken)
//   Pending     calls wait, the sender is not busy      Take -> Delivering
//   Delivering  the sender is in a call                 Delivered -> Pending, or Idle when none wait
//   Closed      nothing more is taken; pending dropped  Post is refused; Take gives nothing
//
// Close leads from every state to Closed. Invariants: pending <= capacity; Idle and Closed hold
// nothing pending; Pending holds something.

#include <cassert>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace quelt::iface::fenwari::testkit {

template <class Item>
class Outbox {
public:
    enum class State { Idle, Pending, Delivering, Closed };

    struct Posted {
        bool accepted = false;       // false once Closed
        bool wakeSender = false;     // the sender waits for this call (Idle -> Pending)
        bool startedLosing = false;  // the oldest call was dropped, the first since the last Take
    };

    struct Taken {
        Item item;
        std::size_t lostBefore = 0;  // calls dropped since the previous Take
    };

    explicit Outbox(std::size_t capacity) : capacity_(capacity) { assert(capacity > 0); }

    Posted Post(Item item) {
        Posted posted;
        if (state_ == State::Closed) return posted;
        posted.accepted = true;
        if (pending_.size() == capacity_) {
            pending_.pop_front();
            posted.startedLosing = lost_ == 0;
            ++lost_;
        }
        pending_.push_back(std::move(item));
        if (state_ == State::Idle) {
            state_ = State::Pending;
            posted.wakeSender = true;
        }
        Check();
        return posted;
    }

    // The next call for the sender, which then delivers it: nothing in Idle and Closed.
    std::optional<Taken> Take() {
        assert(state_ != State::Delivering);
        if (state_ != State::Pending) return std::nullopt;
        Taken taken{std::move(pending_.front()), lost_};
        pending_.pop_front();
        lost_ = 0;
        state_ = State::Delivering;
        Check();
        return taken;
    }

    // The sender returned from the call it took.
    void Delivered() {
        assert(state_ == State::Delivering || state_ == State::Closed);
        if (state_ == State::Delivering) state_ = pending_.empty() ? State::Idle : State::Pending;
        Check();
    }

    // Returns the number of calls dropped unsent.
    std::size_t Close() {
        const std::size_t dropped = pending_.size();
        pending_.clear();
        state_ = State::Closed;
        Check();
        return dropped;
    }

    State Current() const { return state_; }
    std::size_t PendingCount() const { return pending_.size(); }

private:
    void Check() const {
        assert(pending_.size() <= capacity_);
        assert((state_ == State::Idle || state_ == State::Closed) ? pending_.empty() : true);
        assert(state_ == State::Pending ? !pending_.empty() : true);
    }

    const std::size_t capacity_;
    State state_ = State::Idle;
    std::deque<Item> pending_;
    std::size_t lost_ = 0;
};

}  // namespace quelt::iface::fenwari::testkit
