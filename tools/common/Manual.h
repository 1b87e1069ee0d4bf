#pragma once

// What the three tools share to read their command lines and to write their usage texts and
// manual pages from the same tables: the form of an option and of an exit code, the scan of a
// command line of options alone (the panel's and the monitor's), the layout of the usage text in 80
// columns and the man macros of the pages.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fenwari_tools {

struct Option {
    const char* name;       // "--count"
    const char* shortName;  // "-V", or nullptr
    const char* value;      // what follows it, e.g. "N"; nullptr for an option without a value
    const char* help;
};

struct ExitCode {
    int code;
    const char* meaning;
};

// The options every tool has, in the form and words of each: "-h, --help" and "-V, --version".
Option HelpOption();
Option VersionOption();

// ---- The command line ----

enum class Parsed { Run, Help, Version };

struct ParseResult {
    Parsed parsed = Parsed::Run;
    int code = 0;         // the tool's usage error's when the line is refused
    std::string problem;  // then why, as the tool prints it after "<program>: "
};

// The usage error of every tool.
constexpr int kUsageExit = 2;

// Refused: `problem` and the pointer to "<program> --help".
ParseResult Refused(const std::string& program, const std::string& problem);
// Refused without the pointer: the problem lists what would do ("unknown light 'X'; lights: ...").
ParseResult Unknown(const std::string& problem);

// An option as the command line gave it, its value not yet checked.
struct Given {
    const Option* option;
    std::optional<std::string> value;  // none: the line ended after the option
};

// Scans a command line of options alone against `table` (which holds HelpOption and
// VersionOption): --option VALUE or --option=VALUE, the short forms of the table; "--" ends the
// options, and no words follow. Help wins whatever else the line holds; --version stands alone; an
// unknown option, a word, a value given to an option without one and an option given twice are
// refused. `given` holds the other options in their order.
ParseResult ScanOptions(const std::string& program, const std::vector<std::string>& arguments,
                        const std::vector<Option>& table, std::vector<Given>& given);

// ---- The usage text: lines of at most 80 columns ----

constexpr std::size_t kUsageWidth = 80;

std::vector<std::string> Wrap(const std::string& text, std::size_t width);
// "  LEFT      help...", the help wrapped in its column, below LEFT when LEFT is too wide for its own.
std::string UsageEntry(const std::string& left, const std::string& help);
std::string Paragraph(const std::string& text, std::size_t indent = 0);
// "-V, --version", "--count N".
std::string OptionForm(const Option& option);
// "usage: PROGRAM [--option VALUE]..." over the options of `table` but help and version, wrapped,
// and then "       PROGRAM -h | --help | -V | --version".
std::string UsageSynopsis(const std::string& program, const std::vector<Option>& table);
// "options:" and an entry an option of `table`.
std::string UsageOptions(const std::vector<Option>& table);
// "exit codes:" and a line a code.
std::string ExitCodesText(const std::vector<ExitCode>& codes);

// ---- The manual pages, in the man macros ----

// Text for a line of roff: backslashes and minus signs kept as such, no line read as a request.
std::string Roff(const std::string& text);
std::string Bold(const std::string& text);
std::string Italic(const std::string& text);
// "\fB\-V\fR, \fB\-\-version\fR", "\fB\-\-count\fR \fIN\fR".
std::string RoffOption(const Option& option);
// ".SH SYNOPSIS" of a program of options alone, as UsageSynopsis.
std::string ManSynopsis(const std::string& program, const std::vector<Option>& table);
// ".SH OPTIONS" with a paragraph an option of `table`.
std::string ManOptions(const std::vector<Option>& table);
// The head of a page: its title line (with the project's `version`) and its NAME.
std::string ManHead(const std::string& program, const std::string& version, const std::string& summary);
// ".SH EXIT STATUS" with a paragraph a code.
std::string ManExitStatus(const std::vector<ExitCode>& codes);
// ".SH ENVIRONMENT" with a paragraph a variable.
std::string ManEnvironment(const std::vector<std::pair<const char*, const char*>>& variables);
// ".SH SEE ALSO": the pages of ToolPages() but the page of `program`.
std::string ManSeeAlso(const std::string& program);

// The tools whose pages the build writes and the tools component installs, in section 1.
const std::vector<std::string>& ToolPages();

// What the environment variables of the runtime mean to every tool.
extern const char* const kRuntimeDirHelp;
extern const char* const kRuntimePipeHelp;
extern const char* const kRuntimeTraceHelp;

}  // namespace fenwari_tools
