/*
 * Runs jobs for clients on one sender thread per connection, so that a client's call that does not
 * return keeps neither the poster nor another client's sender waiting. Post finds or makes the
 * connection's channel and queues the job there; Run, on the channel's thread, takes jobs one by
 * one and calls them. The sender, Post, WaitIdle and Stop meet on the channel's mutex and
 * condition variable. Where both locks are needed, the courier's mutex_ is taken before the
 * channel's, and jobs, logs and the delivered callback run with neither held.
 */
#include "service/Courier.h"

#include <exception>
#include <system_error>

#include "ostrel_standin/Socket.h"
#include "service/Threads.h"

namespace quelt::iface::fenwari::testkit {

// One connection's queue with the thread that empties it. The thread holds a shared_ptr to it, so
// it outlives the courier if Stop has to detach the sender.
struct Courier::Channel {
    Channel(std::shared_ptr<Connection> of, std::string name, Log log, Delivered delivered)
        : connection(std::move(of)), client(std::move(name)), log(std::move(log)), delivered(std::move(delivered)) {}

    // True once the connection is gone; never for objects of this process.
    bool Lost() const {
        // Neither side ordering before the other means the same owner, here none: the channel was
        // made without a connection. An expired connection still has its owner and so goes on to
        // the check below, where a plain expired() could not tell the two apart.
        if (!connection.owner_before(std::weak_ptr<Connection>{}) &&
            !std::weak_ptr<Connection>{}.owner_before(connection))
            return false;
        return !ostrel_standin::IsConnected(connection.lock());
    }
    // Compares owners rather than pointers, so it works without locking the weak_ptr. Jobs posted
    // with a null connection all match the same channel.
    bool Serves(const std::shared_ptr<Connection>& other) const {
        return !connection.owner_before(other) && !other.owner_before(connection);
    }

    // Weak, so that a waiting channel does not keep a connection alive that everyone else has let
    // go.
    const std::weak_ptr<Connection> connection;
    const std::string client;
    const Log log;
    const Delivered delivered;  // copies: a sender left in a call may outlive the courier
    // Whether nothing is pending or in a call, or the sender has ended.
    bool Settled() const FENWARI_REQUIRES(mutex) { return box.Current() == Outbox<Job>::State::Idle || finished; }

