#pragma once

/// @file
/// ByteStream, the buffer of a request or a reply, and StreamUnderflow, thrown when a read runs
/// past its end.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace quelt::proglibs::ostrel {

/// Thrown by ByteStream::Read when fewer bytes are left than asked for. The runtime's dispatcher
/// turns it into "no reply"; a proxy turns it into the result of a missing reply.
class StreamUnderflow : public std::runtime_error {
public:
    /// An underflow with the runtime's fixed message.
    StreamUnderflow();
};

/// A request or reply buffer: bytes appended by Write, consumed from a read position by Read.
class ByteStream {
public:
    /// An empty stream.
    ByteStream();
    /// An empty stream whose writes up to `capacity` bytes need no further allocation.
    explicit ByteStream(std::size_t capacity);
    /// A stream holding `size` received bytes, read from the start.
    ByteStream(const void* data, std::size_t size);
    /// Frees the buffer.
    ~ByteStream();

    /// Pointer to the next n bytes, advancing past them. Never points outside the buffer:
    /// throws StreamUnderflow when fewer than n bytes are left.
    const void* Read(unsigned n);
    /// Appends `n` bytes from `data`.
    void Write(const void* data, unsigned n);

    /// The bytes of the stream, for the runtime and for tests.
    const std::uint8_t* Data() const { return bytes_.data(); }
    /// How many bytes the stream holds.
    std::size_t Size() const { return bytes_.size(); }
    /// Where the next Read starts, counted from the first byte.
    std::size_t ReadPosition() const { return readPos_; }
    /// The bytes not read yet.
    std::size_t Remaining() const { return bytes_.size() - readPos_; }
    /// The capacity that the stream was made with (the size of the received bytes it was made from).
    std::size_t Capacity() const { return capacity_; }
    /// Moves the read position to `position`, at most to the end.
    void Rewind(std::size_t position = 0);
    /// The buffer itself, for the runtime to fill or reuse.
    std::vector<std::uint8_t>& Bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t readPos_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace quelt::proglibs::ostrel
