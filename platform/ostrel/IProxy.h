#pragma once

/// @file
/// IProxy, the runtime's view of a proxy.

#include <memory>

namespace quelt::proglibs::ostrel {

class ConnectionHandler;

/// The calling end of a remote object; known to the runtime's proxy registry without being owned.
class IProxy {
public:
    /// A proxy.
    IProxy();
    /// Destroys the proxy.
    virtual ~IProxy();

    /// The connection that the proxy's calls travel through.
    virtual std::shared_ptr<ConnectionHandler> GetConnectionHandler() const = 0;
    /// Called by the runtime when the proxy's object id arrives again on its connection.
    virtual void AddReference() = 0;
    /// Tells the other side how many references were held and leaves the registry.
    virtual void Release() = 0;
};

}  // namespace quelt::proglibs::ostrel
