#include "Decoder.h"

#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "core/Primitives.h"
#include "fenwari/ToString.h"
#include "fenwari/ValueMarshallers.h"
#include "ostrel_standin/Monitor.h"

namespace fenwari_tools::calls {

namespace fw = quelt::iface::fenwari;
namespace ostrel = quelt::proglibs::ostrel;
using protocol::ValueKind;

namespace {

// ---- Checking the bytes before any marshaller reads them ----------------------------------------
//
// The library's marshallers trust their input: a list decodes element after element up to the
// count it claims, and a short input ends only in the stream's underflow. So every value is first
// walked here over the raw bytes, without allocating: only when all of its bytes are present does
// a marshaller decode it, and then it cannot run short or allocate beyond what is there, and the
// problem can say how many bytes were missing.

// Why a value cannot be read: it needs more bytes than there are, or its bytes are invalid.
struct Shortfall {
    std::uint64_t needed = 0;  // the input size the value needs at least; 0 when malformed
    std::string malformed;
};

// The fewest bytes any value of the kind takes.
std::uint64_t MinSize(ValueKind kind) {
    // These sizes must agree with what Walker::Skip walks, or the "at least" figures come out
    // wrong. An Authorisation is two empty strings of 4 bytes each and a bool, so 9; an Error is
    // an int32 and three empty strings, so 16; ConsoleAttributes is nine presence bytes with no
    // value after them.
    switch (kind) {
        case ValueKind::None: return 0;
        case ValueKind::Bool: return 1;
        case ValueKind::DateTime: return 24;
        case ValueKind::LightUpdate: return 8;
        case ValueKind::Error: return 16;
        case ValueKind::Authorisation: return 9;
        case ValueKind::Community: return 5;
        case ValueKind::ConsoleAttributes: return 9;
        default: return 4;  // int32, enumerations, references, string and list counts
    }
}

// The None for other kinds is not reached from Skip, which asks only for the five list kinds.
ValueKind ElementOf(ValueKind list) {
    switch (list) {
        case ValueKind::LightUpdates: return ValueKind::LightUpdate;
        case ValueKind::Errors: return ValueKind::Error;
        case ValueKind::Authorisations: return ValueKind::Authorisation;
        case ValueKind::Communities: return ValueKind::Community;
        case ValueKind::StringList: return ValueKind::String;
        default: return ValueKind::None;
    }
}

// Measures values without decoding them. It borrows the bytes, which must outlive it, and keeps no
// position: the caller owns `at`, which must never exceed the size, because Bytes subtracts the
// two as unsigned numbers.
class Walker {
public:
    Walker(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Moves `at` past one value of the kind; false, with `why` filled, when it is not all there.
    bool Skip(ValueKind kind, std::size_t& at, Shortfall& why) const {
        using K = ValueKind;
        // Records and lists come back here for their parts, and every path ends in Bytes. On
        // failure `at` may already stand inside the value, so a caller that wants to keep its
        // position passes a copy.
        switch (kind) {
            case K::None: return true;
            case K::Bool: return Bytes(1, at, why);
            case K::String: return String(at, why);
            case K::DateTime: return Fields({K::Int32, K::Int32, K::Int32, K::Int32, K::Int32, K::Int32}, at, why);
            case K::LightUpdate: return Fields({K::Light, K::LightState}, at, why);
            case K::Error: return Fields({K::ErrorType, K::String, K::String, K::String}, at, why);
            case K::Authorisation: return Fields({K::String, K::String, K::Bool}, at, why);
            case K::Community: return Fields({K::String, K::Bool}, at, why);
            case K::ConsoleAttributes:
                // Nine attributes, each a presence byte and, when it is not 0, an int32.
                for (int i = 0; i < 9; ++i) {
                    // Bytes has moved `at` past the presence byte, so that byte is at `at - 1`.
                    // The int32 is asked for only when it is not 0.
                    if (!Bytes(1, at, why) || (data_[at - 1] != 0 && !Bytes(4, at, why))) {
                        // The attributes after this one need at least their presence bytes. With 3
                        // bytes of input starting with a 1, the first attribute needs 1 + 4 = 5
                        // bytes and the other eight add 8, which makes 13.
                        why.needed += static_cast<std::uint64_t>(8 - i);
                        return false;
                    }
                }
                return true;
            case K::LightUpdates:
            case K::Errors:
            case K::Authorisations:
            case K::Communities:
            case K::StringList: return List(ElementOf(kind), at, why);
            default: return Bytes(4, at, why);  // int32, enumerations, references
        }
    }

    // The four bytes must already have been checked. They can lie at any offset, so they are
    // copied rather than read through an int32 pointer, and they are taken in the machine's own
    // byte order.
    std::int32_t Int32At(std::size_t at) const {
        std::int32_t value = 0;
        std::memcpy(&value, data_ + at, 4);
        return value;
    }

private:
    bool Bytes(std::uint64_t n, std::size_t& at, Shortfall& why) const {
        // Comparing with what remains, instead of adding n to `at` first, cannot wrap around. The
        // size noted is counted from the start of the input: with 10 bytes, `at` 8 and n 4, it is
        // 12, not the 2 that are missing.
        if (n > size_ - at) {
            why.needed = static_cast<std::uint64_t>(at) + n;
            return false;
        }
        at += static_cast<std::size_t>(n);
        return true;
    }

    // A negative count cannot be read: the library's string decoding refuses it too.
    bool String(std::size_t& at, Shortfall& why) const {
        if (!Bytes(4, at, why)) return false;
        const std::int32_t count = Int32At(at - 4);
        if (count < 0) {
            why.malformed = "negative string length " + std::to_string(count);
            return false;
        }
        // The length is known to be non-negative here, so the cast keeps its value. Four bytes of
        // input that claim a string of 5 give a needed size of 9.
        return Bytes(static_cast<std::uint64_t>(count), at, why);
    }

    // A record's fields in order. When one is cut short, the fields after it still need their
    // smallest size.
    bool Fields(std::initializer_list<ValueKind> fields, std::size_t& at, Shortfall& why) const {
        for (auto field = fields.begin(); field != fields.end(); ++field) {
            if (Skip(*field, at, why)) continue;
            // Malformed bytes have no size that would make them readable, so nothing is added for
            // them. For a Community cut off at once, the string asks for 4 bytes and the bool
            // after it adds 1.
            if (why.malformed.empty())
                for (auto after = field + 1; after != fields.end(); ++after) why.needed += MinSize(*after);
            return false;
        }
        return true;
    }

    // A count of 0 or less is the empty list, as the library reads it. Each element takes at least
    // one byte, so a count beyond the bytes present ends the loop within `size_` steps.
    bool List(ValueKind element, std::size_t& at, Shortfall& why) const {
        if (!Bytes(4, at, why)) return false;
        const std::int32_t count = Int32At(at - 4);
        for (std::int32_t i = 0; i < count; ++i) {
            if (!Skip(element, at, why)) {
                // Elements not reached count with their smallest size. Three LightUpdates in 12
                // bytes: the first ends at 12, the second asks for 16 and its second field adds 4,
                // the third adds 8, so 28 in all, which is 4 + 3 * 8.
                if (why.malformed.empty()) why.needed += static_cast<std::uint64_t>(count - i - 1) * MinSize(element);
                return false;
            }
        }
        return true;
    }

    const std::uint8_t* data_;
    std::size_t size_;
};

std::string Plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The figure is a lower bound, because strings and lists that were not reached count only with
// their 4-byte length. The noun follows the needed size, not the present one.
std::string Truncated(std::size_t size, std::uint64_t needed) {
    return "truncated: " + std::to_string(size) + " of at least " + Plural(needed, "byte", "bytes");
}

// ---- Text forms ---------------------------------------------------------------------------------

// The length of the valid UTF-8 sequence at `text[at]`, or 0 when the byte there starts none
// (overlong forms, surrogates and code points beyond U+10FFFF are not valid).
std::size_t Utf8Length(std::string_view text, std::size_t at) {
    // Plain char may be signed, and then bytes from 0x80 up would compare as negative. `at` must
    // lie inside the text, since the lead byte is read without a check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start overlong forms of
    // ASCII, so none of them is accepted as a lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After E0 a second byte below A0 would encode less than U+0800, which fits two bytes;
        // after ED one above 9F would give a surrogate, from U+D800 on.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After F0 a second byte below 90 would encode less than U+10000; after F4 one above 8F
        // would pass U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, and this test must come before
    // the bytes after the lead are read.
    if (text.size() - at < length) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

void AppendHex(std::string& out, const char* prefix, unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    out += prefix;
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

// `text` with every control byte written as \xHH, so that it stays on one line.
std::string OneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, so UTF-8 survives. Strings that went through Quote
        // have no control bytes left and are not escaped a second time.
        if (byte < 0x20 || byte == 0x7F) {
            AppendHex(out, "\\x", byte);
        } else {
            out += c;
        }
    }
    return out;
}

// U+2026, which starts what a cut copy does not hold.
constexpr const char* kEllipsis = "\xE2\x80\xA6";

// E selects the ToString overload. A Button of 99, if the enumeration lacks it, reads "unknown
// Button (99)".
template <class E>
std::string EnumText(std::int32_t number) {
    std::string text = fw::ToString(static_cast<E>(number));
    // The library names a value outside the enumeration only "unknown Button": keep the number.
    if (text.compare(0, 8, "unknown ") == 0) text += " (" + std::to_string(number) + ")";
    return text;
}

template <class E>
std::string EnumText(E value) {
    return EnumText<E>(static_cast<std::int32_t>(value));
}

// The records that hold enumerations, in the library's text form but with EnumText for them, so
// that a value outside an enumeration keeps its number inside a record too.
std::string Text(const fw::LightUpdate& update) {
    return "LightUpdate; light_name=" + EnumText(update.getLightName()) + "; state=" + EnumText(update.getState());
}
std::string Text(const fw::Error& error) {
    return "Error; error_type=" + EnumText(error.getErrorType()) + "; code=" + error.getCode() +
           "; mri=" + error.getMri() + "; message=" + error.getMessage();
}
template <class Record>
std::string Text(const std::vector<Record>& list) {
    std::string text = "[";
    for (std::size_t i = 0; i < list.size(); ++i) text += (i ? ", " : "") + Text(list[i]);
    return text + "]";
}

// A list's text form cut after its elements that were captured: "[a, b, …and 7 more not captured]".
std::string CutList(std::string text, std::uint64_t more) {
    if (!text.empty() && text.back() == ']') text.pop_back();
    if (text.size() > 1) text += ", ";
    return text + kEllipsis + "and " + std::to_string(more) + " more not captured]";
}

// ---- Decoding -----------------------------------------------------------------------------------

// Decodes one value of `kind` from the stream's position with the library's marshallers. The walker
// has already found all of its bytes present.
Value Read(ValueKind kind, const std::shared_ptr<ostrel::ByteStream>& in) {
    Value value;
    value.kind = kind;
    switch (kind) {
        case ValueKind::None: break;
        case ValueKind::Bool:
            value.number = fw::wire::BoolMarshaller::Decode(in) ? 1 : 0;
            value.text = value.number ? "true" : "false";
            break;
        case ValueKind::Int32:
            value.number = fw::wire::Int32Marshaller::Decode(in);
            value.text = std::to_string(value.number);
            break;
        case ValueKind::String:
            value.bytes = fw::wire::StringMarshaller::Decode(in);
            value.text = Quote(value.bytes);
            break;
        case ValueKind::Button:
            value.number = fw::ButtonMarshaller::Decode(in, nullptr);
            value.text = EnumText<fw::Button>(value.number);
            break;
        case ValueKind::Light:
            value.number = fw::LightMarshaller::Decode(in, nullptr);
            value.text = EnumText<fw::Light>(value.number);
            break;
        case ValueKind::LightState:
            value.number = fw::LightStateMarshaller::Decode(in, nullptr);
            value.text = EnumText<fw::LightState>(value.number);
            break;
        case ValueKind::ErrorType:
            value.number = fw::ErrorTypeMarshaller::Decode(in, nullptr);
            value.text = EnumText<fw::ErrorType>(value.number);
            break;
        case ValueKind::DateTime: value.text = fw::ToString(fw::DateTimeMarshaller::Decode(in, nullptr)); break;
        case ValueKind::LightUpdate: value.text = Text(fw::LightUpdateMarshaller::Decode(in, nullptr)); break;
        case ValueKind::Error: value.text = Text(fw::ErrorMarshaller::Decode(in, nullptr)); break;
        case ValueKind::Authorisation:
            value.text = fw::ToString(fw::AuthorisationMarshaller::Decode(in, nullptr));
            break;
        case ValueKind::Community: value.text = fw::ToString(fw::CommunityMarshaller::Decode(in, nullptr)); break;
        case ValueKind::ConsoleAttributes:
            value.text = fw::ToString(fw::ConsoleAttributesMarshaller::Decode(in, nullptr));
            break;
        case ValueKind::LightUpdates: value.text = Text(fw::LightUpdatesMarshaller::Decode(in, nullptr)); break;
        case ValueKind::Errors: value.text = Text(fw::ErrorListMarshaller::Decode(in, nullptr)); break;
        case ValueKind::Authorisations:
            value.text = fw::ToString(fw::AuthorisationsMarshaller::Decode(in, nullptr));
            break;
        case ValueKind::Communities: value.text = fw::ToString(fw::CommunitiesMarshaller::Decode(in, nullptr)); break;
        case ValueKind::StringList: value.text = fw::ToString(fw::StringListMarshaller::Decode(in, nullptr)); break;
        default:
            // A reference travels as its object id; the kind says which interface it names.
            value.objectId = fw::wire::Int32Marshaller::Decode(in);
            value.interface = protocol::ReferencedInterface(kind);
            value.text =
                std::string(value.interface ? value.interface->name : "?") + " #" + std::to_string(value.objectId);
            break;
    }
    return value;
}

// What became of the next value of a message.
enum class Got {
    Whole,   // all of its bytes were there
    Cut,     // the copy ends inside it: what the copy holds of it is decoded, flagged `cut`
    Failed,  // its bytes are not valid, or the whole message could not hold it: the problem says
};

// The number of bytes at the end of `bytes` that begin a UTF-8 sequence without ending it.
std::size_t UnfinishedSequence(const std::string& bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0u) == 0x80u) continue;  // a continuation byte: look further back
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// The bytes of one message and a read position in them. The bytes may be the first `size` of a
// message of `length` bytes (a monitor's copy): a value that runs past them but fits the length
// is cut, not malformed.
class Message {
public:
    Message(const std::uint8_t* data, std::size_t size, std::size_t start, std::uint64_t length)
        : walker_(data, size),
          size_(size),
          length_(std::max<std::uint64_t>(length, size)),
          at_(start),
          stream_(std::make_shared<ostrel::ByteStream>(data, size)) {}

