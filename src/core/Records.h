#pragma once

// The one implementation of the value records. A record's body describes its fields as a table
// (RecordTraits<Body>::Fields(): key, member, type), and equality, order, text form and wire form
// are each written once over that table. Field types: int, the enumerations, bool, std::string
// and OptionalValue (an int with a presence flag).

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "core/Primitives.h"
#include "core/Report.h"
#include "core/TextForm.h"
#include "core/ValueWire.h"
#include "fenwari/ToString.h"
#include "fenwari/detail/Record.h"

namespace quelt::iface::fenwari::detail {

// --- The record shape -----------------------------------------------------------------------

// The base of every body: bodies are destroyed through it and have no other virtual operation.
class RecordBody {
public:
    RecordBody() = default;
    RecordBody(const RecordBody&) = default;
    RecordBody& operator=(const RecordBody&) = default;
    virtual ~RecordBody() = default;
};

// A fresh body copied from `body`, allocated together with its reference count.
template <class Body>
std::shared_ptr<Body> CloneBody(const Body& body) {
    return std::make_shared<Body>(body);
}

template <class Body>
RecordCore<Body>::RecordCore(Clone clone, std::shared_ptr<Body> body) : clone_(clone), body_(std::move(body)) {}

template <class Body>
RecordCore<Body>::RecordCore(const RecordCore& other)
    : clone_(other.clone_), body_(other.body_ ? other.clone_(*other.body_) : nullptr) {}

template <class Body>
RecordCore<Body>::RecordCore(RecordCore&& other) noexcept : clone_(other.clone_), body_(std::move(other.body_)) {}

template <class Body>
RecordCore<Body>& RecordCore<Body>::operator=(const RecordCore& other) {
    if (this == &other) return *this;
    std::shared_ptr<Body> copy = other.body_ ? other.clone_(*other.body_) : nullptr;
    clone_ = other.clone_;
    body_ = std::move(copy);
    return *this;
}

template <class Body>
RecordCore<Body>& RecordCore<Body>::operator=(RecordCore&& other) noexcept {
    if (this == &other) return *this;
    clone_ = other.clone_;
    body_ = std::move(other.body_);
    return *this;
}

template <class Body>
RecordCore<Body>::~RecordCore() = default;

// The library's way into a record's body.
struct RecordAccess {
    template <class Body>
    static RecordCore<Body> NewCore() {
        return RecordCore<Body>(&CloneBody<Body>, std::make_shared<Body>());
    }
    template <class R>
    static auto& Body(R& record) {
        return *record.core_.body_;
    }
    template <class R>
    static const auto& Body(const R& record) {
        return *record.core_.body_;
    }
    // False only for a record that was moved from (and copies of one).
    template <class R>
    static bool HasBody(const R& record) {
        return record.core_.HasBody();
    }
};

// --- Field tables ---------------------------------------------------------------------------

// Specialised next to each body: `static constexpr const char* kName` (the class name that starts
// the text form) and `static constexpr auto Fields()`, a tuple of Field in declaration order.
template <class Body>
struct RecordTraits;

// One field: its key in the text form, where it lives in the body, and optionally a mask that
// the text form shows in place of the value.
template <class Body, class T>
struct Field {
    using Type = T;
    constexpr Field(const char* key, T Body::*member, const char* mask = nullptr)
        : key(key), member(member), mask(mask) {}
    const char* key;
    T Body::*member;
    const char* mask;
};

// An optional int attribute: the value counts only while `set` is true.
struct OptionalValue {
    int value = 0;
    bool set = false;
};

// How each field type travels: its size, its encoding appended to a writer, and its decoding
// read straight into the field. Integers and enumerations as int32 (no range check), bools as one
// byte (any byte other than 0 reads as true), strings as their count and bytes.
template <class T, class = void>
struct FieldWire;
template <>
struct FieldWire<int> {
    static constexpr unsigned kMinSize = 4;
    static int SizeOf(int) { return 4; }
    static void Encode(wire::Writer& out, int value) { out.Fixed(static_cast<std::int32_t>(value)); }
    static std::uint8_t* Put(std::uint8_t* at, int value) { return wire::Put(at, static_cast<std::int32_t>(value)); }
    static void Decode(wire::Reader& in, int& value) { value = in.Fixed<std::int32_t>(); }
};
template <class E>
struct FieldWire<E, std::enable_if_t<std::is_enum_v<E>>> {
    static constexpr unsigned kMinSize = 4;
    static int SizeOf(E) { return 4; }
    static void Encode(wire::Writer& out, E value) { out.Fixed(static_cast<std::int32_t>(value)); }
    static std::uint8_t* Put(std::uint8_t* at, E value) { return wire::Put(at, static_cast<std::int32_t>(value)); }
    static void Decode(wire::Reader& in, E& value) { value = static_cast<E>(in.Fixed<std::int32_t>()); }
};
template <>
struct FieldWire<bool> {
    static constexpr unsigned kMinSize = 1;
    static int SizeOf(bool) { return 1; }
    static void Encode(wire::Writer& out, bool value) { out.Fixed(static_cast<std::uint8_t>(value ? 1 : 0)); }
    static std::uint8_t* Put(std::uint8_t* at, bool value) {
        *at = value ? 1 : 0;
        return at + 1;
    }
    static void Decode(wire::Reader& in, bool& value) { value = in.Fixed<std::uint8_t>() != 0; }
};
template <>
struct FieldWire<std::string> {
    static constexpr unsigned kMinSize = 4;
    static int SizeOf(const std::string& value) { return wire::StringMarshaller::SizeOf(value); }
    static void Encode(wire::Writer& out, const std::string& value) { out.String(value); }
    static std::uint8_t* Put(std::uint8_t* at, const std::string& value) { return wire::PutString(at, value); }
    static void Decode(wire::Reader& in, std::string& value) { in.String(value); }
};
// An optional attribute: one presence byte, then the value only when set. Any received presence
// byte other than 0 counts as set.
template <>
struct FieldWire<OptionalValue> {
    static constexpr unsigned kMinSize = 1;
    static int SizeOf(const OptionalValue& v) { return 1 + (v.set ? 4 : 0); }
    static void Encode(wire::Writer& out, const OptionalValue& v) {
        out.Fixed(static_cast<std::uint8_t>(v.set ? 1 : 0));
        if (v.set) out.Fixed(static_cast<std::int32_t>(v.value));
    }
    static std::uint8_t* Put(std::uint8_t* at, const OptionalValue& v) {
        *at++ = v.set ? 1 : 0;
        return v.set ? wire::Put(at, static_cast<std::int32_t>(v.value)) : at;
    }
    static void Decode(wire::Reader& in, OptionalValue& v) {
        v = OptionalValue();
        if (in.Fixed<std::uint8_t>() == 0) return;
        v.value = in.Fixed<std::int32_t>();
        v.set = true;
    }
};

// How a field type compares, prints and travels. Integers and enumerations compare as signed
// ints, strings as the standard string comparison (bytes as unsigned chars, the shorter first on
// a tie), false before true; bools print as 1 or 0 and enumerations as their names.
template <class T>
struct FieldKind {
    using Wire = FieldWire<T>;
    static bool Equal(const T& a, const T& b) { return a == b; }
    static bool Less(const T& a, const T& b) { return a < b; }
    static void Write(std::ostream& out, const T& value) { out << value; }
};

// Unset equals unset, and sorts before any set value; the value of an unset attribute plays no
// part anywhere.
template <>
struct FieldKind<OptionalValue> {
    using Wire = FieldWire<OptionalValue>;
    static bool Equal(const OptionalValue& a, const OptionalValue& b) {
        return a.set == b.set && (!a.set || a.value == b.value);
    }
    static bool Less(const OptionalValue& a, const OptionalValue& b) {
        if (!a.set) return b.set;
        return b.set && a.value < b.value;
    }
    static void Write(std::ostream& out, const OptionalValue& v) {
        if (v.set)
            out << v.value;
        else
            out << "'none'";
    }
};

// A setter takes a string by const reference and every other field type by value.
template <class T>
using SetterArgument = std::conditional_t<std::is_same_v<T, std::string>, const std::string&, T>;

template <class F>
using KindOf = FieldKind<typename std::decay_t<F>::Type>;

template <class Body, class F>
void ForEachField(F&& visit) {
    std::apply([&](const auto&... field) { (visit(field), ...); }, RecordTraits<Body>::Fields());
}

// --- The operations, once over the field table ----------------------------------------------

template <class Body>
bool Equal(const Body& a, const Body& b) {
    bool equal = true;
    ForEachField<Body>(
        [&](const auto& field) { equal = equal && KindOf<decltype(field)>::Equal(a.*field.member, b.*field.member); });
    return equal;
}

// Lexicographic over the fields in declaration order: the first field that differs decides.
template <class Body>
bool Less(const Body& a, const Body& b) {
    bool decided = false;
    bool less = false;
    ForEachField<Body>([&](const auto& field) {
        using Kind = KindOf<decltype(field)>;
        if (decided || Kind::Equal(a.*field.member, b.*field.member)) return;
        decided = true;
        less = Kind::Less(a.*field.member, b.*field.member);
    });
    return less;
}

// "<Name>; key=value; ..." with nothing after the last value.
template <class Body>
std::string Text(const Body& body) {
    ClassicStream out;
    out << RecordTraits<Body>::kName;
    ForEachField<Body>([&](const auto& field) {
        out << "; " << field.key << '=';
        if (field.mask)
            out << field.mask;
        else
            KindOf<decltype(field)>::Write(out, body.*field.member);
    });
    return out.str();
}

// The wire form: the fields in declaration order, each with its own encoding, nothing between.
template <class Body>
int WireSize(const Body& body) {
    int size = 0;
    ForEachField<Body>([&](const auto& field) { size += KindOf<decltype(field)>::Wire::SizeOf(body.*field.member); });
    return size;
}

// A record that fits the writer's buffer goes in with one check of the room left; a larger one
// (long strings) field by field.
template <class Body>
void WireWrite(wire::Writer& out, const Body& body) {
    const int size = WireSize(body);
    if (size >= 0 && static_cast<unsigned>(size) <= wire::Writer::kCapacity) {
        // The position is threaded through the fields by value, so that it stays in a register.
        std::apply(
            [&body](std::uint8_t* at, const auto&... field) {
                ((at = KindOf<decltype(field)>::Wire::Put(at, body.*field.member)), ...);
            },
            std::tuple_cat(std::make_tuple(out.Claim(static_cast<unsigned>(size))), RecordTraits<Body>::Fields()));
        return;
    }
    ForEachField<Body>([&](const auto& field) { KindOf<decltype(field)>::Wire::Encode(out, body.*field.member); });
}

// Each field read straight into the body, in declaration order.
template <class Body>
void WireRead(wire::Reader& in, Body& body) {
    ForEachField<Body>([&](const auto& field) { KindOf<decltype(field)>::Wire::Decode(in, body.*field.member); });
}

template <class Body>
unsigned WireMinimum() {
    unsigned size = 0;
    ForEachField<Body>([&](const auto& field) { size += KindOf<decltype(field)>::Wire::kMinSize; });
    return size;
}

// The exported marshaller of a single record: one Write of the whole record, and a default record
// (defaults, then every field read over them) as the decoded value, its smallest size read at once
// when the stream holds it.
template <class R>
struct RecordWire {
    static int SizeOf(const R& record) { return WireSizeOf(record); }
    static void Encode(const wire::StreamPtr& stream, const R& record, const wire::HandlerPtr&) {
        wire::Writer out(*stream);
        WireEncode(out, record);
        out.Flush();
    }
    static R Decode(const wire::StreamPtr& stream, const wire::HandlerPtr&) {
        wire::Reader in(*stream);
        R record;
        in.Prefetch(WireMinSize(RecordTag<R>{}));
        WireDecode(in, record);
        return record;
    }
};

// --- Console attributes ---------------------------------------------------------------------

// What the getter of an unset attribute throws.
class UnassignedOptional : public std::bad_cast {
public:
    const char* what() const noexcept override { return "bad cast"; }
};

// The value of an attribute whose getter is `getter` at `line`; an unset one is reported and
// throws.
inline int AssignedValue(const OptionalValue& attribute, int line, const char* getter) {
    if (!attribute.set) {
        Fatal(MemberSite("ConsoleAttributes", line, getter), "Optional not assigned");
        throw UnassignedOptional();
    }
    return attribute.value;
}

}  // namespace quelt::iface::fenwari::detail

