#include "service/Text.h"

#include <cstdint>

namespace quelt::iface::fenwari::testkit {

namespace {

// The length of the character at `at`: of its valid UTF-8 sequence, or 1 for a byte that starts
// none. `printable` tells whether it is a printable character.
std::size_t Sequence(const std::string& text, std::size_t at, bool& printable) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    printable = false;
    if (lead < 0x80) {
        printable = lead >= 0x20 && lead < 0x7f;
        return 1;
    }
    std::size_t length;
    std::uint32_t code;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 1;
    }
    if (text.size() - at < length) return 1;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0u) != 0x80u) return 1;
        code = (code << 6) | (byte(at + i) & 0x3fu);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 1;
    printable = code > 0x9f;  // not a C1 control, which is one character all the same
    return length;
}

// Applies `each` to the characters of `text` (the bytes of a printable one, '?' for any other)
// until it returns false.
template <class Each>
void ForEachCharacter(const std::string& text, Each each) {
    for (std::size_t at = 0; at < text.size();) {
        bool printable = false;
        const std::size_t length = Sequence(text, at, printable);
        const bool more = printable ? each(text.data() + at, length) : each("?", 1);
        if (!more) return;
        at += length;
    }
}

}  // namespace

std::string Printable(const std::string& text) {
    std::string printable;
    printable.reserve(text.size());
    ForEachCharacter(text, [&](const char* bytes, std::size_t length) {
        printable.append(bytes, length);
        return true;
    });
    return printable;
}

std::string Shortened(const std::string& text, std::size_t limit) {
    return Shortened(text, text.size(), limit);
}

std::string Shortened(const std::string& head, std::size_t size, std::size_t limit) {
    std::string shortened;
    std::size_t characters = 0;
    bool cut = false;
    ForEachCharacter(head, [&](const char* bytes, std::size_t length) {
        // Tested before appending, so a text of exactly `limit` characters stays whole; "abcd"
        // with limit 3 gives "abc...(4 bytes)".
        if (characters == limit) {
            cut = true;
            return false;
        }
        shortened.append(bytes, length);
        ++characters;
        return true;
    });
    if (cut || head.size() < size) shortened += "...(" + std::to_string(size) + " bytes)";
    return shortened;
}

std::string Join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += separator;
        joined += parts[i];
    }
    return joined;
}

}  // namespace quelt::iface::fenwari::testkit
