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

std::string Join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += separator;
        joined += parts[i];
    }
    return joined;
}

}  // namespace fenwari_tools
