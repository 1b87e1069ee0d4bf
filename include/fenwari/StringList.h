#pragma once

/// @file
/// StringList, a list of strings with a text form and marshaller of its own.

#include <string>
#include <vector>

namespace quelt::iface::fenwari {

/// A list of strings with a type of its own, so that it has its own text form and marshaller.
/// It is used exactly as the vector it is.
class StringList : public std::vector<std::string> {
public:
    using std::vector<std::string>::vector;
};

}  // namespace quelt::iface::fenwari
