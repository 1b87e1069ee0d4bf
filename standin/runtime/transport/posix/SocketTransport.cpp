// The socket transport's connecting end, its socket paths and the helpers that its parts share.
// The parts: ConnectionModel (the state of one connection, no I/O), Connection (one
// connection's I/O, carrying out the model's actions), ServingThreads (the watching thread and the
// pool that serve every connection of the process) and SocketListener (the listening server).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "Connection.h"
#include "Endpoint.h"
#include "EndpointIo.h"
#include "PeerLog.h"
#include "ostrel_standin/InProcess.h"
#include "ostrel_standin/Limits.h"
#include "ostrel_standin/Monitor.h"
#include "ostrel_standin/Socket.h"

namespace ostrel_standin {

using ostrel::ByteStream;

namespace endpoint_io {

// A peer that closed its end must not kill this process with SIGPIPE.
void SuppressSigPipe(int fd) {
#if defined(SO_NOSIGPIPE)
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
    (void)fd;
#endif
}

bool PeerUid(int fd, uid_t& uid, std::uint32_t* process) {
    if (process) *process = 0;
#if defined(SO_PEERCRED)
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    uid = credentials.uid;
    if (process && credentials.pid > 0) *process = static_cast<std::uint32_t>(credentials.pid);
    return true;
#else
    gid_t gid;
    return getpeereid(fd, &uid, &gid) == 0;
#endif
}

bool SendAtOnce(int fd, const void* data, std::size_t size) {
    ssize_t sent;
    do {
        sent = send(fd, data, size, kSendFlags | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0 && static_cast<std::size_t>(sent) != size) errno = EAGAIN;
    return sent >= 0 && static_cast<std::size_t>(sent) == size;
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

namespace {

// `directory` as an absolute path without trailing slashes (relative to the working directory).
std::string Absolute(const std::string& directory) {
    std::string path = directory;
    if (path.empty() || path[0] != '/') {
        char here[4096];
        if (!getcwd(here, sizeof here)) return "";
        path = std::string(here) + "/" + path;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The absolute `path` with every symbolic link resolved: of the path, or of its deepest ancestor
// that exists with the rest appended. Empty when not even that resolves.
std::string Resolved(const std::string& path) {
    std::string existing = path;
    std::string rest;
    for (;;) {
        if (char* real = realpath(existing.c_str(), nullptr)) {
            std::string resolved = real;
            std::free(real);
            return resolved == "/" && !rest.empty() ? rest : resolved + rest;
        }
        if (errno != ENOENT || existing.size() <= 1) return "";
        const std::size_t slash = existing.find_last_of('/');
        rest = existing.substr(slash) + rest;
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
}

// The first directory above the absolute `directory` that every user may write to and that lacks
// the sticky bit: anybody could rename what is below it away and put one of their own in its
// place. Empty when there is none; `mode` is its mode.
std::string SwappableAncestor(std::string path, mode_t& mode) {
    while (path.size() > 1) {
        const std::size_t slash = path.find_last_of('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) continue;  // a missing one makes mkdir fail, and says so
        if ((info.st_mode & S_IWOTH) && !(info.st_mode & S_ISVTX)) {
            mode = info.st_mode & 07777;
            return path;
        }
    }
    return "";
}

std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

// Creates the runtime directory, or checks the one that exists: a real directory of this user,
// closed to everybody else, in a place where nobody else can replace it. An own directory with a
// looser mode is restricted to its owner, and that is reported.
bool EnsureDirectory(const std::string& directory, std::string& error) {
    // Both the path as given and where its symbolic links lead: a link that this user owns can
    // still lead below a directory where another user could swap what it points to.
    const std::string absolute = Absolute(directory);
    const std::string resolved = Resolved(absolute);
    mode_t ancestorMode = 0;
    std::string ancestor = SwappableAncestor(absolute, ancestorMode);
    std::string where = " is inside ";
    if (ancestor.empty() && !resolved.empty() && resolved != absolute) {
        ancestor = SwappableAncestor(resolved, ancestorMode);
        where = " resolves to " + resolved + ", inside ";
    }
    if (!ancestor.empty()) {
        error = "the runtime directory " + directory + where + ancestor + ", which every user may write to (mode " +
                Octal(ancestorMode) + ", no sticky bit): another user could replace it";
        return false;
    }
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
        error = "the runtime directory " + directory + " belongs to another user (uid " + std::to_string(info.st_uid) +
                ", mode " + Octal(info.st_mode) + ")";
        return false;
    }
    if ((info.st_mode & 0777) != 0700) {
        if (chmod(directory.c_str(), 0700) != 0) {
            error = "cannot restrict " + directory + " to its owner: " + std::strerror(errno);
            return false;
        }
        RuntimeLog(0, "the runtime directory %s had mode %s%s; restricted to its owner (0700)", directory.c_str(),
                   Octal(info.st_mode).c_str(), (info.st_mode & 077) ? ", open to other users" : "");
    }
    return true;
}

}  // namespace endpoint_io

using namespace endpoint_io;

namespace {

// What connect() reported, naming a runtime directory that is no directory.
std::string ConnectError(int error) {
    struct stat info {};
    const std::string directory = RuntimeDirectory();
    if (error == ENOTDIR && lstat(directory.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
        return directory + " is not a directory";
    return std::strerror(error);
}

}  // namespace

namespace {

// True when `path` is a directory of this user (following a link, as the system's own do).
bool OwnDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
}

}  // namespace

// Without XDG_RUNTIME_DIR: any name in /tmp can be made first by another user, so the fallback is
// a place where only this user (or the system) can make it. Every step depends on the environment
// and the file system alone, so that a server and its clients of one user choose alike.
std::string RuntimeDirectory() {
    if (const char* own = std::getenv("FENWARI_RUNTIME_DIR"); own && *own) return own;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/fenwari";
    const std::string uid = std::to_string(geteuid());
    // The per-user directory that the system makes for a login; only the system writes above it.
    const std::string system = "/run/user/" + uid;
    if (OwnDirectory(system)) return system + "/fenwari";
    // The home directory, which other users cannot write to (EnsureDirectory refuses it otherwise).
    if (const char* home = std::getenv("HOME"); home && home[0] == '/' && OwnDirectory(home)) {
        std::string directory = home;
        while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
        directory += (directory == "/" ? "" : "/") + std::string(".fenwari-runtime");
        if (directory.size() <= kMaxHomeRuntimeDirectory) return directory;
    }
    // No place of this user's own: a name that another user could take first, which
    // EnsureDirectory then refuses and reports.
    return "/tmp/fenwari-" + uid;
}

bool PrepareRuntimeDirectory(std::string* error) {
    std::string problem;
    const bool ready = EnsureDirectory(RuntimeDirectory(), problem);
    if (error) *error = problem;
    return ready;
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

std::shared_ptr<RegistryHandler> ConnectEndpoint(const std::string& serviceName) {
    ConnectStarting();
    std::string error;
    const std::string path = SocketPath(serviceName, &error);
    if (path.empty()) {
        RuntimeLog(0, "cannot connect to %s: %s", serviceName.c_str(), error.c_str());
        return ConnectFailed("cannot connect to " + serviceName + ": " + error);
    }
    const int fd = ConnectTo(path);
    if (fd < 0) {
        const int connectError = errno;
        RuntimeLog(1, "cannot connect to %s: %s", path.c_str(), std::strerror(connectError));
        return ConnectFailed("no service at " + path + ": " + ConnectError(connectError));
    }
    uid_t uid = 0;
    if (!PeerUid(fd, uid) || uid != geteuid()) {
        PeerLog(PeerLine::ServerOfOtherUser, 0, "the server at %s is not of this user; not connected", path.c_str());
        close(fd);
        return ConnectFailed("the server at " + path + " is not of this user");
    }
    SuppressSigPipe(fd);
    std::uint8_t greeting[sizeof kGreeting];
    const bool received = ReceiveExactly(fd, greeting, sizeof greeting, static_cast<int>(kGreetingTimeout.count()));
    if (const char* problem = GreetingProblem(received, greeting)) {
        PeerLog(PeerLine::ServerGreeting, 0, "the server at %s %s; not connected", path.c_str(), problem);
        close(fd);
        return ConnectFailed("the server at " + path + " " + problem);
    }
    return StartClientEnd(std::make_shared<Connection>(fd, false), serviceName, path);
}

}  // namespace ostrel_standin