// Defines every member and free operator of record `Name` (body `Name##Impl`, which has its
// RecordTraits) apart from its getters and setters, and its marshaller `Name##Marshaller`.
#define FENWARI_DEFINE_RECORD(Name)                                                                               \
    Name::Name() : core_(::quelt::iface::fenwari::detail::RecordAccess::NewCore<Name##Impl>()) {}                 \
    Name::Name(const Name&) = default;                                                                            \
    Name::Name(Name&&) noexcept = default;                                                                        \
    Name& Name::operator=(const Name&) = default;                                                                 \
    Name& Name::operator=(Name&&) noexcept = default;                                                             \
    Name::~Name() = default;                                                                                      \
    bool Name::equals(const Name& other) const {                                                                  \
        using ::quelt::iface::fenwari::detail::RecordAccess;                                                      \
        return ::quelt::iface::fenwari::detail::Equal(RecordAccess::Body(*this), RecordAccess::Body(other));      \
    }                                                                                                             \
    bool Name::lessThan(const Name& other) const {                                                                \
        using ::quelt::iface::fenwari::detail::RecordAccess;                                                      \
        return ::quelt::iface::fenwari::detail::Less(RecordAccess::Body(*this), RecordAccess::Body(other));       \
    }                                                                                                             \
    std::string Name::toString() const {                                                                          \
        return ::quelt::iface::fenwari::detail::Text(::quelt::iface::fenwari::detail::RecordAccess::Body(*this)); \
    }                                                                                                             \
    bool operator==(const Name& a, const Name& b) {                                                               \
        return a.equals(b);                                                                                       \
    }                                                                                                             \
    bool operator!=(const Name& a, const Name& b) {                                                               \
        return !a.equals(b);                                                                                      \
    }                                                                                                             \
    bool operator<(const Name& a, const Name& b) {                                                                \
        return a.lessThan(b);                                                                                     \
    }                                                                                                             \
    bool operator>(const Name& a, const Name& b) {                                                                \
        return b.lessThan(a);                                                                                     \
    }                                                                                                             \
    bool operator<=(const Name& a, const Name& b) {                                                               \
        return !b.lessThan(a);                                                                                    \
    }                                                                                                             \
    bool operator>=(const Name& a, const Name& b) {                                                               \
        return !a.lessThan(b);                                                                                    \
    }                                                                                                             \
    std::ostream& operator<<(std::ostream& out, const Name& record) {                                             \
        return out << record.toString();                                                                          \
    }                                                                                                             \
    int detail::WireSizeOf(const Name& record) {                                                                  \
        return WireSize(RecordAccess::Body(record));                                                              \
    }                                                                                                             \
    void detail::WireEncode(wire::Writer& out, const Name& record) {                                              \
        WireWrite(out, RecordAccess::Body(record));                                                               \
    }                                                                                                             \
    void detail::WireDecode(wire::Reader& in, Name& record) {                                                     \
        WireRead(in, RecordAccess::Body(record));                                                                 \
    }                                                                                                             \
    unsigned detail::WireMinSize(RecordTag<Name>) {                                                               \
        return WireMinimum<Name##Impl>();                                                                         \
    }                                                                                                             \
    FENWARI_FORWARD_VALUE_MARSHALLER(Name##Marshaller, const Name&, Name,                                         \
                                     ::quelt::iface::fenwari::detail::RecordWire<Name>)

// Defines the getter and setter of field `member` of record `Record`; the types follow the field:
// values by value, strings as a copy out and by const reference in.
#define FENWARI_DEFINE_FIELD(Record, Suffix, member)                                                                  \
    decltype(Record##Impl::member) Record::get##Suffix() const {                                                      \
        return ::quelt::iface::fenwari::detail::RecordAccess::Body(*this).member;                                     \
    }                                                                                                                 \
    void Record::set##Suffix(::quelt::iface::fenwari::detail::SetterArgument<decltype(Record##Impl::member)> value) { \
        ::quelt::iface::fenwari::detail::RecordAccess::Body(*this).member = value;                                    \
    }

