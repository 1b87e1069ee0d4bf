#pragma once

// fenwari-ctl's usage text, manual page and bash completion, written from its tables (Commands.h).

#include <string>

namespace fenwari_tools::ctl {

// What --help prints: lines of at most 80 columns.
std::string UsageText();
// The manual page, fenwari-ctl.1, in the man macros; `version` is the project's.
std::string ManPage(const std::string& version);
// The bash completion of fenwari-ctl: a function and the complete command that binds it.
std::string BashCompletion();

}  // namespace fenwari_tools::ctl
