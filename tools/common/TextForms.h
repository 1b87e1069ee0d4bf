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

// Text from a peer made safe for a log line or a terminal: control characters, bytes of no valid
// UTF-8 sequence and C1 controls become '?'.
std::string Printable(const std::string& text);

// Printable(text), cut after `limit` characters with its full length appended ("abc...(16777216
// bytes)"): how a peer's value of any size appears in the log and on screen.
std::string Shortened(const std::string& text, std::size_t limit);

// The characters of a line that fit into `columns` terminal columns, counting one column per
// character and none for the SGR sequences ("\x1b[...m") the tools colour with. The line must be
// Printable apart from those sequences.
std::string FitToColumns(const std::string& line, std::size_t columns);
// The number of columns that FitToColumns counts for the whole line.
std::size_t Columns(const std::string& line);

}  // namespace fenwari_tools
