/*
 * Declares one object that serves both ends of a named service: a client gets a ConnectionHandler
 * from ConnectImpl, a server publishes its root object with RegisterServerImpl. Events come back
 * through two base interfaces, IReceiver for requests and ended connections, and
 * Ipc::IServerListener for new client connections. Data shared between these paths sits behind
 * state_.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/NonCopyable.h"

namespace quelt::proglibs::ostrel {

class ByteStream;
class ConnectionHandler;
class IStub;

// Root stub factory: called once per client connection with the root's object id.
using RootStubFactory = std::function<std::shared_ptr<IStub>(unsigned, std::shared_ptr<ConnectionHandler>)>;

class IReceiver {
public:
    IReceiver();
    virtual ~IReceiver();
    virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                                std::shared_ptr<ConnectionHandler> handler) = 0;
    virtual void Disconnected(std::shared_ptr<ConnectionHandler> handler) = 0;
};

namespace Ipc {
class DataConnection;

class IServerListener {
public:
    IServerListener();
    virtual ~IServerListener();
    virtual void ClientConnected(std::shared_ptr<DataConnection> connection) = 0;
    virtual void Disconnected() = 0;
};
}  // namespace Ipc

class ConnectorState;

// Connects clients to a named service and publishes a server's root object under that name.
class Connector : public std::enable_shared_from_this<Connector>,
                  public IReceiver,
                  public NonCopyable,
                  public Ipc::IServerListener {
public:
    // Must end up owned by a shared_ptr before shared_from_this is used; calling that in the
    // constructor throws std::bad_weak_ptr.
    Connector();
    ~Connector() override;

    std::shared_ptr<ConnectionHandler> ConnectImpl(const std::string& serviceName, const std::string& text,
                                                   const std::vector<std::string>& moduleNames);
    // rootIdentity is a plain address and keeps nothing alive; ownership of the root can only
    // travel in what rootStubFactory captures.
    void RegisterServerImpl(const std::string& serviceName, bool flag, const std::string& rootInterfaceName,
                            const void* rootIdentity, RootStubFactory rootStubFactory,
                            const std::vector<std::string>& moduleNames);
    void UnregisterServerImpl();
    void SetProtocolChecksum(const std::string& checksum);

    virtual bool LogCall(unsigned objectId, unsigned methodId, std::shared_ptr<ConnectionHandler> handler);
    std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                        std::shared_ptr<ConnectionHandler> handler) override;
    void Disconnected(std::shared_ptr<ConnectionHandler> handler) override;
    void ClientConnected(std::shared_ptr<Ipc::DataConnection> connection) override;
    // Overrides the listener's overload without a handler, so it can't tell which connection is
    // meant.
    void Disconnected() override;

private:
    // ConnectorState is incomplete here, so the constructor and destructor must be defined where
    // it is complete, or deleting it won't compile.
    std::unique_ptr<ConnectorState> state_;
};

}  // namespace quelt::proglibs::ostrel
