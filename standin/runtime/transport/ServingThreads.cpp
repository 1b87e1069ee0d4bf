#include "ServingThreads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "PeerLog.h"
#include "Poller.h"
#include "fenwari_locks/Locks.h"
#include "ostrel_standin/Limits.h"
#include "ostrel_standin/RegistryHandler.h"

namespace ostrel_standin {

namespace {

// How long a lend may last before the guard has somebody else read the connection.
constexpr int kGuardPeriodMs = 2;
// Reserved: a connection watched under this id would be mistaken for a wake.
constexpr std::uint64_t kWakeId = Poller::kWakeId;

std::atomic<int> failThreadStarts{0};

// Starts a detached thread; false when the system refuses one (or a test says it does).
template <typename Body>
bool StartThread(Body body) {
    // With a count of 2, two calls see 2 and 1 and fail, and the third starts its thread. The
    // first load keeps ordinary calls from decrementing the counter.
    if (failThreadStarts.load() > 0 && failThreadStarts.fetch_sub(1) > 0) return false;
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// The watching thread's table (mutex_) and the pool (poolMutex_) are never held together. A
// connection calls Watch, Forget, ExpireAt and Post with its state lock held, so both come after
// it (and after the poller's, which Watch and Forget take after mutex_ is let go): nothing here
// calls a connection with either held.
class Threads {
public:
    using Clock = std::chrono::steady_clock;

    static Threads& Get() {
        // Never destroyed: detached threads use it until the process ends.
        static Threads* threads = new Threads;
        return *threads;
    }

    bool Watch(ConnectionIo& io, std::uint64_t id, const std::shared_ptr<Watched>& connection)
        FENWARI_EXCLUDES(mutex_) {
        {
            fenwari_locks::Lock guard(mutex_);
            if (!StartedLocked()) return false;
            watched_[id] = connection;
        }
        if (poller_.Add(io, id)) return true;
        fenwari_locks::Lock guard(mutex_);
        watched_.erase(id);
        return false;
    }

    void Arm(ConnectionIo& io, std::uint64_t id) { poller_.Arm(io, id); }
    void Disarm(ConnectionIo& io, std::uint64_t id) { poller_.Disarm(io, id); }

    void Forget(ConnectionIo& io, std::uint64_t id) FENWARI_EXCLUDES(mutex_) {
        poller_.Remove(io, id);
        fenwari_locks::Lock guard(mutex_);
        watched_.erase(id);
        due_.erase(id);
    }

    void ExpireAt(std::uint64_t id, Clock::time_point when) FENWARI_EXCLUDES(mutex_) {
        bool sooner = false;
        {
            fenwari_locks::Lock guard(mutex_);
            // Forget leaves the earliest time as it was: with none left it is no time at all.
            if (due_.empty()) earliest_ = Clock::time_point::max();
            due_[id] = when;
            if (when < earliest_) {
                earliest_ = when;
                sooner = true;
            }
        }
        // The watching thread may sleep until a later time, or untimed.
        if (sooner) poller_.Wake();
    }

    // Starts a thread and traces with poolMutex_ held, under the caller's state lock.
    bool Post(std::shared_ptr<Watched> connection) FENWARI_EXCLUDES(poolMutex_) {
        fenwari_locks::UniqueLock lock(poolMutex_);
        work_.push_back(std::move(connection));
        if (available_ >= static_cast<int>(work_.size())) {
            workReady_.notify_one();
            return true;
        }
        if (threads_ >= kMaxServingThreads) {
            if (!atCap_) {
                atCap_ = true;
                PeerLog(PeerLine::ServingThreadsBusy, 0,
                        "all %d serving threads of the process are busy (the cap, kMaxServingThreads): "
                        "requests wait for one",
                        kMaxServingThreads);
            }
            return true;
        }
        ++threads_;
        if (StartThread([this] { Serve(); })) return true;
        const int running = --threads_;
        // The connection is lost instead: it takes its item back.
        work_.pop_back();
        lock.unlock();
        PeerLog(PeerLine::ServingThreadFailed, 0, "cannot start a serving thread (%d running, the cap is %d)", running,
                kMaxServingThreads);
        return false;
    }

    void LendStarted() {
        // Counted before guardIdle_ is read, while WatchLoop sets guardIdle_ before it reads the
        // count. So at least one side notices the other, and no lend starts unseen while the guard
        // sleeps. The exchange lets a single caller send the wake.
        lends_.fetch_add(1);
        if (guardIdle_.load() && guardIdle_.exchange(false)) poller_.Wake();
    }

    int Busy() const { return busy_.load(std::memory_order_relaxed); }

    int Count() FENWARI_EXCLUDES(poolMutex_) {
        fenwari_locks::Lock guard(poolMutex_);
        return threads_;
    }

private:
    Threads() = default;

    bool StartedLocked() FENWARI_REQUIRES(mutex_) {
        if (started_) return true;
        if (!poller_.Open()) return false;
        started_ = StartThread([this] { WatchLoop(); });
        if (!started_) PeerLog(PeerLine::WatcherFailed, 0, "cannot start the thread that watches the sockets");
        return started_;
    }

    void WatchLoop() {
        std::uint64_t fired[Poller::kMaxEvents];
        std::uint64_t lendsSeen = lends_.load();
        bool guarding = true;
        auto lastLook = std::chrono::steady_clock::now();
        for (;;) {
            int timeout = kGuardPeriodMs;
            if (!guarding) {
                // Sleeps untimed until a lend starts; one that started meanwhile keeps it timed.
                guardIdle_.store(true);
                // If the exchange finds false, LendStarted has already cleared the flag and is
                // sending a wake, so even an untimed wait ends soon.
                if (lends_.load() != lendsSeen && guardIdle_.exchange(false))
                    guarding = true;
                else
                    timeout = -1;
            }
            const int dueIn = MillisecondsToDue(Clock::now());
            // The nearer of the two wins: a guard period of 2 ms with a time due in 1 ms waits 1
            // ms; an idle guard (-1) with one due in 40 ms waits 40.
            if (dueIn >= 0 && (timeout < 0 || dueIn < timeout)) timeout = dueIn;
            const int count = poller_.Wait(fired, timeout);
            for (int i = 0; i < count; ++i) {
                if (fired[i] == kWakeId) {
                    // ExpireAt wakes the thread too; the guard then runs needlessly and stops
                    // again after a quiet look.
                    guarding = true;
                    continue;
                }
                if (auto connection = Find(fired[i])) connection->Fired();
            }
            const auto now = std::chrono::steady_clock::now();
            // Busy connections can end Wait far more often than once per period, so the looks are
            // spaced by the clock.
            if (guarding && now - lastLook >= std::chrono::milliseconds(kGuardPeriodMs)) {
                lastLook = now;
                // Read before the look, so a lend that starts during it still differs from
                // lendsSeen on the next round and keeps the guard awake.
                const std::uint64_t lends = lends_.load();
                const bool lent = GuardLook();
                // The guard rests only when no lend is outstanding and none has started since the
                // previous look; a short lend between two looks keeps it going.
                if (!lent && lends == lendsSeen) guarding = false;
                lendsSeen = lends;
            }
            CallDue(now);
        }
    }

    // How long until the earliest time asked for with ExpireAt, rounded up; -1 when none is.
    int MillisecondsToDue(Clock::time_point now) FENWARI_EXCLUDES(mutex_) {
        fenwari_locks::Lock guard(mutex_);
        if (due_.empty()) return -1;
        if (earliest_ <= now) return 0;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest_ - now).count();
        return left > 60000 ? 60000 : static_cast<int>(left);
    }

    // Calls FrameDue on every connection whose time has come.
    void CallDue(Clock::time_point now) FENWARI_EXCLUDES(mutex_) {
        {
            fenwari_locks::Lock guard(mutex_);
            if (due_.empty() || now < earliest_) return;
            earliest_ = Clock::time_point::max();
            for (auto at = due_.begin(); at != due_.end();) {
                if (at->second > now) {
                    if (at->second < earliest_) earliest_ = at->second;
                    ++at;
                    continue;
                }
                const auto watched = watched_.find(at->first);
                if (watched != watched_.end())
                    if (auto connection = watched->second.lock()) looked_.push_back(std::move(connection));
                at = due_.erase(at);
            }
        }
        for (auto& connection : looked_) connection->FrameDue();
        looked_.clear();
    }

    std::shared_ptr<Watched> Find(std::uint64_t id) FENWARI_EXCLUDES(mutex_) {
        fenwari_locks::Lock guard(mutex_);
        auto at = watched_.find(id);
        return at == watched_.end() ? nullptr : at->second.lock();
    }

    // One look of the guard at every connection; true when any has a lend outstanding.
    bool GuardLook() FENWARI_EXCLUDES(mutex_) {
        looked_.clear();
        {
            fenwari_locks::Lock guard(mutex_);
            for (auto& entry : watched_)
                if (auto connection = entry.second.lock()) looked_.push_back(std::move(connection));
        }
        bool lent = false;
        for (auto& connection : looked_)
            if (connection->GuardTick()) lent = true;
        looked_.clear();
        return lent;
    }

    void Serve() FENWARI_EXCLUDES(poolMutex_) {
        fenwari_locks::UniqueLock lock(poolMutex_);
        for (;;) {
            ++available_;
            // Work, or the linger's end without any.
            const auto deadline = Clock::now() + kIdleThreadLinger;
            while (work_.empty() && lock.WaitUntil(workReady_, deadline)) continue;
            --available_;
            if (work_.empty()) break;
            std::shared_ptr<Watched> connection = std::move(work_.front());
            work_.pop_front();
            busy_.fetch_add(1, std::memory_order_relaxed);
            lock.unlock();
            connection->Work();
            connection.reset();
            busy_.fetch_sub(1, std::memory_order_relaxed);
            lock.lock();
        }
        --threads_;
        atCap_ = false;
    }

    fenwari_locks::Mutex mutex_;
    bool started_ FENWARI_GUARDED_BY(mutex_) = false;
    Poller poller_;  // opened under mutex_ before the watching thread starts
    std::unordered_map<std::uint64_t, std::weak_ptr<Watched>> watched_ FENWARI_GUARDED_BY(mutex_);
    // ExpireAt's times, one per connection, and the earliest of them.
    std::unordered_map<std::uint64_t, Clock::time_point> due_ FENWARI_GUARDED_BY(mutex_);
    Clock::time_point earliest_ FENWARI_GUARDED_BY(mutex_) = Clock::time_point::max();
    std::vector<std::shared_ptr<Watched>> looked_;  // used by the watching thread only
    std::atomic<std::uint64_t> lends_{0};
    std::atomic<bool> guardIdle_{false};

    fenwari_locks::Mutex poolMutex_;
    std::condition_variable workReady_;
    std::deque<std::shared_ptr<Watched>> work_ FENWARI_GUARDED_BY(poolMutex_);
    int threads_ FENWARI_GUARDED_BY(poolMutex_) = 0;
    int available_ FENWARI_GUARDED_BY(poolMutex_) = 0;  // threads waiting for work
    // Threads that work for a connection now, read without the lock (the fair share asks).
    alignas(64) std::atomic<int> busy_{0};
    bool atCap_ FENWARI_GUARDED_BY(poolMutex_) = false;
};

}  // namespace

namespace serving {

bool Watch(ConnectionIo& io, std::uint64_t id, const std::shared_ptr<Watched>& connection) {
    return Threads::Get().Watch(io, id, connection);
}

void Arm(ConnectionIo& io, std::uint64_t id) {
    Threads::Get().Arm(io, id);
}

void Disarm(ConnectionIo& io, std::uint64_t id) {
    Threads::Get().Disarm(io, id);
}

void Forget(ConnectionIo& io, std::uint64_t id) {
    Threads::Get().Forget(io, id);
}

bool Post(std::shared_ptr<Watched> connection) {
    return Threads::Get().Post(std::move(connection));
}

void LendStarted() {
    Threads::Get().LendStarted();
}

void ExpireAt(std::uint64_t id, std::chrono::steady_clock::time_point when) {
    Threads::Get().ExpireAt(id, when);
}

int Busy() {
    return Threads::Get().Busy();
}

}  // namespace serving

// Busy and idle serving threads together; the watching thread is not counted.
int ServingThreads() {
    return Threads::Get().Count();
}

// Covers the watching thread as well as the serving ones, as both start through StartThread; 0
// ends the failures.
void FailThreadStartsForTesting(int count) {
    failThreadStarts.store(count);
}

}  // namespace ostrel_standin
