#pragma once

/// @file
/// Connector, through which a client connects to a named service and a server publishes its root
/// object, with the receiver and listener interfaces that it implements.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/NonCopyable.h"

namespace quelt::proglibs::ostrel {

class ByteStream;
class ConnectionHandler;
class IStub;

/// Root stub factory: called once per client connection with the root's object id.
using RootStubFactory = std::function<std::shared_ptr<IStub>(unsigned, std::shared_ptr<ConnectionHandler>)>;

/// What receives the requests and the losses of the connections of a connector.
class IReceiver {
public:
    /// A receiver.
    IReceiver();
    /// Destroys the receiver.
    virtual ~IReceiver();
    /// Answers `request`, which arrived on `handler`; an empty pointer for no reply.
    virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                                std::shared_ptr<ConnectionHandler> handler) = 0;
    /// The connection of `handler` was lost.
    virtual void Disconnected(std::shared_ptr<ConnectionHandler> handler) = 0;
};

/// The runtime's connection layer.
namespace Ipc {
class DataConnection;

/// What a listening server tells about its clients.
class IServerListener {
public:
    /// A listener.
    IServerListener();
    /// Destroys the listener.
    virtual ~IServerListener();
    /// A client connected through `connection`.
    virtual void ClientConnected(std::shared_ptr<DataConnection> connection) = 0;
    /// The server stopped listening.
    virtual void Disconnected() = 0;
};
}  // namespace Ipc

class ConnectorState;

/// Connects clients to a named service and publishes a server's root object under that name.
/// The interface library derives its connector from it.
class Connector : public std::enable_shared_from_this<Connector>,
                  public IReceiver,
                  public NonCopyable,
                  public Ipc::IServerListener {
public:
    /// A connector that has published nothing.
    Connector();
    /// Withdraws what the connector published.
    ~Connector() override;

    /// Connects to the service `serviceName` and returns this end of the connection, or an empty
    /// pointer when the service cannot be reached. `text` and `moduleNames` are the runtime's own
    /// (the library passes an empty text and its module's name; the stand-in ignores both).
    std::shared_ptr<ConnectionHandler> ConnectImpl(const std::string& serviceName, const std::string& text,
                                                   const std::vector<std::string>& moduleNames);
    /// Publishes a root object under `serviceName`, replacing what this connector published
    /// before: `rootStubFactory` makes its stub on each client connection, `rootIdentity` and
    /// `rootInterfaceName` find that stub again when the root object is handed over. `flag` and
    /// `moduleNames` are the runtime's own (the stand-in ignores both).
    void RegisterServerImpl(const std::string& serviceName, bool flag, const std::string& rootInterfaceName,
                            const void* rootIdentity, RootStubFactory rootStubFactory,
                            const std::vector<std::string>& moduleNames);
    /// Withdraws the service that this connector published: no new connections.
    void UnregisterServerImpl();
    /// The checksum of the protocol, set before registering, which the runtime keeps with the
    /// service.
    void SetProtocolChecksum(const std::string& checksum);

    /// Whether the call of `methodId` on `objectId` is to be logged (the stand-in logs none).
    virtual bool LogCall(unsigned objectId, unsigned methodId, std::shared_ptr<ConnectionHandler> handler);
    /// Receives a request that no stub took (the stand-in gives no reply).
    std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                        std::shared_ptr<ConnectionHandler> handler) override;
    /// The connection of `handler` was lost (the stand-in does nothing).
    void Disconnected(std::shared_ptr<ConnectionHandler> handler) override;
    /// A client connected (the stand-in does nothing).
    void ClientConnected(std::shared_ptr<Ipc::DataConnection> connection) override;
    /// The server stopped listening (the stand-in does nothing).
    void Disconnected() override;

private:
    // ConnectorState is incomplete here, so the constructor and destructor must be defined where
    // it is complete, or deleting it won't compile.
    std::unique_ptr<ConnectorState> state_;
};

}  // namespace quelt::proglibs::ostrel
