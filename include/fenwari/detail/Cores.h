#pragma once

/// @file
/// The library's inner parts of the generated proxies, stubs and interface marshallers, which
/// their headers include: the state that every proxy and stub holds, and the macros that declare
/// their common members (documented on each proxy, stub and marshaller class). Not for a program to
/// include or use: it may change with any version.

// The state that every generated proxy and stub holds. The procedures that work on it live in the
// library; a proxy or stub class only states its methods, ids, marshallers and report lines.

#include <cstdint>
#include <memory>
#include <mutex>

#include "fenwari/Export.h"
#include "fenwari/Protocol.h"
#include "ostrel/ostrel.h"

namespace quelt::iface::fenwari::detail {

namespace ostrel = quelt::proglibs::ostrel;

// Maps an interface to its protocol data; specialised next to each interface.
template <class I>
struct InterfaceTraits;

// Where the three stub reports of one stub class are raised.
struct StubLines {
    int addRef;
    int unsupported;
    int negativeCount;
};

// A method with a result reports a missing reply at this line of its proxy's source.
struct LostReply {
    int line;
    const char* method;
};

template <class I>
class ProxyCore {
public:
    ProxyCore(std::int32_t objectId, std::shared_ptr<ostrel::ConnectionHandler> handler);

    std::int32_t ObjectId() const { return objectId_; }
    const std::shared_ptr<ostrel::ConnectionHandler>& Handler() const { return handler_; }
    void AddReference();
    void Release();

    // The two-way call of a method with a result, decoded with ResultMarshaller.
    template <class ResultMarshaller, class... Args>
    auto Call(std::int32_t methodId, const LostReply& lost, const Args&... args);
    // The two-way call of a method without result.
    template <class... Args>
    void CallVoid(std::int32_t methodId, const Args&... args);

private:
    template <class... Args>
    std::shared_ptr<ostrel::ByteStream> Request(std::int32_t methodId, const Args&... args);

    std::int32_t objectId_;
    std::shared_ptr<ostrel::ConnectionHandler> handler_;
    std::uint8_t moduleId_;
    std::int32_t referenceCount_;
    std::mutex mutex_;
};

template <class I>
class StubCore {
public:
    StubCore(std::shared_ptr<I> implementation, std::int32_t objectId,
             std::shared_ptr<ostrel::ConnectionHandler> handler)
        : objectId_(objectId),
          implementation_(std::move(implementation)),
          handler_(std::move(handler)),
          referenceCount_(1) {}

    std::int32_t ObjectId() const { return objectId_; }
    const std::shared_ptr<I>& Implementation() const { return implementation_; }
    void Increase() { ++referenceCount_; }
    std::int32_t Decrease(std::int32_t n, const StubLines& lines);

    // The dispatch procedure: module id, method id, release and add-ref ids, then `methods`
    // for every other id.
    template <class Stub, class Methods>
    std::shared_ptr<ostrel::ByteStream> Receive(Stub& stub, std::shared_ptr<ostrel::ByteStream> request,
                                                std::shared_ptr<ostrel::ConnectionHandler> handler,
                                                const StubLines& lines, Methods&& methods);

private:
    std::int32_t objectId_;
    std::shared_ptr<I> implementation_;
    std::shared_ptr<ostrel::ConnectionHandler> handler_;
    std::int32_t referenceCount_;
};

}  // namespace quelt::iface::fenwari::detail

// Members that every proxy class has besides its interface's methods.
#define FENWARI_PROXY_MEMBERS(Name)                                                                            \
public:                                                                                                        \
    /** A proxy for the remote object `objectId`, reached through `handler`. The runtime's decoding of an      \
        interface reference makes it; a program only receives proxies. */                                      \
    Name##Proxy(std::int32_t objectId, std::shared_ptr<::quelt::proglibs::ostrel::ConnectionHandler> handler); \
    /** Gives the references back, as Release does, unless that was done before. */                            \
    ~Name##Proxy() override;                                                                                   \
    /** The connection that the proxy's calls travel through. */                                               \
    std::shared_ptr<::quelt::proglibs::ostrel::ConnectionHandler> GetConnectionHandler() const override;       \
    /** Counts one more reference received for the remote object (the proxy handed out again). */              \
    void AddReference() override;                                                                              \
    /** Gives every reference received back to the other side in one release call. */                          \
    void Release() override;                                                                                   \
    /** The id of the remote object, as the other side numbered it. */                                         \
    std::int32_t GetObjectId() const;                                                                          \
                                                                                                               \
