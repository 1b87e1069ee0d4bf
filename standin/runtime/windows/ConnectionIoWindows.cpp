// A named pipe end in overlapped mode. Reads and writes wait on an event of their own, tagged so
// that their completions never reach the watching thread's completion port; only the watch's
// one-byte read goes there.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "../ConnectionIo.h"

namespace ostrel_standin {

namespace {

// An event whose low bit is set: the I/O it is given to completes without a completion packet.
HANDLE Untracked(HANDLE event) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(event) | 1);
}

bool PeerGone(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA ||
           error == ERROR_HANDLE_EOF;
}

constexpr std::size_t kGatherLimit = 16 * 1024;

}  // namespace

struct ConnectionIo::Watch {
    OVERLAPPED overlapped{};
    std::uint8_t byte = 0;
    bool pending = false;         // the read is in progress
    bool holding = false;         // it read a byte that Receive has not given yet
    Status ended = Status::Done;  // Closed or Failed once the watch read found the pipe so
};

ConnectionIo::ConnectionIo(Native handle)
    : handle_(handle),
      readEvent_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      writeEvent_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      watch_(new Watch) {}

ConnectionIo::~ConnectionIo() {
    Close();
    if (readEvent_) CloseHandle(readEvent_);
    if (writeEvent_) CloseHandle(writeEvent_);
    delete watch_;
}

void ConnectionIo::SetReadLinger(std::chrono::microseconds linger) {
    const auto ms = (linger.count() + 999) / 1000;
    lingerMs_ = static_cast<unsigned long>(ms > 0 ? ms : 1);
}

ConnectionIo::Status ConnectionIo::Wait(void* overlappedArea, void* event, unsigned long timeoutMs,
                                        std::size_t& moved) {
    auto* overlapped = static_cast<OVERLAPPED*>(overlappedArea);
    // A shutdown that came while the operation was being started cancels it here.
    if (shut_.load()) CancelIoEx(handle_, overlapped);
    if (WaitForSingleObject(static_cast<HANDLE>(event), timeoutMs) == WAIT_TIMEOUT) CancelIoEx(handle_, overlapped);
    DWORD n = 0;
    const bool done = GetOverlappedResult(handle_, overlapped, &n, TRUE);
    const DWORD error = done ? ERROR_SUCCESS : GetLastError();
    moved = n;
    if (n > 0) return Status::Done;
    if (done) return Status::Blocked;
    if (error == ERROR_OPERATION_ABORTED) return shut_.load() ? Status::Failed : Status::Blocked;
    return PeerGone(error) ? Status::Closed : Status::Failed;
}

ConnectionIo::Status ConnectionIo::Receive(std::uint8_t* area, std::size_t room, std::size_t& got) {
    got = 0;
    {
        std::lock_guard<std::mutex> guard(watchMutex_);
        if (watch_->holding) {
            watch_->holding = false;
            area[0] = watch_->byte;
            got = 1;
            return Status::Done;
        }
        if (watch_->ended != Status::Done) return watch_->ended;
    }
    if (shut_.load()) return Status::Failed;
    OVERLAPPED overlapped{};
    ResetEvent(readEvent_);
    overlapped.hEvent = Untracked(readEvent_);
    const DWORD size = room > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(room);
    if (!ReadFile(handle_, area, size, nullptr, &overlapped)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) return PeerGone(error) ? Status::Closed : Status::Failed;
    }
    return Wait(&overlapped, readEvent_, lingerMs_, got);
}

ConnectionIo::Status ConnectionIo::Send(const Part* parts, std::size_t count, bool atOnce, std::size_t& sent) {
    sent = 0;
    if (shut_.load()) return Status::Failed;
    // Small parts go in one write: a frame's header and a short payload together.
    std::uint8_t gathered[kGatherLimit];
    const void* data = parts[0].data;
    std::size_t size = parts[0].size;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += parts[i].size;
    if (count > 1 && total <= sizeof gathered) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (parts[i].size > 0) std::memcpy(gathered + at, parts[i].data, parts[i].size);
            at += parts[i].size;
        }
        data = gathered;
        size = total;
    }
    OVERLAPPED overlapped{};
    ResetEvent(writeEvent_);
    overlapped.hEvent = Untracked(writeEvent_);
    const DWORD length = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
    if (!WriteFile(handle_, data, length, nullptr, &overlapped)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) return PeerGone(error) ? Status::Closed : Status::Failed;
    }
    const Status status = Wait(&overlapped, writeEvent_, atOnce ? 0 : INFINITE, sent);
    // A write that could not go at once was cancelled; one that found the pipe gone, failed.
    if (status == Status::Blocked && !atOnce) return Status::Failed;
    return status;
}

void ConnectionIo::Shutdown() {
    shut_.store(true);
    CancelIoEx(handle_, nullptr);
}

void ConnectionIo::Close() {
    if (closed_) return;
    closed_ = true;
    CancelWatch();
    CloseHandle(handle_);
}

void ConnectionIo::ArmWatch(std::uint64_t key, void* port) {
    std::lock_guard<std::mutex> guard(watchMutex_);
    Watch& watch = *watch_;
    if (watch.pending) return;
    if (watch.holding || watch.ended != Status::Done || shut_.load()) {
        // Already answered: the watching thread hears of it as of a completed read.
        PostQueuedCompletionStatus(static_cast<HANDLE>(port), 0, static_cast<ULONG_PTR>(key), nullptr);
        return;
    }
    watch.overlapped = OVERLAPPED{};
    if (!ReadFile(handle_, &watch.byte, 1, nullptr, &watch.overlapped)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            // No completion packet comes for a read that failed at once.
            watch.ended = PeerGone(error) ? Status::Closed : Status::Failed;
            PostQueuedCompletionStatus(static_cast<HANDLE>(port), 0, static_cast<ULONG_PTR>(key), nullptr);
            return;
        }
    }
    watch.pending = true;
}

void ConnectionIo::WatchCompleted(bool succeeded, std::size_t bytes) {
    std::lock_guard<std::mutex> guard(watchMutex_);
    Watch& watch = *watch_;
    if (!watch.pending) return;  // a completion posted by hand: the state is set already
    watch.pending = false;
    if (succeeded && bytes == 1) {
        watch.holding = true;
        return;
    }
    DWORD n = 0;
    if (GetOverlappedResult(handle_, &watch.overlapped, &n, FALSE) && n == 1) {
        watch.holding = true;
        return;
    }
    const DWORD error = GetLastError();
    // A cancelled watch (the connection is being closed) leaves the pipe as it was.
    if (error == ERROR_OPERATION_ABORTED && !shut_.load()) return;
    watch.ended = PeerGone(error) ? Status::Closed : Status::Failed;
}

void ConnectionIo::CancelWatch() {
    std::lock_guard<std::mutex> guard(watchMutex_);
    Watch& watch = *watch_;
    if (!watch.pending) return;
    CancelIoEx(handle_, &watch.overlapped);
    DWORD n = 0;
    if (GetOverlappedResult(handle_, &watch.overlapped, &n, TRUE) && n == 1) watch.holding = true;
    watch.pending = false;
}

}  // namespace ostrel_standin
