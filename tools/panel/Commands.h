#pragma once

#include <string>

#include "fenwari/testing/SimulatedService.h"

namespace fenwari_tools {

namespace testkit = quelt::iface::fenwari::testkit;

// Runs one operator command ("press BUTTON_GO", "sleep", "error ERRORTYPE_PE code mri message",
// "clear", "lights", "settings", "clients", "help"); returns false for "quit". Unknown commands and
// names are explained through `log`.
bool RunCommand(testkit::SimulatedService& service, const std::string& line, const testkit::EventLog& log);

extern const char* const kCommandHelp;

}  // namespace fenwari_tools