    // Reads the next value into `value`; with `problem` set when its bytes are not all there or not
    // valid.
    Got Next(ValueKind kind, Value& value, std::string& problem) {
        std::size_t end = at_;
        Shortfall why;
        if (!walker_.Skip(kind, end, why)) {
            if (why.malformed.empty() && size_ < length_ && why.needed <= length_) {
                value = ReadCut(kind);
                at_ = size_;
                return Got::Cut;
            }
            problem = why.malformed.empty() ? Truncated(length_, why.needed) : why.malformed;
            return Got::Failed;
        }
        stream_->Rewind(at_);
        value = Read(kind, stream_);
        if (stream_->ReadPosition() != end) {
            problem = "the value took " + std::to_string(stream_->ReadPosition() - at_) + " bytes, not " +
                      std::to_string(end - at_);
            return Got::Failed;
        }
        at_ = end;
        return Got::Whole;
    }

    // The problem of bytes after the last value, or empty. A cut copy cannot tell.
    std::string LeftOver() const {
        if (size_ < length_) return std::string();
        return at_ == size_ ? std::string() : Plural(size_ - at_, "byte", "bytes") + " left over";
    }

private:
    // What the copy holds of a value that runs past its end: a list's elements that are all there, a
    // string's first bytes (without a character cut in two), and what is missing.
    Value ReadCut(ValueKind kind) {
        Value value;
        value.kind = kind;
        value.cut = true;
        const ValueKind element = ElementOf(kind);
        const bool counted = (element != ValueKind::None || kind == ValueKind::String) && size_ - at_ >= 4;
        if (!counted) {
            value.text = std::string(kEllipsis) + "not captured";
            return value;
        }
        const std::int32_t count = walker_.Int32At(at_);
        if (kind == ValueKind::String) {
            std::string head(reinterpret_cast<const char*>(stream_->Data()) + at_ + 4, size_ - at_ - 4);
            head.resize(head.size() - UnfinishedSequence(head));
            const auto more = static_cast<std::uint64_t>(count) - head.size();
            value.text = Quote(head) + kEllipsis + "and " + Plural(more, "more byte", "more bytes") + " not captured";
            value.bytes = std::move(head);
            return value;
        }
        // Each element that is all there, as the list's text form writes it.
        std::size_t at = at_ + 4;
        std::int32_t read = 0;
        std::string text = "[";
        for (; read < count; ++read) {
            std::size_t end = at;
            Shortfall why;
            if (!walker_.Skip(element, end, why)) break;
            stream_->Rewind(at);
            text += (read ? ", " : "") + ElementText(kind, Read(element, stream_));
            at = end;
        }
        value.text = CutList(text + "]", static_cast<std::uint64_t>(count - read));
        return value;
    }

