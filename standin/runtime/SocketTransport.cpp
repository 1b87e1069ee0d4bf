#include "SocketTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "CallTrace.h"
#include "ostrel_standin/Frame.h"
#include "ostrel_standin/InProcess.h"
#include "ostrel_standin/Socket.h"

namespace ostrel_standin {

using ostrel::ByteStream;

namespace {

// Sent by the server once it has accepted a peer: magic and transport version.
constexpr std::uint8_t kGreeting[8] = {'F', 'W', 'R', 'T', 1, 0, 0, 0};
constexpr int kGreetingTimeoutMs = 10000;
// Reader threads per connection at most; more concurrent requests wait for one to come free.
// This is also the cap on pending incoming requests: a request is read only by a thread that then
// serves it, and the frame decoder takes more bytes only when no complete frame is buffered. With
// every reader busy nobody reads, so a peer that floods requests fills the kernel's socket buffer
// and stalls in its own writes; this end holds at most kMaxReaders requests in service plus one
// decoder buffer, and other connections, with readers of their own, are served meanwhile.
constexpr int kMaxReaders = 64;
// How long closing a connection waits for its reader threads to leave.
constexpr auto kReaderExitWait = std::chrono::seconds(2);

// How reader threads watch the socket: readable or closed, reported once per arming.
constexpr std::uint32_t kSocketWatch = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

std::atomic<int> connectionCounter{0};

// A peer that closed its end must not kill this process with SIGPIPE.
void SuppressSigPipe(int fd) {
#if defined(SO_NOSIGPIPE)
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
    (void)fd;
#endif
}

bool PeerUid(int fd, uid_t& uid) {
#if defined(SO_PEERCRED)
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    uid = credentials.uid;
    return true;
#else
    gid_t gid;
    return getpeereid(fd, &uid, &gid) == 0;
#endif
}

bool SendAll(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t sent = send(fd, at, size, kSendFlags);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Reads exactly `size` bytes within the timeout; false on timeout, error or end of stream.
bool ReceiveExactly(int fd, void* data, std::size_t size, int timeoutMs) {
    auto* at = static_cast<std::uint8_t*>(data);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (size > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watch{fd, POLLIN, 0};
        const int ready = poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t got = recv(fd, at, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Connects a new socket to `path`: the descriptor, or -1 with errno set.
int ConnectTo(const std::string& path) {
    sockaddr_un address;
    if (!FillAddress(path, address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int result;
    do {
        result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Creates the runtime directory, or checks the one that exists: a real directory of this user,
// closed to everybody else.
bool EnsureDirectory(const std::string& directory, std::string& error) {
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + directory + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (lstat(directory.c_str(), &info) != 0) {
        error = "cannot examine " + directory + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = directory + " is not a directory";
        return false;
    }
    if (info.st_uid != geteuid()) {
        error = directory + " belongs to another user";
        return false;
    }
    if ((info.st_mode & 0777) != 0700 && chmod(directory.c_str(), 0700) != 0) {
        error = "cannot restrict " + directory + " to its owner: " + std::strerror(errno);
        return false;
    }
    return true;
}

class SocketConnection;
thread_local const SocketConnection* readerOf = nullptr;
// The connection whose request this thread serves at the moment (the innermost one).
thread_local const SocketConnection* servingFor = nullptr;

// Names the calling thread in a lend of the read role.
const void* ThisThread() {
    static thread_local char token;
    return &token;
}

// One connected socket and the threads that read it.
//
// Reading is a role that one thread at a time holds; its holder reads with a blocking recv. A
// caller takes the role when it is free, before it writes its request (it lets go if the write
// would wait, so that a writer blocked by a peer that does not read never keeps this end from
// reading), and reads its own reply; a reply for another waiting caller is handed to that caller.
// A request is served on the thread that read it: that thread lends itself the role (frees it,
// but marks that it comes back for it) and takes it back when it has sent the reply, so that
// consecutive requests are read and served by one thread with one recv and one sendmsg each, and
// requests already buffered are served without a recv. A waiting caller that reads a request
// serves it the same way, which is what makes nested calls work; a parked caller is given the
// free role at once.
//
// A serve that lasts must not hold up other requests of the connection: a spare reader thread,
// the guard, watches lends with a short timed wait and, when a lend has not ended within it (the
// serve sequence number has not moved), takes the role over and reads on; the lender then finds
// its lend revoked and goes idle. The guard waits untimed while no lend is outstanding and is
// woken only when one starts after a quiet period, so a busy connection pays nothing for it.
// Below the cap of reader threads, a request behind a lasting serve is read after about two of
// these waits at most.
//
// When nobody holds or is lent the role (a caller has read its reply and gone back), idle reader
// threads watch the socket: the watch is one-shot and level-triggered, whoever leaves the role
// free without a lend arms it again, and arming reports bytes that are already there, so nothing
// that arrived can stay unread. A reader thread that hands a reply to a caller, or that finds
// callers waiting after a serve, leaves the role to them and goes back to watching, so that the
// callers of this end read their own replies.
class SocketConnection : public std::enable_shared_from_this<SocketConnection> {
public:
    SocketConnection(int fd, bool isServer)
        : fd_(fd),
          label_(std::string(isServer ? "server" : "client") + " connection " + std::to_string(++connectionCounter)) {}

    ~SocketConnection() {
        if (epoll_ >= 0) close(epoll_);
        if (wake_ >= 0) close(wake_);
        close(fd_);
    }

    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    const std::string& Label() const { return label_; }

    // Starts the first reader thread; requests are then routed to `owner`'s registries.
    bool Start(std::weak_ptr<RegistryHandler> owner, std::function<void()> onLost) {
        owner_ = std::move(owner);
        onLost_ = std::move(onLost);
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ < 0 || wake_ < 0) {
            Lose("cannot watch the socket");
            return false;
        }
        epoll_event socketEvent{};
        socketEvent.events = kSocketWatch;
        socketEvent.data.fd = fd_;
        epoll_event wakeEvent{};
        wakeEvent.events = EPOLLIN;
        wakeEvent.data.fd = wake_;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &socketEvent) != 0 ||
            epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wakeEvent) != 0) {
            Lose("cannot watch the socket");
            return false;
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            armed_ = true;
            ++readers_;
        }
        return StartReader();
    }

    std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request) {
        if (!request) return nullptr;
        if (request->Size() > frame::kMaxPayload) {
            RuntimeLog(0, "%s: a request of %zu bytes exceeds the frame cap; not sent", label_.c_str(),
                       request->Size());
            return nullptr;
        }
        Waiter self;
        std::uint64_t callId;
        // A free role is taken before the request goes out, so that the reply is read by this
        // caller and not by a reader thread that the socket watch woke for it; it is given up
        // again if the write cannot go at once.
        bool holding = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (lost_) return nullptr;
            callId = nextCallId_++;
            waiters_.emplace(callId, &self);
            if (!reading_) {
                if (lent_ == ThisThread() && servingFor != this) lent_ = nullptr;
                reading_ = true;
                holding = true;
            }
        }
        if (!WriteFrame(frame::Kind::Request, callId, request.get(), &holding)) {
            Lose("cannot write to the socket");
            std::lock_guard<std::mutex> guard(mutex_);
            waiters_.erase(callId);
            if (holding) reading_ = false;
            return nullptr;
        }
        std::shared_ptr<ByteStream> reply = AwaitReply(self, callId, holding);
        if (CallTraceOn()) TraceCall("sent", *request, reply.get());
        RegistryHandler::Recycle(std::move(request));
        return reply;
    }

    // Closes the connection from this end and waits a little for its reader threads to leave.
    void Close(const char* why) {
        Lose(why);
        AwaitReaders(std::chrono::steady_clock::now() + kReaderExitWait);
    }

    // The connection is gone: every waiting call returns the empty reply, later calls get it at
    // once, and the stubs of this end are released.
    void Lose(const char* why) {
        std::function<void()> onLost;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (lost_) return;
            lost_ = true;
            for (auto& entry : waiters_) entry.second->wakeUp.notify_one();
            guardWake_.notify_all();
            onLost = std::move(onLost_);
        }
        RuntimeLog(1, "%s lost: %s", label_.c_str(), why);
        // Also wakes a holder of the read role blocked in recv.
        shutdown(fd_, SHUT_RDWR);
        Wake();
        if (auto owner = owner_.lock()) owner->DropStubs();
        if (onLost) onLost();
    }

    // Waits until the reader threads have left (a reader busy in a call that does not return is
    // given up on at the deadline).
    void AwaitReaders(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        const int self = readerOf == this ? 1 : 0;
        readersGone_.wait_until(lock, deadline, [&] { return readers_ <= self; });
    }

private:
    struct Waiter {
        std::condition_variable wakeUp;
        std::shared_ptr<ByteStream> reply;
        bool done = false;
        bool parked = false;  // blocked in wakeUp, so it can be given the read role
    };

    // The calls that wait for their replies, by call id. A connection has few at a time (one per
    // calling thread), so a vector searched in full serves them; it keeps its capacity, so a call
    // allocates nothing here once the connection has seen its most concurrent callers.
    class WaiterTable {
    public:
        using Entry = std::pair<std::uint64_t, Waiter*>;
        using iterator = std::vector<Entry>::iterator;

        void emplace(std::uint64_t callId, Waiter* waiter) { entries_.emplace_back(callId, waiter); }
        iterator find(std::uint64_t callId) {
            return std::find_if(entries_.begin(), entries_.end(),
                                [callId](const Entry& entry) { return entry.first == callId; });
        }
        void erase(iterator at) {
            *at = entries_.back();
            entries_.pop_back();
        }
        void erase(std::uint64_t callId) {
            const auto at = find(callId);
            if (at != entries_.end()) erase(at);
        }
        iterator begin() { return entries_.begin(); }
        iterator end() { return entries_.end(); }
        bool empty() const { return entries_.empty(); }

    private:
        std::vector<Entry> entries_;
    };

    // What a Read ended with; in every case its thread no longer holds the role.
    enum class ReadResult { OwnReply, Served, Left, Lost };

    // The guard's state: none (the next lend makes one), wanted (the next reader thread to look
    // becomes it), waiting untimed, or watching a lend.
    enum class Guard { None, Wanted, Sleeping, Watching };

    // How long a lend may last before the guard takes the role over.
    static constexpr auto kTakeOverAfter = std::chrono::milliseconds(2);

    // Waits for the reply to `callId`, reading when the role is free; `holding` when the caller
    // holds the role already.
    std::shared_ptr<ByteStream> AwaitReply(Waiter& self, std::uint64_t callId, bool holding) {
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        for (;;) {
            if (holding) {
                holding = false;
            } else {
                lock.lock();
                if (!TakeRoleLocked(self, callId, lock)) return self.done ? std::move(self.reply) : nullptr;
                lock.unlock();
            }
            // The reply, once read, has been taken out of the waiters under the lock: only this
            // thread touches `self` from then on.
            const ReadResult result = Read(&self);
            if (result == ReadResult::OwnReply) return std::move(self.reply);
            if (result == ReadResult::Lost) {
                lock.lock();
                waiters_.erase(callId);
                return self.done ? std::move(self.reply) : nullptr;
            }
        }
    }

    // Waits until this caller can take the free role (true, role taken) or its wait is over
    // (false: its reply has come through another reader or the connection is lost).
    bool TakeRoleLocked(Waiter& self, std::uint64_t callId, std::unique_lock<std::mutex>& lock) {
        while (!self.done && !lost_ && reading_) {
            self.parked = true;
            self.wakeUp.wait(lock);
            self.parked = false;
        }
        if (self.done || lost_) {
            waiters_.erase(callId);
            // A lend to this thread is over unless it is still inside a serve of this connection,
            // which takes the role back when it ends.
            if (lent_ == ThisThread() && servingFor != this) lent_ = nullptr;
            // The role may have been passed to this caller after another thread delivered its
            // reply: pass it on. (With the role free and the lock held, nobody else touches the
            // decoder.)
            if (!reading_ && !lost_) PassRoleLocked(decoder_.Ready());
            return false;
        }
        if (lent_ == ThisThread() && servingFor != this) lent_ = nullptr;
        reading_ = true;
        return true;
    }

    // Reads frames while holding the read role, until this caller's reply arrives (self), a
    // request has been served, a reader thread has handed a reply on, or the connection is lost.
    ReadResult Read(Waiter* self) {
        for (;;) {
            frame::Header header;
            const std::uint8_t* payload = nullptr;
            const frame::Decoder::Status status = decoder_.Next(header, payload);
            if (status == frame::Decoder::Status::Malformed) {
                RuntimeLog(0, "%s: malformed frame (%s); closing it", label_.c_str(), decoder_.Error());
                Lose("malformed frame");
                return ReadResult::Lost;
            }
            if (status == frame::Decoder::Status::NeedMore) {
                std::size_t room = 0;
                std::uint8_t* area = decoder_.ReadArea(room);
                const ssize_t got = recv(fd_, area, room, 0);
                if (got > 0) {
                    decoder_.Commit(static_cast<std::size_t>(got));
                    continue;
                }
                if (got < 0 && errno == EINTR) continue;
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    std::lock_guard<std::mutex> guard(mutex_);
                    ReleaseLocked();
                    return ReadResult::Left;
                }
                if (got == 0 && decoder_.Buffered() > 0)
                    RuntimeLog(0, "%s: the peer closed in the middle of a frame", label_.c_str());
                Lose(got == 0 ? "closed by the peer" : "the socket failed");
                return ReadResult::Lost;
            }
            if (header.kind == frame::Kind::Request) {
                auto request = RegistryHandler::Received(payload, header.length);
                bool spawn = false;
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    reading_ = false;
                    lent_ = ThisThread();
                    ++serveSeq_;
                    PassRoleLocked(decoder_.Ready());
                    spawn = EnsureGuardLocked();
                }
                if (spawn) StartReader();
                Serve(header.callId, std::move(request));
                return ReadResult::Served;
            }
            std::shared_ptr<ByteStream> reply;
            if (header.kind == frame::Kind::Reply) reply = RegistryHandler::Received(payload, header.length);
            std::unique_lock<std::mutex> lock(mutex_);
            auto waiting = waiters_.find(header.callId);
            if (waiting == waiters_.end() || waiting->second->done) {
                lock.unlock();
                RuntimeLog(0, "%s: reply to call %llu that nobody waits for; closing it", label_.c_str(),
                           static_cast<unsigned long long>(header.callId));
                Lose("malformed frame");
                return ReadResult::Lost;
            }
            Waiter* waiter = waiting->second;
            waiter->reply = std::move(reply);
            waiter->done = true;
            if (waiter == self) {
                waiters_.erase(waiting);
                ReleaseLocked();
                return ReadResult::OwnReply;
            }
            // Under the lock: once it sees `done` the waiter may return and its state is gone.
            waiter->wakeUp.notify_one();
            if (!self) {
                // Callers are active on this end: leave the role to them.
                ReleaseLocked();
                return ReadResult::Left;
            }
        }
    }

