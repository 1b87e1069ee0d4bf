#include "common/ToolVersion.h"

#ifndef FENWARI_VERSION
#error "FENWARI_VERSION names the project version"
#endif

namespace fenwari_tools {

std::string ToolVersionText(const std::string& program) {
    return program + " " + FENWARI_VERSION;
}

}  // namespace fenwari_tools