    // An element's text as its list writes it: strings bare, records as Read gives them.
    static std::string ElementText(ValueKind list, const Value& element) {
        return list == ValueKind::StringList ? element.bytes : element.text;
    }

    Walker walker_;
    std::size_t size_;
    std::uint64_t length_;
    std::size_t at_;
    std::shared_ptr<ostrel::ByteStream> stream_;
};

// What a method id names: call kind, interface, method name and, for a method, its table row.
struct Target {
    CallKind call = CallKind::UnknownMethod;
    const protocol::InterfaceInfo* interface = nullptr;
    // Stays null for a version query, a release and an addRef, so it has to be tested before
    // parameters or result are looked up.
    const protocol::MethodInfo* method = nullptr;
    std::string name;
};

Target Resolve(std::int32_t methodId) {
    Target target;
    // The order matters: an interface's id range is asked only after the version query and the
    // method table, so an id that gets that far is taken as a release or an addRef.
    if (methodId == protocol::kVersionQuery) {
        target.call = CallKind::VersionQuery;
    } else if ((target.method = protocol::FindMethod(methodId)) != nullptr) {
        target.call = CallKind::Method;
    } else if (const protocol::InterfaceInfo* info = protocol::InterfaceOfId(methodId)) {
        target.call = methodId == info->releaseId ? CallKind::Release : CallKind::AddRef;
    } else {
        return target;
    }
    target.interface = protocol::InterfaceOfId(methodId);
    target.name = protocol::MethodName(methodId);
    return target;
}

std::string Unknown(std::int32_t methodId) {
    return "unknown method id " + std::to_string(methodId);
}

std::string Internal(const char* what) {
    return std::string("decoder error: ") + what;
}

// The parameters after a cut one: named, with nothing captured of them.
template <class Parameters>
void NotCaptured(Parameters begin, Parameters end, std::vector<Argument>& arguments) {
    for (auto parameter = begin; parameter != end; ++parameter) {
        Argument argument{parameter->name, {}};
        argument.value.kind = parameter->kind;
        argument.value.cut = true;
        argument.value.text = std::string(kEllipsis) + "not captured";
        arguments.push_back(std::move(argument));
    }
}

Request DecodeRequestBytes(const std::uint8_t* data, std::size_t size, std::uint64_t length) {
    Request request;
    request.captured = size;
    request.length = std::max<std::uint64_t>(length, size);
    request.cut = size < request.length;
    const auto header = static_cast<std::size_t>(protocol::kRequestHeaderSize);
    if (size >= 4) std::memcpy(&request.objectId, data, 4);
    if (size >= 5) request.moduleId = data[4];
    if (size < header) {
        if (request.length < header) request.problem = Truncated(request.length, header);
        return request;
    }
    std::memcpy(&request.methodId, data + 5, 4);
    const Target target = Resolve(request.methodId);
    request.call = target.call;
    request.interface = target.interface;
    request.method = target.name;
    if (target.call == CallKind::UnknownMethod) {
        request.problem = Unknown(request.methodId);
        return request;
    }

    std::vector<protocol::ParameterInfo> parameters;
    if (target.call == CallKind::Release) parameters.push_back(protocol::kReleaseArgument);
    if (target.method)
        parameters.assign(target.method->parameters, target.method->parameters + target.method->ParameterCount());

    Message message(data, size, header, request.length);
    for (auto parameter = parameters.begin(); parameter != parameters.end(); ++parameter) {
        Argument argument{parameter->name, {}};
        const Got got = message.Next(parameter->kind, argument.value, request.problem);
        if (got == Got::Failed) return request;
        request.arguments.push_back(std::move(argument));
        if (got == Got::Cut) {
            NotCaptured(parameter + 1, parameters.end(), request.arguments);
            return request;
        }
    }
    if (target.call == CallKind::Release) request.releaseCount = request.arguments.front().value.number;
    request.problem = message.LeftOver();
    return request;
}

Reply DecodeReplyBytes(std::int32_t methodId, const std::uint8_t* data, std::size_t size, std::uint64_t length) {
    Reply reply;
    reply.methodId = methodId;
    reply.captured = size;
    reply.length = std::max<std::uint64_t>(length, size);
    reply.cut = size < reply.length;
    const Target target = Resolve(methodId);
    reply.call = target.call;
    reply.interface = target.interface;
    reply.method = target.name;
    if (target.call == CallKind::UnknownMethod) {
        reply.problem = Unknown(methodId);
        return reply;
    }
    Message message(data, size, 0, reply.length);
    if (target.call == CallKind::VersionQuery) {
        const Got root = message.Next(protocol::kVersionReply[0].kind, reply.result, reply.problem);
        if (root == Got::Failed) return reply;
        if (root == Got::Cut) {
            reply.version.kind = protocol::kVersionReply[1].kind;
            reply.version.cut = true;
            reply.version.text = std::string(kEllipsis) + "not captured";
            return reply;
        }
        if (message.Next(protocol::kVersionReply[1].kind, reply.version, reply.problem) != Got::Whole) return reply;
    } else if (target.method && target.method->result != ValueKind::None) {
        if (message.Next(target.method->result, reply.result, reply.problem) != Got::Whole) return reply;
    }
    reply.problem = message.LeftOver();
    return reply;
}

// ---- JSON ---------------------------------------------------------------------------------------

void Field(std::string& out, const char* name) {
    // `out` must already hold the opening brace, since back() needs a character. A comma goes
    // before every member but the first. The name is not escaped, so it has to be a plain literal.
    if (out.back() != '{') out += ',';
    out += '"';
    out += name;
    out += "\":";
}

void StringField(std::string& out, const char* name, const std::string& text) {
    Field(out, name);
    out += '"' + JsonEscape(text) + '"';
}

// An empty name becomes null, which lets a script tell an unknown method or interface from a named
// one.
void NameField(std::string& out, const char* name, const std::string& text) {
    if (text.empty()) {
        Field(out, name);
        out += "null";
    } else {
        StringField(out, name, text);
    }
}

void NumberField(std::string& out, const char* name, std::int64_t number) {
    Field(out, name);
    out += std::to_string(number);
}

void InterfaceField(std::string& out, const protocol::InterfaceInfo* info) {
    NameField(out, "interface", info ? info->name : "");
}

// A value as a JSON object; an argument's object starts with the parameter's name.
std::string JsonOf(const Value& value, const std::string* name = nullptr) {
    std::string out = "{";
    if (name) StringField(out, "name", *name);
    StringField(out, "kind", protocol::KindName(value.kind));
    StringField(out, "text", value.text);
    if (value.interface) {
        NumberField(out, "objectId", value.objectId);
        InterfaceField(out, value.interface);
    }
    if (value.cut) {
        Field(out, "cut");
        out += "true";
    }
    return out + '}';
}

// A cut copy's sizes, after the fields of a request or a reply.
void CutFields(std::string& out, bool cut, std::uint64_t captured, std::uint64_t length) {
    if (!cut) return;
    NumberField(out, "captured", static_cast<std::int64_t>(captured));
    NumberField(out, "length", static_cast<std::int64_t>(length));
}

std::string Described(std::string line, const std::string& problem, bool cut, std::uint64_t captured,
                      std::uint64_t length) {
    if (!problem.empty()) line += " (" + problem + ")";
    if (cut) line += " (captured " + std::to_string(captured) + " of " + Plural(length, "byte", "bytes") + ")";
    return OneLine(line);
}

}  // namespace

const char* CallKindName(CallKind kind) {
    switch (kind) {
        case CallKind::Method: return "method";
        case CallKind::Release: return "release";
        case CallKind::AddRef: return "addRef";
        case CallKind::VersionQuery: return "versionQuery";
        case CallKind::UnknownMethod: return "unknownMethod";
    }
    // Reached by a number outside the enumeration. As the switch has no default, compilers can
    // warn when a new kind is not handled.
    return "unknownMethod";
}

Request DecodeRequest(const std::uint8_t* data, std::size_t size) {
    return DecodeRequest(data, size, size);
}

Request DecodeRequest(const std::uint8_t* data, std::size_t size, std::uint64_t length) {
    if (data == nullptr) size = 0;
    try {
        return DecodeRequestBytes(data, size, length);
    } catch (const std::exception& e) {
        Request request;
        request.problem = Internal(e.what());
        return request;
    }
}

Reply DecodeReply(std::int32_t methodId, const std::uint8_t* data, std::size_t size) {
    return DecodeReply(methodId, data, size, size);
}

Reply DecodeReply(std::int32_t methodId, const std::uint8_t* data, std::size_t size, std::uint64_t length) {
    if (data == nullptr) size = 0;
    try {
        return DecodeReplyBytes(methodId, data, size, length);
    } catch (const std::exception& e) {
        Reply reply;
        reply.methodId = methodId;
        reply.problem = Internal(e.what());
        return reply;
    }
}

Value DecodeValue(ValueKind kind, const std::uint8_t* data, std::size_t size, std::string& problem) {
    if (data == nullptr) size = 0;
    Value value;
    problem.clear();
    try {
        Message message(data, size, 0, size);
        if (message.Next(kind, value, problem) == Got::Whole) problem = message.LeftOver();
    } catch (const std::exception& e) {
        problem = Internal(e.what());
    }
    return value;
}

std::string Quote(const std::string& bytes) {
    std::string out = "\"";
    for (std::size_t at = 0; at < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        // A length of 0 marks an invalid byte. It is escaped alone and the loop goes on at the
        // next byte, so one bad byte does not spoil valid text after it; a valid sequence is
        // copied whole.
        const std::size_t length = Utf8Length(bytes, at);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += bytes[at];
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F || length == 0) {
            AppendHex(out, "\\x", byte);
        } else {
            out.append(bytes, at, length);
            at += length;
            continue;
        }
        ++at;
    }
    return out + '"';
}

