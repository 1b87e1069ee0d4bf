#pragma once

// fenwari-panel's command line, described once: its options and exit codes. The parser checks the
// line against these tables, and the usage text and the manual page are written from them.

#include <string>
#include <vector>

#include "common/Manual.h"

namespace fenwari_tools::panel {

// Exit codes for scripts.
enum Exit { kDone = 0, kCannotServe = 1, kFailed = 1, kUsageError = 2 };
static_assert(kUsageError == kUsageExit);

const std::vector<ExitCode>& ExitCodes();
const std::vector<Option>& Options();

// A command line, checked.
struct Request {
    bool noTerminal = false;  // read commands from standard input although it is a terminal
};

ParseResult ParseCommandLine(const std::vector<std::string>& arguments, Request& request);

// What --help prints: lines of at most 80 columns.
std::string UsageText();
// The manual page, fenwari-panel.1, in the man macros; `version` is the project's.
std::string ManPage(const std::string& version);

}  // namespace fenwari_tools::panel
