#pragma once

// Small socket helpers shared by the parts of the socket transport (POSIX only): the connecting
// end and paths (SocketTransport.cpp), the listener (SocketListener.cpp) and the connection's I/O
// (SocketConnection.cpp).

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

class SocketConnection;

namespace socket_io {

// Sent by the server once it has accepted a peer: magic and transport version.
inline constexpr std::uint8_t kGreeting[8] = {'F', 'W', 'R', 'T', 1, 0, 0, 0};
inline constexpr int kGreetingTimeoutMs = 10000;

#ifndef _WIN32
#if defined(MSG_NOSIGNAL)
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr int kSendFlags = 0;
#endif

// A peer that closed its end must not kill this process with SIGPIPE.
void SuppressSigPipe(int fd);
bool PeerUid(int fd, uid_t& uid);
bool SendAll(int fd, const void* data, std::size_t size);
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

}  // namespace socket_io

// The registries of one end of a socket connection: what the library's proxies hold.
class SocketEnd final : public RegistryHandler {
public:
    SocketEnd(bool isServer, std::shared_ptr<SocketConnection> connection);
    ~SocketEnd() override;

    std::shared_ptr<quelt::proglibs::ostrel::ByteStream> Send(
        std::shared_ptr<quelt::proglibs::ostrel::ByteStream> request, bool) override;

    SocketConnection& Connection() { return *connection_; }

private:
    std::shared_ptr<SocketConnection> connection_;
};

}  // namespace ostrel_standin
