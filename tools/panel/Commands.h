#pragma once

#include <string>
#include <vector>

#include "fenwari/testing/SimulatedService.h"

namespace fenwari_tools {

namespace testkit = quelt::iface::fenwari::testkit;

// Runs one operator command ("press BUTTON_GO", "sleep", "error ERRORTYPE_PE code mri message",
// "clear", "lights", "settings", "clients", "help"); returns false for "quit". Unknown commands and
// names are explained through `log`.
bool RunCommand(testkit::SimulatedService& service, const std::string& line, const testkit::EventLog& log);

// The operator's commands, for the help line, --help and the manual page.
struct OperatorCommand {
    const char* name;       // the first word
    const char* arguments;  // what follows it in the usage ("BUTTON"), "" for nothing
    std::string help;
};
const std::vector<OperatorCommand>& OperatorCommands();

// The keys of the drawn panel: a key or a range of them ("1-6") and what it does.
struct PanelKey {
    const char* key;
    std::string help;
};
const std::vector<PanelKey>& PanelKeys();

// "commands: press BUTTON, sleep, ...": what help and an unknown command print.
std::string CommandHelp();

}  // namespace fenwari_tools
