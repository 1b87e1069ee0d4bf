#pragma once

#include <locale>
#include <sstream>

namespace quelt::iface::fenwari::detail {

// An output string stream that writes numbers as the classic locale does, so that no global
// locale a program sets (digit grouping, a decimal comma) changes a text form.
class ClassicStream : public std::ostringstream {
public:
    ClassicStream() { imbue(std::locale::classic()); }
};

}  // namespace quelt::iface::fenwari::detail