// Defines the five members of optional attribute `Name` of ConsoleAttributes, held in `member`
// of the body, whose getter reports at `line`.
#define FENWARI_DEFINE_OPTIONAL_ATTRIBUTE(Name, member, line)                                      \
    bool ConsoleAttributes::has##Name() const {                                                    \
        return ::quelt::iface::fenwari::detail::RecordAccess::Body(*this).member.set;              \
    }                                                                                              \
    int ConsoleAttributes::get##Name() const {                                                     \
        return ::quelt::iface::fenwari::detail::AssignedValue(                                     \
            ::quelt::iface::fenwari::detail::RecordAccess::Body(*this).member, line, "get" #Name); \
    }                                                                                              \
    int ConsoleAttributes::getOrDefault##Name(int fallback) const {                                \
        const auto& attribute = ::quelt::iface::fenwari::detail::RecordAccess::Body(*this).member; \
        return attribute.set ? attribute.value : fallback;                                         \
    }                                                                                              \
    void ConsoleAttributes::set##Name(int value) {                                                 \
        ::quelt::iface::fenwari::detail::RecordAccess::Body(*this).member = {value, true};         \
    }                                                                                              \
    void ConsoleAttributes::clear##Name() {                                                        \
        ::quelt::iface::fenwari::detail::RecordAccess::Body(*this).member.set = false;             \
    }