    fenwari_locks::Mutex mutex;
    std::condition_variable changed;
    Outbox<Job> box FENWARI_GUARDED_BY(mutex){kPendingPerClient};
    bool finished FENWARI_GUARDED_BY(mutex) = false;
    // Started and joined by whoever holds the channel: under the courier's lock while it is
    // listed, by Stop once it took the list.
    std::thread sender;
};

Courier::Courier(Log log, std::size_t maxSenders, Delivered delivered)
    : log_(std::move(log)), maxSenders_(maxSenders), delivered_(std::move(delivered)) {}

// After an earlier Stop the list is empty and this returns without waiting.
Courier::~Courier() {
    Stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
}

// Uses the channel alone and nothing of the courier, which may be gone while a detached sender
// still runs.
void Courier::Run(const std::shared_ptr<Channel>& channel) {
    fenwari_locks::UniqueLock lock(channel->mutex);
    for (;;) {
        while (channel->box.Current() == Outbox<Job>::State::Idle) lock.Wait(channel->changed);
        auto taken = channel->box.Take();
        if (!taken) break;  // closed
        lock.unlock();
        // Logged before the job that follows the gap, and without the lock, so that a slow log
        // does not block Post on this channel.
        if (taken->lostBefore > 0 && channel->log)
            channel->log(channel->client + ": " + std::to_string(taken->lostBefore) +
                         (taken->lostBefore == 1 ? " notification" : " notifications") +
                         " dropped while it did not keep up");
        // A call that throws a std::exception costs that job only; the sender goes on to the next.
        try {
            taken->item();
        } catch (const std::exception& error) {
            if (channel->log) channel->log(channel->client + ": a call failed: " + error.what());
        }
        taken->item = nullptr;  // lets go of the client's objects outside the lock
        lock.lock();
        channel->box.Delivered();
        channel->changed.notify_all();
        if (channel->delivered) {
            // Jobs posted while the lock is released here need no wake-up: the loop looks at the
            // box again before it waits.
            lock.unlock();
            channel->delivered();
            lock.lock();
        }
    }
    channel->finished = true;
    channel->changed.notify_all();
}

void Courier::RetireLostLocked() {
    for (auto at = channels_.begin(); at != channels_.end();) {
        Channel& channel = **at;
        bool finished;
        {
            fenwari_locks::Lock guard(channel.mutex);
            // Closing only asks the sender to end. Until it has finished, the channel stays listed
            // and counts towards maxSenders_; a later Post then joins it.
            if (channel.box.Current() != Outbox<Job>::State::Closed && channel.Lost()) {
                channel.box.Close();
                channel.changed.notify_all();
            }
            finished = channel.finished;
        }
        if (finished) {
            // Calls on a lost connection return at once: its sender is done or about to be.
            channel.sender.join();
            at = channels_.erase(at);
        } else {
            ++at;
        }
    }
}

void Courier::RetireIdleLocked() {
    std::vector<std::shared_ptr<Channel>> idle;
    for (auto at = channels_.begin(); at != channels_.end();) {
        Channel& channel = **at;
        fenwari_locks::Lock guard(channel.mutex);
        if (channel.box.Current() == Outbox<Job>::State::Idle) {
            channel.box.Close();
            channel.changed.notify_all();
            // The copy must come before the erase: it keeps the channel alive while guard still
            // has to unlock its mutex, and keeps the thread for the join below.
            idle.push_back(*at);
            at = channels_.erase(at);
        } else {
            ++at;
        }
    }
    // An idle sender waits for work only: closed, it ends at once.
    for (auto& channel : idle) channel->sender.join();
}

void Courier::Post(const std::shared_ptr<Connection>& connection, const std::string& client, Job job) {
    std::shared_ptr<Channel> channel;
    Outbox<Job>::Posted posted;
    std::string refused;  // why the system gave no sender
    {
        // Posted under the courier's lock, so that no other Post retires the channel in between.
        fenwari_locks::Lock guard(mutex_);
        if (stopped_) return;
        RetireLostLocked();
        if (connection && !ostrel_standin::IsConnected(connection)) return;
        for (auto& candidate : channels_) {
            fenwari_locks::Lock channelGuard(candidate->mutex);
            // A closed channel may still be listed until its sender ends, and must not be given
            // new jobs.
            if (candidate->Serves(connection) && candidate->box.Current() != Outbox<Job>::State::Closed)
                channel = candidate;
        }
        // Idle senders are given up only when the limit is reached, and then all at once: with a
        // limit of 4 and two of four idle, both go and the new one makes three.
        if (!channel && channels_.size() >= maxSenders_) RetireIdleLocked();
        if (!channel && channels_.size() < maxSenders_) {
            auto made = std::make_shared<Channel>(connection, client, log_, delivered_);
            try {
                made->sender = StartThread([made] { Run(made); });
                // Listed only once its thread runs, so a refused thread leaves no channel behind
                // that nobody empties.
                channels_.push_back(made);
                channel = made;
            } catch (const std::system_error& error) {
                refused = error.what();
            }
        }
        if (channel) {
            fenwari_locks::Lock channelGuard(channel->mutex);
            posted = channel->box.Post(std::move(job));
            // Wakes all, since WaitIdle waits on the same condition variable and a single wake-up
            // could go to it instead of the sender.
            if (posted.wakeSender) channel->changed.notify_all();
        }
    }
    if (!channel) {
        if (log_ && !refused.empty())
            log_(client + ": a call dropped: the system refused a sender thread (" + refused + ")");
        else if (log_)
            log_(client + ": a call dropped: all " + std::to_string(maxSenders_) +
                 " senders are in calls to clients that have not returned");
        return;
    }
    if (posted.startedLosing && log_)
        log_(channel->client + " does not keep up: its oldest notifications are dropped (at most " +
             std::to_string(kPendingPerClient) + " wait)");
}

bool Courier::WaitIdle(std::chrono::steady_clock::time_point deadline) {
    // Rounded up so that the wait does not end early: 1.2 ms left becomes 2 ms. A deadline already
    // past gives a limit of zero or less, and each channel is then looked at without waiting.
    Deadline until(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    return WaitIdle(until);
}

// Works on a copy of the list, so that Post is not blocked meanwhile. The one deadline covers all
// channels together, and a job posted to a channel already looked at is not noticed.
bool Courier::WaitIdle(Deadline& deadline) {
    std::vector<std::shared_ptr<Channel>> channels;
    {
        fenwari_locks::Lock guard(mutex_);
        channels = channels_;
    }
    for (auto& channel : channels) {
        fenwari_locks::UniqueLock lock(channel->mutex);
        // On the steady clock this sleeps until the limit or a notification; on a test clock it
        // wakes at least every kTestClockLook to see whether the clock moved.
        while (!channel->Settled() && !deadline.Passed())
            lock.WaitUntil(channel->changed, deadline.NextLook(deadline.Limit()));
        if (!channel->Settled()) return false;
    }
    return true;
}

bool Courier::Stop(std::chrono::steady_clock::time_point deadline) {
    std::vector<std::shared_ptr<Channel>> channels;
    {
        fenwari_locks::Lock guard(mutex_);
        // Set under the same lock as the swap, so no Post can add a channel after the list is
        // taken.
        stopped_ = true;
        channels.swap(channels_);
    }
    // Closes every channel before waiting for the first, so that the senders wind down side by
    // side within the one deadline.
    for (auto& channel : channels) {
        fenwari_locks::Lock guard(channel->mutex);
        channel->box.Close();
        channel->changed.notify_all();
    }
    bool allFinished = true;
    for (auto& channel : channels) {
        bool finished;
        {
            fenwari_locks::UniqueLock lock(channel->mutex);
            while (!channel->finished && lock.WaitUntil(channel->changed, deadline)) {
            }
            finished = channel->finished;
        }
        if (finished) {
            channel->sender.join();
        } else {
            // Still in a call to a client that does not return: it holds its channel and ends
            // when the call does, or with the process.
            channel->sender.detach();
            allFinished = false;
        }
    }
    return allFinished;
}

// Includes closed channels whose sender has not been joined yet.
std::size_t Courier::Senders() const {
    fenwari_locks::Lock guard(mutex_);
    return channels_.size();
}

std::size_t Courier::Busy() const {
    fenwari_locks::Lock guard(mutex_);
    std::size_t busy = 0;
    for (auto& channel : channels_) {
        fenwari_locks::Lock channelGuard(channel->mutex);
        const auto state = channel->box.Current();
        // Adds one for a channel with work waiting or in a call: Pending, Delivering and Idle give
        // 2. A closed one is not counted, even if its last call is still running.
        busy += state == Outbox<Job>::State::Pending || state == Outbox<Job>::State::Delivering;
    }
    return busy;
}

std::vector<std::string> Courier::BusyClients() const {
    fenwari_locks::Lock guard(mutex_);
    std::vector<std::string> busy;
    for (auto& channel : channels_) {
        fenwari_locks::Lock channelGuard(channel->mutex);
        const auto state = channel->box.Current();
        if (state == Outbox<Job>::State::Pending || state == Outbox<Job>::State::Delivering)
            busy.push_back(channel->client);
    }
    return busy;
}

}  // namespace quelt::iface::fenwari::testkit
