// The runtime stand-in on Windows has no socket transport: a client reaches only services
// registered in its own process, through the in-process pair. The transport setting is kept so
// that programs and tests choose it as elsewhere; a socket connection never succeeds.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "../SocketTransport.h"
#include "ostrel_standin/InProcess.h"
#include "ostrel_standin/Socket.h"

namespace ostrel_standin {

std::string RuntimeDirectory() {
    const char* own = std::getenv("FENWARI_RUNTIME_DIR");
    return own ? own : "";
}

std::string SocketPath(const std::string&, std::string* error) {
    if (error) *error = "this runtime has no socket transport on Windows";
    return std::string();
}

bool Disconnect(const std::shared_ptr<quelt::proglibs::ostrel::ConnectionHandler>& handler) {
    auto* inProcessEnd = dynamic_cast<InProcessEnd*>(handler.get());
    if (!inProcessEnd) return false;
    inProcessEnd->Disconnect();
    return true;
}

std::shared_ptr<RegistryHandler> ConnectSocket(const std::string&) {
    return nullptr;
}

std::unique_ptr<SocketServer> SocketServer::Listen(const std::string&, const RootRegistration&) {
    return nullptr;
}

SocketServer::~SocketServer() = default;

void SocketServer::Stop() {}

}  // namespace ostrel_standin
