#pragma once

#include <atomic>

#include "panel/LogBuffer.h"
#include "panel/PanelService.h"

namespace fenwari_tools {

// Draws the front panel in the terminal and lets keys press buttons, raise and clear errors,
// until 'q' or `stop`.
void RunTerminal(PanelService& service, LogBuffer& log, const std::atomic<bool>& stop);

}  // namespace fenwari_tools
