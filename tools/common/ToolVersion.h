#pragma once

#include <string>

namespace fenwari_tools {

// "<program> <version>": what --version prints, with the version of the project the tools were
// built with.
std::string ToolVersionText(const std::string& program);

}  // namespace fenwari_tools
