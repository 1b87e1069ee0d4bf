#include "common/Manual.h"

#include <cctype>

namespace fenwari_tools {

namespace {

constexpr std::size_t kTextColumn = 28;  // where the help of a command or option starts

std::string Upper(const std::string& text) {
    std::string out;
    for (char c : text) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool HelpOrVersion(const Option& option) {
    const std::string name = option.name;
    return name == "--help" || name == "--version";
}

}  // namespace

const char* const kRuntimeDirHelp =
    "The directory of the service's socket; without it $XDG_RUNTIME_DIR/fenwari, else "
    "/run/user/<uid>/fenwari if the system made /run/user/<uid>, else $HOME/.fenwari-runtime, else "
    "/tmp/fenwari-<uid>.";
const char* const kRuntimePipeHelp = "On Windows: the prefix of the service's named pipe, else fenwari-<user>.";
const char* const kRuntimeTraceHelp = "1 or 2: the runtime's messages on standard error, 2 with every call decoded.";

Option HelpOption() {
    return {"--help", "-h", nullptr, "print this text and exit"};
}

Option VersionOption() {
    return {"--version", "-V", nullptr, "print the tool's version and exit"};
}

ParseResult Refused(const std::string& program, const std::string& problem) {
    return {Parsed::Run, kUsageExit, problem + "; see " + program + " --help"};
}

ParseResult Unknown(const std::string& problem) {
    return {Parsed::Run, kUsageExit, problem};
}

ParseResult ScanOptions(const std::string& program, const std::vector<std::string>& arguments,
                        const std::vector<Option>& table, std::vector<Given>& given) {
    std::optional<ParseResult> problem;  // the first one met
    bool help = false;
    bool ended = false;
    given.clear();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!ended && argument == "--") {
            ended = true;
            continue;
        }
        if (ended || argument.size() < 2 || argument[0] != '-') {
            if (!problem) problem = Refused(program, "unexpected argument '" + argument + "'");
            continue;
        }
        const std::size_t equals = argument.rfind("--", 0) == 0 ? argument.find('=') : std::string::npos;
        const std::string name = argument.substr(0, equals);
        const Option* option = nullptr;
        for (const auto& candidate : table)
            if (name == candidate.name || (candidate.shortName && name == candidate.shortName)) option = &candidate;
        if (!option) {
            if (!problem) problem = Refused(program, "unknown option '" + argument + "'");
            continue;
        }
        Given one{option, std::nullopt};
        if (equals != std::string::npos) {
            one.value = argument.substr(equals + 1);
            if (!option->value && !problem) problem = Refused(program, std::string(option->name) + " takes no value");
        } else if (option->value && i + 1 < arguments.size()) {
            one.value = arguments[++i];
        }
        if (std::string(option->name) == "--help") {
            help = true;
            continue;
        }
        for (const auto& earlier : given)
            if (earlier.option == option && !problem)
                problem = Refused(program, std::string(option->name) + " is given twice");
        given.push_back(one);
    }
    // Help whatever else the line holds: it is what a puzzled user asks for.
    if (help) return {Parsed::Help, 0, ""};
    if (problem) return *problem;
    for (const auto& one : given) {
        if (std::string(one.option->name) != "--version") continue;
        if (given.size() > 1) return Refused(program, "--version takes no other arguments");
        return {Parsed::Version, 0, ""};
    }
    return {};
}

