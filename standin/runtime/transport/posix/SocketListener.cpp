// The listening server of the socket transport: accepts peers of this user up to kMaxConnections
// (kMaxConnectionsPerPeerProcess of one process), greets them and gives each connection its own
// registries.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Connection.h"
#include "Endpoint.h"
#include "EndpointIo.h"
#include "PeerLog.h"
#include "ServedConnections.h"
#include "ostrel_standin/Limits.h"
#include "ostrel_standin/Monitor.h"
#include "ostrel_standin/Socket.h"

namespace ostrel_standin {

using namespace endpoint_io;

namespace {

// Atomic because the setter below may run on another thread than a server that is starting or
// stopping. TakeLock reads it once for its deadline, LockProblem again for its message.
std::atomic<std::int64_t> lockWaitMs{kEndpointLockWait.count()};

// How often a server that waits for its socket's lock tries it again.
constexpr std::chrono::milliseconds kLockRetryInterval{10};

// Takes the lock of a socket (kEndpointLockWait), trying again while another process holds it, for
// at most the lock wait; then writes this process's id into it, so that a server kept waiting can
// name the holder. False with errno EWOULDBLOCK when it stayed held throughout.
bool TakeLock(int fd) {
    // Fixed once on the steady clock, so neither interrupted calls nor a changed system time
    // lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lockWaitMs.load());
    for (;;) {
        // Tried without blocking, since a blocking flock has no time limit. The deadline is looked
        // at only after a try, so even a wait of 0 ms tries once.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
        // Sleeps for the shorter of the two: with 4 ms left it sleeps 4 ms, not 10, and the last
        // try comes at about the deadline.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLockRetryInterval, deadline - now));
    }
    // The lock is held by now whether or not the id gets written; a failure here only costs a
    // waiting server the holder's name.
    const std::string id = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size()))
        RuntimeLog(1, "could not write this process's id into a socket's lock: %s", std::strerror(errno));
    return true;
}

// Who holds the lock, as its holder wrote it: "process N", or "another process".
std::string LockHolder(int fd) {
    // At most 23 bytes are read. "4711\n" gives "process 4711"; an empty file, or a failed read
    // with `got` at -1, leaves no digits and gives "another process".
    char text[24] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    std::string digits;
    for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
    return digits.empty() ? "another process" : "process " + digits;
}

// Why the lock of `lockPath` could not be taken.
std::string LockProblem(int fd, const std::string& lockPath) {
    // Relies on errno as TakeLock left it, so call this before anything else that may change
    // errno.
    if (errno != EWOULDBLOCK) return "cannot lock " + lockPath + ": " + std::strerror(errno);
    return lockPath + " is held by " + LockHolder(fd) + ", which did not let it go within " +
           std::to_string(lockWaitMs.load()) + " ms (a server of the service that is stuck?)";
}

}  // namespace

void SetEndpointLockWaitForTesting(std::chrono::milliseconds wait) {
    lockWaitMs.store(wait.count());
}

// What one server owns, shared between the EndpointServer and its accepting thread. The thread
// holds only a plain pointer to it, so it has to be joined before this is destroyed.
struct EndpointServer::State {
    std::string serviceName;
    std::string path;
    RootRegistration root;
    int listenFd = -1;
    int stopFd = -1;
    int lockFd = -1;
    // Device and inode of the socket file that Listen bound; Stop compares them so as to unlink
    // that file and no other.
    dev_t device = 0;
    ino_t inode = 0;
    std::thread acceptor;

    std::shared_ptr<ServedConnections> connections;

    // Listen's early returns rely on this to close whatever was opened by then; -1 marks a
    // descriptor not opened or already closed.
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
            // Checked before accepting, so a stop wins over peers still waiting in the queue.
            if (watch[1].revents != 0) return;
            const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // These shortages leave the peer in the queue, so poll would return at once; the
                // pause limits the loop to about ten tries a second.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    PeerLog(PeerLine::AcceptFailed, 0, "%s: cannot accept: %s", path.c_str(), std::strerror(errno));
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                continue;
            }
            // An exception that left the thread's function would end the whole process; caught
            // here, it costs one peer and the loop goes on.
            try {
                Admit(fd);
            } catch (const std::exception& error) {
                PeerLog(PeerLine::SetupFailed, 0, "%s: could not set up a connection: %s", path.c_str(), error.what());
            }
        }
    }

    void Admit(int fd) {
        uid_t uid = 0;
        std::uint32_t process = 0;
        if (!PeerUid(fd, uid, &process) || uid != geteuid()) {
            PeerLog(PeerLine::RefusedUser, 0, "%s: refused a peer of uid %ld: not this server's user", path.c_str(),
                    static_cast<long>(uid));
            close(fd);
            return;
        }
        // Asked before the greeting goes out, so a peer turned away sees the stream end instead of
        // a greeting. `process` is 0 when the system gave no id.
        if (!connections->HasRoom(process)) {
            close(fd);
            return;
        }
        SuppressSigPipe(fd);
        // Never waits for the peer: this thread admits every peer.
        if (!SendAtOnce(fd, kGreeting, sizeof kGreeting)) {
            // SendAtOnce leaves errno at EAGAIN for a greeting sent only in part, which keeps a
            // peer that has left apart from one whose buffer had no room.
            TraceGreetingNotSent(path, process, errno == EPIPE || errno == ECONNRESET);
            close(fd);
            return;
        }
        connections->Adopt(std::make_shared<Connection>(fd, true), root, process);
    }
};

