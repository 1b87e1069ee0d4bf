#pragma once

// The I/O of one connected end: what Connection carries out for its model. Channel is what
// the connection uses; ConnectionIo is the system's, a Unix domain socket (ConnectionIoPosix.cpp)
// or a named pipe in overlapped mode (windows/ConnectionIoWindows.cpp), which the watching thread
// (Poller.h) also watches. At most one thread reads and one writes at a time (the model's read
// role and the connection's write lock see to it); Shutdown may come from any thread at any time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "PollPolicy.h"
#include "fenwari_locks/Locks.h"

namespace ostrel_standin {

class Channel {
public:
    enum class Status {
        Done,     // bytes moved
        Blocked,  // nothing within the read linger, or nothing could be written at once
        Closed,   // the peer closed its end
        Failed,   // the connection broke, or this end shut it down
    };

    struct Part {
        const void* data;
        std::size_t size;
    };

    virtual ~Channel() = default;

    // The process at the other end, as the system tells it; 0 when it does not.
    virtual std::uint32_t PeerProcessId() const = 0;
    // How long Receive waits for the first byte before it reports Blocked.
    virtual void SetReadLinger(std::chrono::microseconds linger) = 0;
    // How long a Send without `atOnce` waits for room before it reports Blocked.
    virtual void SetWriteDeadline(std::chrono::milliseconds deadline) = 0;
    // Reads at most `room` bytes.
    virtual Status Receive(std::uint8_t* area, std::size_t room, std::size_t& got) = 0;
    // Bytes that have arrived and wait to be received (0 when the system does not tell).
    virtual std::size_t Pending() = 0;
    // Writes from the front of `parts` (count > 0, at least one byte): `sent` bytes went. With
    // `atOnce`, Blocked when nothing could go without waiting; without, when nothing could go
    // within the write deadline.
    virtual Status Send(const Part* parts, std::size_t count, bool atOnce, std::size_t& sent) = 0;
    // Both directions shut: blocked reads and writes return, later ones fail.
    virtual void Shutdown() = 0;
    // Releases the handle (no thread uses it any more).
    virtual void Close() = 0;
};

// A cache line of its own: the reader writes its poll policy on every read.
class alignas(64) ConnectionIo final : public Channel {
public:
#ifdef _WIN32
    using Native = void*;  // HANDLE
#else
    using Native = int;
#endif

    explicit ConnectionIo(Native handle);
    ~ConnectionIo();
    ConnectionIo(const ConnectionIo&) = delete;
    ConnectionIo& operator=(const ConnectionIo&) = delete;

    Native Handle() const {
        return handle_;
    }

    std::uint32_t PeerProcessId() const override;
    void SetReadLinger(std::chrono::microseconds linger) override;
    void SetWriteDeadline(std::chrono::milliseconds deadline) override;
    // While the peer answers within the poll budget (PollBudget()), polls that long before it
    // blocks (PollPolicy).
    Status Receive(std::uint8_t* area, std::size_t room, std::size_t& got) override;
    std::size_t Pending() override;
    Status Send(const Part* parts, std::size_t count, bool atOnce, std::size_t& sent) override;
    void Shutdown() override;
    void Close() override;

#ifdef _WIN32
    // The watch of an idle pipe: a one-byte read whose completion goes to the watching thread's
    // completion port under `key`; the byte it reads is the next that Receive gives. The read is
    // started on the watching thread (some systems cancel the reads of a thread that ends):
    // RequestWatch marks it asked for (false when a watch is asked for or reading already), and
    // ArmWatch, on the watching thread, starts it. A reader that comes first settles the request;
    // ArmWatch then starts nothing and is true: the watch fires as one that read nothing. A watch
    // that has its answer already (a byte, the pipe's end) is posted to the port at once.
    bool RequestWatch() FENWARI_EXCLUDES(watchMutex_);
    bool ArmWatch(std::uint64_t key, void* port) FENWARI_EXCLUDES(watchMutex_);
    // On the watching thread, for each packet of this pipe: `overlapped` is the packet's.
    void WatchCompleted(void* overlapped) FENWARI_EXCLUDES(watchMutex_);
    // Frees the watch read of a packet once the packet has been dealt with.
    static void FreeWatchRead(void* overlapped);
    // Cancels a watch read in progress and waits for it to end.
    void CancelWatch() FENWARI_EXCLUDES(watchMutex_);
#endif

private:
#ifdef _WIN32
    friend class Poller;  // which names the watch lock in its lock order
#endif
    Native handle_;
    bool closed_ = false;
    PollPolicy poll_;  // the reader's: one thread reads at a time
#ifdef _WIN32
    Status Wait(void* overlapped, void* event, unsigned long timeoutMs, std::size_t& moved);
    // With the watch's lock held: ends a watch read in progress, keeping what it read.
    void SettleWatch() FENWARI_REQUIRES(watchMutex_);
    void Settle(bool cancelled) FENWARI_REQUIRES(watchMutex_);

    std::atomic<bool> shut_{false};
    unsigned long lingerMs_ = 0;
    unsigned long writeDeadlineMs_ = 0xFFFFFFFF;  // INFINITE
    void* readEvent_ = nullptr;
    void* writeEvent_ = nullptr;
    // Taken by the reader, by the watching thread (under the poller's lock), and by Arm, Forget and
    // Close under a connection's state lock; nothing else is taken under it.
    fenwari_locks::Mutex watchMutex_;
    struct Watch;
    Watch* watch_ FENWARI_PT_GUARDED_BY(watchMutex_);
#endif
};

}  // namespace ostrel_standin