std::vector<std::string> Wrap(const std::string& text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t space = text.find(' ', at);
        const std::string word = text.substr(at, space == std::string::npos ? std::string::npos : space - at);
        at = space == std::string::npos ? text.size() : space + 1;
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string UsageEntry(const std::string& left, const std::string& help) {
    std::string out = "  " + left;
    const auto lines = Wrap(help, kUsageWidth - kTextColumn);
    if (out.size() + 2 > kTextColumn) {
        out += "\n";
        out += std::string(kTextColumn, ' ');
    } else {
        out += std::string(kTextColumn - out.size(), ' ');
    }
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" + std::string(kTextColumn, ' ') : "") + lines[i];
    return out + "\n";
}

std::string Paragraph(const std::string& text, std::size_t indent) {
    std::string out;
    for (const auto& line : Wrap(text, kUsageWidth - indent)) out += std::string(indent, ' ') + line + "\n";
    return out;
}

std::string OptionForm(const Option& option) {
    std::string form = option.shortName ? std::string(option.shortName) + ", " : "";
    form += option.name;
    if (option.value) form += std::string(" ") + option.value;
    return form;
}

std::string UsageSynopsis(const std::string& program, const std::vector<Option>& table) {
    // An option and its value stay on one line.
    const std::string head = "usage: " + program;
    std::string out, line = head;
    for (const auto& option : table) {
        if (HelpOrVersion(option)) continue;
        const std::string item =
            std::string("[") + option.name + (option.value ? std::string(" ") + option.value : "") + "]";
        if (line.size() > head.size() && line.size() + 1 + item.size() > kUsageWidth) {
            out += line + "\n";
            line = std::string(head.size(), ' ');
        }
        line += " " + item;
    }
    return out + line + "\n       " + program + " -h | --help | -V | --version\n";
}

std::string UsageOptions(const std::vector<Option>& table) {
    std::string out = "options:\n";
    for (const auto& option : table) out += UsageEntry(OptionForm(option), option.help);
    return out;
}

std::string ExitCodesText(const std::vector<ExitCode>& codes) {
    std::string out = "exit codes:\n";
    for (const auto& code : codes) {
        const auto lines = Wrap(std::to_string(code.code) + " " + code.meaning, kUsageWidth - 4);
        for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "    " : "  ") + lines[i] + "\n";
    }
    return out;
}

std::string Roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

std::string Bold(const std::string& text) {
    return "\\fB" + Roff(text) + "\\fR";
}

std::string Italic(const std::string& text) {
    return "\\fI" + Roff(text) + "\\fR";
}

std::string RoffOption(const Option& option) {
    std::string out = option.shortName ? Bold(option.shortName) + ", " : "";
    out += Bold(option.name);
    if (option.value) out += " " + Italic(option.value);
    return out;
}

std::string ManSynopsis(const std::string& program, const std::vector<Option>& table) {
    std::string out = ".SH SYNOPSIS\n" + Bold(program);
    for (const auto& option : table)
        if (!HelpOrVersion(option))
            out += " [" + Bold(option.name) + (option.value ? " " + Italic(option.value) : "") + "]";
    out += "\n.br\n" + Bold(program) + " " + Bold("-h") + " | " + Bold("--help") + " | " + Bold("-V") + " | " +
           Bold("--version") + "\n";
    return out;
}

std::string ManOptions(const std::vector<Option>& table) {
    std::string out = ".SH OPTIONS\n";
    for (const auto& option : table) out += ".TP\n" + RoffOption(option) + "\n" + Roff(option.help) + ".\n";
    return out;
}

std::string ManHead(const std::string& program, const std::string& version, const std::string& summary) {
    std::string out = ".TH " + Roff(Upper(program)) + " 1 \"\" \"fenwari " + Roff(version) + "\" \"User Commands\"\n";
    out += ".nh\n.ad l\n";  // long enumerator names neither hyphenated nor spread out
    out += ".SH NAME\n" + Roff(program) + " \\- " + Roff(summary) + "\n";
    return out;
}

std::string ManExitStatus(const std::vector<ExitCode>& codes) {
    std::string out = ".SH EXIT STATUS\n";
    for (const auto& code : codes) out += ".TP\n" + Bold(std::to_string(code.code)) + "\n" + Roff(code.meaning) + ".\n";
    return out;
}

std::string ManEnvironment(const std::vector<std::pair<const char*, const char*>>& variables) {
    std::string out = ".SH ENVIRONMENT\n";
    for (const auto& [name, meaning] : variables) out += ".TP\n" + Bold(name) + "\n" + Roff(meaning) + "\n";
    return out;
}

std::string ManSeeAlso(const std::string& program) {
    std::string out;
    for (const auto& page : ToolPages())
        if (page != program) out += (out.empty() ? "" : ",\n") + Bold(page) + "(1)";
    return ".SH SEE ALSO\n" + out + "\n";
}

const std::vector<std::string>& ToolPages() {
    static const std::vector<std::string> pages = {"fenwari-ctl", "fenwari-monitor", "fenwari-panel"};
    return pages;
}

}  // namespace fenwari_tools
