#pragma once

#include <string>

namespace fenwari_tools {

// What names the build beside the version: "git <commit>", "git <commit>, modified" for sources
// with uncommitted changes, or empty for sources that are not a git checkout. The build writes it
// (cmake/ToolBuildId.cmake) into the tools alone, so that the library stays the same from one
// commit to the next.
extern const char* const kBuildId;

// What --version prints: "<program> <version>" or "<program> <version> (<build id>)", with the
// interface version of the project the tools were built with.
std::string ToolVersionText(const std::string& program);

}  // namespace fenwari_tools
