/*
 * Receives from and sends to one socket with POSIX calls and turns their results into a Status.
 * Receive can poll for a while, as poll_ decides, before it blocks for at most the read linger.
 * Send hands several parts over in one call and reports how many bytes went, so the caller has to
 * send the rest. Shutdown ends the traffic but keeps the descriptor, which Close gives back.
 */
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "ConnectionIo.h"
#include "ostrel_standin/Socket.h"

namespace ostrel_standin {

namespace {

#if defined(MSG_NOSIGNAL)
// A write to a closed peer then fails with EPIPE instead of raising SIGPIPE, which by default ends
// the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

}  // namespace

ConnectionIo::ConnectionIo(Native handle) : handle_(handle) {}

ConnectionIo::~ConnectionIo() {
    Close();
}

void ConnectionIo::SetReadLinger(std::chrono::microseconds linger) {
    timeval timeout{};
    // tv_usec must stay below one million: 1500000 microseconds become 1 second and 500000
    // microseconds. A linger of zero would mean waiting without limit.
    timeout.tv_sec = static_cast<time_t>(linger.count() / 1000000);
    timeout.tv_usec = static_cast<suseconds_t>(linger.count() % 1000000);
    setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

ConnectionIo::Status ConnectionIo::Receive(std::uint8_t* area, std::size_t room, std::size_t& got) {
    using Clock = std::chrono::steady_clock;
    got = 0;
    const std::chrono::microseconds budget = PollBudget();
    PollPolicy::Duration pollFor = poll_.PollFor(budget);
    SpinSlot slot(pollFor.count() > 0);
    // A thread that gets no slot does not spin; its first recv already blocks.
    if (!slot) pollFor = PollPolicy::Duration::zero();
    const bool polls = pollFor.count() > 0;
    // Without a budget the wait is not timed at all.
    const Clock::time_point start = budget.count() > 0 ? Clock::now() : Clock::time_point();
    bool blocking = !polls;
    for (;;) {
        const ssize_t n = recv(handle_, area, room, blocking ? 0 : MSG_DONTWAIT);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            // One outcome per wait: data found while polling, or the length of a wait that blocked
            // from the start. A wait that polled first and then blocked was already noted by
            // RanOut.
            if (!blocking)
                poll_.Polled();
            else if (!polls && budget.count() > 0)
                poll_.Blocked(Clock::now() - start, budget);
            return Status::Done;
        }
        // The peer's end of stream. A recv into no room returns 0 too, so room must not be 0.
        if (n == 0) return Status::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Status::Failed;
        if (blocking) return Status::Blocked;  // the read linger passed
        if (Clock::now() - start >= pollFor) {
            poll_.RanOut();
            slot.Release();
            blocking = true;
        }
    }
}

ConnectionIo::Status ConnectionIo::Send(const Part* parts, std::size_t count, bool atOnce, std::size_t& sent) {
    sent = 0;
    iovec vectors[4];
    // Parts beyond the fourth are left out and do not count in sent.
    if (count > 4) count = 4;
    for (std::size_t i = 0; i < count; ++i) vectors[i] = {const_cast<void*>(parts[i].data), parts[i].size};
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    for (;;) {
        const ssize_t n = sendmsg(handle_, &message, kSendFlags | (atOnce ? MSG_DONTWAIT : 0));
        if (n >= 0) {
            sent = static_cast<std::size_t>(n);
            return Status::Done;
        }
        if (errno == EINTR) continue;
        if (atOnce && (errno == EAGAIN || errno == EWOULDBLOCK)) return Status::Blocked;
        return errno == EPIPE ? Status::Closed : Status::Failed;
    }
}

void ConnectionIo::Shutdown() {
    // Wakes a thread blocked in recv, while the descriptor number stays taken until Close.
    shutdown(handle_, SHUT_RDWR);
}

void ConnectionIo::Close() {
    // A second close could hit another socket that has received the same descriptor number
    // meanwhile.
    if (closed_) return;
    closed_ = true;
    close(handle_);
}

}  // namespace ostrel_standin
