// fenwari-ctl's command line (accepted and refused lines with the messages it prints), its numbers,
// its JSON lines, and the usage text, manual and completion written from its one table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/CommandLine.h"
#include "ctl/Commands.h"
#include "ctl/Documents.h"
#include "ctl/Output.h"

namespace {

using namespace fenwari_tools::ctl;
using namespace std::chrono_literals;
namespace fw = quelt::iface::fenwari;
using Words = std::vector<std::string>;

// Each word is put in single quotes, so an empty word or one with a leading space, such as ' 3',
// can still be seen in the message of a failed check.
std::string Show(const Words& words) {
    std::string line;
    for (const auto& word : words) line += " '" + word + "'";
    return "fenwari-ctl" + line;
}

// Clears the caller's Request before parsing. A test may therefore reuse one Request for several
// lines and still check defaults: whatever an earlier line stored is gone before the next is read.
ParseResult Parse(const Words& words, Request& request) {
    request = Request();
    return ParseCommandLine(words, request);
}

TEST(CtlCommandLine, AcceptsOptionsBeforeAndAfterTheCommand) {
    struct Case {
        Words words;
        std::string command;
        Format format;
        std::string name;
    };
    // A row without --name expects the name "fenwari-ctl", and "console" alone expects the same
    // command as "console get". In the row with "--name", "--json", the second word is taken as
    // the name's value, so the format stays Text. After "--" the word "signal" is still read as
    // the command.
    const Case cases[] = {
        {{"console", "get", "--json"}, "console get", Format::Json, "fenwari-ctl"},
        {{"--json", "console", "get"}, "console get", Format::Json, "fenwari-ctl"},
        {{"console", "--json", "get"}, "console get", Format::Json, "fenwari-ctl"},
        {{"console"}, "console get", Format::Text, "fenwari-ctl"},
        {{"version", "--name", "me"}, "version", Format::Text, "me"},
        {{"--name=me", "model", "--json"}, "model", Format::Json, "me"},
        {{"--name", "--json", "model"}, "model", Format::Text, "--json"},  // an option's value as given
        {{"--json", "--", "signal"}, "signal", Format::Json, "fenwari-ctl"},
    };
    // Every check prints the line it belongs to, since one loop runs all the rows and a failure
    // would otherwise not say which row it came from.
    for (const auto& c : cases) {
        Request request;
        const auto result = Parse(c.words, request);
        EXPECT_EQ(result.code, kDone) << Show(c.words) << ": " << result.problem;
        EXPECT_EQ(result.parsed, Parsed::Run) << Show(c.words);
        EXPECT_EQ(request.command, c.command) << Show(c.words);
        EXPECT_EQ(request.format, c.format) << Show(c.words);
        EXPECT_EQ(request.name, c.name) << Show(c.words);
    }
}

// One Request serves all the lines up to the loop over --timeout. This works because Parse resets
// it each time; without the reset, the checks for an empty mode and for zero durations could see
// values left by earlier lines.
TEST(CtlCommandLine, ReadsEachCommandsArguments) {
    Request request;
    // The option stands between two pairs on purpose: it must be lifted out without ending the
    // list of pairs or changing their order.
    ASSERT_EQ(Parse({"lights", "LIGHT_USB=LIGHTSTATE_BLINK", "--json", "LIGHT_GO_BUTTON=LIGHTSTATE_ON"}, request).code,
              kDone);
    // The size is asserted, not just expected, because the lines below index the vector and would
    // read past its end if a pair were missing.
    ASSERT_EQ(request.updates.size(), 2u);
    EXPECT_EQ(request.updates[0].getLightName(), fw::LIGHT_USB);
    EXPECT_EQ(request.updates[0].getState(), fw::LIGHTSTATE_BLINK);
    EXPECT_EQ(request.updates[1].getLightName(), fw::LIGHT_GO_BUTTON);

    ASSERT_EQ(Parse({"button", "BUTTON_SLEEP"}, request).code, kDone);
    EXPECT_EQ(request.button, fw::BUTTON_SLEEP);

    // The flags must come back in the order typed, third before first, and not in the order first,
    // second, third that the refusal message lists.
    ASSERT_EQ(Parse({"flags", "third=1", "first=0"}, request).code, kDone);
    EXPECT_EQ(request.flags, (std::vector<std::pair<std::string, bool>>{{"third", true}, {"first", false}}));

    // Covers a negative number, the word none and a leading zero. 060 must give 60: read as octal
    // it would give 48.
    ASSERT_EQ(Parse({"console", "set", "brightness=-5", "contrast=none", "refresh_rate=060"}, request).code, kDone);
    ASSERT_EQ(request.attributes.size(), 3u);
    // The key is compared as a C string; EXPECT_EQ on two char pointers would compare addresses
    // instead of text.
    EXPECT_STREQ(request.attributes[0].attribute->key, "brightness");
    EXPECT_EQ(request.attributes[0].value, -5);
    EXPECT_STREQ(request.attributes[1].attribute->key, "contrast");
    EXPECT_FALSE(request.attributes[1].value) << "none clears it";
    EXPECT_EQ(request.attributes[2].value, 60);

    ASSERT_EQ(Parse({"multitouch", "possible"}, request).code, kDone);
    EXPECT_EQ(request.mode, "possible");
    // Without an argument the line is still accepted, and the empty mode is what tells reading the
    // setting from changing it.
    ASSERT_EQ(Parse({"multitouch"}, request).code, kDone);
    EXPECT_EQ(request.mode, "") << "reads the setting";

    // Mixes both ways of giving a value, "--count 3" and "--seconds=0.5", with options on either
    // side of the command. Half a second becomes 500 milliseconds.
    ASSERT_EQ(Parse({"--count", "3", "watch", "--seconds=0.5", "--settings", "my.settings"}, request).code, kDone);
    EXPECT_EQ(request.count, 3);
    EXPECT_EQ(request.duration, 500ms);
    EXPECT_EQ(request.settingsFile, "my.settings");

    // After "--" a word that begins with dashes is an ordinary argument, here the settings file.
    // With the options left out both durations are 0ms. That value cannot be confused with a typed
    // one, because "--seconds 0" and "--timeout 0" are refused as below the least value of 0.001.
    ASSERT_EQ(Parse({"provide", "--", "--odd.settings"}, request).code, kDone) << "-- ends the options";
    EXPECT_EQ(request.settingsFile, "--odd.settings");
    EXPECT_EQ(request.duration, 0ms) << "no --seconds";
    EXPECT_EQ(request.timeout, 0ms) << "no --timeout";

    // --timeout belongs to every command, before or after it.
    for (const Words& words :
         {Words{"--timeout", "2", "version"}, Words{"lights", "LIGHT_USB=LIGHTSTATE_ON", "--timeout=2"},
          Words{"watch", "--seconds", "8", "--timeout", "2"}}) {
        // A Request of its own for each line, so a timeout of 2000ms can only come from the line
        // being checked.
        Request timed;
        ASSERT_EQ(Parse(words, timed).code, kDone) << Show(words);
        EXPECT_EQ(timed.timeout, 2000ms) << Show(words);
    }
}

// A request for help must be found even when something before it is wrong, so the parser cannot
// simply stop at the first mistake. The version option has no such precedence: "-V version" is
// refused in the next test.
TEST(CtlCommandLine, HelpWinsOverMistakesAndVersionStandsAlone) {
    // The fourth row holds an unknown option and a count that is not a number, and still expects
    // Help with the code kDone.
    const std::pair<Words, Parsed> cases[] = {
        {{"-h"}, Parsed::Help},
        {{"help"}, Parsed::Help},
        {{"frobnicate", "--help"}, Parsed::Help},
        {{"--bogus", "--count", "x", "-h"}, Parsed::Help},
        {{"-V"}, Parsed::Version},
        {{"--version"}, Parsed::Version},
    };
    for (const auto& [words, parsed] : cases) {
        Request request;
        const auto result = Parse(words, request);
        EXPECT_EQ(result.code, kDone) << Show(words) << ": " << result.problem;
        EXPECT_EQ(result.parsed, parsed) << Show(words);
    }
}

// Each row pairs a wrong line with the start of the message it must give. The rows also fix which
// mistake is reported when a line could be faulted in more than one way.
TEST(CtlCommandLine, RefusesMistakesSayingWhatIsWrong) {
    // Most messages end with this pointer to the help. The rows for unknown names leave it out and
    // expect the list of valid names instead.
    const std::string help = "; see fenwari-ctl --help";
    // "--name" at the end of the line and "--name=" with nothing after it count as the same
    // mistake. A word after "--" is no longer an option, so "--json" there is an unknown command.
    // An option given to the wrong command is answered with the full command name, "console get",
    // and with the commands that do take it.
    const std::pair<Words, std::string> cases[] = {
        {{}, "a command is missing" + help},
        {{"frobnicate"}, "unknown command 'frobnicate'" + help},
        {{"--nome", "x", "version"}, "unknown option '--nome'" + help},
        {{"-x"}, "unknown option '-x'" + help},
        {{"--", "--json"}, "unknown command '--json'" + help},
        {{"--name"}, "--name needs a client name" + help},
        {{"--name=", "version"}, "--name needs a client name" + help},
        {{"--json", "version", "--json"}, "--json is given twice" + help},
        {{"--json=yes", "version"}, "--json takes no value" + help},
        {{"-V", "version"}, "--version takes no other arguments" + help},
        {{"version", "--count", "3"}, "--count is not an option of version (only of watch)" + help},
        {{"console", "get", "--seconds", "1"},
         "--seconds is not an option of console get (only of watch and provide)" + help},
        {{"version", "extra"}, "version takes no arguments" + help},
        {{"watch", "extra"}, "watch takes no arguments" + help},
        {{"console", "bogus"}, "console takes get, set or signal" + help},
        {{"console", "get", "extra"}, "console get takes no arguments" + help},
        {{"console", "set"}, "console set needs KEY=VALUE pairs" + help},
        {{"console", "set", "brightness"}, "expected KEY=VALUE, got 'brightness'" + help},
        {{"console", "set", "colour=1"}, "unknown console attribute 'colour'; attributes: brightness, contrast, "},
        {{"lights"}, "lights needs LIGHT=STATE pairs" + help},
        {{"lights", "LIGHT_NOPE=LIGHTSTATE_ON"}, "unknown light 'LIGHT_NOPE'; lights: LIGHT_OPEN_TRAY_BUTTON, "},
        {{"lights", "LIGHT_USB=BLINK"}, "unknown light state 'BLINK'; states: LIGHTSTATE_OFF, LIGHTSTATE_ON, "},
        {{"flags", "first=1", "bogus=1"}, "unknown flag 'bogus'; flags: first, second, third"},
        {{"flags", "first=2"}, "first needs 0 or 1, got '2'" + help},
        {{"button"}, "button needs one BUTTON" + help},
        {{"button", "BUTTON_GO", "BUTTON_GO"}, "button needs one BUTTON" + help},
        {{"button", "BUTTON_NOPE"}, "unknown button 'BUTTON_NOPE'; buttons: BUTTON_OPEN_TRAY, "},
        {{"multitouch", "on", "off"}, "multitouch takes one of possible, on or off" + help},
        {{"multitouch", "maybe"}, "multitouch takes possible, on or off" + help},
        {{"provide"}, "provide needs one settings file" + help},
        {{"provide", "a", "b"}, "provide needs one settings file" + help},
        {{"watch", "--settings"}, "--settings needs a file" + help},
    };
    for (const auto& [words, problem] : cases) {
        Request request;
        const auto result = Parse(words, request);
        EXPECT_EQ(result.code, kUsageError) << Show(words);
        // Only the beginning is compared, because the lists of names run on past the text in the
        // table. The first names and their order are still checked, so reordering those tables
        // changes what is expected here.
        EXPECT_THAT(result.problem, ::testing::StartsWith(problem)) << Show(words);
    }
}

// Checks the number rules twice: through whole command lines with their messages, then directly on
// ParseWhole and ParseSeconds, where limits that no option uses can be tried.
TEST(CtlCommandLine, NumbersAreDecimalDigitsEverywhere) {
    // These texts state the accepted range, and the rows below add what follows: "; see" when the
    // value is missing, or ", got" and the word as typed when it is wrong.
    const std::string count = "--count needs a whole number from 1 to 2147483647";
    const std::string seconds = "--seconds needs a number of seconds from 0.001 to 31536000, such as 10 or 0.5";
    const std::string timeout = "--timeout needs a number of seconds from 0.001 to 31536000, such as 10 or 0.5";
    const std::string brightness = "brightness needs a whole number from -2147483648 to 2147483647 or none";
    // Many rows lie just outside a limit. 2147483648 is one more than the largest count, and
    // 31536000.001 is one millisecond too long. 0.0004 seconds is 0.4 milliseconds, which rounds
    // to none, while 0.0005 is accepted further down. Values such as -3 are taken as the option's
    // value and quoted, not mistaken for another option.
    const std::pair<Words, std::string> refused[] = {
        {{"watch", "--count"}, count + "; see"},
        {{"watch", "--count", "0"}, count + ", got '0'"},
        {{"watch", "--count", "-3"}, count + ", got '-3'"},
        {{"watch", "--count", "+3"}, count + ", got '+3'"},
        {{"watch", "--count", " 3"}, count + ", got ' 3'"},
        {{"watch", "--count", "3x"}, count + ", got '3x'"},
        {{"watch", "--count", "0x10"}, count + ", got '0x10'"},
        {{"watch", "--count", "2147483648"}, count + ", got '2147483648'"},
        {{"watch", "--count", "99999999999999999999999"}, count + ", got '99999999999999999999999'"},
        {{"watch", "--seconds", "1e3"}, seconds + ", got '1e3'"},
        {{"watch", "--seconds", "0x10"}, seconds + ", got '0x10'"},
        {{"watch", "--seconds", "inf"}, seconds + ", got 'inf'"},
        {{"watch", "--seconds", "-1"}, seconds + ", got '-1'"},
        {{"watch", "--seconds", "0"}, seconds + ", got '0'"},
        {{"watch", "--seconds", "0.0004"}, seconds + ", got '0.0004'"},
        {{"watch", "--seconds", ".5"}, seconds + ", got '.5'"},
        {{"watch", "--seconds", "5."}, seconds + ", got '5.'"},
        {{"watch", "--seconds", "1,5"}, seconds + ", got '1,5'"},
        {{"watch", "--seconds", "31536000.001"}, seconds + ", got '31536000.001'"},
        {{"--timeout", "0", "version"}, timeout + ", got '0'"},
        {{"--timeout", "1e3", "version"}, timeout + ", got '1e3'"},
        {{"--timeout", "-2", "version"}, timeout + ", got '-2'"},
        {{"version", "--timeout"}, timeout + "; see"},
        {{"console", "set", "brightness=0x10"}, brightness + ", got '0x10'"},
        {{"console", "set", "brightness="}, brightness + ", got ''"},
        {{"console", "set", "brightness=--5"}, brightness + ", got '--5'"},
        {{"console", "set", "brightness=1.5"}, brightness + ", got '1.5'"},
        {{"console", "set", "brightness=2147483648"}, brightness + ", got '2147483648'"},
        {{"console", "set", "brightness=-2147483649"}, brightness + ", got '-2147483649'"},
    };
    for (const auto& [words, problem] : refused) {
        Request request;
        const auto result = Parse(words, request);
        EXPECT_EQ(result.code, kUsageError) << Show(words);
        EXPECT_THAT(result.problem, ::testing::StartsWith(problem)) << Show(words);
    }

    // An empty value means that the text must be refused for the range min to max.
    struct Whole {
        std::string text;
        long long min, max;
        std::optional<long long> value;
    };
    // "11" is refused with a maximum of 10, and "-1" with a minimum of 0, but "-0" passes once the
    // minimum is negative. The smallest long long has a magnitude one greater than the largest, so
    // a parser that reads the digits as a positive number and then negates it would overflow on
    // that row.
    const Whole wholes[] = {
        {"0", 0, 10, 0},
        {"-0", -1, 10, 0},
        {"007", 0, 10, 7},
        {"10", 0, 10, 10},
        {"11", 0, 10, std::nullopt},
        {"-1", 0, 10, std::nullopt},  // no sign where negatives are not valid
        {"-", -10, 10, std::nullopt},
        {"", 0, 10, std::nullopt},
        {"9223372036854775807", LLONG_MIN, LLONG_MAX, LLONG_MAX},
        {"9223372036854775808", LLONG_MIN, LLONG_MAX, std::nullopt},
        {"-9223372036854775808", LLONG_MIN, LLONG_MAX, LLONG_MIN},
        {"-9223372036854775809", LLONG_MIN, LLONG_MAX, std::nullopt},
        {"-2147483648", INT32_MIN, INT32_MAX, INT32_MIN},
    };
    // The optionals are compared whole, so a wrong number and a wrong refusal both fail.
    for (const auto& w : wholes) EXPECT_EQ(ParseWhole(w.text, w.min, w.max), w.value) << "'" << w.text << "'";

    // Halves round up: 1.2345 seconds is 1234.5 milliseconds and gives 1235, and 0.0005 is half a
    // millisecond and gives 1, the shortest duration accepted. Leading zeros do not matter, so
    // 007.25 is 7250.
    const std::pair<std::string, std::chrono::milliseconds> durations[] = {
        {"10", 10000ms},    {"0.5", 500ms},
        {"007.25", 7250ms}, {"1.2345", 1235ms},           // rounded to milliseconds
        {"0.0005", 1ms},    {"31536000", 31536000000ms},  // the bounds
    };
    for (const auto& [text, duration] : durations) EXPECT_EQ(ParseSeconds(text), duration) << text;
}

TEST(CtlOutput, JsonLinesCarryTextFormsNumbersAndNulls) {
    // Only two attributes are set; the other seven must still appear, as null. The whole line is
    // compared, so the order of the keys counts as well.
    fw::ConsoleAttributes attributes;
    attributes.setBrightness(42);
    attributes.setRefreshRate(-60);
    EXPECT_EQ(AttributesLine(Format::Json, attributes),
              R"({"brightness":42,"contrast":null,"sharpness":null,"horizontal_position":null,)"
              R"("vertical_position":null,"horizontal_size":null,"vertical_size":null,"refresh_rate":-60,)"
              R"("debounce_value":null})");

    // The code, the MRI and the message each hold a character that JSON must escape: a quote, a
    // backslash and a line break. An unescaped line break would also split the record over two
    // lines. In the raw strings below, the backslashes are part of the expected output.
    fw::Error error;
    error.setErrorType(fw::ERRORTYPE_ORE);
    error.setCode("E\"9");
    error.setMri("MRI\\9");
    error.setMessage("cover\nopen");
    EXPECT_EQ(StateNotificationLine(Format::Json, {error}),
              R"({"event":"notifyPeripheralsState","errors":[{"error_type":"ERRORTYPE_ORE","code":"E\"9",)"
              R"("mri":"MRI\\9","message":"cover\nopen"}]})");
    // An empty list is written as [], not as null and not left out.
    EXPECT_EQ(StateNotificationLine(Format::Json, {}), R"({"event":"notifyPeripheralsState","errors":[]})");

