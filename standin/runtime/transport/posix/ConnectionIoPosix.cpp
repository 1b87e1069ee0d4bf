#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ConnectionIo.h"
#include "ostrel_standin/Socket.h"

namespace ostrel_standin {

namespace {

#if defined(MSG_NOSIGNAL)
// Without this flag a send to a peer that has gone could raise SIGPIPE and end the process; with
// it the send fails with EPIPE, which Send reports as Closed.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// A frame of up to this many bytes in several parts is copied into one buffer and sent with a
// plain send: the kernel's walk of several iovecs costs more than the copy.
constexpr std::size_t kGatherBytes = 256;

// The reads and writes of the hot path. On Linux they are the system calls themselves: glibc's
// recv, send and sendmsg are cancellation points, which in a process of several threads wrap each
// call in two more (turning asynchronous cancellation on and off), and the runtime cancels no thread.
// Built with a sanitizer they stay the library's calls, which the sanitizer intercepts: the thread
// sanitizer learns from them that what one thread wrote before a send, another reads after the
// receive, and the address sanitizer checks their buffers.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define FENWARI_SANITIZED_IO 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define FENWARI_SANITIZED_IO 1
#endif
#endif
#if defined(__linux__) && !defined(FENWARI_SANITIZED_IO)
ssize_t ReceiveSome(int fd, void* area, std::size_t room, int flags) {
    return syscall(SYS_recvfrom, fd, area, room, flags, nullptr, nullptr);
}
ssize_t SendOne(int fd, const void* data, std::size_t size, int flags) {
    return syscall(SYS_sendto, fd, data, size, flags, nullptr, 0);
}
ssize_t SendParts(int fd, const msghdr* message, int flags) {
    return syscall(SYS_sendmsg, fd, message, flags);
}
#else
ssize_t ReceiveSome(int fd, void* area, std::size_t room, int flags) {
    return recv(fd, area, room, flags);
}
ssize_t SendOne(int fd, const void* data, std::size_t size, int flags) {
    return send(fd, data, size, flags);
}
ssize_t SendParts(int fd, const msghdr* message, int flags) {
    return sendmsg(fd, message, flags);
}
#endif

}  // namespace

ConnectionIo::ConnectionIo(Native handle) : handle_(handle) {}

ConnectionIo::~ConnectionIo() {
    Close();
}

// Returns 0 when the platform or the socket cannot name the peer's process.
std::uint32_t ConnectionIo::PeerProcessId() const {
#if defined(SO_PEERCRED)
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(handle_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid > 0)
        return static_cast<std::uint32_t>(credentials.pid);
#endif
    return 0;
}

// 1,500,000 microseconds become 1 s and 500,000 us. A linger of 0 means no timeout to the system,
// so a blocking recv would then wait without limit.
void ConnectionIo::SetReadLinger(std::chrono::microseconds linger) {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(linger.count() / 1000000);
    timeout.tv_usec = static_cast<suseconds_t>(linger.count() % 1000000);
    setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

void ConnectionIo::SetWriteDeadline(std::chrono::milliseconds deadline) {
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(deadline.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>(deadline.count() % 1000 * 1000);
    setsockopt(handle_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

std::size_t ConnectionIo::Pending() {
    int bytes = 0;
    return ioctl(handle_, FIONREAD, &bytes) == 0 && bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

ConnectionIo::Status ConnectionIo::Receive(std::uint8_t* area, std::size_t room, std::size_t& got) {
    got = 0;
    PolledWait wait(poll_, PollBudget());
    ssize_t n = -1;
    // Polled: bytes, the end, or an error other than that nothing is there yet.
    const bool polled = wait.Poll([&] {
        n = ReceiveSome(handle_, area, room, MSG_DONTWAIT);
        return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    });
    if (!polled) {
        do {
            n = ReceiveSome(handle_, area, room, 0);
        } while (n < 0 && errno == EINTR);
    }
    const int error = errno;
    wait.Done(n > 0);
    errno = error;
    if (n > 0) {
        got = static_cast<std::size_t>(n);
        return Status::Done;
    }
    if (n == 0) return Status::Closed;
    // Blocking, nothing within the read linger.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::Blocked;
    return Status::Failed;
}

ConnectionIo::Status ConnectionIo::Send(const Part* parts, std::size_t count, bool atOnce, std::size_t& sent) {
    sent = 0;
    if (count > 4) count = 4;
    const int flags = kSendFlags | (atOnce ? MSG_DONTWAIT : 0);
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += parts[i].size;
    std::uint8_t gathered[kGatherBytes];
    iovec vectors[4];
    msghdr message{};
    if (count > 1 && total <= kGatherBytes) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            std::memcpy(gathered + at, parts[i].data, parts[i].size);
            at += parts[i].size;
        }
        count = 0;
    } else {
        for (std::size_t i = 0; i < count; ++i) vectors[i] = {const_cast<void*>(parts[i].data), parts[i].size};
        message.msg_iov = vectors;
        message.msg_iovlen = count;
    }
    for (;;) {
        // Sent as one piece (the whole frame, gathered, or a single part), or as the parts.
        const void* whole = count == 0 ? gathered : parts[0].data;
        const ssize_t n = count <= 1 ? SendOne(handle_, whole, total, flags) : SendParts(handle_, &message, flags);
        if (n >= 0) {
            sent = static_cast<std::size_t>(n);
            return Status::Done;
        }
        if (errno == EINTR) continue;
        // At once: no room now; else none within the write deadline (SO_SNDTIMEO).
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::Blocked;
        return errno == EPIPE ? Status::Closed : Status::Failed;
    }
}

// Ends traffic both ways, which also wakes a thread blocked in recv, but keeps the descriptor
// number reserved until Close.
void ConnectionIo::Shutdown() {
    shutdown(handle_, SHUT_RDWR);
}

void ConnectionIo::Close() {
    // The destructor closes again after an explicit Close; by then the number could belong to
    // another descriptor.
    if (closed_) return;
    closed_ = true;
    close(handle_);
}

}  // namespace ostrel_standin
