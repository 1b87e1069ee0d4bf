#pragma once

// Text from a peer made fit for a log line or a terminal, the one copy that the simulated service,
// the test kit and the tools use.

#include <cstddef>
#include <string>
#include <vector>

namespace quelt::iface::fenwari::testkit {

// Text from a peer made safe for a log line or a terminal: control characters, bytes of no valid
// UTF-8 sequence and C1 controls become '?', one for each (a C1 control is one character).
std::string Printable(const std::string& text);

// Printable(text), cut after `limit` characters with its full length appended ("abc...(16777216
// bytes)"): how a peer's value of any size appears in the log and on screen.
std::string Shortened(const std::string& text, std::size_t limit);

// Shortened for the first bytes of a text of `size` bytes: the same characters while `head` holds
// more than `limit` of them, and the full length whenever the text is longer than `head`.
std::string Shortened(const std::string& head, std::size_t size, std::size_t limit);

std::string Join(const std::vector<std::string>& parts, const std::string& separator);

}  // namespace quelt::iface::fenwari::testkit
