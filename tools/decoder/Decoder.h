#pragma once

// Decodes the requests and replies of the peripherals service from their raw bytes alone, with the
// method table of fenwari/Protocol.h: no connection, no proxies or stubs. An interface reference is
// read as the object id it travels as. Bytes from another process are never trusted: every decode
// stays inside the bytes given, allocates in proportion to them, and reports what is wrong with
// them as a problem instead of throwing.
//
// The bytes may be the first of a longer message (a monitor keeps a bounded copy of each): given
// the whole message's length, a value that runs past the copy but fits the length is cut, not
// malformed. What the copy holds of it is decoded (a list's elements that are all there, a string's
// first bytes) and the text says what is missing: "[a, b, …and 7 more not captured]"; the
// arguments after it are "…not captured".

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fenwari/Protocol.h"

namespace fenwari_tools::calls {

namespace protocol = quelt::iface::fenwari::protocol;

/// What a request asks for.
enum class CallKind {
    Method,         ///< One of the methods of kMethods.
    Release,        ///< A proxy gives back its references (one int32 argument, the count).
    AddRef,         ///< An add-ref call, which the protocol never sends.
    VersionQuery,   ///< Id 0: the root's reference and the server's version come back.
    UnknownMethod,  ///< An id outside the protocol.
};

/// "method", "release", "addRef", "versionQuery" or "unknownMethod".
const char* CallKindName(CallKind kind);

/// One decoded value.
struct Value {
    protocol::ValueKind kind = protocol::ValueKind::None;
    /// The text form: records and lists as the library writes them (a password masked), strings
    /// quoted with Quote, Bool as true or false, an enumeration by its enumerator's name, a
    /// reference as "Console #4".
    std::string text;
    /// Bool (0 or 1), Int32, or the number of an enumeration.
    std::int32_t number = 0;
    /// A String's bytes as they arrived.
    std::string bytes;
    /// A reference: the object id, and the interface the kind names.
    std::int32_t objectId = 0;
    const protocol::InterfaceInfo* interface = nullptr;
    /// The copy ended inside the value: `text` is what it held, then what is missing.
    bool cut = false;
};

/// An argument: the parameter's name as the interface declares it, and its value.
struct Argument {
    std::string name;
    Value value;
};

/// A decoded request. When `problem` is set, the fields before it are what could be read.
struct Request {
    std::int32_t objectId = 0;
    std::uint8_t moduleId = 0;
    std::int32_t methodId = 0;
    const protocol::InterfaceInfo* interface = nullptr;  // nullptr for an unknown method id
    std::string method;                                  // "registerClient", "release", "addRef", "versionQuery"
    CallKind call = CallKind::UnknownMethod;
    std::int32_t releaseCount = 0;  // a release: the references given back
    std::vector<Argument> arguments;
    std::string problem;       // empty when the bytes are one well-formed request, or the start of one
    std::size_t captured = 0;  // the bytes decoded
    std::uint64_t length = 0;  // the whole request's; more than `captured` when the copy was cut
    bool cut = false;          // the copy ends before the request
};

/// A decoded reply, for the method id of the request it answers.
struct Reply {
    std::int32_t methodId = 0;
    const protocol::InterfaceInfo* interface = nullptr;
    std::string method;
    CallKind call = CallKind::UnknownMethod;
    Value result;   // kind None for a method without result, a release and an add-ref
    Value version;  // the version query: the server's version (result: the root's reference)
    std::string problem;
    std::size_t captured = 0;  // as in a request
    std::uint64_t length = 0;
    bool cut = false;
};

/// Decodes one request: header, then the arguments the method table gives its method id.
Request DecodeRequest(const std::uint8_t* data, std::size_t size);
/// Decodes the first `size` bytes of a request of `length` bytes (a copy cut at `size`).
Request DecodeRequest(const std::uint8_t* data, std::size_t size, std::uint64_t length);

/// Decodes the reply to a request with this method id.
Reply DecodeReply(std::int32_t methodId, const std::uint8_t* data, std::size_t size);
/// Decodes the first `size` bytes of a reply of `length` bytes.
Reply DecodeReply(std::int32_t methodId, const std::uint8_t* data, std::size_t size, std::uint64_t length);

/// Decodes one value of `kind` that fills the bytes exactly; `problem` as in a request, else empty.
Value DecodeValue(protocol::ValueKind kind, const std::uint8_t* data, std::size_t size, std::string& problem);

/// The bytes between double quotes: `"` and `\` escaped with a backslash, \n \r \t, other control
/// bytes and bytes that are not UTF-8 as \xHH; valid UTF-8 stays as it is.
std::string Quote(const std::string& bytes);

/// The text for the inside of a JSON string: `"` `\` and control characters escaped, valid UTF-8 kept,
/// every byte that is not part of valid UTF-8 as \u00XX (the byte read as Latin-1). The C1 controls
/// and U+2028 and U+2029, valid JSON but line breaks to some readers, are escaped as \uXXXX too.
std::string JsonEscape(const std::string& text);

/// One line of JSON without a line break: the request's fields, each argument with its name, kind
/// name and text (a reference also with its object id and interface), and the problem if any; a cut
/// copy's values with "cut":true and its "captured" and "length".
std::string ToJson(const Request& request);
/// As ToJson of a request, for a reply: its result, the version of a version query, the problem.
std::string ToJson(const Reply& reply);

/// One line for people: `updateLights [LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK]`,
/// `registerClient "demo-lights"`, `release 2 references`, `method 99 (unknown method id 99)`.
std::string DescribeRequest(const Request& request);
/// One line for people: `-> ServerSession #3`, `-> nothing` for a void method.
std::string DescribeReply(const Reply& reply);

/// Makes the runtime's call trace (FENWARI_RUNTIME_TRACE=2) describe each call with this decoder:
/// `updateLights [LightUpdate; ...] -> nothing` in place of the method's name and the sizes.
void InstallTraceDescriber();

}  // namespace fenwari_tools::calls
