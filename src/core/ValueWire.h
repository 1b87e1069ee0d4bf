#pragma once

// The wire procedures of the value marshallers, each written once: enumerations as int32, lists
// as an int32 count followed by the elements. The exported marshaller classes forward to them.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/Primitives.h"

namespace quelt::iface::fenwari {
class DateTime;
class LightUpdate;
class ConsoleAttributes;
class Error;
class Authorisation;
class Community;
}  // namespace quelt::iface::fenwari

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

template <class R>
struct RecordTag {};

// The wire form of each record, defined next to the record, where its body is known: the exact
// size, the fields appended to a writer, the fields read into an existing record (which must have
// a body), and the smallest size any value of the record encodes to.
#define FENWARI_DECLARE_RECORD_WIRE(R)                   \
    int WireSizeOf(const R& record);                     \
    void WireEncode(wire::Writer& out, const R& record); \
    void WireDecode(wire::Reader& in, R& record);        \
    unsigned WireMinSize(RecordTag<R>);

FENWARI_DECLARE_RECORD_WIRE(DateTime)
FENWARI_DECLARE_RECORD_WIRE(LightUpdate)
FENWARI_DECLARE_RECORD_WIRE(ConsoleAttributes)
FENWARI_DECLARE_RECORD_WIRE(Error)
FENWARI_DECLARE_RECORD_WIRE(Authorisation)
FENWARI_DECLARE_RECORD_WIRE(Community)

#undef FENWARI_DECLARE_RECORD_WIRE

// List elements that are written to a Writer and read in place from a Reader.
template <class R>
struct RecordElement {
    static int SizeOf(const R& record) { return WireSizeOf(record); }
    static void Encode(wire::Writer& out, const R& record) { WireEncode(out, record); }
    static void DecodeInto(wire::Reader& in, R& record) { WireDecode(in, record); }
    static unsigned MinSize() { return WireMinSize(RecordTag<R>{}); }
};

struct StringElement {
    static int SizeOf(const std::string& value) { return wire::StringMarshaller::SizeOf(value); }
    static void Encode(wire::Writer& out, const std::string& value) { out.String(value); }
    static void DecodeInto(wire::Reader& in, std::string& value) { in.String(value); }
    static unsigned MinSize() { return 4; }
};

template <class Element, class = void>
struct DecodesInPlace : std::false_type {};
template <class Element>
struct DecodesInPlace<Element, std::void_t<decltype(&Element::DecodeInto)>> : std::true_type {};

// A list: the number of elements, then each element with Element's encoding. Element is either an
// in-place element above or a marshaller of the exported shape (shared stream, value returned).
template <class List, class Element>
struct ListWire {
    static int SizeOf(const List& list) {
        int size = wire::Int32Marshaller::SizeOf(0);
        for (const auto& element : list) size += Element::SizeOf(element);
        return size;
    }

    static void Encode(const wire::StreamPtr& stream, const List& list, const wire::HandlerPtr& handler = nullptr) {
        if constexpr (DecodesInPlace<Element>::value) {
            wire::Writer out(*stream);
            out.Fixed(static_cast<std::int32_t>(list.size()));
            for (const auto& element : list) Element::Encode(out, element);
            out.Flush();
        } else {
            wire::Int32Marshaller::Encode(stream, static_cast<std::int32_t>(list.size()), handler);
            for (const auto& element : list) Element::Encode(stream, element, handler);
        }
    }

    // The count is not trusted: the list is never reserved from it but grows as elements arrive,
    // so a count beyond the bytes received ends in the stream's underflow after the elements that
    // are there, not in a huge allocation. Each element is decoded in place at the list's end.
    // When the stream holds the smallest size of the elements still to come, those bytes are taken
    // ahead as one window (again whenever it runs out), so most fields are read out of it.
    static List Decode(const wire::StreamPtr& stream, const wire::HandlerPtr& handler = nullptr) {
        List list;
        if constexpr (DecodesInPlace<Element>::value) {
            wire::Reader in(*stream);
            const auto count = in.Fixed<std::int32_t>();
            if (count <= 0) return list;
            const std::uint64_t smallest = Element::MinSize();
            bool ahead = in.Prefetch(static_cast<std::uint64_t>(count) * smallest);
            for (std::int32_t i = 0; i < count; ++i) {
                if (ahead && in.WindowEmpty()) ahead = in.Prefetch(static_cast<std::uint64_t>(count - i) * smallest);
                list.emplace_back();
                Element::DecodeInto(in, list.back());
            }
        } else {
            const std::int32_t count = wire::Int32Marshaller::Decode(stream, handler);
            for (std::int32_t i = 0; i < count; ++i) list.push_back(Element::Decode(stream, handler));
        }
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
