#pragma once

// Primitive wire encodings: host little-endian, no alignment, strings as an int32 byte count
// followed by the bytes. Each type has the marshaller shape SizeOf / Encode / Decode.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "ostrel/ostrel.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the wire format is the host's little-endian layout"
#endif

namespace quelt::iface::fenwari::wire {

namespace ostrel = quelt::proglibs::ostrel;
using StreamPtr = std::shared_ptr<ostrel::ByteStream>;
using HandlerPtr = std::shared_ptr<ostrel::ConnectionHandler>;

template <class T>
struct FixedMarshaller {
    static int SizeOf(T) { return static_cast<int>(sizeof(T)); }
    static void Encode(const StreamPtr& stream, T value, const HandlerPtr& = nullptr) {
        stream->Write(&value, sizeof value);
    }
    static T Decode(const StreamPtr& stream, const HandlerPtr& = nullptr) {
        T value;
        std::memcpy(&value, stream->Read(sizeof value), sizeof value);
        return value;
    }
};

using UInt8Marshaller = FixedMarshaller<std::uint8_t>;
using Int32Marshaller = FixedMarshaller<std::int32_t>;
using Int64Marshaller = FixedMarshaller<std::int64_t>;
using DoubleMarshaller = FixedMarshaller<double>;

struct BoolMarshaller {
    static int SizeOf(bool) { return 1; }
    static void Encode(const StreamPtr& stream, bool value, const HandlerPtr& = nullptr) {
        UInt8Marshaller::Encode(stream, value ? 1 : 0);
    }
    // Any byte other than 0 reads as true.
    static bool Decode(const StreamPtr& stream, const HandlerPtr& = nullptr) {
        return UInt8Marshaller::Decode(stream) != 0;
    }
};

struct StringMarshaller {
    static int SizeOf(const std::string& value) { return 4 + static_cast<int>(value.size()); }
    static void Encode(const StreamPtr& stream, const std::string& value, const HandlerPtr& = nullptr) {
        const auto count = static_cast<std::int32_t>(static_cast<std::uint32_t>(value.size()));
        Int32Marshaller::Encode(stream, count);
        stream->Write(value.data(), static_cast<unsigned>(count));
    }
    // A negative count or one beyond the bytes left fails in Read before anything is allocated.
    static std::string Decode(const StreamPtr& stream, const HandlerPtr& = nullptr) {
        const std::int32_t count = Int32Marshaller::Decode(stream);
        if (count == 0) return std::string();
        const auto length = static_cast<unsigned>(count);
        return std::string(static_cast<const char*>(stream->Read(length)), length);
    }
};

// The 9-byte request header: object id, module id, method id.
inline void EncodeHeader(const StreamPtr& stream, std::int32_t objectId, std::uint8_t moduleId, std::int32_t methodId) {
    Int32Marshaller::Encode(stream, objectId);
    UInt8Marshaller::Encode(stream, moduleId);
    Int32Marshaller::Encode(stream, methodId);
}

}  // namespace quelt::iface::fenwari::wire
