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
#include "ostrel_standin/Socket.h"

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

// One watch read: owned by its completion packet, which frees it, since a packet comes for every
// read that started, settled or not.
struct WatchRead {
    OVERLAPPED overlapped{};  // first: the packet's OVERLAPPED is the read
    std::uint8_t byte = 0;
};

struct ConnectionIo::Watch {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WatchRead* current = nullptr;  // the read in progress
    bool requested = false;        // the watching thread is asked to start a read
    bool dropped = false;          // a reader came first: the request fires instead of reading
    bool holding = false;          // a byte read by the watch that Receive has not given yet
    std::uint8_t byte = 0;
    Status ended = Status::Done;  // Closed or Failed once a watch read found the pipe so

    ~Watch() {
        if (event) CloseHandle(event);
    }
};

std::uint32_t ConnectionIo::PeerProcessId() const {
    ULONG process = 0;
    if (GetNamedPipeClientProcessId(handle_, &process) && process != 0 && process != GetCurrentProcessId())
        return process;
    if (GetNamedPipeServerProcessId(handle_, &process) && process != 0 && process != GetCurrentProcessId())
        return process;
    return 0;
}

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

void ConnectionIo::SetWriteDeadline(std::chrono::milliseconds deadline) {
    writeDeadlineMs_ = static_cast<unsigned long>(deadline.count() > 0 ? deadline.count() : 1);
}

ConnectionIo::Status ConnectionIo::Wait(void* overlappedArea, void* event, unsigned long timeoutMs,
                                        std::size_t& moved) {
    auto* overlapped = static_cast<OVERLAPPED*>(overlappedArea);
    // A shutdown that came while the operation was being started cancels it here.
    bool cancelled = shut_.load();
    if (cancelled) CancelIoEx(handle_, overlapped);
    if (WaitForSingleObject(static_cast<HANDLE>(event), timeoutMs) == WAIT_TIMEOUT) {
        CancelIoEx(handle_, overlapped);
        cancelled = true;
    }
    DWORD n = 0;
    const bool done = GetOverlappedResult(handle_, overlapped, &n, TRUE);
    const DWORD error = done ? ERROR_SUCCESS : GetLastError();
    moved = n;
    if (n > 0) return Status::Done;
    if (PeerGone(error)) return Status::Closed;
    if (shut_.load()) return Status::Failed;
    // Cancelled by this end for want of bytes in time (whatever code the cancel leaves).
    if (done || cancelled) return Status::Blocked;
    return Status::Failed;
}

std::size_t ConnectionIo::Pending() {
    DWORD bytes = 0;
    if (!PeekNamedPipe(handle_, nullptr, 0, nullptr, &bytes, nullptr)) bytes = 0;
    const fenwari_locks::Lock guard(watchMutex_);
    return bytes + (watch_->holding ? 1 : 0);  // the byte the watch read holds comes first
}

ConnectionIo::Status ConnectionIo::Receive(std::uint8_t* area, std::size_t room, std::size_t& got) {
    got = 0;
    {
        // A watch read in progress would take the next byte out of order: it is settled first.
        fenwari_locks::Lock guard(watchMutex_);
        SettleWatch();
        if (watch_->holding) {
            watch_->holding = false;
            area[0] = watch_->byte;
            got = 1;
            return Status::Done;
        }
        if (watch_->ended != Status::Done) return watch_->ended;
    }
    if (shut_.load()) return Status::Failed;
    PolledWait wait(poll_, PollBudget());
    // Polls until bytes are there (the read below then completes at once), the pipe has ended (the
    // read says so), or the poll's time has run out.
    wait.Poll([&] {
        DWORD available = 0;
        return !PeekNamedPipe(handle_, nullptr, 0, nullptr, &available, nullptr) || available > 0;
    });
    OVERLAPPED overlapped{};
    ResetEvent(readEvent_);
    overlapped.hEvent = Untracked(readEvent_);
    const DWORD size = room > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(room);
    if (!ReadFile(handle_, area, size, nullptr, &overlapped)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            wait.Done(false);
            return PeerGone(error) ? Status::Closed : Status::Failed;
        }
    }
    const Status status = Wait(&overlapped, readEvent_, lingerMs_, got);
    wait.Done(status == Status::Done);
    return status;
}

