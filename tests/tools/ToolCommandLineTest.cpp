// The command lines of fenwari-panel and fenwari-monitor (accepted and refused lines with the
// messages they print; the monitor's filters against the names the decoder gives calls), and the
// usage texts and manual pages written from their tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/Decoder.h"
#include "monitor/CommandLine.h"
#include "panel/CommandLine.h"
#include "panel/Commands.h"

namespace {

namespace panel = fenwari_tools::panel;
namespace monitor = fenwari_tools::monitor_view;
namespace protocol = quelt::iface::fenwari::protocol;
using fenwari_tools::Parsed;
using fenwari_tools::ParseResult;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Words = std::vector<std::string>;

// Each word is printed in its own quotes, so an empty word or one with a space in it stays visible
// when a case fails: {"--method", ""} shows as fenwari-monitor '--method' ''.
std::string Show(const std::string& program, const Words& words) {
    std::string line = program;
    for (const auto& word : words) line += " '" + word + "'";
    return line;
}

// The request is reset before the parse, so whatever a test reads from it afterwards comes from
// these words or from the defaults, never from an earlier line parsed into the same object.
ParseResult ParsePanel(const Words& words, panel::Request& request) {
    request = panel::Request();
    return panel::ParseCommandLine(words, request);
}

// Resets the request as ParsePanel does. ReadsEveryOption depends on this: it fills one request
// with every option, then parses an empty line into the same object and expects the defaults back.
ParseResult ParseMonitor(const Words& words, monitor::Request& request) {
    request = monitor::Request();
    return monitor::ParseCommandLine(words, request);
}

TEST(PanelCommandLine, TakesItsOptionsHelpAndVersion) {
    struct Case {
        Words words;
        Parsed parsed;
        bool noTerminal;
    };
    // An empty line and a lone "--" both mean a plain run, since nothing follows the "--" to be
    // taken as an argument. In the last row --help comes after two words that would each be
    // refused alone, and the line is still accepted as a request for help.
    const Case cases[] = {
        {{}, Parsed::Run, false},
        {{"--no-terminal"}, Parsed::Run, true},
        {{
             "--",
         },
         Parsed::Run,
         false},
        {{"-V"}, Parsed::Version, false},
        {{"--version"}, Parsed::Version, false},
        {{"-h"}, Parsed::Help, false},
        {{"--help"}, Parsed::Help, false},
        {{"--bogus", "extra", "--help"}, Parsed::Help, false},  // help wins over mistakes
    };
    for (const auto& c : cases) {
        panel::Request request;
        const auto result = ParsePanel(c.words, request);
        // Help and version lines also end with kDone. The code only separates accepted lines from
        // refused ones, and the parsed value tells which of the three things an accepted line asks
        // for.
        EXPECT_EQ(result.code, panel::kDone) << Show("fenwari-panel", c.words) << ": " << result.problem;
        EXPECT_EQ(result.parsed, c.parsed) << Show("fenwari-panel", c.words);
        EXPECT_EQ(request.noTerminal, c.noTerminal) << Show("fenwari-panel", c.words);
    }
}

TEST(PanelCommandLine, RefusesMistakesPointingToHelp) {
    const std::string help = "; see fenwari-panel --help";
    // Option letters are case-sensitive, so -v is unknown while -V is the version. After "--"
    // every word counts as an argument, even one spelled like a known option. The version clash is
    // reported in either order, and the message says --version although the line had -V.
    const std::pair<Words, std::string> cases[] = {
        {{"--bogus"}, "unknown option '--bogus'" + help},
        {{"-v"}, "unknown option '-v'" + help},
        {{"extra"}, "unexpected argument 'extra'" + help},
        {{"--", "--no-terminal"}, "unexpected argument '--no-terminal'" + help},
        {{"--no-terminal=yes"}, "--no-terminal takes no value" + help},
        {{"--no-terminal", "--no-terminal"}, "--no-terminal is given twice" + help},
        {{"-V", "--no-terminal"}, "--version takes no other arguments" + help},
        {{"--no-terminal", "-V"}, "--version takes no other arguments" + help},
    };
    for (const auto& [words, problem] : cases) {
        panel::Request request;
        const auto result = ParsePanel(words, request);
        EXPECT_EQ(result.code, panel::kUsageError) << Show("fenwari-panel", words);
        EXPECT_EQ(result.problem, problem) << Show("fenwari-panel", words);
    }
}

TEST(MonitorCommandLine, ReadsEveryOption) {
    monitor::Request request;
    // Both ways of giving a value are mixed here: as the next word, and joined with "=" as in
    // --interface=ServerSession. In "4,!5" the plain item goes to the filter's only list and the
    // item marked with "!" goes to its except list, without the mark.
    const Words words = {"--json",
                         "--wide",
                         "--bytes",
                         "--client",
                         "me",
                         "--interface=ServerSession",
                         "--method",
                         "updateLights",
                         "--seconds",
                         "0.5",
                         "--service",
                         "OTHER",
                         "--connection",
                         "4,!5",
                         "--pid",
                         "!77",
                         "--slower-than",
                         "1.5ms",
                         "--problems",
                         "--snap",
                         "100"};
    const auto result = ParseMonitor(words, request);
    // An assertion rather than an expectation: the checks below read fields of the request, which
    // would say little after a refused line.
    ASSERT_EQ(result.code, monitor::kDone) << result.problem;
    EXPECT_EQ(result.parsed, Parsed::Run);
    EXPECT_TRUE(request.view.json);
    EXPECT_TRUE(request.view.wide);
    EXPECT_TRUE(request.view.bytes);
    using Names = std::vector<std::string>;
    EXPECT_EQ(request.view.client.only, Names{"me"});
    EXPECT_EQ(request.view.interfaceName.only, Names{"ServerSession"});
    EXPECT_EQ(request.view.method.only, Names{"updateLights"});
    EXPECT_EQ(request.view.connection.only, Names{"4"});
    EXPECT_EQ(request.view.connection.except, Names{"5"});
    EXPECT_EQ(request.view.pid.except, Names{"77"});
    // 1.5 ms is 1.5 x 1,000,000 = 1,500,000 ns; the fraction is scaled by its unit and not cut to
    // whole milliseconds first.
    EXPECT_EQ(request.view.slowerThanNs, 1500000);
    EXPECT_TRUE(request.view.problems);
    EXPECT_EQ(request.snap, 100u);
    // Comparing a floating-point value exactly works here because 0.5 has an exact binary form. A
    // value such as 0.1 would depend on how the parser rounds it.
    EXPECT_EQ(request.seconds, 0.5);
    EXPECT_EQ(request.service, "OTHER");

    // From here on the same request is parsed into again, to pin the defaults that hold when an
    // option is not given.
    ASSERT_EQ(ParseMonitor({}, request).code, monitor::kDone);
    EXPECT_FALSE(request.view.json);
    EXPECT_TRUE(request.view.interfaceName.Empty()) << "no filter";
    // -1 stands for no time limit. Zero cannot serve for that, because "--slower-than 0ms" is an
    // accepted line that stores 0.
    EXPECT_EQ(request.view.slowerThanNs, -1);
    EXPECT_FALSE(request.view.problems);
    EXPECT_EQ(request.snap, ostrel_standin::kMonitorCallBytes) << "the copy as before";
    EXPECT_EQ(request.seconds, 0) << "until stopped";
    EXPECT_EQ(request.service, "FENWARI");

    EXPECT_EQ(ParseMonitor({"-V"}, request).parsed, Parsed::Version);
    EXPECT_EQ(ParseMonitor({"--version"}, request).parsed, Parsed::Version);
    // An interface name that would be refused alone does not stop -h, so help wins over bad option
    // values as well as over unknown options.
    EXPECT_EQ(ParseMonitor({"--interface", "Nope", "-h"}, request).parsed, Parsed::Help) << "help wins";
}

TEST(MonitorCommandLine, FiltersTakeTheProtocolsNamesAndRefuseOthersListingThem) {
    // Interface names pass with or without their leading I. A method is checked against the chosen
    // interface when there is one, so the pairs matter: getEnabled belongs to two interfaces and
    // must pass with each, and versionQuery passes with IPeripherals but is refused with IConsole
    // in the table below.
    const std::pair<Words, bool> accepted[] = {
        {{"--interface", "IServerSession"}, true},
        {{"--interface", "ServerSession"}, true},
        {{"--interface", "IWsdPrintSettings"}, true},
        {{"--method", "registerClient"}, true},
        {{"--method", "release"}, true},
        {{"--method", "versionQuery"}, true},
        {{"--interface", "Console", "--method", "getAttributes"}, true},
        {{"--interface", "ISnmpSettings", "--method", "getEnabled"}, true},  // a name of two interfaces
        {{"--interface", "IWsdPrintSettings", "--method", "getEnabled"}, true},
        {{"--interface", "IConsole", "--method", "release"}, true},
        {{"--interface", "IPeripherals", "--method", "versionQuery"}, true},
    };
    for (const auto& [words, ok] : accepted) {
        monitor::Request request;
        const auto result = ParseMonitor(words, request);
        EXPECT_EQ(result.code, monitor::kDone) << Show("fenwari-monitor", words) << ": " << result.problem;
    }

    // These are only the beginnings of the lists, matched with StartsWith below. They fix the
    // wording and the order of the first names, so a new interface or method placed among them
    // changes these strings, while one added later does not.
    const std::string interfaces = "; interfaces: IPeripherals, IServerSession, IButtonNotifications, ";
    const std::string methods = "; methods: versionQuery, release, addRef, registerClient, ";
    const std::pair<Words, std::string> refused[] = {
        {{"--interface", "Nope"}, "unknown interface 'Nope'" + interfaces},
        {{"--interface", "iserversession"}, "unknown interface 'iserversession'" + interfaces},
        {{"--interface", "IIServerSession"}, "unknown interface 'IIServerSession'" + interfaces},
        {{"--interface", "I"}, "unknown interface 'I'" + interfaces},
        {{"--method", "nope"}, "unknown method 'nope'" + methods},
        {{"--method", "UpdateLights"}, "unknown method 'UpdateLights'" + methods},
        {{"--interface", "IConsole", "--method", "registerClient"},
         "IConsole has no method 'registerClient'; its methods: release, addRef, getAttributes, "},
        {{"--interface", "SnmpSettings", "--method", "getXAddress"},
         "ISnmpSettings has no method 'getXAddress'; its methods: release, addRef, getEnabled, "},
        {{"--interface", "IConsole", "--method", "versionQuery"}, "IConsole has no method 'versionQuery'"},
    };
    for (const auto& [words, problem] : refused) {
        monitor::Request request;
        const auto result = ParseMonitor(words, request);
        EXPECT_EQ(result.code, monitor::kUsageError) << Show("fenwari-monitor", words);
        EXPECT_THAT(result.problem, StartsWith(problem)) << Show("fenwari-monitor", words);
        // A refused name is answered with the names that would be accepted, so these messages must
        // not also end with the pointer to --help that other mistakes get.
        EXPECT_THAT(result.problem, Not(HasSubstr("--help"))) << "the list says what would do";
    }
    // The prefix checks above would pass on a shortened list. Looking for a name outside those
    // prefixes shows that the list goes on past its first entries.
    monitor::Request request;
    EXPECT_THAT(ParseMonitor({"--interface", "Nope"}, request).problem, HasSubstr(", IWsdPrintSettings"))
        << "the whole list";
}

TEST(MonitorCommandLine, FiltersTakeSeveralValuesAndValuesToHide) {
    using Names = std::vector<std::string>;
    // Within one list, plain and "!" items may come in any order and each side keeps the order
    // typed: "a,!b,c" gives only = a, c and except = b.
    const struct {
        Words words;
        Names only;
        Names except;
    } cases[] = {
        {{"--client", "a,b"}, {"a", "b"}, {}},
        {{"--client", "!a"}, {}, {"a"}},
        {{"--client", "a,!b,c"}, {"a", "c"}, {"b"}},
        {{"--method", "!getVersion,!release"}, {}, {"getVersion", "release"}},
        {{"--interface", "Console,!IPeripherals"}, {"Console"}, {"IPeripherals"}},
    };
    for (const auto& c : cases) {
        monitor::Request request;
        const auto result = ParseMonitor(c.words, request);
        // A failed assertion leaves the whole test, not just this turn of the loop, so the
        // remaining rows and the checks further down do not run.
        ASSERT_EQ(result.code, monitor::kDone) << Show("fenwari-monitor", c.words) << ": " << result.problem;
        const auto& view = request.view;
        // The filter to inspect is picked by the first word of the row. Anything but --client and
        // --method falls through to the interface filter, so a row for another option needs its
        // own branch here.
        const auto& filter = c.words[0] == "--client"   ? view.client
                             : c.words[0] == "--method" ? view.method
                                                        : view.interfaceName;
        EXPECT_EQ(filter.only, c.only) << Show("fenwari-monitor", c.words);
        EXPECT_EQ(filter.except, c.except) << Show("fenwari-monitor", c.words);
    }
    // Each unit is turned into nanoseconds: 5us is 5 x 1,000 = 5,000 and 1.5s is 1,500,000,000.
    // "0ms" is a valid limit of 0 and must stay distinct from the -1 that means no limit.
    const struct {
        const char* words;
        std::int64_t ns;
    } times[] = {{"250ns", 250}, {"5us", 5000}, {"5ms", 5000000}, {"1.5s", 1500000000}, {"0ms", 0}};
    for (const auto& t : times) {
        monitor::Request request;
        ASSERT_EQ(ParseMonitor({"--slower-than", t.words}, request).code, monitor::kDone) << t.words;
        EXPECT_EQ(request.view.slowerThanNs, t.ns) << t.words;
    }
    // Each name of a list is checked; a method must be one of an interface shown.
    const std::pair<Words, std::string> refused[] = {
        {{"--method", "getVersion,nope"}, "unknown method 'nope'; methods: "},
        {{"--method", "!nope"}, "unknown method 'nope'; methods: "},
        {{"--interface", "Console,!Nope"}, "unknown interface 'Nope'; interfaces: "},
        {{"--interface", "Console,ServerSession", "--method", "registerClient"},
         "these interfaces have no method 'registerClient'; their methods: release, addRef, getAttributes, "},
    };
    // The refused name is quoted without its "!", so "!nope" and "nope" give the same message.
    // With several interfaces the wording turns plural and the methods of those interfaces are
    // offered together.
    for (const auto& [words, problem] : refused) {
        monitor::Request request;
        const auto result = ParseMonitor(words, request);
        EXPECT_EQ(result.code, monitor::kUsageError) << Show("fenwari-monitor", words);
        EXPECT_THAT(result.problem, StartsWith(problem)) << Show("fenwari-monitor", words);
    }
    // With several interfaces a method need not belong to all of them. Names to hide go through
    // the same check, so getVersion has to be a method of at least one of the two as well.
    monitor::Request request;
    EXPECT_EQ(
        ParseMonitor({"--interface", "Console,ServerSession", "--method", "updateLights,!getVersion"}, request).code,
        monitor::kDone)
        << "a method of one of them";
}

// The names the filters take are those the decoder gives the calls that the view filters: every
// method id of the protocol, and nothing else.
TEST(MonitorCommandLine, EveryNameItTakesIsOneThatTheDecoderGivesACall) {
    // The highest method id of any interface sets how far the loop below has to go, so a longer
    // protocol table is covered without a change here.
    std::int32_t last = 0;
    for (const protocol::InterfaceInfo* info : protocol::kInterfaces) last = std::max(last, info->lastMethodId);
    std::vector<std::string> decoded;
    // Goes eight ids past the last one, so a name that the decoder gave to an id just beyond the
    // protocol would also have to be accepted by the filters.
    for (std::int32_t id = 0; id <= last + 8; ++id) {
        std::uint8_t header[protocol::kRequestHeaderSize] = {};
        // The method id sits at byte 5 of the request header, which is not aligned for a 32-bit
        // value, so it is copied in rather than written through a pointer. The other header bytes
        // stay zero.
        std::memcpy(header + 5, &id, sizeof id);
        const auto call = fenwari_tools::calls::DecodeRequest(header, sizeof header);
        // An empty method means that the decoder has no name for this id. Gaps between the ids are
        // therefore skipped and not counted as failures.
        if (call.method.empty()) continue;
        decoded.push_back(call.method);
        Words words = {"--method", call.method};
        // A call that belongs to an interface is asked for together with it, which also checks
        // that the filter ties the method to the same interface as the decoder. The table's name
        // lacks the leading I, so it is added. Calls without an interface are asked for by method
        // alone.
        if (call.interface) words = {"--interface", "I" + std::string(call.interface->name), "--method", call.method};
        monitor::Request request;
        const auto result = ParseMonitor(words, request);
        EXPECT_EQ(result.code, monitor::kDone) << "method id " << id << ": " << result.problem;
    }
    // The other direction: the loop above shows that decoded names are accepted, and this one that
    // each name the filter offers was decoded from some id. Without it, a name that can match no
    // call would go unnoticed.
    for (const auto& name : monitor::MethodNames())
        EXPECT_NE(std::find(decoded.begin(), decoded.end(), name), decoded.end()) << name << " names no call";
    EXPECT_EQ(monitor::InterfaceNames().size(), std::size(protocol::kInterfaces));
}

TEST(MonitorCommandLine, RefusesMistakesPointingToHelp) {
    const std::string help = "; see fenwari-monitor --help";
    // These three texts are shared by several rows. The full message is the text, then ", got
    // '...'" if a value was given, then the pointer to help; with the value missing altogether,
    // the middle part is left out.
    const std::string seconds = "--seconds needs a number of seconds above 0, such as 2 or 0.5";
    const std::string slower = "--slower-than needs a time with its unit (ns, us, ms or s), such as 5ms or 1.5s";
    const std::string snap = "--snap needs a number of bytes from 9 to 1048576";
    // A missing value, an empty one, an empty list item as in "a,,b" and a bare "!" all count as
    // no name. A value that starts with a dash, such as -1 or -3, is still read as the option's
    // value and refused as a bad one, not as an unknown option. Numbers take no exponent, and the
    // --snap rows 8 and 1048577 lie one step outside either end of the range.
    const std::pair<Words, std::string> cases[] = {
        {{"--bogus"}, "unknown option '--bogus'" + help},
        {{"watch"}, "unexpected argument 'watch'" + help},
        {{"--client"}, "--client needs a name" + help},
        {{"--client="}, "--client needs a name" + help},
        {{"--interface"}, "--interface needs a name" + help},
        {{"--method", ""}, "--method needs a name" + help},
        {{"--service"}, "--service needs a name" + help},
        {{"--json", "--json"}, "--json is given twice" + help},
        {{"--client", "a", "--client", "b"}, "--client is given twice" + help},
        {{"--wide=1"}, "--wide takes no value" + help},
        {{"-V", "--json"}, "--version takes no other arguments" + help},
        {{"--seconds"}, seconds + help},
        {{"--seconds", "0"}, seconds + ", got '0'" + help},
        {{"--seconds", "-1"}, seconds + ", got '-1'" + help},
        {{"--seconds", "1e3"}, seconds + ", got '1e3'" + help},
        {{"--seconds", "1.2.3"}, seconds + ", got '1.2.3'" + help},
        {{"--seconds", "31536001"}, seconds + ", got '31536001'" + help},
        {{"--client", "a,,b"}, "--client needs a name" + help},
        {{"--method", "!"}, "--method needs a name" + help},
        {{"--connection", "4,x"}, "--connection takes numbers, got 'x'" + help},
        {{"--pid", "-3"}, "--pid takes numbers, got '-3'" + help},
        {{"--pid"}, "--pid needs a number" + help},
        {{"--slower-than", "5"}, slower + ", got '5'" + help},
        {{"--slower-than", "-5ms"}, slower + ", got '-5ms'" + help},
        {{"--slower-than", "5 ms"}, slower + ", got '5 ms'" + help},
        {{"--slower-than", "1e3s"}, slower + ", got '1e3s'" + help},
        {{"--snap", "8"}, snap + ", got '8'" + help},
        {{"--snap", "1048577"}, snap + ", got '1048577'" + help},
        {{"--snap", "64k"}, snap + ", got '64k'" + help},
        {{"--snap"}, snap + help},
        {{"--read", "f.fwcap", "--snap", "100"},
         "--read shows a capture file and attaches to no service: it takes no --snap" + help},
        {{"--stats", "--problems"},
         "--stats counts every call, with a row per client under each method: it takes no filter" + help},
        {{"--stats", "--pid", "7"},
         "--stats counts every call, with a row per client under each method: it takes no filter" + help},
    };
    for (const auto& [words, problem] : cases) {
        monitor::Request request;
        const auto result = ParseMonitor(words, request);
        EXPECT_EQ(result.code, monitor::kUsageError) << Show("fenwari-monitor", words);
        // The whole message is compared here, unlike the lists of names above, so any change of
        // wording in the parser has to be made in this table too.
        EXPECT_EQ(result.problem, problem) << Show("fenwari-monitor", words);
    }
}

// Filled by position in the test below, so the order of the fields matters. The texts are held as
// strings made once per tool, while the two tables are held by reference.
struct Tool {
    const char* program;
    std::string usage;
    std::string manual;
    const std::vector<fenwari_tools::Option>& options;
    const std::vector<fenwari_tools::ExitCode>& codes;
};

// In roff a plain "-" may be set as a typographic hyphen, while "\-" gives the minus sign that can
// be searched for and copied into a shell. So fenwari-panel becomes fenwari\-panel. Other
// characters pass unchanged, including any that are special to roff.
std::string RoffName(const std::string& name) {
    std::string out;
    for (char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

// The usage text and the manual page are written from the same tables: each names every option
// and exit code of them, -V among the options, and the manual points to the other tools.
TEST(ToolDocuments, PanelAndMonitorDocumentEveryOptionAndExitCode) {
    const Tool tools[] = {
        {"fenwari-panel", panel::UsageText(), panel::ManPage("1.2.3"), panel::Options(), panel::ExitCodes()},
        {"fenwari-monitor", monitor::UsageText(), monitor::ManPage("1.2.3"), monitor::CommandLineOptions(),
         monitor::ExitCodes()},
    };
    for (const auto& tool : tools) {
        const std::string program = tool.program;
        std::istringstream lines(tool.usage);
        std::string line;
        while (std::getline(lines, line)) EXPECT_LE(line.size(), 80u) << program << ": " << line;
        // The newline at the start of the strings looked for below ties each match to the
        // beginning of a line, so the same words inside a description do not count.
        EXPECT_THAT(tool.usage, StartsWith("usage: " + program + " ["));
        EXPECT_THAT(tool.usage, HasSubstr("\n       " + program + " -h | --help | -V | --version\n"));
        EXPECT_THAT(tool.usage, HasSubstr("\n  -V, --version "));
        // The title line has the name in capitals with its hyphen escaped, section 1, an empty
        // date field, and then the version passed to ManPage.
        EXPECT_THAT(tool.manual,
                    StartsWith(".TH " + RoffName(program == "fenwari-panel" ? "FENWARI-PANEL" : "FENWARI-MONITOR") +
                               " 1 \"\" \"fenwari 1.2.3\""));
        EXPECT_THAT(tool.manual, HasSubstr(".TP\n\\fB\\-V\\fR, \\fB\\-\\-version\\fR\n"));
        // The short name may be null, and then the line starts with the long name. With -V and
        // --version the usage must hold "  -V, --version"; in the manual the single backslash
        // added before the short name escapes its dash, giving \fB\-V\fR, \fB\-\-version\fR.
        for (const auto& option : tool.options) {
            const std::string name = option.name;
            EXPECT_THAT(
                tool.usage,
                HasSubstr("\n  " + std::string(option.shortName ? option.shortName + std::string(", ") : "") + name))
                << program << " " << name;
            EXPECT_THAT(
                tool.manual,
                HasSubstr(".TP\n" +
                          std::string(option.shortName ? "\\fB\\" + std::string(option.shortName) + "\\fR, " : "") +
                          "\\fB" + RoffName(name) + "\\fR"))
                << program << " " << name;
        }
        for (const auto& code : tool.codes) {
            // The space after the number is part of the match, so a code 1 would not be found in
            // the line of a code 10.
            EXPECT_THAT(tool.usage, HasSubstr("\n  " + std::to_string(code.code) + " ")) << program << " " << code.code;
            EXPECT_THAT(tool.manual, HasSubstr(".TP\n\\fB" + std::to_string(code.code) + "\\fR\n"))
                << program << " " << code.code;
        }
        for (const char* other : {"fenwari-ctl", "fenwari-panel", "fenwari-monitor"}) {
            const bool named = tool.manual.find("\\fB" + RoffName(other) + "\\fR(1)") != std::string::npos;
            // Each manual must name the two other tools and not itself. The program is a
            // std::string here, so the comparison is by text and not by pointer.
            EXPECT_EQ(named, program != other) << program << "'s SEE ALSO and " << other;
        }
    }
}

// The panel's --help and manual list its operator commands and keys; the help line the panel logs
// names every command.
TEST(ToolDocuments, ThePanelDocumentsItsCommandsAndKeys) {
    const std::string usage = panel::UsageText();
    const std::string manual = panel::ManPage("1.2.3");
    const std::string help = fenwari_tools::CommandHelp();
    for (const auto& command : fenwari_tools::OperatorCommands()) {
        const std::string name = command.name;
        EXPECT_THAT(usage, HasSubstr("\n  " + name)) << name;
        EXPECT_THAT(manual, HasSubstr(".TP\n\\fB" + name + "\\fR")) << name;
        // The space before the name also fits the first command, which follows "commands: ".
        EXPECT_THAT(help, HasSubstr(" " + name)) << name;
    }
    EXPECT_THAT(help, StartsWith("commands: press BUTTON, sleep, error ERRORTYPE CODE MRI MESSAGE..., clear, "));
    // The padding is part of the expected text, so a change of the usage text's column width shows
    // up here.
    EXPECT_THAT(usage, HasSubstr("\n  1-6                       press BUTTON_OPEN_TRAY, BUTTON_HO_STOP, BUTTON_GO,"));
    EXPECT_THAT(manual, HasSubstr(".SH KEYS\n"));
    // Key names are escaped before the search, so a key written 1-6 is looked for as 1\-6.
    for (const auto& key : fenwari_tools::PanelKeys())
        EXPECT_THAT(manual, HasSubstr(".TP\n\\fB" + RoffName(key.key) + "\\fR\n")) << key.key;
}

}  // namespace
