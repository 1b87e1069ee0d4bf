#pragma once

/// @file
/// ConnectionHandler, one end of a connection of the IPC runtime, with the factories through which
/// it makes stubs and proxies.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quelt::proglibs::ostrel {

class ByteStream;
class IStub;
class IProxy;

/// Makes the stub of an object handed to the other side, given the object id that the runtime
/// chose for it.
using StubFactory = std::function<std::shared_ptr<IStub>(int)>;
/// Makes the proxy of an object id that arrived from the other side.
using ProxyFactory = std::function<std::shared_ptr<IProxy>()>;

/// One end of one connection: buffers, the call itself, and this end's stub and proxy registries.
class ConnectionHandler {
public:
    /// An end without stubs or proxies.
    ConnectionHandler();
    /// Destroys the end.
    virtual ~ConnectionHandler();

    /// A stream for exactly `size` bytes (0: the empty reply of a void method).
    virtual std::shared_ptr<ByteStream> Allocate(int size) = 0;
    /// Sends a request and waits for its reply; an empty pointer when the connection was lost.
    virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) = 0;
    /// Gives back a stream that Allocate or Send handed out and that is done with.
    virtual void Free(std::shared_ptr<ByteStream> stream) = 0;
    /// True for the end that a server accepted, false for the end that connected.
    virtual bool IsServer() const = 0;
    /// The id under which requests name the module `moduleName` (the interface library's name).
    virtual std::uint8_t GetModuleId(const std::string& moduleName) = 0;

    /// The stub registered under `objectId`, or an empty pointer.
    virtual std::shared_ptr<IStub> GetStub(std::int32_t objectId) = 0;
    /// The stub registered for (identity, interface name) with its count increased, else a new one
    /// made by the factory for a new object id.
    virtual std::shared_ptr<IStub> GetOrCreateStub(const void* identity, const std::string& interfaceName,
                                                   const StubFactory& factory) = 0;
    /// The live proxy registered for the id with a reference added, else a new one from the factory.
    /// The registry does not own the proxy.
    virtual std::shared_ptr<IProxy> GetOrCreateProxy(std::int32_t objectId, const ProxyFactory& factory) = 0;
    /// Takes the proxy of `objectId` out of the registry (the proxy releases its object).
    virtual void RemoveProxy(std::int32_t objectId) = 0;
    /// Applies a release received from the other side; the runtime owns the stub's registration.
    virtual void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, std::int32_t count,
                                            const std::string& interfaceName) = 0;
};

}  // namespace quelt::proglibs::ostrel
