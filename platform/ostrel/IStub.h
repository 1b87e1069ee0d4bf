#pragma once

/// @file
/// IStub, the runtime's view of a stub.

#include <cstdint>
#include <memory>

namespace quelt::proglibs::ostrel {

class ByteStream;
class ConnectionHandler;

/// The receiving end of a remote object, registered by the runtime under an object id.
class IStub {
public:
    /// A stub.
    IStub();
    /// Destroys the stub.
    virtual ~IStub();

    /// The object id under which the runtime registered the stub.
    virtual std::int32_t GetObjectId() const = 0;
    /// Identity of the implementation: the key under which GetOrCreateStub finds the stub again.
    virtual const void* GetObjectPointer() const = 0;
    /// Handles a request whose object id has been consumed; returns the reply or an empty pointer.
    virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                                std::shared_ptr<ConnectionHandler> handler) = 0;
    /// Counts one more reference that the other side holds.
    virtual void IncreaseReferenceCount() = 0;
    /// Subtracts n and returns the new count.
    virtual std::int32_t DecreaseReferenceCount(std::int32_t n) = 0;
    /// True for stubs made by the interface library (as opposed to the runtime's own objects).
    virtual bool IsGenerated() const = 0;
};

}  // namespace quelt::proglibs::ostrel
