#pragma once

#include <atomic>

#include "fenwari/testing/SimulatedService.h"
#include "panel/LogBuffer.h"

namespace fenwari_tools {

namespace testkit = quelt::iface::fenwari::testkit;

// Draws the front panel in the terminal and lets keys press buttons, raise and clear errors,
// until 'q' or `stop`.
void RunTerminal(testkit::SimulatedService& service, LogBuffer& log, const std::atomic<bool>& stop);

}  // namespace fenwari_tools
