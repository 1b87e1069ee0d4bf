/*
 * Builds the --version line; an empty kBuildId leaves out the brackets too, not just the id.
 */
#include "common/ToolVersion.h"

#include "fenwari/Version.h"

namespace fenwari_tools {

std::string ToolVersionText(const std::string& program) {
    std::string text = program + " " + quelt::iface::fenwari::kVersionString;
    if (*kBuildId != '\0') text += std::string(" (") + kBuildId + ")";
    return text;
}

}  // namespace fenwari_tools
