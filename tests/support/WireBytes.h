#pragma once

// Requests and values built byte by byte, as no proxy would send them: for the tests of what
// decodes them.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace wire_bytes {

using Bytes = std::vector<std::uint8_t>;

// A request's header: the object, the kind of call (1, a method) and the method.
inline Bytes Header(std::int32_t methodId, std::int32_t objectId = 3) {
    Bytes bytes(9, 0);
    std::memcpy(&bytes[0], &objectId, 4);
    bytes[4] = 1;
    std::memcpy(&bytes[5], &methodId, 4);
    return bytes;
}

inline Bytes operator+(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

inline Bytes Int32(std::int32_t value) {
    Bytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

inline Bytes Text(const std::string& text) {
    return Int32(static_cast<std::int32_t>(text.size())) + Bytes(text.begin(), text.end());
}

}  // namespace wire_bytes