    // Gives up the read role. Frames already buffered must still be read by someone.
    void ReleaseLocked() {
        const bool buffered = decoder_.Ready();
        reading_ = false;
        PassRoleLocked(buffered);
    }

    // Hands the free role to a parked caller (who reads at once); else, when it is lent, leaves it
    // to the lender and the guard; else the reader threads watch the socket again, and one of
    // them is woken for frames already buffered.
    void PassRoleLocked(bool buffered) {
        for (auto& entry : waiters_) {
            Waiter* waiter = entry.second;
            if (waiter->parked && !waiter->done) {
                waiter->wakeUp.notify_one();
                return;
            }
        }
        if (lent_) {
            if (guard_ == Guard::Sleeping) {
                guard_ = Guard::Watching;
                guardWake_.notify_one();
            }
            return;
        }
        if (buffered) Wake();
        if (!armed_ && !lost_) {
            epoll_event socketEvent{};
            socketEvent.events = kSocketWatch;
            socketEvent.data.fd = fd_;
            if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd_, &socketEvent) == 0) armed_ = true;
        }
    }

    // A lend has started: makes sure a guard watches it. True when a reader thread must be
    // started for it (counted already); the first reader thread to look becomes the guard.
    bool EnsureGuardLocked() {
        if (guard_ == Guard::Sleeping) {
            guard_ = Guard::Watching;
            guardWake_.notify_one();
        }
        if (guard_ != Guard::None || lost_) return false;
        if (readers_ < kMaxReaders) {
            guard_ = Guard::Wanted;
            ++readers_;
            return true;
        }
        // At the cap: an idle reader thread becomes the guard, if there is one.
        if (idleReaders_ > 0) {
            guard_ = Guard::Wanted;
            Wake();
        }
        return false;
    }

    // After a serve by a reader thread: true when it takes the role back to read on.
    bool RetakeAfterServeLocked() {
        if (lost_ || lent_ != ThisThread()) return false;
        lent_ = nullptr;
        if (reading_) return false;
        if (waiters_.empty()) {
            reading_ = true;
            return true;
        }
        PassRoleLocked(decoder_.Ready());
        return false;
    }

    // The guard's watch, entered with the lock held: true when it has taken the role over.
    bool Guarding(std::unique_lock<std::mutex>& lock) {
        guard_ = Guard::Watching;
        while (!lost_) {
            if (guard_ == Guard::Sleeping) {
                guardWake_.wait(lock);
                continue;
            }
            const std::uint64_t seq = serveSeq_;
            guardWake_.wait_for(lock, kTakeOverAfter);
            if (lost_ || serveSeq_ != seq) continue;
            // No lend started during the wait: one that is outstanding now has lasted all of it.
            if (lent_ && !reading_) {
                lent_ = nullptr;
                reading_ = true;
                guard_ = Guard::None;
                return true;
            }
            // Nothing to watch. With no other reader thread watching the socket, this one does
            // (the next lend makes a guard again), so that a role left free is never unwatched.
            if (idleReaders_ == 0) break;
            guard_ = Guard::Sleeping;
        }
        guard_ = Guard::None;
        return false;
    }

    void Wake() {
        const std::uint64_t one = 1;
        if (wake_ >= 0) {
            [[maybe_unused]] ssize_t ignored = write(wake_, &one, sizeof one);
        }
    }

    void Serve(std::uint64_t callId, std::shared_ptr<ByteStream> request) {
        const SocketConnection* outer = servingFor;
        servingFor = this;
        std::shared_ptr<ByteStream> reply;
        if (auto owner = owner_.lock()) {
            // Only the call trace keeps the request beyond the stub, which frees it for reuse.
            std::shared_ptr<ByteStream> traced = CallTraceOn() ? request : nullptr;
            reply = owner->Dispatch(std::move(request));
            if (traced) TraceCall("served", *traced, reply.get());
        }
        servingFor = outer;
        request.reset();
        if (reply && reply->Size() > frame::kMaxPayload) {
            RuntimeLog(0, "%s: a reply of %zu bytes exceeds the frame cap; sent as no reply", label_.c_str(),
                       reply->Size());
            reply.reset();
        }
        if (!WriteFrame(reply ? frame::Kind::Reply : frame::Kind::EmptyReply, callId, reply.get()))
            Lose("cannot write to the socket");
        RegistryHandler::Recycle(std::move(reply));
    }

    // Writes one frame. With `holding` set, the writer holds the read role and writes only what
    // goes at once; before it would wait (for the socket or for another writer) it gives the role
    // up and clears `holding`, so that frames that arrive meanwhile are read.
    bool WriteFrame(frame::Kind kind, std::uint64_t callId, const ByteStream* payload, bool* holding = nullptr) {
        const std::size_t length = payload ? payload->Size() : 0;
        std::uint8_t header[frame::kHeaderSize];
        frame::EncodeHeader(frame::Header{callId, kind, static_cast<std::uint32_t>(length)}, header);
        iovec parts[2] = {{header, sizeof header},
                          {const_cast<std::uint8_t*>(payload ? payload->Data() : nullptr), length}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = length > 0 ? 2 : 1;
        auto letGo = [&] {
            std::lock_guard<std::mutex> guard(mutex_);
            ReleaseLocked();
            *holding = false;
        };
        std::unique_lock<std::mutex> writing(writeMutex_, std::try_to_lock);
        if (!writing.owns_lock()) {
            if (holding && *holding) letGo();
            writing.lock();
        }
        while (message.msg_iovlen > 0) {
            const bool atOnce = holding && *holding;
            const ssize_t sent = sendmsg(fd_, &message, kSendFlags | (atOnce ? MSG_DONTWAIT : 0));
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (atOnce && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    letGo();
                    continue;
                }
                return false;
            }
            auto left = static_cast<std::size_t>(sent);
            while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
                left -= message.msg_iov->iov_len;
                ++message.msg_iov;
                --message.msg_iovlen;
            }
            if (message.msg_iovlen > 0) {
                message.msg_iov->iov_base = static_cast<std::uint8_t*>(message.msg_iov->iov_base) + left;
                message.msg_iov->iov_len -= left;
            }
        }
        return true;
    }

    bool StartReader() {
        try {
            std::thread([self = shared_from_this()] { self->ReaderLoop(); }).detach();
            return true;
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> guard(mutex_);
            --readers_;
            if (guard_ == Guard::Wanted) guard_ = Guard::None;
            readersGone_.notify_all();
            return false;
        }
    }

    void ReaderLoop() {
        readerOf = this;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!lost_) {
            if (guard_ == Guard::Wanted) {
                if (!Guarding(lock)) continue;
            } else {
                ++idleReaders_;
                lock.unlock();
                epoll_event events[2];
                const int count = epoll_wait(epoll_, events, 2, -1);
                for (int i = 0; i < count; ++i) {
                    if (events[i].data.fd == wake_) {
                        std::uint64_t drained;
                        [[maybe_unused]] ssize_t ignored = read(wake_, &drained, sizeof drained);
                    }
                }
                lock.lock();
                --idleReaders_;
                if (lost_ || count <= 0) continue;
                bool fired = false;
                for (int i = 0; i < count; ++i)
                    if (events[i].data.fd == fd_) fired = true;
                if (fired) armed_ = false;  // armed again when the role is let go
                // Woken to become the guard of a lend: the lender comes back for what is buffered.
                if (reading_ || (!fired && guard_ == Guard::Wanted && lent_)) continue;
                // A lend still outstanding is revoked: this thread reads now.
                lent_ = nullptr;
                reading_ = true;
            }
            ReadResult result;
            do {
                lock.unlock();
                result = Read(nullptr);
                lock.lock();
            } while (result == ReadResult::Served && RetakeAfterServeLocked());
        }
        --readers_;
        readersGone_.notify_all();
        // Every reader leaves: each one that goes wakes the next.
        Wake();
    }

    const int fd_;
    int epoll_ = -1;
    int wake_ = -1;
    const std::string label_;
    std::weak_ptr<RegistryHandler> owner_;
    std::function<void()> onLost_;

    std::mutex mutex_;
    WaiterTable waiters_;
    std::uint64_t nextCallId_ = 1;
    bool reading_ = false;
    bool armed_ = false;  // the socket watch has not fired since it was last armed
    bool lost_ = false;
    const void* lent_ = nullptr;  // the thread the free role is lent to, which comes back for it
    std::uint64_t serveSeq_ = 0;  // lends so far
    Guard guard_ = Guard::None;
    std::condition_variable guardWake_;
    int idleReaders_ = 0;
    int readers_ = 0;
    std::condition_variable readersGone_;
    frame::Decoder decoder_;  // used only by the holder of the read role

    std::mutex writeMutex_;
};