std::string JsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t length = Utf8Length(text, at);
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (byte < 0x20 || byte == 0x7F || length == 0) {
                    AppendHex(out, "\\u00", byte);
                } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
                    AppendHex(out, "\\u00", static_cast<unsigned char>(text[at + 1]));  // a C1 control
                    at += 2;
                    continue;
                } else if (length == 3 && text.compare(at, 2, "\xE2\x80") == 0 &&
                           (static_cast<unsigned char>(text[at + 2]) & 0xFEu) == 0xA8u) {
                    // U+2028 or U+2029: E2 80 A8 or A9.
                    const auto last = static_cast<unsigned char>(text[at + 2]);
                    AppendHex(out, "\\u20", static_cast<unsigned char>(last - 0x80u));
                    at += 3;
                    continue;
                } else {
                    out.append(text, at, length);
                    at += length;
                    continue;
                }
        }
        ++at;
    }
    return out;
}

std::string ToJson(const Request& request) {
    std::string out = "{";
    NumberField(out, "objectId", request.objectId);
    NumberField(out, "moduleId", request.moduleId);
    NumberField(out, "methodId", request.methodId);
    InterfaceField(out, request.interface);
    NameField(out, "method", request.method);
    StringField(out, "call", CallKindName(request.call));
    if (request.call == CallKind::Release && request.problem.empty()) NumberField(out, "count", request.releaseCount);
    Field(out, "arguments");
    out += '[';
    for (std::size_t i = 0; i < request.arguments.size(); ++i) {
        if (i) out += ',';
        out += JsonOf(request.arguments[i].value, &request.arguments[i].name);
    }
    out += ']';
    if (!request.problem.empty()) StringField(out, "problem", request.problem);
    CutFields(out, request.cut, request.captured, request.length);
    return out + '}';
}

