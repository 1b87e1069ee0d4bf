#pragma once

// fenwari-monitor's command line, described once: its options and exit codes. The parser checks
// the line against these tables and the filters against the names of the protocol, and the usage
// text and the manual page are written from them.

#include <cstdint>
#include <string>
#include <vector>

#include "common/Manual.h"
#include "monitor/View.h"
#include "ostrel_standin/Monitor.h"

namespace fenwari_tools::monitor_view {

// Exit codes for scripts.
enum Exit { kDone = 0, kNoService = 1, kUsageError = 2, kBusy = 3, kServiceStopped = 5, kCaptureError = 6 };
static_assert(kUsageError == kUsageExit);

const std::vector<ExitCode>& ExitCodes();
const std::vector<Option>& CommandLineOptions();

// The longest --seconds: a year.
constexpr double kMaxSeconds = 365.0 * 24 * 3600;

// The fewest bytes --snap takes: a request's header, so that every call names its method.
constexpr std::uint32_t kMinSnap = 9;

// A command line, checked.
struct Request {
    Options view;                     // what to show, and the filters
    std::string service = "FENWARI";  // the service whose monitor to attach to
    double seconds = 0;               // 0: until SIGINT or SIGTERM
    // The bytes of each request and reply that the service copies, kMinSnap to kMonitorMaxCallBytes.
    std::uint32_t snap = static_cast<std::uint32_t>(ostrel_standin::kMonitorCallBytes);

    // Capture files and statistics (monitor/Capture.h, monitor/Stats.h).
    std::string write;   // --write: the capture file to record into as well
    std::string read;    // --read: the capture file to show instead of a service
    bool stats = false;  // --stats: the figures at the end instead of the lines
};

ParseResult ParseCommandLine(const std::vector<std::string>& arguments, Request& request);

// The names --interface takes, with their leading I: "IPeripherals", ... (each also without it).
std::vector<std::string> InterfaceNames();
// The names --method takes: every method of the protocol, release, addRef and versionQuery, each
// once, in the order of their ids.
std::vector<std::string> MethodNames();

// What --help prints: lines of at most 80 columns.
std::string UsageText();
// The manual page, fenwari-monitor.1, in the man macros; `version` is the project's.
std::string ManPage(const std::string& version);

}  // namespace fenwari_tools::monitor_view
