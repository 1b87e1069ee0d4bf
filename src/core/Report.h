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

// A fatal report (severity 1, error 11504, component "FENWARI"); the text travels as the value of
// a single %s, never as the format.
void Fatal(const Site& site, const std::string& text);
// A fatal report whose fixed format has one %s conversion for `value`.
void FatalFormat(const Site& site, const char* format, const std::string& value);
// An entry trace, written only when trace level 2 is on.
void EntryTrace(const char* source, int line, const char* function);

}  // namespace quelt::iface::fenwari::detail