std::string ToJson(const Reply& reply) {
    std::string out = "{";
    NumberField(out, "methodId", reply.methodId);
    InterfaceField(out, reply.interface);
    NameField(out, "method", reply.method);
    StringField(out, "call", CallKindName(reply.call));
    if (reply.result.kind != ValueKind::None) {
        Field(out, "result");
        out += JsonOf(reply.result);
    }
    if (reply.version.kind != ValueKind::None) {
        Field(out, "version");
        out += JsonOf(reply.version);
    }
    if (!reply.problem.empty()) StringField(out, "problem", reply.problem);
    CutFields(out, reply.cut, reply.captured, reply.length);
    return out + '}';
}

std::string DescribeRequest(const Request& request) {
    std::string line = request.method;
    if (line.empty()) {
        // An unknown method id, or a header too short to hold one.
        const bool unknownId = request.problem.compare(0, 17, "unknown method id") == 0;
        line = unknownId ? "method " + std::to_string(request.methodId) : "request";
    }
    if (request.call == CallKind::Release && request.problem.empty()) {
        const std::int32_t count = request.releaseCount;
        line += " " + std::to_string(count) + (count == 1 ? " reference" : " references");
    } else {
        const char* separator = " ";
        for (const Argument& argument : request.arguments) {
            line += separator + argument.value.text;
            separator = ", ";
        }
    }
    return Described(line, request.problem, request.cut, request.captured, request.length);
}

