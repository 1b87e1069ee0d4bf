#pragma once

// What the endpoints of both platforms share: the greeting, a connected end (ConnectionEnd), and
// for the Unix domain socket its small helpers (the connecting end and paths, posix/SocketTransport.cpp;
// the listener, posix/SocketListener.cpp). The named pipe's own are windows/Pipes.h.

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ostrel_standin/RegistryHandler.h"

namespace ostrel_standin {

class Connection;

namespace endpoint_io {

// Sent by the server once it has accepted a peer, at once (the peer says nothing before it): magic
// and transport version. The connecting end waits kGreetingTimeout for it (Limits.h).
inline constexpr std::uint8_t kGreeting[8] = {'F', 'W', 'R', 'T', 1, 0, 0, 0};

// The connecting end of both platforms (Transport.cpp). A connecting starts by forgetting why an
// earlier one of this thread failed; a failure records why (LastConnectProblem, Socket.h) and
// gives no end.
void ConnectStarting();
std::shared_ptr<RegistryHandler> ConnectFailed(std::string problem);
// The listening end of both platforms: the greeting could not go at once to a peer of `process`
// on `path`. A peer that went away at once (`peerGone`: a client that gave up, a probe of whether
// a server runs) is not news and is traced at level 1; one that cannot take 8 bytes is.
void TraceGreetingNotSent(const std::string& path, unsigned long process, bool peerGone);
// What is wrong with the greeting the server sent (`received`: it came in time), or nullptr.
const char* GreetingProblem(bool received, const std::uint8_t (&greeting)[sizeof kGreeting]);
// The client end over `connection`, a peer of this user that greeted as it should, at `endpoint`:
// started and reported, or nullptr with the reason recorded.
std::shared_ptr<RegistryHandler> StartClientEnd(const std::shared_ptr<Connection>& connection,
                                                const std::string& serviceName, const std::string& endpoint);

#ifndef _WIN32
#if defined(MSG_NOSIGNAL)
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr int kSendFlags = 0;
#endif

// A peer that closed its end must not kill this process with SIGPIPE.
void SuppressSigPipe(int fd);
// The peer's user and, where the system tells (else 0), its process.
bool PeerUid(int fd, uid_t& uid, std::uint32_t* process = nullptr);
// Sends all of `size` bytes without waiting: false when they cannot all go at once (errno says why:
// EAGAIN when they would wait, EPIPE or ECONNRESET when the peer is gone).
bool SendAtOnce(int fd, const void* data, std::size_t size);
// Reads exactly `size` bytes within the timeout; false on timeout, error or end of stream.
bool ReceiveExactly(int fd, void* data, std::size_t size, int timeoutMs);
bool FillAddress(const std::string& path, sockaddr_un& address);
// Connects a new socket to `path`: the descriptor, or -1 with errno set.
int ConnectTo(const std::string& path);
// Creates the runtime directory, or checks the one that exists: a real directory of this user,
// closed to everybody else (an own one open to others is closed, and that is reported), where no
// other user can replace it.
bool EnsureDirectory(const std::string& directory, std::string& error);
#endif

}  // namespace endpoint_io

// The registries of one end of a socket connection: what the library's proxies hold.
class ConnectionEnd final : public RegistryHandler {
public:
    ConnectionEnd(bool isServer, std::shared_ptr<Connection> connection);
    ~ConnectionEnd() override;

    std::shared_ptr<quelt::proglibs::ostrel::ByteStream> Send(
        std::shared_ptr<quelt::proglibs::ostrel::ByteStream> request, bool) override;

    Connection& Joined() { return *connection_; }  // the connection this end is of

private:
    std::shared_ptr<Connection> connection_;
};

}  // namespace ostrel_standin
