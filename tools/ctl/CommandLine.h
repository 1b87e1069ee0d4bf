#pragma once

// fenwari-ctl's command line, checked whole before anything is sent: options before or after the
// command, "--" ends them; numbers in decimal digits only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ctl/Commands.h"
#include "ctl/Output.h"
#include "fenwari/LightUpdate.h"

namespace fenwari_tools::ctl {

struct AttributeChange {
    const ConsoleAttribute* attribute;
    std::optional<std::int32_t> value;  // none: cleared
};

// A command line, checked.
struct Request {
    std::string name = "fenwari-ctl";
    std::string command;  // the name of one of Commands(): "lights", "console set", ...
    std::string mode;     // multitouch: "" (read), possible, on or off
    Format format = Format::Text;
    std::vector<LightUpdate> updates;
    Button button = quelt::iface::fenwari::BUTTON_GO;
    std::vector<std::pair<std::string, bool>> flags;  // first, second, third
    std::vector<AttributeChange> attributes;
    std::string settingsFile;               // watch --settings, provide: read before connecting
    int count = 0;                          // 0: no --count
    std::chrono::milliseconds duration{0};  // 0: no --seconds
    std::chrono::milliseconds timeout{0};   // 0: no --timeout
};

// Help, version or a command to run; code kUsageError and the problem when the line is refused.
using fenwari_tools::Parsed;
using fenwari_tools::ParseResult;
static_assert(kUsageError == kUsageExit);

ParseResult ParseCommandLine(const std::vector<std::string>& arguments, Request& request);

// A whole number within [min, max]: decimal digits, a '-' before them only when min is negative.
std::optional<long long> ParseWhole(const std::string& text, long long min, long long max);
// A duration of --seconds: decimal digits, maybe with a fraction ("0.5"), from 1 ms to kMaxSeconds;
// rounded to milliseconds.
std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& text);

}  // namespace fenwari_tools::ctl
