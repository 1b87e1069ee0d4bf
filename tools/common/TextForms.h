#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fenwari/Enums.h"

namespace fenwari_tools {

using namespace quelt::iface::fenwari;

// The enumerator whose text form is `text`, if any: checked against the text forms first, so that
// an unknown name is the tool's error to explain rather than a fatal report of the library.
std::optional<Button> ParseButton(const std::string& text);
std::optional<Light> ParseLight(const std::string& text);
std::optional<LightState> ParseLightState(const std::string& text);
std::optional<ErrorType> ParseErrorType(const std::string& text);

std::vector<std::string> ButtonNames();
std::vector<std::string> LightNames();
std::vector<std::string> LightStateNames();
std::vector<std::string> ErrorTypeNames();

std::string Join(const std::vector<std::string>& parts, const std::string& separator);

}  // namespace fenwari_tools