    fw::LightUpdate update;
    update.setLightName(fw::LIGHT_USB);
    update.setState(fw::LIGHTSTATE_BLINK);
    // The same update is passed twice and must appear twice: repeated entries are neither merged
    // nor dropped.
    EXPECT_EQ(LightNotificationLine(Format::Json, {update, update}),
              R"({"event":"notifyLightUpdates","light_updates":[{"light_name":"LIGHT_USB","state":"LIGHTSTATE_BLINK"},)"
              R"({"light_name":"LIGHT_USB","state":"LIGHTSTATE_BLINK"}]})");
    // Flags are JSON booleans but 1 and 0 in text, the form in which the command line takes them.
    // A flag that was not sent, here second, is not mentioned.
    EXPECT_EQ(SentFlagsLine(Format::Json, {{"first", true}, {"third", false}}),
              R"({"sent":"flags","first":true,"third":false})");
    EXPECT_EQ(SentFlagsLine(Format::Text, {{"first", true}, {"third", false}}), "flags first=1 third=0");
    // The new setting comes first and the previous one second. When both are equal, the text form
    // says that nothing changed.
    EXPECT_EQ(MultiTouchSetLine(Format::Json, true, false), R"({"multitouch":true,"was":false})");
    EXPECT_EQ(MultiTouchSetLine(Format::Text, true, true), "multi-touch on (unchanged)");
    EXPECT_EQ(NumberLine(Format::Json, "model", 1200), R"({"model":1200})");
    EXPECT_EQ(AnsweredLine(Format::Json, "wsd", "getXAddress"),
              R"({"event":"answered","settings":"wsd","query":"getXAddress"})");
}

