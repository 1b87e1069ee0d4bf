#pragma once

// Whole reads and writes on a descriptor, for the raw anchors and the pipes that drive the
// benchmarks' child processes: false on end of file or an error other than EINTR.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace bench {

inline bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, at, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        at += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

inline bool ReadExactly(int fd, void* data, std::size_t size) {
    auto* at = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, at, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace bench
