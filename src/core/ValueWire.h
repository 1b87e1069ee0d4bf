#pragma once

// The wire procedures of the value marshallers, each written once: enumerations as int32, lists
// as an int32 count followed by the elements. The exported marshaller classes forward to them.

#include <cstdint>
#include <memory>

#include "core/Primitives.h"

namespace quelt::iface::fenwari::detail {

// An enumeration travels as its numeric value, with no range check in either direction.
template <class E>
struct EnumWire {
    static int SizeOf(E value) { return wire::Int32Marshaller::SizeOf(static_cast<std::int32_t>(value)); }
    static void Encode(const wire::StreamPtr& stream, E value, const wire::HandlerPtr& handler = nullptr) {
        wire::Int32Marshaller::Encode(stream, static_cast<std::int32_t>(value), handler);
    }
    static E Decode(const wire::StreamPtr& stream, const wire::HandlerPtr& handler = nullptr) {
        return static_cast<E>(wire::Int32Marshaller::Decode(stream, handler));
    }
};

// A list: the number of elements, then each element with Element's encoding.
template <class List, class Element>
struct ListWire {
    static int SizeOf(const List& list) {
        int size = wire::Int32Marshaller::SizeOf(0);
        for (const auto& element : list) size += Element::SizeOf(element);
        return size;
    }
    static void Encode(const wire::StreamPtr& stream, const List& list, const wire::HandlerPtr& handler = nullptr) {
        wire::Int32Marshaller::Encode(stream, static_cast<std::int32_t>(list.size()), handler);
        for (const auto& element : list) Element::Encode(stream, element, handler);
    }
    // The count is not trusted: the list grows element by element and is never reserved from it,
    // so a count beyond the bytes received ends in the stream's underflow, not in a huge allocation.
    static List Decode(const wire::StreamPtr& stream, const wire::HandlerPtr& handler = nullptr) {
        const std::int32_t count = wire::Int32Marshaller::Decode(stream, handler);
        List list;
        for (std::int32_t i = 0; i < count; ++i) list.push_back(Element::Decode(stream, handler));
        return list;
    }
};

}  // namespace quelt::iface::fenwari::detail

// Defines the three static functions of an exported value marshaller by forwarding to Wire.
#define FENWARI_FORWARD_VALUE_MARSHALLER(Name, Parameter, Value, Wire)                                \
    int Name::SizeOf(Parameter value) {                                                               \
        return Wire::SizeOf(value);                                                                   \
    }                                                                                                 \
    void Name::Encode(std::shared_ptr<::quelt::proglibs::ostrel::ByteStream> stream, Parameter value, \
                      std::shared_ptr<::quelt::proglibs::ostrel::ConnectionHandler> handler) {        \
        Wire::Encode(stream, value, handler);                                                         \
    }                                                                                                 \
    Value Name::Decode(std::shared_ptr<::quelt::proglibs::ostrel::ByteStream> stream,                 \
                       std::shared_ptr<::quelt::proglibs::ostrel::ConnectionHandler> handler) {       \
        return Wire::Decode(stream, handler);                                                         \
    }
