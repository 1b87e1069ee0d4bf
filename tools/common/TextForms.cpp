#include "common/TextForms.h"

#include <cstdint>

#include "fenwari/ToString.h"

namespace fenwari_tools {

namespace {

// Enumerations are dense from 0; the first value whose text form is an "unknown" text ends them.
template <class E>
std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (int value = 0;; ++value) {
        std::string name = ToString(static_cast<E>(value));
        if (name.rfind("unknown ", 0) == 0) break;
        names.push_back(name);
    }
    return names;
}

template <class E>
std::optional<E> Parse(const std::string& text) {
    const auto names = Names<E>();
    for (std::size_t value = 0; value < names.size(); ++value)
        if (names[value] == text) return static_cast<E>(value);
    return std::nullopt;
}

}  // namespace

std::optional<Button> ParseButton(const std::string& text) {
    return Parse<Button>(text);
}
std::optional<Light> ParseLight(const std::string& text) {
    return Parse<Light>(text);
}
std::optional<LightState> ParseLightState(const std::string& text) {
    return Parse<LightState>(text);
}
std::optional<ErrorType> ParseErrorType(const std::string& text) {
    return Parse<ErrorType>(text);
}

std::vector<std::string> ButtonNames() {
    return Names<Button>();
}
std::vector<std::string> LightNames() {
    return Names<Light>();
}
std::vector<std::string> LightStateNames() {
    return Names<LightState>();
}
std::vector<std::string> ErrorTypeNames() {
    return Names<ErrorType>();
}

namespace {

// The length of the valid UTF-8 sequence at `at` of a printable character, or 0.
std::size_t PrintableSequence(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead >= 0x20 && lead < 0x7f) return 1;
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
        return 0;
    }
    if (text.size() - at < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0u) != 0x80u) return 0;
        code = (code << 6) | (byte(at + i) & 0x3fu);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    if (code >= 0x80 && code <= 0x9f) return 0;  // C1 controls
    return length;
}

// Applies `each` to the printable characters of `text` (as their bytes, '?' for the others) until
// it returns false.
template <class Each>
void ForEachCharacter(const std::string& text, Each each) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = PrintableSequence(text, at);
        const bool more = length ? each(text.data() + at, length) : each("?", 1);
        if (!more) return;
        at += length ? length : 1;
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
    std::string shortened;
    std::size_t characters = 0;
    bool cut = false;
    ForEachCharacter(text, [&](const char* bytes, std::size_t length) {
        if (characters == limit) {
            cut = true;
            return false;
        }
        shortened.append(bytes, length);
        ++characters;
        return true;
    });
    if (cut) shortened += "...(" + std::to_string(text.size()) + " bytes)";
    return shortened;
}

std::string FitToColumns(const std::string& line, std::size_t columns) {
    std::string fitted;
    std::size_t used = 0;
    for (std::size_t at = 0; at < line.size();) {
        if (line[at] == '\x1b') {
            const std::size_t end = line.find('m', at);
            const std::size_t stop = end == std::string::npos ? line.size() : end + 1;
            fitted.append(line, at, stop - at);
            at = stop;
            continue;
        }
        std::size_t length = 1;
        while (at + length < line.size() && (static_cast<unsigned char>(line[at + length]) & 0xc0u) == 0x80u) ++length;
        if (used == columns) {
            at += length;
            continue;  // past the width: only the colour sequences are kept
        }
        fitted.append(line, at, length);
        ++used;
        at += length;
    }
    return fitted;
}

std::size_t Columns(const std::string& line) {
    std::size_t used = 0;
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (line[at] == '\x1b') {
            const std::size_t end = line.find('m', at);
            if (end == std::string::npos) break;
            at = end;
        } else if ((static_cast<unsigned char>(line[at]) & 0xc0u) != 0x80u) {
            ++used;
        }
    }
    return used;
}

std::string Join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += separator;
        joined += parts[i];
    }
    return joined;
}

}  // namespace fenwari_tools