// The usage text, the manual and the completion are written from the same table: each names every
// command and option of it.
TEST(CtlDocuments, EveryCommandAndOptionIsInTheUsageTheManualAndTheCompletion) {
    const std::string usage = UsageText();
    // The usage is read line by line to hold every line to 80 columns.
    std::istringstream lines(usage);
    std::string line;
    while (std::getline(lines, line)) EXPECT_LE(line.size(), 80u) << line;

    // The version is an argument of the manual, so a made-up one shows that it reaches the page.
    const std::string manual = ManPage("1.2.3");
    const std::string completion = BashCompletion();
    EXPECT_NE(manual.find("\"fenwari 1.2.3\""), std::string::npos);
    // The words completed first: the commands.
    const std::string before = "\"\") _fenwari_ctl_reply \"";
    const std::size_t from = completion.find(before);
    // Must stop the test here: adding to npos wraps round, and the words would then be cut from
    // some unrelated part of the script.
    ASSERT_NE(from, std::string::npos);
    // Takes the text from the marker up to the next quote. The spaces added at both ends let the
    // first and the last word be searched as " word " like the others, so a command cannot pass by
    // being part of a longer word.
    const std::string commandWords =
        " " +
        completion.substr(from + before.size(), completion.find('"', from + before.size()) - from - before.size()) +
        " ";
    for (const auto& command : Commands()) {
        const std::string name = command.name;
        EXPECT_NE(usage.find("\n  " + name), std::string::npos) << name;
        // In the manual a hyphen of a command name is written as a backslash and a hyphen, so the
        // name is converted before the search.
        std::string roffName;
        for (char c : name) roffName += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(manual.find(".TP\n\\fB" + roffName + "\\fR"), std::string::npos) << name;
        // Only the first word is offered at this point, so "console get" is looked for as
        // "console". For a name without a space, find gives npos and substr keeps the whole name.
        const std::string first = name.substr(0, name.find(' '));
        EXPECT_NE(commandWords.find(" " + first + " "), std::string::npos) << name;
    }
    for (const auto* table : {&GlobalOptions(), &CommandOptions()}) {
        for (const auto& option : *table) {
            const std::string name = option.name;
            // An option may have no short name. With one, the usage must show it before the long
            // name, joined by a comma and a space; without one, the long name follows the two
            // spaces directly.
            EXPECT_NE(
                usage.find("  " + std::string(option.shortName ? option.shortName + std::string(", ") : "") + name),
                std::string::npos)
                << name;
            // substr(2) drops the two leading dashes, which are put back in their escaped form.
            EXPECT_NE(manual.find("\\fB\\-\\-" + name.substr(2) + "\\fR"), std::string::npos) << name;
            EXPECT_NE(completion.find(name), std::string::npos) << name;
        }
    }
    // The usage must also list each exit code with its meaning, so a code added to that table is
    // checked without changing this test.
    for (const auto& code : ExitCodes())
        EXPECT_NE(usage.find("  " + std::to_string(code.code) + " " + code.meaning), std::string::npos);
}

}  // namespace