class SocketEnd final : public RegistryHandler {
public:
    SocketEnd(bool isServer, std::shared_ptr<SocketConnection> connection)
        : RegistryHandler(isServer), connection_(std::move(connection)) {}
    ~SocketEnd() override { connection_->Close("closed by this end"); }

    std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool) override {
        return connection_->Call(std::move(request));
    }

    SocketConnection& Connection() { return *connection_; }

private:
    std::shared_ptr<SocketConnection> connection_;
};

}  // namespace

std::string RuntimeDirectory() {
    if (const char* own = std::getenv("FENWARI_RUNTIME_DIR"); own && *own) return own;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/fenwari";
    return "/tmp/fenwari-" + std::to_string(geteuid());
}

std::string SocketPath(const std::string& serviceName, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return std::string();
    };
    if (serviceName.empty() || serviceName[0] == '.') return fail("service name '" + serviceName + "' names no file");
    for (char c : serviceName) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '.';
        if (!plain) return fail("service name '" + serviceName + "' names no file");
    }
    std::string path = RuntimeDirectory() + "/" + serviceName;
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return fail("socket path " + path + " is too long");
    return path;
}

std::shared_ptr<RegistryHandler> ConnectSocket(const std::string& serviceName) {
    std::string error;
    const std::string path = SocketPath(serviceName, &error);
    if (path.empty()) {
        RuntimeLog(0, "cannot connect to %s: %s", serviceName.c_str(), error.c_str());
        return nullptr;
    }
    const int fd = ConnectTo(path);
    if (fd < 0) {
        RuntimeLog(1, "cannot connect to %s: %s", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    uid_t uid = 0;
    if (!PeerUid(fd, uid) || uid != geteuid()) {
        RuntimeLog(0, "the server at %s is not of this user; not connected", path.c_str());
        close(fd);
        return nullptr;
    }
    SuppressSigPipe(fd);
    std::uint8_t greeting[sizeof kGreeting];
    if (!ReceiveExactly(fd, greeting, sizeof greeting, kGreetingTimeoutMs)) {
        RuntimeLog(0, "the server at %s refused the connection", path.c_str());
        close(fd);
        return nullptr;
    }
    if (std::memcmp(greeting, kGreeting, sizeof greeting) != 0) {
        RuntimeLog(0, "the server at %s speaks another protocol; not connected", path.c_str());
        close(fd);
        return nullptr;
    }
    auto connection = std::make_shared<SocketConnection>(fd, false);
    auto end = std::make_shared<SocketEnd>(false, connection);
    if (!connection->Start(end, nullptr)) return nullptr;
    RuntimeLog(1, "%s to %s", connection->Label().c_str(), path.c_str());
    return end;
}

bool Disconnect(const std::shared_ptr<ostrel::ConnectionHandler>& handler) {
    if (auto* socketEnd = dynamic_cast<SocketEnd*>(handler.get())) {
        socketEnd->Connection().Close("disconnected by this end");
        return true;
    }
    if (auto* inProcessEnd = dynamic_cast<InProcessEnd*>(handler.get())) {
        inProcessEnd->Disconnect();
        return true;
    }
    return false;
}

struct SocketServer::State : std::enable_shared_from_this<SocketServer::State> {
    std::string serviceName;
    std::string path;
    RootRegistration root;
    int listenFd = -1;
    int stopFd = -1;
    int lockFd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::thread acceptor;

    std::mutex mutex;
    bool stopped = false;
    std::vector<std::shared_ptr<SocketEnd>> connections;

    ~State() {
        if (listenFd >= 0) close(listenFd);
        if (stopFd >= 0) close(stopFd);
        if (lockFd >= 0) close(lockFd);
    }

    void AcceptLoop() {
        for (;;) {
            pollfd watch[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (poll(watch, 2, -1) < 0) {
                if (errno == EINTR) continue;
                RuntimeLog(0, "%s: cannot wait for connections: %s", path.c_str(), std::strerror(errno));
                return;
            }
            if (watch[1].revents != 0) return;
            const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    RuntimeLog(0, "%s: cannot accept: %s", path.c_str(), std::strerror(errno));
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                continue;
            }
            try {
                Admit(fd);
            } catch (const std::exception& error) {
                RuntimeLog(0, "%s: could not set up a connection: %s", path.c_str(), error.what());
            }
        }
    }

    void Admit(int fd) {
        uid_t uid = 0;
        if (!PeerUid(fd, uid) || uid != geteuid()) {
            RuntimeLog(0, "%s: refused a peer of uid %ld: not this server's user", path.c_str(),
                       static_cast<long>(uid));
            close(fd);
            return;
        }
        SuppressSigPipe(fd);
        auto connection = std::make_shared<SocketConnection>(fd, true);
        auto end = std::make_shared<SocketEnd>(true, connection);
        if (!SendAll(fd, kGreeting, sizeof kGreeting)) return;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (stopped) return;
            connections.push_back(end);
        }
        std::weak_ptr<State> weakState = shared_from_this();
        const RegistryHandler* key = end.get();
        RuntimeLog(1, "%s accepted on %s", connection->Label().c_str(), path.c_str());
        // The root stub holds its connection end: only a started connection, whose loss drops
        // the stubs, may have one. Requests wait in the socket until the readers start.
        end->InstallRoot(root);
        connection->Start(end, [weakState, key] {
            if (auto state = weakState.lock()) state->Forget(key);
        });
    }

    void Forget(const RegistryHandler* end) {
        // Released after the lock: it may be the last hold on the connection.
        std::shared_ptr<SocketEnd> dropped;
        std::lock_guard<std::mutex> guard(mutex);
        for (auto at = connections.begin(); at != connections.end(); ++at) {
            if (at->get() == end) {
                dropped = std::move(*at);
                connections.erase(at);
                break;
            }
        }
    }
};

SocketServer::SocketServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

SocketServer::~SocketServer() {
    Stop();
}

std::unique_ptr<SocketServer> SocketServer::Listen(const std::string& serviceName, const RootRegistration& root) {
    std::string error;
    const std::string path = SocketPath(serviceName, &error);
    if (path.empty()) {
        RuntimeLog(0, "cannot serve %s: %s", serviceName.c_str(), error.c_str());
        return nullptr;
    }
    if (!EnsureDirectory(RuntimeDirectory(), error)) {
        RuntimeLog(0, "cannot serve %s: %s", serviceName.c_str(), error.c_str());
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->serviceName = serviceName;
    state->path = path;
    state->root = root;

    // Two servers starting at once must not both take the socket for stale.
    const std::string lockPath = path + ".lock";
    state->lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (state->lockFd < 0 || flock(state->lockFd, LOCK_EX) != 0) {
        RuntimeLog(0, "cannot serve %s: cannot lock %s: %s", serviceName.c_str(), lockPath.c_str(),
                   std::strerror(errno));
        return nullptr;
    }
    struct Unlock {
        int fd;
        ~Unlock() { flock(fd, LOCK_UN); }
    } unlock{state->lockFd};

    struct stat existing {};
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            RuntimeLog(0, "cannot serve %s: %s exists and is not a socket; left alone", serviceName.c_str(),
                       path.c_str());
            return nullptr;
        }
        const int probe = ConnectTo(path);
        const int probeError = errno;
        if (probe >= 0 || probeError != ECONNREFUSED) {
            if (probe >= 0) close(probe);
            RuntimeLog(0, "cannot serve %s: a live server already listens on %s; left alone", serviceName.c_str(),
                       path.c_str());
            return nullptr;
        }
        RuntimeLog(1, "replacing the stale socket %s", path.c_str());
        unlink(path.c_str());
    }

    sockaddr_un address;
    FillAddress(path, address);
    state->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->listenFd < 0 ||
        bind(state->listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        RuntimeLog(0, "cannot serve %s on %s: %s", serviceName.c_str(), path.c_str(), std::strerror(errno));
        return nullptr;
    }
    struct stat bound {};
    if (chmod(path.c_str(), 0600) != 0 || listen(state->listenFd, SOMAXCONN) != 0 || lstat(path.c_str(), &bound) != 0) {
        RuntimeLog(0, "cannot serve %s on %s: %s", serviceName.c_str(), path.c_str(), std::strerror(errno));
        unlink(path.c_str());
        return nullptr;
    }
    state->device = bound.st_dev;
    state->inode = bound.st_ino;
    state->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->stopFd < 0) {
        RuntimeLog(0, "cannot serve %s: %s", serviceName.c_str(), std::strerror(errno));
        unlink(path.c_str());
        return nullptr;
    }
    state->acceptor = std::thread([raw = state.get()] { raw->AcceptLoop(); });
    RuntimeLog(1, "serving %s on %s", serviceName.c_str(), path.c_str());
    return std::unique_ptr<SocketServer>(new SocketServer(std::move(state)));
}

void SocketServer::Stop() {
    State& state = *state_;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.stopped) return;
        state.stopped = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(state.stopFd, &one, sizeof one);
    if (state.acceptor.joinable()) state.acceptor.join();

    // Removed while still listening, so no other server can have replaced it meanwhile.
    if (flock(state.lockFd, LOCK_EX) == 0) {
        struct stat current {};
        if (lstat(state.path.c_str(), &current) == 0 && current.st_dev == state.device && current.st_ino == state.inode)
            unlink(state.path.c_str());
        flock(state.lockFd, LOCK_UN);
    }
    close(state.listenFd);
    state.listenFd = -1;

    std::vector<std::shared_ptr<SocketEnd>> connections;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        connections.swap(state.connections);
    }
    for (auto& end : connections) end->Connection().Lose("the server stopped");
    const auto deadline = std::chrono::steady_clock::now() + kReaderExitWait;
    for (auto& end : connections) end->Connection().AwaitReaders(deadline);
    connections.clear();
    RuntimeLog(1, "stopped serving %s", state.serviceName.c_str());
}

}  // namespace ostrel_standin
