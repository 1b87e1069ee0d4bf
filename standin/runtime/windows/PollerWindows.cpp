#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "../Poller.h"

namespace ostrel_standin {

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
        std::lock_guard<std::mutex> guard(mutex_);
        watched_[id] = &io;
    }
    io.ArmWatch(id, port_);
    return true;
}

void Poller::Arm(ConnectionIo& io, std::uint64_t id) {
    io.ArmWatch(id, port_);
}

void Poller::Remove(ConnectionIo& io, std::uint64_t id) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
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
    std::lock_guard<std::mutex> guard(mutex_);
    for (ULONG i = 0; i < count; ++i) {
        const std::uint64_t id = entries[i].lpCompletionKey;
        if (id == kWakeId) {
            ids[given++] = kWakeId;
            continue;
        }
        // A completion of a pipe no longer watched is dropped: its connection is closing.
        const auto at = watched_.find(id);
        if (at == watched_.end()) continue;
        // Internal holds the read's status: 0 for success.
        at->second->WatchCompleted(entries[i].Internal == 0, entries[i].dwNumberOfBytesTransferred);
        ids[given++] = id;
    }
    return given;
}

}  // namespace ostrel_standin
