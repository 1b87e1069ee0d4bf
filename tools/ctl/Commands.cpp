#include "ctl/Commands.h"

#include "common/TextForms.h"

namespace fenwari_tools::ctl {

namespace {

using quelt::iface::fenwari::ConsoleAttributes;

// ParsePair checks keys against this list through the command's row and quotes it when a key is
// unknown.
std::vector<std::string> FlagNames() {
    return {"first", "second", "third"};
}
// Does not decide what is accepted: ParsePair compares with "0" and "1" itself, so a change here
// needs one there.
std::vector<std::string> FlagValues() {
    return {"0", "1"};
}
std::vector<std::string> AttributeValues() {
    return {"none"};  // or a number, which is not completed
}
// The words that ParseArguments accepts after multitouch. Giving none is allowed too and is not
// listed.
std::vector<std::string> MultiTouchModes() {
    return {"possible", "on", "off"};
}

}  // namespace

const std::vector<ExitCode>& ExitCodes() {
    static const std::vector<ExitCode> codes = {
        {kDone, "done (watch and provide also when ended by SIGINT or SIGTERM)"},
        {kTimedOut, "fewer notifications than --count arrived"},
        {kUsageError, "usage error or unknown name"},
        {kNotRunning, "service not running"},
        {kBadSettings, "settings file unreadable or malformed"},
        {kServiceStopped, "the service stopped while in use"},
        {kInterrupted, "interrupted by SIGINT or SIGTERM before the service answered"},
        {kNoAnswer, "no answer within --timeout or --seconds, or a withdrawal not done in time"},
        {kProviderReleased, "the service let go of a provider given to it (it refused it)"},
    };
    return codes;
}

const std::vector<Option>& GlobalOptions() {
    static const std::vector<Option> options = {
        {"--name", nullptr, "CLIENT", "name this client at the service (default fenwari-ctl)"},
        {"--json", nullptr, nullptr, "print each result, notification and answered query as one JSON object a line"},
        {"--timeout", nullptr, "S",
         "give up when the service has not answered within S seconds (as for --seconds): the whole command, or "
         "for watch and provide their registration and their withdrawal each; without it a command waits as long "
         "as the service takes, but watch and provide withdraw within 5 s at their end (and see --seconds)"},
        HelpOption(),
        VersionOption(),
    };
    return options;
}

const std::vector<Option>& CommandOptions() {
    static const std::vector<Option> options = {
        {"--settings", nullptr, "FILE", "also provide the SNMP and WSD settings of FILE"},
        {"--count", nullptr, "N", "end once N notifications arrived (1 to 2147483647)"},
        {"--seconds", nullptr, "S",
         "end S seconds after the start, connecting and registering included, and withdraw within a second more, "
         "whatever the service does (decimal digits, maybe with a fraction such as 0.5; from 0.001 to 31536000)"},
    };
    return options;
}

// Matches a full spelling only, long or short, and returns the row itself, which ParseCommandLine
// compares to find repeated options.
const Option* FindOption(const std::string& name) {
    // Goes over the addresses of the tables: a list of the vectors themselves would copy them, and
    // the returned pointer would dangle.
    for (const auto* table : {&GlobalOptions(), &CommandOptions()})
        for (const auto& option : *table)
            if (name == option.name || (option.shortName && name == option.shortName)) return &option;
    return nullptr;
}

// The order of the rows matters: "console get" has to stay the first console command, since
// PickCommand takes the first match for "console" alone. A new command with Arguments::Pairs also
// needs a branch in ParsePair, which treats any name other than lights and flags as console set.
// The "..." in the second column is cut off for error messages, and the last column holds the long
// names of the command's own options.
const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {"lights",
         "LIGHT=STATE...",
         "set lights, e.g. LIGHT_USB=LIGHTSTATE_BLINK",
         R"({"sent":"updateLights","light_updates":[{"light_name":"LIGHT_USB","state":"LIGHTSTATE_BLINK"}]})",
         Arguments::Pairs,
         LightNames,
         LightStateNames,
         {}},
        {"button",
         "BUTTON",
         "send a button, e.g. BUTTON_GO; the service treats it as pressed at the panel and tells every client's "
         "button observers",
         R"({"sent":"sendButton","button":"BUTTON_GO"})",
         Arguments::One,
         ButtonNames,
         nullptr,
         {}},
        {"flags",
         "NAME=0|1...",
         "set the session flags first, second and third",
         R"({"sent":"flags","first":true,"third":false})",
         Arguments::Pairs,
         FlagNames,
         FlagValues,
         {}},
        {"signal", "", "signal the session", R"({"sent":"signalSession"})", Arguments::None, nullptr, nullptr, {}},
        {"console get",
         "",
         "print the console attributes (so does console alone)",
         R"({"brightness":42,"contrast":null,...,"debounce_value":null})",
         Arguments::None,
         nullptr,
         nullptr,
         {}},
        {"console set",
         "KEY=VALUE...",
         "set console attributes, each to a whole number (decimal digits, - before a negative one) or to none, "
         "which clears it; then print them; keys: " +
             Join(ConsoleAttributeNames(), ", "),
         "the attributes as console get prints them",
         Arguments::Pairs,
         ConsoleAttributeNames,
         AttributeValues,
         {}},
        {"console signal",
         "",
         "signal the console",
         R"({"sent":"signalConsole"})",
         Arguments::None,
         nullptr,
         nullptr,
         {}},
        {"version",
         "",
         "print the console's version number",
         R"({"version":3})",
         Arguments::None,
         nullptr,
         nullptr,
         {}},
        {"model", "", "print the console's model number", R"({"model":1200})", Arguments::None, nullptr, nullptr, {}},
        {"multitouch",
         "[possible|on|off]",
         "print the console's multi-touch setting, or whether it can take it, or set it on or off and say what "
         "changed",
         R"({"multitouch":true}, {"multitouch_possible":false}, {"multitouch":true,"was":false})",
         Arguments::AtMostOne,
         MultiTouchModes,
         nullptr,
         {}},
        {"watch",
         "",
         "print notifications as they arrive until N arrived, S seconds passed, SIGINT or SIGTERM; with --settings "
         "provide the settings of FILE meanwhile",
         R"({"event":"notifyButton","button":"BUTTON_GO"}, and {"event":"watching"} first)",
         Arguments::None,
         nullptr,
         nullptr,
         {"--settings", "--count", "--seconds"}},
        {"provide",
         "FILE",
         "provide the SNMP and WSD settings of FILE and answer the service's queries until S seconds passed, "
         "SIGINT or SIGTERM; the service does not answer a registration, but one it refuses it lets go of at once, "
         "which ends the command with exit code 8",
         R"({"event":"providing","settings":"snmp"}, {"event":"answered","settings":"snmp","query":"getEnabled"})",
         Arguments::File,
         nullptr,
         nullptr,
         {"--seconds"}},
        {"help", "", "print this text", nullptr, Arguments::None, nullptr, nullptr, {}},
    };
    return commands;
}

