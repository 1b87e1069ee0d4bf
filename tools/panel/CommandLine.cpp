/*
 * Checks the program's command line and writes its two help texts, the plain usage text and the
 * roff manual page. Both texts draw on the same tables, the options and exit codes kept here and
 * the commands and keys of OperatorCommands and PanelKeys, so a new entry shows up in both.
 * Parsing takes its option table from here too, but a new option also needs its own test in
 * ParseCommandLine to have an effect.
 */
#include "panel/CommandLine.h"

#include "fenwari/testing/SimulatedService.h"
#include "panel/Commands.h"

namespace fenwari_tools::panel {

namespace {

constexpr const char* kProgram = "fenwari-panel";

const char* const kSummary = "a simulated peripherals service, drawn in a terminal or driven by commands";

// What it does, after its name.
std::string Description() {
    // Both callers put the program name in front, so the text starts with a verb. It stays free of
    // markup because UsageText hands it to Paragraph and ManPage to Roff. The limit comes from the
    // service's constant, so the help follows when that changes.
    return "serves the peripherals service until q, quit, SIGINT or SIGTERM. In a terminal it draws the panel "
           "and keys press buttons; otherwise (or with --no-terminal) it reads commands from standard input, one a "
           "line, and logs every call on standard output. A button a client sends counts as pressed at the panel: "
           "every client's button observers are told, the sender's own included. A client that does not keep up "
           "loses its oldest notifications (" +
           std::to_string(testkit::SimulatedService::kPendingPerClient) + " wait per client).";
}

std::string CommandForm(const OperatorCommand& command) {
    // The arguments are read through the pointer, so they must be "" and not null when a command
    // takes none. "press" with "BUTTON" gives "press BUTTON", while "sleep" gets no trailing
    // space.
    return std::string(command.name) + (*command.arguments ? " " : "") + command.arguments;
}

}  // namespace

const std::vector<ExitCode>& ExitCodes() {
    // kCannotServe and kFailed are both 1, so a single entry has to describe both outcomes.
    static const std::vector<ExitCode> codes = {
        {kDone, "stopped by q, quit, SIGINT or SIGTERM"},
        {kCannotServe,
         "cannot serve (another panel serves, another process holds the socket's lock for longer than a few "
         "seconds, the socket directory is not usable, no clients of other processes could reach it) or stopped by "
         "an error"},
        {kUsageError, "usage error"},
    };
    return codes;
}

const std::vector<Option>& Options() {
    // ParseCommandLine finds --no-terminal by its spelling, so a change of the name here must be
    // made there as well.
    static const std::vector<Option> options = {
        {"--no-terminal", nullptr, nullptr,
         "read commands from standard input and log every call on standard output, also in a terminal"},
        HelpOption(),
        VersionOption(),
    };
    return options;
}

ParseResult ParseCommandLine(const std::vector<std::string>& arguments, Request& request) {
    std::vector<Given> given;
    const ParseResult scanned = ScanOptions(kProgram, arguments, Options(), given);
    // A result that carries an exit code, or asks for something other than a run, goes straight
    // back to the caller with the request untouched.
    if (scanned.code || scanned.parsed != Parsed::Run) return scanned;
    // The flag is only ever set, not cleared, so repeating the option changes nothing and a
    // request passed in with it already true keeps it.
    for (const auto& one : given)
        if (std::string(one.option->name) == "--no-terminal") request.noTerminal = true;
    return {};
}

std::string UsageText() {
    std::string out = UsageSynopsis(kProgram, Options());
    out += Paragraph(std::string(kProgram) + " " + Description());
    out += UsageOptions(Options());
    out += "commands, one a line on standard input:\n";
    for (const auto& command : OperatorCommands()) out += UsageEntry(CommandForm(command), command.help);
    out += "keys of the drawn panel:\n";
    for (const auto& key : PanelKeys()) out += UsageEntry(key.key, key.help);
    out += ExitCodesText(ExitCodes());
    return out;
}

std::string ManPage(const std::string& version) {
    std::string out = ManHead(kProgram, version, kSummary);
    out += ManSynopsis(kProgram, Options());
    // Macros such as .SH and .PP count only at the start of a line, so each piece ends with a
    // newline. Running text goes through Roff, while the macros are added outside it.
    out += ".SH DESCRIPTION\n" + Bold(kProgram) + " is the test kit's simulated service, a peripherals service built " +
           "on the library's public API, to try clients such as " + Bold("fenwari-ctl") + " with.\n.PP\n" +
           Bold(kProgram) + " " + Roff(Description()) + "\n.PP\n" +
           Roff(
               "In a terminal it draws the front panel (the button lights, the USB light, the alert lamp and the "
               "light guide with their states, the console settings and the newest open errors) and below it the "
               "log, in whatever rows are left, from 80x24 up. It draws on the terminal's alternate screen and "
               "leaves the terminal as it found it when it ends; what the runtime writes on standard error meanwhile "
               "goes to the log and, after the panel, to standard error.") +
           "\n.PP\n" +
           Roff(
               "It serves on a socket in its runtime directory, and next to it offers the monitor service that "
               "fenwari-monitor attaches to. Before it says it serves, it checks that a client of another process "
               "reaches it; one panel serves at a time.") +
           "\n";
    out += ManOptions(Options());
    out += ".SH COMMANDS\n" +
           Roff(
               "Without a terminal, or with --no-terminal, it reads these from standard input, one "
               "a line, and logs what they did; when standard input closes it serves on until it "
               "is terminated.") +
           "\n";
    for (const auto& command : OperatorCommands()) {
        // .TP takes the next line as the tag and what follows as its body, so name and arguments
        // must share one line. The full stop is added here, which is why the help strings in the
        // tables end without one.
        out += ".TP\n" + Bold(command.name);
        if (*command.arguments) out += " " + Italic(command.arguments);
        out += "\n" + Roff(command.help) + ".\n";
    }
    out += ".SH KEYS\n" + Roff("In a terminal:") + "\n";
    for (const auto& key : PanelKeys()) out += ".TP\n" + Bold(key.key) + "\n" + Roff(key.help) + ".\n";
    out += ManExitStatus(ExitCodes());
    out += ManEnvironment({
        {"FENWARI_RUNTIME_DIR", kRuntimeDirHelp},
        {"FENWARI_RUNTIME_PIPE", kRuntimePipeHelp},
        {"FENWARI_RUNTIME_TRANSPORT",
         "inprocess leaves it no socket for clients of other processes: it does not serve."},
        {"FENWARI_RUNTIME_MONITOR", "off: no monitor service next to the service, for fenwari-monitor to attach to."},
        {"FENWARI_RUNTIME_TRACE", kRuntimeTraceHelp},
    });
    // .nf stops roff from filling lines, so each example keeps its own line until .fi.
    out += ".SH EXAMPLES\n.nf\n";
    // The second example contains a backslash followed by n as two characters, which roff would
    // read as an escape, hence the call to Roff.
    for (const char* example : {"fenwari-panel", "printf 'press BUTTON_GO\\nquit\\n' | fenwari-panel --no-terminal"})
        out += Roff(example) + "\n";
    out += ".fi\n" + ManSeeAlso(kProgram);
    return out;
}

}  // namespace fenwari_tools::panel
