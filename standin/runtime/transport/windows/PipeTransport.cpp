// The connecting end of the transport on Windows, over a named pipe: the same frames, greeting
// and connection model as the Unix domain socket's (SocketTransport.cpp).
#include <cstdlib>
#include <cstring>

#include "../Connection.h"
#include "../Endpoint.h"
#include "../EndpointIo.h"
#include "Pipes.h"
#include "ostrel_standin/InProcess.h"
#include "ostrel_standin/Monitor.h"
#include "ostrel_standin/Socket.h"

namespace ostrel_standin {

using namespace endpoint_io;

namespace {

// Why this thread's last connection failed (LastConnectProblem).
thread_local std::string lastConnectProblem;

std::shared_ptr<RegistryHandler> ConnectFailed(std::string problem) {
    lastConnectProblem = std::move(problem);
    return nullptr;
}

}  // namespace

std::string LastConnectProblem() {
    return lastConnectProblem;
}

std::string RuntimeDirectory() {
    return pipes::Prefix();
}

std::string SocketPath(const std::string& serviceName, std::string* error) {
    return pipes::PipeName(serviceName, error);
}

std::shared_ptr<RegistryHandler> ConnectEndpoint(const std::string& serviceName) {
    lastConnectProblem.clear();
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
        RuntimeLog(0, "the server at %s is not of this user; not connected", name.c_str());
        CloseHandle(pipe);
        return ConnectFailed("the server at " + name + " is not of this user");
    }
    std::uint8_t greeting[sizeof kGreeting];
    if (!pipes::ReadExactly(pipe, greeting, sizeof greeting, kGreetingTimeoutMs)) {
        RuntimeLog(0, "the server at %s refused the connection", name.c_str());
        CloseHandle(pipe);
        return ConnectFailed("the server at " + name + " refused the connection");
    }
    if (std::memcmp(greeting, kGreeting, sizeof greeting) != 0) {
        RuntimeLog(0, "the server at %s speaks another protocol; not connected", name.c_str());
        CloseHandle(pipe);
        return ConnectFailed("the server at " + name + " speaks another protocol");
    }
    auto connection = std::make_shared<Connection>(pipe, false);
    connection->SetTapped(!IsMonitorService(serviceName));  // a monitor's own calls are never watched
    auto end = std::make_shared<ConnectionEnd>(false, connection);
    if (!connection->Start(end, nullptr)) return ConnectFailed("the connection to " + name + " could not start");
    RuntimeLog(1, "%s to %s", connection->Label().c_str(), name.c_str());
    return end;
}

}  // namespace ostrel_standin