std::string DescribeReply(const Reply& reply) {
    std::string line = "->";
    if (reply.result.kind != ValueKind::None) line += " " + reply.result.text;
    if (reply.version.kind != ValueKind::None) line += ", version " + reply.version.text;
    if (reply.result.kind == ValueKind::None && reply.problem.empty()) line += " nothing";
    return Described(line, reply.problem, reply.cut, reply.captured, reply.length);
}

namespace {

std::string DescribeCall(const std::uint8_t* request, std::size_t requestSize, const std::uint8_t* reply,
                         std::size_t replySize, bool replied) {
    const Request decoded = DecodeRequest(request, requestSize);
    std::string text = DescribeRequest(decoded);
    // The reply is not decoded after a request with a problem, since its method id may be absent
    // or unknown.
    if (!decoded.problem.empty()) return text;
    // Kept apart from an empty reply, which DescribeReply writes as "-> nothing".
    if (!replied) return text + " -> no reply";
    return text + " " + DescribeReply(DecodeReply(decoded.methodId, reply, replySize));
}

}  // namespace

void InstallTraceDescriber() {
    // The describer is a plain function without state, so nothing has to be kept alive for it.
    ostrel_standin::SetCallDescriber(&DescribeCall);
}

}  // namespace fenwari_tools::calls