// Wants the whole name with its single space, as in "console set". For "console" it returns
// nullptr, and PickCommand looks for the second word.
const Command* FindCommand(const std::string& name) {
    for (const auto& command : Commands())
        if (name == command.name) return &command;
    return nullptr;
}

// Expects the long name: "--version" is found among the global options, "-V" is not.
bool TakesOption(const Command& command, const std::string& option) {
    for (const auto& own : command.options)
        if (option == own) return true;
    for (const auto& global : GlobalOptions())
        if (option == global.name) return true;
    return false;
}

// Each row ties a key to the four member functions that test, read, set and clear one attribute,
// so code can handle them all in one loop. The four must belong to the same attribute; as their
// types match across rows, the compiler would not notice a mix-up. The parser uses only the key
// and passes the row on in the Request. The row order is also the order of the names in the help
// text and in the message for an unknown key.
const std::vector<ConsoleAttribute>& ConsoleAttributeTable() {
    using A = ConsoleAttributes;
    static const std::vector<ConsoleAttribute> table = {
        {"brightness", &A::hasBrightness, &A::getBrightness, &A::setBrightness, &A::clearBrightness},
        {"contrast", &A::hasContrast, &A::getContrast, &A::setContrast, &A::clearContrast},
        {"sharpness", &A::hasSharpness, &A::getSharpness, &A::setSharpness, &A::clearSharpness},
        {"horizontal_position", &A::hasHorizontalPosition, &A::getHorizontalPosition, &A::setHorizontalPosition,
         &A::clearHorizontalPosition},
        {"vertical_position", &A::hasVerticalPosition, &A::getVerticalPosition, &A::setVerticalPosition,
         &A::clearVerticalPosition},
        {"horizontal_size", &A::hasHorizontalSize, &A::getHorizontalSize, &A::setHorizontalSize,
         &A::clearHorizontalSize},
        {"vertical_size", &A::hasVerticalSize, &A::getVerticalSize, &A::setVerticalSize, &A::clearVerticalSize},
        {"refresh_rate", &A::hasRefreshRate, &A::getRefreshRate, &A::setRefreshRate, &A::clearRefreshRate},
        {"debounce_value", &A::hasDebounceValue, &A::getDebounceValue, &A::setDebounceValue, &A::clearDebounceValue},
    };
    return table;
}

// Built from the table, so a new row appears in the help, the key check and the error message
// without further changes.
std::vector<std::string> ConsoleAttributeNames() {
    std::vector<std::string> names;
    for (const auto& attribute : ConsoleAttributeTable()) names.push_back(attribute.key);
    return names;
}

}  // namespace fenwari_tools::ctl