private:                                                                                                       \
    ::quelt::iface::fenwari::detail::ProxyCore<I##Name> core_;

// Members that every stub class has besides its Receive.
#define FENWARI_STUB_MEMBERS(Name)                                                                          \
public:                                                                                                     \
    /** A stub that answers the other side's calls on object `objectId` with `implementation`. The          \
        library makes one when an implementation is first handed to the other side. */                      \
    Name##Stub(std::shared_ptr<I##Name> implementation, std::int32_t objectId,                              \
               std::shared_ptr<::quelt::proglibs::ostrel::ConnectionHandler> handler);                      \
    /** Lets go of the implementation. */                                                                   \
    ~Name##Stub() override;                                                                                 \
    /** The id under which the other side reaches the implementation. */                                    \
    std::int32_t GetObjectId() const override;                                                              \
    /** The implementation's address: the runtime finds the stub of an object already handed over by it. */ \
    const void* GetObjectPointer() const override;                                                          \
    /** Decodes one request, calls the implementation and returns the encoded reply (empty for a method     \
        without result, and for a request it cannot serve, which it reports through the trace library). */  \
    std::shared_ptr<::quelt::proglibs::ostrel::ByteStream> Receive(                                         \
        std::shared_ptr<::quelt::proglibs::ostrel::ByteStream> request,                                     \
        std::shared_ptr<::quelt::proglibs::ostrel::ConnectionHandler> handler) override;                    \
    /** Counts one more reference that the other side holds. */                                             \
    void IncreaseReferenceCount() override;                                                                 \
    /** Counts `n` references less and returns how many remain; at 0 the runtime drops the stub. */         \
    std::int32_t DecreaseReferenceCount(std::int32_t n) override;                                           \
    /** True: the stub is the library's generated one. */                                                   \
    bool IsGenerated() const override;                                                                      \
    /** The implementation that the stub calls. */                                                          \
    std::shared_ptr<I##Name> GetImplementation() const;                                                     \
                                                                                                            \
private:                                                                                                    \
    ::quelt::iface::fenwari::detail::StubCore<I##Name> core_;

// The three static functions of an interface marshaller.
#define FENWARI_INTERFACE_MARSHALLER_MEMBERS(Name)                                                                    \
public:                                                                                                               \
    /** The bytes that a reference takes on the wire: 4, its object id. */                                            \
    static int SizeOf(std::shared_ptr<I##Name> value);                                                                \
    /** Writes the reference as its object id: on the side that implements the interface, the id of the               \
        object's stub (made on first use); on the other side, the id of the proxy received earlier. */                \
    static void Encode(std::shared_ptr<::quelt::proglibs::ostrel::ByteStream> stream, std::shared_ptr<I##Name> value, \
                       std::shared_ptr<::quelt::proglibs::ostrel::ConnectionHandler> handler);                        \
    /** Reads a reference: on the implementing side the very object once encoded, elsewhere one proxy per             \
        object id and connection; empty, and reported through the trace library, when the id is unknown. */           \
    static std::shared_ptr<I##Name> Decode(std::shared_ptr<::quelt::proglibs::ostrel::ByteStream> stream,             \
                                           std::shared_ptr<::quelt::proglibs::ostrel::ConnectionHandler> handler);

// Binds an interface to its protocol data.
#define FENWARI_INTERFACE_TRAITS(Name)                                            \
    namespace detail {                                                            \
    template <>                                                                   \
    struct InterfaceTraits<I##Name> {                                             \
        static constexpr const protocol::InterfaceInfo& info = protocol::k##Name; \
    };                                                                            \
    }