ConnectionIo::Status ConnectionIo::Send(const Part* parts, std::size_t count, bool atOnce, std::size_t& sent) {
    sent = 0;
    if (shut_.load()) return Status::Failed;
    // A pipe tells nobody how much room it has, and a write cancelled for want of room may have
    // gone in part without saying so: a writer that must not wait is told to let go first.
    if (atOnce) return Status::Blocked;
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
    // Blocked: cancelled at the write deadline (the connection is then lost, so a part that went
    // without saying so does no harm).
    return Wait(&overlapped, writeEvent_, writeDeadlineMs_, sent);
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

bool ConnectionIo::RequestWatch() {
    fenwari_locks::Lock guard(watchMutex_);
    Watch& watch = *watch_;
    if (watch.current || watch.requested) return false;
    watch.requested = true;
    watch.dropped = false;
    return true;
}

bool ConnectionIo::ArmWatch(std::uint64_t key, void* port) {
    fenwari_locks::Lock guard(watchMutex_);
    Watch& watch = *watch_;
    if (!watch.requested) {
        // Settled by a reader before it started: it fires as a watch that read nothing would.
        const bool fire = watch.dropped;
        watch.dropped = false;
        return fire;
    }
    watch.requested = false;
    if (watch.current) return false;
    if (watch.holding || watch.ended != Status::Done || shut_.load()) {
        // Already answered: the watching thread hears of it as of a completed read.
        PostQueuedCompletionStatus(static_cast<HANDLE>(port), 0, static_cast<ULONG_PTR>(key), nullptr);
        return false;
    }
    auto* read = new WatchRead;
    ResetEvent(watch.event);
    read->overlapped.hEvent = watch.event;
    if (!ReadFile(handle_, &read->byte, 1, nullptr, &read->overlapped)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            // No packet comes for a read that failed at once.
            delete read;
            watch.ended = PeerGone(error) ? Status::Closed : Status::Failed;
            PostQueuedCompletionStatus(static_cast<HANDLE>(port), 0, static_cast<ULONG_PTR>(key), nullptr);
            return false;
        }
    }
    watch.current = read;
    return false;
}

void ConnectionIo::WatchCompleted(void* overlapped) {
    fenwari_locks::Lock guard(watchMutex_);
    Watch& watch = *watch_;
    // A packet posted by hand, or of a read settled already, changes nothing.
    if (!overlapped || overlapped != watch.current) return;
    Settle(false);
}

void ConnectionIo::FreeWatchRead(void* overlapped) {
    delete static_cast<WatchRead*>(overlapped);
}

void ConnectionIo::CancelWatch() {
    fenwari_locks::Lock guard(watchMutex_);
    SettleWatch();
}

void ConnectionIo::SettleWatch() {
    if (watch_->requested) {
        watch_->requested = false;
        watch_->dropped = true;
    }
    if (watch_->current) {
        CancelIoEx(handle_, &watch_->current->overlapped);
        Settle(true);
    }
}

void ConnectionIo::Settle(bool cancelled) {
    Watch& watch = *watch_;
    WatchRead* read = watch.current;
    watch.current = nullptr;
    DWORD n = 0;
    if (GetOverlappedResult(handle_, &read->overlapped, &n, TRUE) && n == 1) {
        watch.holding = true;
        watch.byte = read->byte;
        return;
    }
    const DWORD error = GetLastError();
    // A read this end cancelled leaves the pipe as it was, whatever code the cancel leaves; so does
    // one the system cancelled (the end of the thread that started it, where that cancels).
    if ((cancelled || error == ERROR_OPERATION_ABORTED) && !PeerGone(error) && !shut_.load()) return;
    watch.ended = PeerGone(error) ? Status::Closed : Status::Failed;
}

}  // namespace ostrel_standin
