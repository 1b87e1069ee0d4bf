#pragma once

// What fenwari-ctl understands, described once: its commands, options, console attributes and exit
// codes. The parser checks command lines against these tables, and the usage text, the man page and
// the bash completion are written from them.

#include <string>
#include <vector>

#include "common/Manual.h"
#include "fenwari/ConsoleAttributes.h"

namespace fenwari_tools::ctl {

// Exit codes for scripts.
enum Exit {
    kDone = 0,
    kTimedOut = 1,
    kUsageError = 2,
    kNotRunning = 3,
    kBadSettings = 4,
    kServiceStopped = 5,
    kInterrupted = 6,
    kNoAnswer = 7,
    kProviderReleased = 8,
};

using fenwari_tools::ExitCode;
const std::vector<ExitCode>& ExitCodes();

// How long watch and provide may take to withdraw what they registered after SIGINT or SIGTERM, and
// after --seconds, which bounds their whole run so (--timeout may shorten it).
constexpr unsigned kWithdrawSeconds = 1;
// How long they may take to withdraw at their own end otherwise, unless --timeout gives another
// bound: a service that stopped reading cannot hold the end, and a slow machine (or a sanitizer
// build) still has time for a few calls.
constexpr unsigned kEndSeconds = 5;

// The longest --seconds and --timeout: a year, so that the deadline stays far from overflow.
constexpr long long kMaxSeconds = 365LL * 24 * 3600;

using fenwari_tools::Option;

// The options of every command, then those of some commands only.
const std::vector<Option>& GlobalOptions();
const std::vector<Option>& CommandOptions();
// The option named `name` (long or short form) of either table, or nullptr.
const Option* FindOption(const std::string& name);

// The words a command takes after its name.
enum class Arguments {
    None,       // nothing
    Pairs,      // one or more KEY=VALUE, KEY one of `keys`, VALUE one of `values` (if any)
    One,        // exactly one of `keys`
    AtMostOne,  // none or one of `keys`
    File,       // exactly one file name
};

struct Command {
    const char* name;       // the words that pick it: "version", "console set"
    const char* arguments;  // its arguments in the usage text ("LIGHT=STATE..."), "" for none
    std::string help;
    const char* json;  // what it prints under --json, for the manual; nullptr: as without
    Arguments kind;
    std::vector<std::string> (*keys)();    // Pairs, One, AtMostOne: the words it takes
    std::vector<std::string> (*values)();  // Pairs: the values completed after KEY=, if any
    std::vector<const char*> options;      // of CommandOptions()
};

const std::vector<Command>& Commands();
// The command whose name is `name` ("console set"), or nullptr.
const Command* FindCommand(const std::string& name);
// True when `command` takes the option named `option`.
bool TakesOption(const Command& command, const std::string& option);

// The console's attributes in the order of their text form, with the names the text form, the
// command line and --json use.
struct ConsoleAttribute {
    const char* key;
    bool (quelt::iface::fenwari::ConsoleAttributes::*has)() const;
    int (quelt::iface::fenwari::ConsoleAttributes::*get)() const;
    void (quelt::iface::fenwari::ConsoleAttributes::*set)(int);
    void (quelt::iface::fenwari::ConsoleAttributes::*clear)();
};
const std::vector<ConsoleAttribute>& ConsoleAttributeTable();
std::vector<std::string> ConsoleAttributeNames();

}  // namespace fenwari_tools::ctl
