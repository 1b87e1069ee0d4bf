// The connecting end of the transport on Windows, over a named pipe: the same frames, greeting
// and connection model as the Unix domain socket's (SocketTransport.cpp).
#include <cstdlib>
#include <cstring>

#include "../Connection.h"
#include "../Endpoint.h"
#include "../EndpointIo.h"
#include "PeerLog.h"
#include "Pipes.h"
#include "ostrel_standin/InProcess.h"
#include "ostrel_standin/Limits.h"
#include "ostrel_standin/Monitor.h"
#include "ostrel_standin/Socket.h"

namespace ostrel_standin {

using namespace endpoint_io;

std::string RuntimeDirectory() {
    return pipes::Prefix();
}

bool PrepareRuntimeDirectory(std::string* error) {
    if (error) error->clear();
    return true;
}

std::string SocketPath(const std::string& serviceName, std::string* error) {
    return pipes::PipeName(serviceName, error);
}

std::shared_ptr<RegistryHandler> ConnectEndpoint(const std::string& serviceName) {
    ConnectStarting();
    std::string error;
    const std::string name = SocketPath(serviceName, &error);
    if (name.empty()) {
        RuntimeLog(0, "cannot connect to %s: %s", serviceName.c_str(), error.c_str());
        return ConnectFailed("cannot connect to " + serviceName + ": " + error);
    }
    DWORD openError = 0;
    const HANDLE pipe = pipes::Open(name, openError);
    if (pipe == INVALID_HANDLE_VALUE) {
        RuntimeLog(1, "cannot connect to %s: %s", name.c_str(), pipes::ErrorText(openError).c_str());
        return ConnectFailed("no service at " + name + ": " + pipes::ErrorText(openError));
    }
    if (!pipes::ServerIsThisUser(pipe)) {
        PeerLog(PeerLine::ServerOfOtherUser, 0, "the server at %s is not of this user; not connected", name.c_str());
        CloseHandle(pipe);
        return ConnectFailed("the server at " + name + " is not of this user");
    }
    std::uint8_t greeting[sizeof kGreeting];
    const bool received =
        pipes::ReadExactly(pipe, greeting, sizeof greeting, static_cast<DWORD>(kGreetingTimeout.count()));
    if (const char* problem = GreetingProblem(received, greeting)) {
        PeerLog(PeerLine::ServerGreeting, 0, "the server at %s %s; not connected", name.c_str(), problem);
        CloseHandle(pipe);
        return ConnectFailed("the server at " + name + " " + problem);
    }
    return StartClientEnd(std::make_shared<Connection>(pipe, false), serviceName, name);
}

}  // namespace ostrel_standin
