/*
 * Joins a program's name and the project's version string with a space.
 */
#include "common/ToolVersion.h"

#include "fenwari/Version.h"

namespace fenwari_tools {

std::string ToolVersionText(const std::string& program) {
    return program + " " + quelt::iface::fenwari::kVersionString;
}

}  // namespace fenwari_tools
