/*
 * Converts interface references to and from the four-byte ids that stand for them in requests and
 * replies. Encode and Decode first ask ImplementedHere which side of the connection they are on,
 * then work with stubs on the implementing side and with proxies on the other. Both report a
 * reference they cannot translate through FatalFixed. The macro at the end exposes this as a named
 * marshaller whose three functions only forward.
 */
#pragma once

// How an interface reference travels: its object id. On the side that implements the interface
// encoding finds or makes the object's stub and decoding looks the stub up; on the other side
// decoding finds or makes the one proxy of that id on the connection.

#include "core/Primitives.h"
#include "core/Report.h"
#include "fenwari/detail/Cores.h"

namespace quelt::iface::fenwari::detail {

// An empty or foreign reference travels as this id, which never names an object.
inline constexpr std::int32_t kNoObject = -1;
// These two numbers appear only in the reported call site and do not affect the encoding.
inline constexpr int kDecodeFailureLine = 59;
inline constexpr int kEncodeFailureLine = 45;

// Proxy and Stub must be the classes of the same interface I, because the casts below rely on them
// to recognise an object's kind.
template <class I, class Proxy, class Stub>
struct InterfaceMarshalling {
    static const protocol::InterfaceInfo& Info() { return InterfaceTraits<I>::info; }

    // True when this end's role matches the side the interface is declared for. For a server-side
    // interface, a client handler gives false == true, so the proxy path is taken; for a
    // client-side one it gives false == false, so the stub path is taken.
    static bool ImplementedHere(const wire::HandlerPtr& handler) {
        return handler->IsServer() == (Info().implementedOn == protocol::Side::Server);
    }

    static std::string MarshallerName() { return std::string(Info().name) + "Marshaller"; }

    // The size is the same for an empty reference, because kNoObject is written as an ordinary
    // int32.
    static int SizeOf(const std::shared_ptr<I>&) { return 4; }

    static void Encode(const wire::StreamPtr& stream, const std::shared_ptr<I>& value,
                       const wire::HandlerPtr& handler) {
        // Stays kNoObject on every failing path, so if FatalFixed returns, the four bytes that
        // SizeOf announced are still written and later fields keep their place.
        std::int32_t objectId = kNoObject;
        if (!value) {
            FatalFixed(MemberSite(MarshallerName(), kEncodeFailureLine, "Encode"),
                       std::string("Cannot encode an empty ") + Info().name + " reference");
        } else if (ImplementedHere(handler)) {
            // Built once per interface type rather than on every call.
            static const std::string interfaceName = Info().name;
            // The stub is requested by the object's address and interface name, so the factory
            // matters only when there is no stub yet. It holds shared pointers by value, which
            // keeps the object and the connection alive for as long as the factory exists.
            auto stub = handler->GetOrCreateStub(value.get(), interfaceName,
                                                 [value, handler](int id) -> std::shared_ptr<ostrel::IStub> {
                                                     return std::make_shared<Stub>(value, id, handler);
                                                 });
            if (stub) objectId = stub->GetObjectId();
        } else {
            // Only a proxy of this very connection names an object that the other side knows.
            auto* proxy = dynamic_cast<Proxy*>(value.get());
            // Ids belong to one connection. A proxy of another connection may hold an id, say 7,
            // that names a different object on this one, so its id must not be sent.
            if (proxy && proxy->GetConnectionHandler() == handler) {
                objectId = proxy->GetObjectId();
            } else {
                FatalFixed(MemberSite(MarshallerName(), kEncodeFailureLine, "Encode"),
                           std::string("Cannot encode a ") + Info().name + " that is not a proxy of this connection");
            }
        }
        wire::Int32Marshaller::Encode(stream, objectId);
    }

    static std::shared_ptr<I> Decode(const wire::StreamPtr& stream, const wire::HandlerPtr& handler) {
        // The id is read before any branch, so the stream moves on by four bytes even when the
        // lookup then fails.
        const std::int32_t objectId = wire::Int32Marshaller::Decode(stream);
        std::shared_ptr<I> result;
        if (objectId == kNoObject) {
            // An empty reference: nothing to look up, and no proxy for an object that cannot exist.
        } else if (ImplementedHere(handler)) {
            // The cast gives null for a stub of another interface, so an id of the wrong kind
            // leaves result empty and is reported below.
            if (auto stub = std::dynamic_pointer_cast<Stub>(handler->GetStub(objectId)))
                result = stub->GetImplementation();
        } else {
            auto proxy = handler->GetOrCreateProxy(objectId, [objectId, handler]() -> std::shared_ptr<ostrel::IProxy> {
                return std::make_shared<Proxy>(objectId, handler);
            });
            result = std::dynamic_pointer_cast<I>(proxy);
        }
        // An id of -1, an unknown id and an id of the wrong type all arrive here with an empty
        // result. The caller gets that empty pointer if FatalFixed returns.
        if (!result) {
            FatalFixed(MemberSite(MarshallerName(), kDecodeFailureLine, "Decode"),
                       std::string("Failed to decode ") + Info().name);
        }
        return result;
    }
};

}  // namespace quelt::iface::fenwari::detail

// Defines the three static functions that FENWARI_INTERFACE_MARSHALLER_MEMBERS declares.
#define FENWARI_DEFINE_INTERFACE_MARSHALLER(Name)                                                                      \
    namespace {                                                                                                        \
    using Name##Marshalling = ::quelt::iface::fenwari::detail::InterfaceMarshalling<I##Name, Name##Proxy, Name##Stub>; \
    }                                                                                                                  \
    int Name##Marshaller::SizeOf(std::shared_ptr<I##Name> value) {                                                     \
        return Name##Marshalling::SizeOf(value);                                                                       \
    }                                                                                                                  \
    void Name##Marshaller::Encode(std::shared_ptr<::quelt::proglibs::ostrel::ByteStream> stream,                       \
                                  std::shared_ptr<I##Name> value,                                                      \
                                  std::shared_ptr<::quelt::proglibs::ostrel::ConnectionHandler> handler) {             \
        Name##Marshalling::Encode(stream, value, handler);                                                             \
    }                                                                                                                  \
    std::shared_ptr<I##Name> Name##Marshaller::Decode(                                                                 \
        std::shared_ptr<::quelt::proglibs::ostrel::ByteStream> stream,                                                 \
        std::shared_ptr<::quelt::proglibs::ostrel::ConnectionHandler> handler) {                                       \
        return Name##Marshalling::Decode(stream, handler);                                                             \
    }
