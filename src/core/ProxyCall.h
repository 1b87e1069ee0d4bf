/*
 * Carries method calls from a proxy to its remote object and gives the proxy's references back at
 * the end. Call and CallVoid build the message with Request, send it through the connection
 * handler and free the reply; Call also decodes a result. Object id, module id and handler are set
 * at construction and go into every request. Once Release has run, the reference count is 0 and a
 * further Release does nothing.
 */
#pragma once

// The proxy call procedure, once for every proxy method: exact-size request, header and
// arguments, Send, result decoded, reply freed; releases counted references on destruction.

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/Primitives.h"
#include "core/Report.h"
#include "fenwari/detail/Cores.h"

namespace quelt::iface::fenwari::detail {

// One argument of a call with the marshaller that carries it.
template <class MarshallerT, class T>
struct Arg {
    using Marshaller = MarshallerT;
    // Only a reference is kept, so an Arg must not outlive the full expression that creates it
    // when the value is a temporary.
    const T& value;
};

// Lets a caller name just the marshaller, while T is deduced from the value.
template <class Marshaller, class T>
Arg<Marshaller, T> arg(const T& value) {
    return Arg<Marshaller, T>{value};
}

// The request header (object id, module id, method id) in one write: the bytes of EncodeHeader.
inline void WriteHeader(ostrel::ByteStream& request, std::int32_t objectId, std::uint8_t moduleId,
                        std::int32_t methodId) {
    // Packed by hand at offsets 0, 4 and 5, giving 4 + 1 + 4 = 9 bytes. A struct would be padded
    // by the compiler, and memcpy avoids an unaligned store at offset 5.
    std::uint8_t header[protocol::kRequestHeaderSize];
    std::memcpy(header, &objectId, 4);
    header[4] = moduleId;
    std::memcpy(header + 5, &methodId, 4);
    request.Write(header, sizeof header);
}

// The type that Decode returns, worked out without calling it, so a proxy method names only the
// marshaller.
template <class Marshaller>
using ValueOf = decltype(Marshaller::Decode(std::declval<wire::StreamPtr>(), std::declval<wire::HandlerPtr>()));

// The handler must not be null, since it is asked for the module id at once. That lookup uses
// handler_, because the parameter has been moved from by then, and so handler_ has to be declared
// before moduleId_ in the class.
template <class I>
ProxyCore<I>::ProxyCore(std::int32_t objectId, std::shared_ptr<ostrel::ConnectionHandler> handler)
    : objectId_(objectId),
      handler_(std::move(handler)),
      moduleId_(handler_->GetModuleId("fenwari")),
      referenceCount_(1) {}

template <class I>
void ProxyCore<I>::AddReference() {
    // The lock keeps simultaneous increments from overwriting each other.
    std::lock_guard<std::mutex> guard(mutex_);
    ++referenceCount_;
}

template <class I>
void ProxyCore<I>::Release() {
    // The count only grows from 1, so 0 marks a proxy whose references were already given back.
    if (referenceCount_ <= 0) return;
    // Room for the header and one int32, 9 + 4 = 13 bytes.
    auto request = handler_->Allocate(protocol::kRequestHeaderSize + 4);
    WriteHeader(*request, objectId_, moduleId_, InterfaceTraits<I>::info.releaseId);
    // All references go back in one message: after construction and two AddReference calls the
    // count sent is 3.
    wire::Int32Marshaller::Encode(request, referenceCount_);
    // Cleared before sending, so that if Send throws, a later Release from the destructor does not
    // give the same references back twice.
    referenceCount_ = 0;
    handler_->Free(handler_->Send(std::move(request), true));
    handler_->RemoveProxy(objectId_);
}

template <class I>
template <class... Args>
std::shared_ptr<ostrel::ByteStream> ProxyCore<I>::Request(std::int32_t methodId, const Args&... args) {
    // The fold starts from the header size, so a call without arguments needs 9 bytes, and one
    // string argument "abc" adds 4 + 3 for a total of 16. Each marshaller's SizeOf must match what
    // its Encode writes.
    const int size = (protocol::kRequestHeaderSize + ... + Args::Marshaller::SizeOf(args.value));
    auto request = handler_->Allocate(size);
    // The header goes first, then the arguments in the order given, as a comma fold runs left to
    // right. The receiver must decode them in that same order.
    WriteHeader(*request, objectId_, moduleId_, methodId);
    (Args::Marshaller::Encode(request, args.value, handler_), ...);
    return request;
}

template <class I>
template <class ResultMarshaller, class... Args>
auto ProxyCore<I>::Call(std::int32_t methodId, const LostReply& lost, const Args&... args) {
    using Result = ValueOf<ResultMarshaller>;
    // A null reply means the connection gave no answer; it skips decoding and goes straight to the
    // report below.
    auto reply = handler_->Send(Request(methodId, args...), true);
    if (reply) {
        try {
            // The result is decoded into a value of its own before the reply is freed, because
            // reads hand out pointers to the stream's bytes.
            Result result = ResultMarshaller::Decode(reply, handler_);
            handler_->Free(std::move(reply));
            return result;
        } catch (const ostrel::StreamUnderflow&) {
            // A truncated reply counts as a missing one.
            handler_->Free(std::move(reply));
        }
    }
    // Reached for a missing and for a truncated reply alike, so the report cannot tell the two
    // apart.
    const std::string name = InterfaceTraits<I>::info.name;
    FatalFixed(MemberSite(name + "Proxy", lost.line, lost.method),
               "The connection was lost unexpectedly during method call but '" + name + "." + lost.method +
                   "' has a return value or out params!");
    // If FatalFixed returns, the caller gets a value-initialised result, such as false, 0 or an
    // empty string.
    return Result();
}

template <class I>
template <class... Args>
void ProxyCore<I>::CallVoid(std::int32_t methodId, const Args&... args) {
    // The reply is freed without being looked at, so unlike Call this raises no report when it is
    // missing.
    handler_->Free(handler_->Send(Request(methodId, args...), true));
}

}  // namespace quelt::iface::fenwari::detail

// Defines the members that FENWARI_PROXY_MEMBERS declares.
#define FENWARI_DEFINE_PROXY_MEMBERS(Name)                                                                    \
    Name##Proxy::Name##Proxy(std::int32_t objectId,                                                           \
                             std::shared_ptr<::quelt::proglibs::ostrel::ConnectionHandler> handler)           \
        : core_(objectId, std::move(handler)) {}                                                              \
    Name##Proxy::~Name##Proxy() {                                                                             \
        try {                                                                                                 \
            core_.Release();                                                                                  \
        } catch (...) {                                                                                       \
        }                                                                                                     \
    }                                                                                                         \
    std::shared_ptr<::quelt::proglibs::ostrel::ConnectionHandler> Name##Proxy::GetConnectionHandler() const { \
        return core_.Handler();                                                                               \
    }                                                                                                         \
    void Name##Proxy::AddReference() {                                                                        \
        core_.AddReference();                                                                                 \
    }                                                                                                         \
    void Name##Proxy::Release() {                                                                             \
        core_.Release();                                                                                      \
    }                                                                                                         \
    std::int32_t Name##Proxy::GetObjectId() const {                                                           \
        return core_.ObjectId();                                                                              \
    }
