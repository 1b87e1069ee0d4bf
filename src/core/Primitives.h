#pragma once

// Primitive wire encodings: host little-endian, no alignment, strings as an int32 byte count
// followed by the bytes. Each type has the marshaller shape SizeOf / Encode / Decode.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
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

// Appends to a stream through a buffer of its own, so that a record or a list costs one Write per
// buffer of bytes instead of one per field. The bytes reach the stream in order, unchanged, when
// the buffer fills and at Flush, which the writer's user calls once at the end.
class Writer {
public:
    explicit Writer(ostrel::ByteStream& stream) : stream_(stream) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void Bytes(const void* data, unsigned n) {
        if (n > kCapacity - used_) {
            Flush();
            if (n > kCapacity) {
                stream_.Write(data, n);
                return;
            }
        }
        if (n != 0) std::memcpy(buffer_ + used_, data, n);
        used_ += n;
    }
    template <class T>
    void Fixed(T value) {
        Bytes(&value, sizeof value);
    }
    // The count is the low 32 bits of the length, and exactly that many bytes follow.
    void String(const std::string& value) {
        const auto count = static_cast<std::uint32_t>(value.size());
        Fixed(count);
        Bytes(value.data(), count);
    }
    void Flush() {
        if (used_ == 0) return;
        stream_.Write(buffer_, used_);
        used_ = 0;
    }

    static constexpr unsigned kCapacity = 512;

    // Room for exactly n bytes (at most kCapacity), which the caller fills through the pointer it
    // gets: one check for a whole record instead of one per field.
    std::uint8_t* Claim(unsigned n) {
        if (n > kCapacity - used_) Flush();
        std::uint8_t* at = buffer_ + used_;
        used_ += n;
        return at;
    }

private:
    ostrel::ByteStream& stream_;
    unsigned used_ = 0;
    std::uint8_t buffer_[kCapacity];
};

// Fills claimed room: each Put stores one value and returns the position after it.
template <class T>
std::uint8_t* Put(std::uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
    return at + sizeof value;
}
inline std::uint8_t* PutString(std::uint8_t* at, const std::string& value) {
    const auto count = static_cast<std::uint32_t>(value.size());
    at = Put(at, count);
    if (count != 0) std::memcpy(at, value.data(), count);
    return at + count;
}

// Reads from a stream, either straight through ByteStream::Read (which throws StreamUnderflow
// when fewer bytes are left than asked for) or out of a window of bytes taken ahead by Prefetch.
// A read that runs past the window's end takes the rest from the stream.
class Reader {
public:
    explicit Reader(ostrel::ByteStream& stream) : stream_(stream) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Takes the next n bytes into the window when the stream has them; when it has fewer, reads
    // nothing and returns false. Only with an empty window. The caller must then read at least n
    // bytes, or the rest of the window is lost.
    bool Prefetch(std::uint64_t n) {
        if (left_ != 0 || n == 0 || n > std::numeric_limits<unsigned>::max()) return false;
        try {
            at_ = static_cast<const std::uint8_t*>(stream_.Read(static_cast<unsigned>(n)));
        } catch (const ostrel::StreamUnderflow&) {
            return false;
        }
        left_ = static_cast<std::size_t>(n);
        return true;
    }

    bool WindowEmpty() const { return left_ == 0; }

    template <class T>
    T Fixed() {
        T value;
        if (left_ >= sizeof value) {
            std::memcpy(&value, at_, sizeof value);
            at_ += sizeof value;
            left_ -= sizeof value;
        } else {
            Spill(&value, sizeof value);
        }
        return value;
    }

    // Into `into`, which it replaces. A count of 0 reads nothing more; a negative count, or one
    // beyond the bytes left, fails in Read before anything is allocated.
    void String(std::string& into) {
        const auto count = Fixed<std::int32_t>();
        if (count == 0) {
            into.clear();
            return;
        }
        const auto length = static_cast<unsigned>(count);
        if (length <= left_) {
            into.assign(reinterpret_cast<const char*>(at_), length);
            at_ += length;
            left_ -= length;
            return;
        }
        const auto head = static_cast<unsigned>(left_);
        const auto* tail = static_cast<const char*>(stream_.Read(length - head));
        if (head == 0) {
            into.assign(tail, length);
            return;
        }
        into.resize(length);
        std::memcpy(&into[0], at_, head);
        std::memcpy(&into[head], tail, length - head);
        at_ += head;
        left_ = 0;
    }

private:
    // n bytes of which the window holds fewer: the rest is read from the stream first.
    void Spill(void* out, unsigned n) {
        const auto head = static_cast<unsigned>(left_);
        const void* tail = stream_.Read(n - head);
        if (head != 0) std::memcpy(out, at_, head);
        std::memcpy(static_cast<std::uint8_t*>(out) + head, tail, n - head);
        at_ += head;
        left_ = 0;
    }

    ostrel::ByteStream& stream_;
    const std::uint8_t* at_ = nullptr;
    std::size_t left_ = 0;
};

// The 9-byte request header: object id, module id, method id.
inline void EncodeHeader(const StreamPtr& stream, std::int32_t objectId, std::uint8_t moduleId, std::int32_t methodId) {
    Int32Marshaller::Encode(stream, objectId);
    UInt8Marshaller::Encode(stream, moduleId);
    Int32Marshaller::Encode(stream, methodId);
}

}  // namespace quelt::iface::fenwari::wire
