#pragma once

/// @file
/// Locks that clang's thread-safety analysis checks: a mutex, the scoped holders of it, and the
/// attributes that say which mutex guards what and in which order mutexes are taken. The stand-ins,
/// the tools and the test kit use these for every lock of theirs, and a clang build with
/// `-Wthread-safety -Werror` (the preset `threadsafety`) fails when state is touched without its
/// lock. Other compilers see a plain std::mutex and std::unique_lock: the annotations cost nothing
/// at run time.

#include <chrono>
#include <condition_variable>
#include <mutex>

/// An attribute of clang's thread-safety analysis, nothing for other compilers.
#if defined(__clang__)
#define FENWARI_TSA(x) __attribute__((x))
#else
#define FENWARI_TSA(x)
#endif

/// The class is a lock: a mutex, or what a thread must hold.
#define FENWARI_CAPABILITY(name) FENWARI_TSA(capability(name))
/// The class holds a lock for its scope.
#define FENWARI_SCOPED_CAPABILITY FENWARI_TSA(scoped_lockable)
/// The member is read and written only with `lock` held.
#define FENWARI_GUARDED_BY(lock) FENWARI_TSA(guarded_by(lock))
/// What the pointer member points at is read and written only with `lock` held.
#define FENWARI_PT_GUARDED_BY(lock) FENWARI_TSA(pt_guarded_by(lock))
/// This lock is taken before the ones named, never while holding them.
#define FENWARI_ACQUIRED_BEFORE(...) FENWARI_TSA(acquired_before(__VA_ARGS__))
/// This lock is taken after the ones named, never before them.
#define FENWARI_ACQUIRED_AFTER(...) FENWARI_TSA(acquired_after(__VA_ARGS__))
/// The function is called with the locks held.
#define FENWARI_REQUIRES(...) FENWARI_TSA(requires_capability(__VA_ARGS__))
/// The function takes the locks and returns holding them.
#define FENWARI_ACQUIRE(...) FENWARI_TSA(acquire_capability(__VA_ARGS__))
/// The function lets the locks go.
#define FENWARI_RELEASE(...) FENWARI_TSA(release_capability(__VA_ARGS__))
/// The function takes the lock when it returns `result`.
#define FENWARI_TRY_ACQUIRE(...) FENWARI_TSA(try_acquire_capability(__VA_ARGS__))
/// The function is not called with the locks held (it takes them itself).
#define FENWARI_EXCLUDES(...) FENWARI_TSA(locks_excluded(__VA_ARGS__))
/// The function returns a reference to `lock`.
#define FENWARI_RETURN_CAPABILITY(lock) FENWARI_TSA(lock_returned(lock))
/// The function's body is not analysed (say why where it is used).
#define FENWARI_NO_THREAD_SAFETY_ANALYSIS FENWARI_TSA(no_thread_safety_analysis)

/// The stand-ins' annotated locks.
namespace fenwari_locks {

/// A std::mutex that the analysis knows as a lock.
class FENWARI_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    /// Takes the mutex, waiting for it.
    void lock() FENWARI_ACQUIRE() { mutex_.lock(); }
    /// Lets the mutex go.
    void unlock() FENWARI_RELEASE() { mutex_.unlock(); }
    /// Takes the mutex if it is free at once.
    bool try_lock() FENWARI_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    /// The mutex itself, for a UniqueLock (which waits on condition variables with it).
    std::mutex& Native() { return mutex_; }

private:
    std::mutex mutex_;
};

/// Holds a Mutex from its construction to the end of its scope, as std::lock_guard does.
class FENWARI_SCOPED_CAPABILITY Lock {
public:
    /// Takes `mutex`, waiting for it.
    explicit Lock(Mutex& mutex) FENWARI_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~Lock() FENWARI_RELEASE() { mutex_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    Mutex& mutex_;
};

/// Holds a Mutex as std::unique_lock does: it may let it go and take it again within its scope,
/// and waits on a std::condition_variable with it. A wait lets the mutex go and takes it again
/// before it returns, so the analysis sees it held throughout; the state a wait looks at is read
/// in the loop around the wait, where the analysis checks it:
///
///     while (!ready_) lock.Wait(changed_);
class FENWARI_SCOPED_CAPABILITY UniqueLock {
public:
    /// Takes `mutex`, waiting for it.
    explicit UniqueLock(Mutex& mutex) FENWARI_ACQUIRE(mutex) : lock_(mutex.Native()) {}
    ~UniqueLock() FENWARI_RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    /// Takes the mutex again.
    void lock() FENWARI_ACQUIRE() { lock_.lock(); }
    /// Lets the mutex go before the end of the scope.
    void unlock() FENWARI_RELEASE() { lock_.unlock(); }

    /// Waits until notified (or spuriously woken).
    void Wait(std::condition_variable& condition) { condition.wait(lock_); }
    /// Waits until notified or until `deadline`: false when the deadline has passed.
    template <class Clock, class Duration>
    bool WaitUntil(std::condition_variable& condition, const std::chrono::time_point<Clock, Duration>& deadline) {
        return condition.wait_until(lock_, deadline) == std::cv_status::no_timeout;
    }
    /// Waits until notified or for `timeout`: false when it has passed.
    template <class Rep, class Period>
    bool WaitFor(std::condition_variable& condition, const std::chrono::duration<Rep, Period>& timeout) {
        return condition.wait_for(lock_, timeout) == std::cv_status::no_timeout;
    }

    /// The std::unique_lock within, for code that waits by other means (the transport's Waits).
    std::unique_lock<std::mutex>& Native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace fenwari_locks
