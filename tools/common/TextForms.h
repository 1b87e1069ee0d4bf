#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fenwari/Enums.h"
#include "service/Text.h"

namespace fenwari_tools {

using namespace quelt::iface::fenwari;

// The simulated service's text forms of a peer's values, shared with it (Shortened: made printable
// and cut with its full length appended).
using testkit::Join;
using testkit::Printable;
using testkit::Shortened;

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

// The characters of a line that fit into `columns` terminal columns, counting one column per
// character and none for the SGR sequences ("\x1b[...m") the tools colour with. The line must be
// printable (as Shortened makes it) apart from those sequences.
std::string FitToColumns(const std::string& line, std::size_t columns);
// The number of columns that FitToColumns counts for the whole line.
std::size_t Columns(const std::string& line);

}  // namespace fenwari_tools
