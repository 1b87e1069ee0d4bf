#pragma once

// The stub dispatch procedure, once for every stub: module id and method id read, release and
// add-ref ids handled, and for each method: arguments decoded, request freed, implementation
// called, reply allocated at exactly the result's size and encoded.

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/Primitives.h"
#include "core/ProxyCall.h"
#include "core/Report.h"
#include "fenwari/detail/Cores.h"

namespace quelt::iface::fenwari::detail {

template <class I>
std::string StubName() {
    return std::string(InterfaceTraits<I>::info.name) + "Stub";
}

// One incoming request after its method id, as the per-stub method table sees it.
template <class I>
class Incoming {
public:
    Incoming(std::int32_t methodId, std::shared_ptr<ostrel::ByteStream>& request,
             const std::shared_ptr<ostrel::ConnectionHandler>& handler, const std::shared_ptr<I>& implementation,
             const StubLines& lines)
        : methodId_(methodId), request_(request), handler_(handler), implementation_(implementation), lines_(lines) {}

    std::int32_t Id() const { return methodId_; }

    // A method with a result.
    template <class ResultMarshaller, class... ArgMarshallers, class R, class... P>
    std::shared_ptr<ostrel::ByteStream> Reply(R (I::*method)(P...)) {
        auto args = Decode<ArgMarshallers...>();
        auto result = Call(method, args);
        LetGoUnlessLists(args);
        auto reply = handler_->Allocate(ResultMarshaller::SizeOf(result));
        ResultMarshaller::Encode(reply, result, handler_);
        return reply;
    }

    // A method without result: the empty reply.
    template <class... ArgMarshallers, class... P>
    std::shared_ptr<ostrel::ByteStream> Void(void (I::*method)(P...)) {
        auto args = Decode<ArgMarshallers...>();
        Call(method, args);
        LetGoUnlessLists(args);
        return handler_->Allocate(0);
    }

    // A reply made of given values instead of an implementation's result (the version query):
    // allocated at their exact size, then the request freed, then the values encoded in order.
    template <class... Args>
    std::shared_ptr<ostrel::ByteStream> Answer(const Args&... args) {
        auto reply = handler_->Allocate((0 + ... + Args::Marshaller::SizeOf(args.value)));
        FreeRequest();
        (Args::Marshaller::Encode(reply, args.value, handler_), ...);
        return reply;
    }

    std::shared_ptr<ostrel::ByteStream> Unsupported() {
        Fatal(MemberSite(StubName<I>(), lines_.unsupported, "Receive"), "Unsupported method");
        return nullptr;
    }

    void FreeRequest() { handler_->Free(std::move(request_)); }
    const std::shared_ptr<ostrel::ConnectionHandler>& Handler() const { return handler_; }
    const std::shared_ptr<I>& Implementation() const { return implementation_; }

private:
    template <class T>
    struct IsList : std::false_type {};
    template <class T, class A>
    struct IsList<std::vector<T, A>> : std::true_type {};

    // Decoded lists live until the reply has been allocated; other arguments (interface references
    // above all) are let go as soon as the implementation has returned.
    template <class... V>
    static void LetGoUnlessLists(std::tuple<V...>& args) {
        if constexpr (!(IsList<V>::value || ...)) {
            [[maybe_unused]] auto done = std::move(args);
        }
    }

    // The arguments decoded in wire order (braced initialisation fixes it), then the request freed.
    template <class... ArgMarshallers>
    std::tuple<ValueOf<ArgMarshallers>...> Decode() {
        std::tuple<ValueOf<ArgMarshallers>...> args{ArgMarshallers::Decode(request_, handler_)...};
        FreeRequest();
        return args;
    }

    // A string parameter taken by value receives the decoded string itself; every other argument
    // is passed as the decoded value, which the stub keeps.
    template <class T>
    static decltype(auto) Pass(T& value) {
        if constexpr (std::is_same_v<T, std::string>) {
            return std::move(value);
        } else {
            return (value);
        }
    }

