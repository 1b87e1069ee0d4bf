/*
 * Maps text forms back to enumerators by asking ToString about each value in turn, so that there
 * is no second table here to keep in step with the enumerations. The name lists and the parsers
 * share that one walk. The rest measures and cuts coloured terminal lines: FitToColumns and
 * Columns step over an escape sequence up to its 'm' and count a UTF-8 character once, however
 * many bytes it has. Their counting rules must change together.
 */
#include "common/TextForms.h"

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

// An index in the list serves as the enumerator's value, which holds only because Names starts at
// 0 and leaves no gaps. The comparison is exact, so case matters.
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

std::string FitToColumns(const std::string& line, std::size_t columns) {
    std::string fitted;
    std::size_t used = 0;
    for (std::size_t at = 0; at < line.size();) {
        if (line[at] == '\x1b') {
            const std::size_t end = line.find('m', at);
            // A sequence without its 'm' runs to the end of the line and is copied whole, without
            // using a column.
            const std::size_t stop = end == std::string::npos ? line.size() : end + 1;
            fitted.append(line, at, stop - at);
            at = stop;
            continue;
        }
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so "é" (C3 A9) has length 2 and
        // is kept or dropped as a whole.
        std::size_t length = 1;
        while (at + length < line.size() && (static_cast<unsigned char>(line[at + length]) & 0xc0u) == 0x80u) ++length;
        // The loop goes on after the width is reached because a later reset must survive:
        // "\x1b[31mabcd\x1b[0m" cut to 2 columns gives "\x1b[31mab\x1b[0m". Stopping here would
        // let the colour run on into what is printed next.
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
            // Stops on the 'm' itself; the loop's own increment steps past it.
            at = end;
        } else if ((static_cast<unsigned char>(line[at]) & 0xc0u) != 0x80u) {
            ++used;
        }
    }
    return used;
}

}  // namespace fenwari_tools
