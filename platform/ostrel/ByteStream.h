#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace quelt::proglibs::ostrel {

// Thrown by ByteStream::Read when fewer bytes are left than asked for. The runtime's dispatcher
// turns it into "no reply"; a proxy turns it into the result of a missing reply.
class StreamUnderflow : public std::runtime_error {
public:
    StreamUnderflow();
};

// A request or reply buffer: bytes appended by Write, consumed from a read position by Read.
class ByteStream {
public:
    ByteStream();
    // An empty stream whose writes up to `capacity` bytes need no further allocation.
    explicit ByteStream(std::size_t capacity);
    // A stream holding `size` received bytes, read from the start.
    ByteStream(const void* data, std::size_t size);
    ~ByteStream();

    // Pointer to the next n bytes, advancing past them. Never points outside the buffer:
    // throws StreamUnderflow when fewer than n bytes are left.
    const void* Read(unsigned n);
    void Write(const void* data, unsigned n);

    // For the runtime and for tests.
    const std::uint8_t* Data() const { return bytes_.data(); }
    std::size_t Size() const { return bytes_.size(); }
    std::size_t ReadPosition() const { return readPos_; }
    std::size_t Remaining() const { return bytes_.size() - readPos_; }
    std::size_t Capacity() const { return capacity_; }
    void Rewind(std::size_t position = 0);
    std::vector<std::uint8_t>& Bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t readPos_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace quelt::proglibs::ostrel