    template <class R, class... P, class... V>
    R Call(R (I::*method)(P...), std::tuple<V...>& args) {
        static_assert(sizeof...(V) == sizeof...(P), "one marshaller per argument");
        return std::apply([&](auto&... values) { return ((*implementation_).*method)(Pass(values)...); }, args);
    }

    std::int32_t methodId_;
    std::shared_ptr<ostrel::ByteStream>& request_;
    const std::shared_ptr<ostrel::ConnectionHandler>& handler_;
    const std::shared_ptr<I>& implementation_;
    const StubLines& lines_;
};

template <class I>
std::int32_t StubCore<I>::Decrease(std::int32_t n, const StubLines& lines) {
    // A count from the wire must not overflow: the result saturates at the int32 range.
    std::int64_t count = static_cast<std::int64_t>(referenceCount_) - n;
    if (count < INT32_MIN) count = INT32_MIN;
    if (count > INT32_MAX) count = INT32_MAX;
    referenceCount_ = static_cast<std::int32_t>(count);
    if (referenceCount_ < 0) {
        Fatal(MemberSite(StubName<I>(), lines.negativeCount, "DecreaseReferenceCount"), "Negative reference count");
    }
    return referenceCount_;
}

template <class I>
template <class Stub, class Methods>
std::shared_ptr<ostrel::ByteStream> StubCore<I>::Receive(Stub& stub, std::shared_ptr<ostrel::ByteStream> request,
                                                         std::shared_ptr<ostrel::ConnectionHandler> handler,
                                                         const StubLines& lines, Methods&& methods) {
    const protocol::InterfaceInfo& info = InterfaceTraits<I>::info;
    // The module id (not used) and the method id in one read.
    const auto* ids = static_cast<const std::uint8_t*>(request->Read(5));
    std::int32_t methodId = 0;
    std::memcpy(&methodId, ids + 1, 4);
    if (methodId == info.releaseId) {
        const std::int32_t count = wire::Int32Marshaller::Decode(request);
        handler->DecreaseStubReferenceCount(stub.shared_from_this(), count, info.name);
        auto reply = handler->Allocate(0);
        handler->Free(std::move(request));
        return reply;
    }
    if (methodId == info.addRefId) {
        Fatal(MemberSite(StubName<I>(), lines.addRef, "Receive"), "ADD_REF should not occur!");
        return nullptr;
    }
    Incoming<I> incoming(methodId, request, handler, implementation_, lines);
    return methods(incoming);
}

}  // namespace quelt::iface::fenwari::detail

// Defines the members that FENWARI_STUB_MEMBERS declares, except Receive.
#define FENWARI_DEFINE_STUB_MEMBERS(Name, Lines)                                                  \
    Name##Stub::Name##Stub(std::shared_ptr<I##Name> implementation, std::int32_t objectId,        \
                           std::shared_ptr<::quelt::proglibs::ostrel::ConnectionHandler> handler) \
        : core_(std::move(implementation), objectId, std::move(handler)) {}                       \
    Name##Stub::~Name##Stub() = default;                                                          \
    std::int32_t Name##Stub::GetObjectId() const {                                                \
        return core_.ObjectId();                                                                  \
    }                                                                                             \
    const void* Name##Stub::GetObjectPointer() const {                                            \
        return core_.Implementation().get();                                                      \
    }                                                                                             \
    void Name##Stub::IncreaseReferenceCount() {                                                   \
        core_.Increase();                                                                         \
    }                                                                                             \
    std::int32_t Name##Stub::DecreaseReferenceCount(std::int32_t n) {                             \
        return core_.Decrease(n, Lines);                                                          \
    }                                                                                             \
    bool Name##Stub::IsGenerated() const {                                                        \
        return true;                                                                              \
    }                                                                                             \
    std::shared_ptr<I##Name> Name##Stub::GetImplementation() const {                              \
        return core_.Implementation();                                                            \
    }
