/*
 * Holds a growing byte buffer with a separate read position, so that writes append at the end
 * while reads consume from the front.
 */
#include "ostrel/ByteStream.h"

#include <cstring>

namespace quelt::proglibs::ostrel {

StreamUnderflow::StreamUnderflow() : std::runtime_error("read past the end of a byte stream") {}

ByteStream::ByteStream() = default;

ByteStream::ByteStream(std::size_t capacity) : capacity_(capacity) {
    bytes_.reserve(capacity);
}

ByteStream::ByteStream(const void* data, std::size_t size)
    : bytes_(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size), capacity_(size) {}

ByteStream::~ByteStream() = default;

const void* ByteStream::Read(unsigned n) {
    // Subtracting cannot wrap while readPos_ stays within the size. With 10 bytes and readPos_ at
    // 8, Read(4) finds 4 > 2 and throws, leaving the position unmoved.
    if (n > bytes_.size() - readPos_) throw StreamUnderflow();
    // This points into the buffer itself, so a later Write that reallocates leaves it dangling.
    const std::uint8_t* at = bytes_.data() + readPos_;
    readPos_ += n;
    return at;
}

void ByteStream::Write(const void* data, unsigned n) {
    if (n == 0) return;
    const auto* from = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), from, from + n);
}

void ByteStream::Rewind(std::size_t position) {
    readPos_ = position < bytes_.size() ? position : bytes_.size();
}

}  // namespace quelt::proglibs::ostrel
