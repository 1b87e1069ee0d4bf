#pragma once

#include <string>

namespace quelt::iface::fenwari::detail {

// A reporting site: source path "src\<file>", line and qualified function name.
struct Site {
    std::string source;
    int line;
    std::string function;
};

// The site of a member of a library class, e.g. MemberSite("ConsoleStub", 63, "Receive").
Site MemberSite(const std::string& className, int line, const char* member);

// A fatal report (severity 1, error 11504, component "FENWARI") of a site's fixed text, handed to
// the trace library as the format itself, so that it can tell the reports apart by their format.
void Fatal(const Site& site, const char* text);
// The same for a site's fixed text made of names of the interface definition (interface, method):
// the format as well. Names cannot hold a '%'; should one ever, the text goes as the value of a
// single %s instead, so that it can never be read as a conversion.
void FatalFixed(const Site& site, const std::string& text);
// A fatal report of a text composed of outside values: always the value of a single %s.
void FatalComposed(const Site& site, const std::string& text);
// A fatal report whose fixed format has one %s conversion for `value`.
void FatalFormat(const Site& site, const char* format, const std::string& value);
// An entry trace, written only when trace level 2 is on.
void EntryTrace(const char* source, int line, const char* function);

}  // namespace quelt::iface::fenwari::detail
