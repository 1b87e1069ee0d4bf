#pragma once

// The Unix domain socket transport: a connecting end for clients and a listening server.

#include <memory>
#include <string>

#include "ostrel_standin/RegistryHandler.h"

namespace ostrel_standin {

// Connects to the socket of `serviceName`: the client end, or nullptr when no server of this user
// answers there.
std::shared_ptr<RegistryHandler> ConnectEndpoint(const std::string& serviceName);

// Listens on the socket of a service and gives every accepted connection its own registries with
// the root stub at object id 0.
class EndpointServer {
public:
    // Starts listening; nullptr, with the reason on standard error, when the socket cannot be
    // served (a live server already holds it, the directory is not this user's, ...).
    static std::unique_ptr<EndpointServer> Listen(const std::string& serviceName, const RootRegistration& root);

    ~EndpointServer();
    EndpointServer(const EndpointServer&) = delete;
    EndpointServer& operator=(const EndpointServer&) = delete;

    // Stops accepting, removes the socket file and closes every connection it accepted.
    void Stop();

    struct State;

private:
    explicit EndpointServer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace ostrel_standin
