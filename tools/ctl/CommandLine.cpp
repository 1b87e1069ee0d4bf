/*
 * Turns a command line into a Request, or into a ParseResult that says why it is refused.
 * ParseCommandLine first sorts the whole line into options and words and keeps only the first
 * problem, so that a later --help can still win. It then checks the option values, picks the
 * command, checks that the command takes those options and reads its arguments, in that order. A
 * nonzero code from a helper means refusal, and the Request is filled along the way, so a refused
 * line may leave it partly filled.
 */
#include "ctl/CommandLine.h"

#include <climits>

#include "common/TextForms.h"

namespace fenwari_tools::ctl {

namespace {

// Hides the shared Refused, so that messages here need not name the program; Unknown is still the
// shared one, for messages that already list the choices.
ParseResult Refused(const std::string& problem) {
    return fenwari_tools::Refused("fenwari-ctl", problem);
}

std::string Got(const std::optional<std::string>& value) {
    return value ? ", got '" + *value + "'" : "";
}

bool AllDigits(const std::string& text, std::size_t from, std::size_t to) {
    // An empty range is no number: this is what refuses an empty text, a lone '-' and the missing
    // fraction of '5.'.
    if (from >= to) return false;
    for (std::size_t at = from; at < to; ++at)
        if (text[at] < '0' || text[at] > '9') return false;
    return true;
}

std::string Range(long long min, long long max) {
    return "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
}

ParseResult ParseOption(const Given& given, Request& request) {
    const std::string name = given.option->name;
    const auto& value = given.value;
    if (name == "--name") {
        if (!value || value->empty()) return Refused("--name needs a client name");
        request.name = *value;
    } else if (name == "--json") {
        request.format = Format::Json;
    } else if (name == "--settings") {
        if (!value || value->empty()) return Refused("--settings needs a file");
        request.settingsFile = *value;
    } else if (name == "--count") {
        // The upper bound lets the cast to int below keep the number: 2147483648 is refused here.
        const auto count = value ? ParseWhole(*value, 1, INT32_MAX) : std::nullopt;
        if (!count) return Refused("--count needs " + Range(1, INT32_MAX) + Got(value));
        request.count = static_cast<int>(*count);
    } else if (name == "--seconds") {
        const auto duration = value ? ParseSeconds(*value) : std::nullopt;
        if (!duration)
            return Refused("--seconds needs a number of seconds from 0.001 to " + std::to_string(kMaxSeconds) +
                           ", such as 10 or 0.5" + Got(value));
        request.duration = *duration;
    } else if (name == "--timeout") {
        const auto timeout = value ? ParseSeconds(*value) : std::nullopt;
        if (!timeout)
            return Refused("--timeout needs a number of seconds from 0.001 to " + std::to_string(kMaxSeconds) +
                           ", such as 10 or 0.5" + Got(value));
        request.timeout = *timeout;
    }
    return {};
}

std::optional<std::string> Listed(const std::vector<std::string>& names, const std::string& name) {
    for (const auto& candidate : names)
        if (candidate == name) return candidate;
    return std::nullopt;
}

// Splits KEY=VALUE; false without '='.
bool SplitPair(const std::string& argument, std::string& key, std::string& value) {
    // Only the first '=' splits: 'a=b=c' gives the key 'a' and the value 'b=c', and '=x' gives an
    // empty key, which is left to the caller's lookup.
    const std::size_t equals = argument.find('=');
    if (equals == std::string::npos) return false;
    key = argument.substr(0, equals);
    value = argument.substr(equals + 1);
    return true;
}

ParseResult ParsePair(const Command& command, const std::string& argument, Request& request) {
    const std::string form = std::string(command.arguments).substr(0, std::string(command.arguments).find("..."));
    std::string key, value;
    if (!SplitPair(argument, key, value)) return Refused("expected " + form + ", got '" + argument + "'");
    const std::string name = command.name;
    if (name == "lights") {
        const auto light = ParseLight(key);
        if (!light) return Unknown("unknown light '" + key + "'; lights: " + Join(LightNames(), ", "));
        const auto state = ParseLightState(value);
        if (!state) return Unknown("unknown light state '" + value + "'; states: " + Join(LightStateNames(), ", "));
        LightUpdate update;
        update.setLightName(*light);
        update.setState(*state);
        // Appended without a look at earlier pairs: a light named twice is in the list twice, in
        // the order of the line.
        request.updates.push_back(update);
    } else if (name == "flags") {
        if (!Listed(command.keys(), key))
            return Unknown("unknown flag '" + key + "'; flags: " + Join(command.keys(), ", "));
        if (value != "0" && value != "1") return Refused(key + " needs 0 or 1, got '" + value + "'");
        request.flags.emplace_back(key, value == "1");
    } else {  // console set
        // The pointer found here goes into the request, so ConsoleAttributeTable() must hand out a
        // table that stays in place after the loop.
        const ConsoleAttribute* attribute = nullptr;
        for (const auto& candidate : ConsoleAttributeTable())
            if (key == candidate.key) attribute = &candidate;
        if (!attribute)
            return Unknown("unknown console attribute '" + key +
                           "'; attributes: " + Join(ConsoleAttributeNames(), ", "));
        // Tested before the number and stored as an entry without a value, unlike an attribute
        // left off the line, which adds no entry.
        if (value == "none") {
            request.attributes.push_back({attribute, std::nullopt});
            return {};
        }
        const auto number = ParseWhole(value, INT32_MIN, INT32_MAX);
        if (!number) return Refused(key + " needs " + Range(INT32_MIN, INT32_MAX) + " or none, got '" + value + "'");
        request.attributes.push_back({attribute, static_cast<std::int32_t>(*number)});
    }
    return {};
}

ParseResult ParseArguments(const Command& command, const std::vector<std::string>& words, Request& request) {
    const std::string name = command.name;
    switch (command.kind) {
        case Arguments::None:
            if (!words.empty()) return Refused(name + " takes no arguments");
            return {};
        case Arguments::Pairs: {
            if (words.empty())
                return Refused(name + " needs " +
                               std::string(command.arguments).substr(0, std::string(command.arguments).find("...")) +
                               " pairs");
            for (const auto& word : words)
                if (auto result = ParsePair(command, word, request); result.code) return result;
            return {};
        }
        case Arguments::One: {  // button
            if (words.size() != 1) return Refused(name + " needs one " + command.arguments);
            const auto button = ParseButton(words[0]);
            if (!button) return Unknown("unknown button '" + words[0] + "'; buttons: " + Join(ButtonNames(), ", "));
            request.button = *button;
            return {};
        }
        case Arguments::AtMostOne: {  // multitouch
            const std::string choices = "possible, on or off";
            if (words.size() > 1) return Refused(name + " takes one of " + choices);
            if (!words.empty() && !Listed(command.keys(), words[0])) return Refused(name + " takes " + choices);
            request.mode = words.empty() ? "" : words[0];
            return {};
        }
        case Arguments::File:  // provide
            if (words.size() != 1 || words[0].empty()) return Refused(name + " needs one settings file");
            // The same field that --settings fills; arguments are read after the options, so this
            // value would replace that one.
            request.settingsFile = words[0];
            return {};
    }
    return {};
}

// The command the words begin with, and how many words its name took; nullptr with the problem.
const Command* PickCommand(const std::vector<std::string>& words, std::size_t& taken, ParseResult& problem) {
    if (words.empty()) {
        problem = Refused("a command is missing");
        return nullptr;
    }
    taken = 1;
    if (const Command* command = FindCommand(words[0])) return command;
    // A command of two words: its first word alone picks the first of them ("console": console get).
    const Command* first = nullptr;
    std::vector<std::string> seconds;
    for (const auto& command : Commands()) {
        const std::string name = command.name;
        // The space in the prefix makes it match whole first words: 'con' does not pick 'console
        // get'.
        if (name.rfind(words[0] + " ", 0) != 0) continue;
        if (!first) first = &command;
        seconds.push_back(name.substr(words[0].size() + 1));
    }
    if (!first) {
        problem = Refused("unknown command '" + words[0] + "'");
        return nullptr;
    }
    if (words.size() == 1) return first;
    if (const Command* command = FindCommand(words[0] + " " + words[1])) {
        taken = 2;
        return command;
    }
    std::string choices;
    for (std::size_t i = 0; i < seconds.size(); ++i)
        choices += (i == 0 ? "" : i + 1 == seconds.size() ? " or " : ", ") + seconds[i];
    problem = Refused(words[0] + " takes " + choices);
    return nullptr;
}

}  // namespace

// Accepts a minus only where min is negative, and otherwise nothing but digits: '+5' and ' 5' are
// refused, and so is '-5' when min is 0.
std::optional<long long> ParseWhole(const std::string& text, long long min, long long max) {
    const bool negative = !text.empty() && text[0] == '-' && min < 0;
    const std::size_t from = negative ? 1 : 0;
    if (!AllDigits(text, from, text.size())) return std::nullopt;
    // Accumulated as a negative number, whose range is the larger one.
    long long value = 0;
    for (std::size_t at = from; at < text.size(); ++at) {
        const int digit = text[at] - '0';
        // Tested before the multiplication, since signed overflow is undefined. The division
        // rounds towards zero: at value -922337203685477580 the digit 8 passes and gives exactly
        // LLONG_MIN, while for 9 the limit is -922337203685477579 and the text is refused.
        if (value < (LLONG_MIN + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // LLONG_MIN has no positive counterpart, so 9223372036854775808 without a minus must stop
        // here, before the negation would overflow.
        if (value == LLONG_MIN) return std::nullopt;
        value = -value;
    }
    if (value < min || value > max) return std::nullopt;
    return value;
}

// Reads the two sides of the point as whole numbers, without floating point: '1.5' is 1000 + 500
// milliseconds. Both sides need a digit, so '.5' and '5.' are refused.
std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& text) {
    const std::size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const auto seconds = ParseWhole(whole, 0, kMaxSeconds);
    if (!seconds) return std::nullopt;
    long long milliseconds = *seconds * 1000;
    if (point != std::string::npos) {
        if (!AllDigits(text, point + 1, text.size())) return std::nullopt;
        // The zeros make sure there are four digits to read: '5' becomes '50000' and gives 500.
        // The fourth digit rounds: '0.0005' gives 0 + 1 = 1 millisecond and '0.9996' gives 999 + 1
        // = 1000. Digits after the fourth have no effect.
        const std::string fraction = text.substr(point + 1) + "0000";
        milliseconds += std::stoi(fraction.substr(0, 3)) + (fraction[3] >= '5' ? 1 : 0);
    }
    // Checked once the fraction is in: '0' and '0.0004' both come to 0 and are refused, and so is
    // kMaxSeconds with a fraction of half a millisecond or more.
    if (milliseconds < 1 || milliseconds > kMaxSeconds * 1000) return std::nullopt;
    return std::chrono::milliseconds(milliseconds);
}

ParseResult ParseCommandLine(const std::vector<std::string>& arguments, Request& request) {
    std::vector<Given> options;
    std::vector<std::string> words;
    std::optional<ParseResult> problem;  // the first one met
    bool help = false;
    bool ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone '-' counts as a word, and after '--' so does everything else, even what begins
        // with '-'.
        if (ended || argument.size() < 2 || argument[0] != '-') {
            words.push_back(argument);
            continue;
        }
        if (argument == "--") {
            ended = true;
            continue;
        }
        // --option=VALUE as well as --option VALUE.
        const std::size_t equals = argument.rfind("--", 0) == 0 ? argument.find('=') : std::string::npos;
        // Without an '=' the position is npos and the name is the whole argument. Short forms are
        // not split, so '-x=1' is looked up as it stands.
        const std::string name = argument.substr(0, equals);
        const Option* option = FindOption(name);
        if (!option) {
            if (!problem) problem = Refused("unknown option '" + argument + "'");
            continue;
        }
        Given given{option, std::nullopt};
        if (equals != std::string::npos) {
            given.value = argument.substr(equals + 1);
            if (!option->value && !problem) problem = Refused(std::string(option->name) + " takes no value");
        } else if (option->value && i + 1 < arguments.size()) {
            // Takes the next argument whatever it looks like: '--name --help' makes '--help' the
            // name and asks for no help. At the end of the line the value stays unset, and
            // ParseOption refuses it.
            given.value = arguments[++i];
        }
        if (std::string(option->name) == "--help") {
            help = true;
            continue;
        }
        // Compares table entries, not the text given, so '--count 1 --count=2' is a repeat. --help
        // does not get this far and may be repeated.
        for (const auto& earlier : options)
            if (earlier.option == option && !problem) problem = Refused(std::string(option->name) + " is given twice");
        options.push_back(given);
    }
    // Help whatever else the line holds: it is what a puzzled user asks for.
    if (help) return {Parsed::Help, kDone, ""};
    if (problem) return *problem;

    for (const auto& given : options) {
        if (std::string(given.option->name) != "--version") continue;
        if (options.size() > 1 || !words.empty()) return Refused("--version takes no other arguments");
        return {Parsed::Version, kDone, ""};
    }

    // Values are checked before the command is known: a bad --count is reported even when the
    // command is unknown or does not take --count.
    for (const auto& given : options)
        if (auto result = ParseOption(given, request); result.code) return result;
    std::size_t taken = 0;
    ParseResult picked;
    const Command* command = PickCommand(words, taken, picked);
    if (!command) return picked;
    request.command = command->name;
    for (const auto& given : options) {
        // An option the command has no use for is refused rather than ignored, and the message
        // names the commands that do take it.
        if (TakesOption(*command, given.option->name)) continue;
        std::vector<std::string> takers;
        for (const auto& other : Commands())
            if (TakesOption(other, given.option->name)) takers.push_back(other.name);
        return Refused(std::string(given.option->name) + " is not an option of " + command->name + " (only of " +
                       Join(takers, " and ") + ")");
    }
    const std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(taken), words.end());
    if (auto result = ParseArguments(*command, rest, request); result.code) return result;
    // The help command ends as --help does, but only after its options and arguments have passed
    // the checks that --help skips.
    if (request.command == "help") return {Parsed::Help, kDone, ""};
    return {};
}

}  // namespace fenwari_tools::ctl
