#pragma once

#include <string>

#include "panel/PanelService.h"

namespace fenwari_tools {

// Runs one operator command ("press BUTTON_GO", "sleep", "error ERRORTYPE_PE code mri message",
// "clear", "lights", "settings", "clients", "help"); returns false for "quit". Unknown commands and
// names are explained through `log`.
bool RunCommand(PanelService& service, const std::string& line, const EventLog& log);

extern const char* const kCommandHelp;

}  // namespace fenwari_tools
