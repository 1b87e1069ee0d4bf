#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "../Poller.h"

namespace ostrel_standin {

namespace {

// The OVERLAPPED of a packet that asks the watching thread to arm a pipe's watch: a read is
// started there, on a thread that never ends, since some systems cancel the reads of a thread
// that ends.
OVERLAPPED armRequest;

}  // namespace

bool Poller::Open() {
    if (!port_) port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    return port_ != nullptr;
}

bool Poller::Add(ConnectionIo& io, std::uint64_t id) {
    // The pipe's completions come under its id; only its watch read has any (ConnectionIo tags
    // the events of its other reads and writes).
    if (!CreateIoCompletionPort(static_cast<HANDLE>(io.Handle()), static_cast<HANDLE>(port_),
                                static_cast<ULONG_PTR>(id), 0))
        return false;
    {
        fenwari_locks::Lock guard(mutex_);
        watched_[id] = &io;
    }
    Arm(io, id);
    return true;
}

void Poller::Arm(ConnectionIo& io, std::uint64_t id) {
    if (io.RequestWatch())
        PostQueuedCompletionStatus(static_cast<HANDLE>(port_), 0, static_cast<ULONG_PTR>(id), &armRequest);
}

void Poller::Disarm(ConnectionIo&, std::uint64_t) {
    // Nothing to stop: a watch read still pending is settled by the reader that comes first
    // (ConnectionIo::Receive), and one that has completed was the watch's one firing.
}

void Poller::Remove(ConnectionIo& io, std::uint64_t id) {
    {
        fenwari_locks::Lock guard(mutex_);
        watched_.erase(id);
    }
    io.CancelWatch();
}

void Poller::Wake() {
    PostQueuedCompletionStatus(static_cast<HANDLE>(port_), 0, static_cast<ULONG_PTR>(kWakeId), nullptr);
}

int Poller::Wait(std::uint64_t (&ids)[kMaxEvents], int timeoutMs) {
    OVERLAPPED_ENTRY entries[kMaxEvents];
    ULONG count = 0;
    if (!GetQueuedCompletionStatusEx(static_cast<HANDLE>(port_), entries, kMaxEvents, &count,
                                     timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs), FALSE))
        return 0;
    int given = 0;
    fenwari_locks::Lock guard(mutex_);
    for (ULONG i = 0; i < count; ++i) {
        const std::uint64_t id = entries[i].lpCompletionKey;
        if (id == kWakeId) {
            ids[given++] = kWakeId;
            continue;
        }
        // A completion of a pipe no longer watched is dropped: its connection is closing.
        const auto at = watched_.find(id);
        if (entries[i].lpOverlapped == &armRequest) {
            if (at != watched_.end() && at->second->ArmWatch(id, port_)) ids[given++] = id;
            continue;
        }
        if (at != watched_.end()) {
            at->second->WatchCompleted(entries[i].lpOverlapped);
            ids[given++] = id;
        }
        if (entries[i].lpOverlapped) ConnectionIo::FreeWatchRead(entries[i].lpOverlapped);
    }
    return given;
}

}  // namespace ostrel_standin
