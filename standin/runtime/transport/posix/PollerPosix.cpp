/*
 * Waits on many sockets through one epoll set and reports the ids they were registered under. A
 * socket is added once; after each report its one-shot watch stays silent until Arm renews it.
 * Wake interrupts a Wait from another thread through an eventfd in the same set, registered as
 * kWakeId.
 */
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "Poller.h"

namespace ostrel_standin {

namespace {

// Readable or closed, reported once per arming.
constexpr std::uint32_t kSocketWatch = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

}  // namespace

// Steps that succeeded are kept, so a call after a failure repeats just the missing ones.
bool Poller::Open() {
    if (epoll_ < 0) epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (wake_ < 0) wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    if (!wakeAdded_) wakeAdded_ = epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) == 0;
    return wakeAdded_;
}

bool Poller::Add(ConnectionIo& io, std::uint64_t id) {
    epoll_event event{};
    event.events = kSocketWatch;
    event.data.u64 = id;
    return epoll_ctl(epoll_, EPOLL_CTL_ADD, io.Handle(), &event) == 0;
}

// Modifying the entry makes epoll check readiness again, so bytes that came while the watch was
// off are reported too.
void Poller::Arm(ConnectionIo& io, std::uint64_t id) {
    epoll_event event{};
    event.events = kSocketWatch;
    event.data.u64 = id;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, io.Handle(), &event);
}

void Poller::Disarm(ConnectionIo& io, std::uint64_t id) {
    // Nothing asked for; a hang-up, which epoll reports regardless, is reported once.
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.u64 = id;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, io.Handle(), &event);
}

// The descriptor must still be open here.
void Poller::Remove(ConnectionIo& io, std::uint64_t) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, io.Handle(), nullptr);
}

void Poller::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(wake_, &one, sizeof one);
}

// A failed wait, an interrupted one included, returns 0 like a timeout. kWakeId stays among the
// ids for the caller to recognise.
int Poller::Wait(std::uint64_t (&ids)[kMaxEvents], int timeoutMs) {
    epoll_event events[kMaxEvents];
    const int count = epoll_wait(epoll_, events, kMaxEvents, timeoutMs);
    for (int i = 0; i < count; ++i) {
        ids[i] = events[i].data.u64;
        if (ids[i] == kWakeId) {
            std::uint64_t drained;
            // The eventfd is not one-shot: left undrained, it would end every later Wait at once.
            // One read clears all the wakes written so far.
            [[maybe_unused]] ssize_t ignored = read(wake_, &drained, sizeof drained);
        }
    }
    return count < 0 ? 0 : count;
}

}  // namespace ostrel_standin