EndpointServer::EndpointServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

EndpointServer::~EndpointServer() {
    Stop();
}

// Returns null, after logging why, when any step fails. The order matters: directory, lock, check
// for an existing socket, bind, and the thread last, once everything it reads is set.
std::unique_ptr<EndpointServer> EndpointServer::Listen(const std::string& serviceName, const RootRegistration& root) {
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
    state->connections = std::make_shared<ServedConnections>(path, !IsMonitorService(serviceName));

    // Two servers starting at once must not both take the socket for stale.
    const std::string lockPath = path + ".lock";
    // The lock file is not unlinked on any path here: a server that created a new one would lock a
    // different file, and two could then hold "the" lock at once.
    state->lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (state->lockFd < 0) {
        RuntimeLog(0, "cannot serve %s: cannot open %s: %s", serviceName.c_str(), lockPath.c_str(),
                   std::strerror(errno));
        return nullptr;
    }
    if (!TakeLock(state->lockFd)) {
        RuntimeLog(0, "cannot serve %s: %s", serviceName.c_str(), LockProblem(state->lockFd, lockPath).c_str());
        return nullptr;
    }
    // Held for the set-up only, not while serving; Stop takes it again. Declared after `state`, it
    // is destroyed first on an early return, while the descriptor is still open.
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
        // Only ECONNREFUSED shows a socket file without a listener. Any other outcome, EACCES for
        // instance, leaves the file in place.
        const int probe = ConnectTo(path);
        const int probeError = errno;
        if (probe >= 0 || probeError != ECONNREFUSED) {
            if (probe >= 0) close(probe);
            RuntimeLog(0, "cannot serve %s: a live server already listens on %s; left alone", serviceName.c_str(),
                       path.c_str());
            return nullptr;
        }
        RuntimeLog(1, "replacing the stale socket %s", path.c_str());
        // bind fails with EADDRINUSE while the name exists.
        unlink(path.c_str());
    }

    sockaddr_un address;
    // Cannot fail here: SocketPath has already turned down a path too long for sun_path.
    FillAddress(path, address);
    state->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->listenFd < 0 ||
        bind(state->listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        RuntimeLog(0, "cannot serve %s on %s: %s", serviceName.c_str(), path.c_str(), std::strerror(errno));
        return nullptr;
    }
    struct stat bound {};
    // The mode is set before listen, and until then connects are refused, so nobody gets in under
    // a looser mode. From bind on, a failure must also unlink the file.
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
    return std::unique_ptr<EndpointServer>(new EndpointServer(std::move(state)));
}

void EndpointServer::Stop() {
    State& state = *state_;
    // Goes no further when this returns false, so the steps below are skipped, including when the
    // destructor calls in.
    if (!state.connections->Stop()) return;
    const std::uint64_t one = 1;
    // Nobody reads the eventfd, so it stays readable and the accepting thread finds it even if it
    // was busy with a peer.
    [[maybe_unused]] ssize_t ignored = write(state.stopFd, &one, sizeof one);
    // After the join no further peer can be adopted, so LoseAll below meets no newcomers.
    if (state.acceptor.joinable()) state.acceptor.join();

    // Removed while still listening, so no other server can have replaced it meanwhile.
    if (TakeLock(state.lockFd)) {
        struct stat current {};
        if (lstat(state.path.c_str(), &current) == 0 && current.st_dev == state.device && current.st_ino == state.inode)
            unlink(state.path.c_str());
        flock(state.lockFd, LOCK_UN);
    } else {
        // Once the descriptor is closed below, connecting to the leftover file is refused, which
        // is how the next Listen knows it as stale.
        RuntimeLog(0, "left the socket %s for the next server to replace: %s", state.path.c_str(),
                   LockProblem(state.lockFd, state.path + ".lock").c_str());
    }
    // Set to -1 afterwards so that ~State does not close the number again, which may by then
    // belong to another file.
    close(state.listenFd);
    state.listenFd = -1;

    state.connections->LoseAll();
    RuntimeLog(1, "stopped serving %s", state.serviceName.c_str());
}

}  // namespace ostrel_standin
