#include "ctl/Documents.h"

#include <algorithm>
#include <vector>

#include "common/TextForms.h"
#include "ctl/Commands.h"

namespace fenwari_tools::ctl {

namespace {

// Starts in lower case and has no final period: the manual puts it after a dash in NAME and after
// "is" in DESCRIPTION, where it adds the period.
const char* const kSummary =
    "a client of the peripherals service for scripts and people: it sets lights, sends buttons, reads and sets "
    "the console, provides SNMP and WSD settings and watches notifications";
const char* const kRules = "Options go before or after the command; -- ends them. Numbers are decimal digits.";
const char* const kJson =
    "With --json each line on standard output is one JSON object: names in their text forms "
    "(\"LIGHTSTATE_BLINK\"), numbers as numbers, an unset attribute as null. Messages on standard error stay "
    "text.";

// The commands that take an option of some commands only: "watch and provide".
std::string TakenBy(const Option& option) {
    std::vector<std::string> takers;
    // The names are const char*, so one side is made a std::string to compare the text and not the
    // addresses.
    for (const auto& command : Commands())
        for (const auto& own : command.options)
            if (std::string(own) == option.name) takers.push_back(command.name);
    return Join(takers, " and ");
}

// Each name in command.options must be known to FindOption and belong to an option with a value,
// as neither pointer is checked here. RoffSynopsis relies on the same.
std::string Synopsis(const Command& command) {
    std::string synopsis = command.name;
    if (*command.arguments) synopsis += std::string(" ") + command.arguments;
    for (const auto& name : command.options) {
        const Option* option = FindOption(name);
        synopsis += std::string(" [") + option->name + " " + option->value + "]";
    }
    return synopsis;
}

std::vector<std::string> KeysOf(const Command& command) {
    return command.keys ? command.keys() : std::vector<std::string>();
}

std::vector<std::string> ValuesOf(const Command& command) {
    return command.values ? command.values() : std::vector<std::string>();
}

// ---- The manual ----

// JSON for roff, which may break its line after a comma.
std::string RoffJson(const std::string& json) {
    std::string out;
    // Roff has to run first, or it would escape the backslash of the \: added here. \: permits a
    // line break without printing a hyphen.
    for (char c : Roff(json)) out += c == ',' ? std::string(",\\:") : std::string(1, c);
    return out;
}

// A command's synopsis with its name in bold and the rest in italics, options in bold.
std::string RoffSynopsis(const Command& command) {
    std::string out = Bold(command.name);
    if (*command.arguments) out += " " + Italic(command.arguments);
    for (const auto& name : command.options) {
        const Option* option = FindOption(name);
        out += " [" + Bold(option->name) + " " + Italic(option->value) + "]";
    }
    return out;
}

// ---- The completion ----

std::string Words(const std::vector<std::string>& words) {
    // compgen -W splits this list at whitespace and expands each word, and the script holds it in
    // double quotes. Words in the tables must therefore contain no spaces, quotes, $ or
    // backquotes.
    return Join(words, " ");
}

}  // namespace

std::string UsageText() {
    std::string out =
        "usage: fenwari-ctl [OPTIONS] COMMAND [ARGUMENTS]\n"
        "       fenwari-ctl -h | --help | -V | --version\n";
    out += Paragraph(kRules);
    out += "commands:\n";
    for (const auto& command : Commands()) out += UsageEntry(Synopsis(command), command.help);
    out += "options:\n";
    for (const auto& option : GlobalOptions()) out += UsageEntry(OptionForm(option), option.help);
    for (const auto& option : CommandOptions())
        out += UsageEntry(OptionForm(option), TakenBy(option) + ": " + option.help);
    out += Paragraph(kJson);
    out += ExitCodesText(ExitCodes());
    return out;
}

std::string ManPage(const std::string& version) {
    std::string out = ManHead("fenwari-ctl", version, kSummary);
    out += ".SH SYNOPSIS\n" + Bold("fenwari-ctl") + " [" + Italic("OPTIONS") + "] " + Italic("COMMAND") + " [" +
           Italic("ARGUMENTS") + "]\n.br\n" + Bold("fenwari-ctl") + " " + Bold("-h") + " | " + Bold("--help") + " | " +
           Bold("-V") + " | " + Bold("--version") + "\n";
    out += ".SH DESCRIPTION\n" + Bold("fenwari-ctl") + " is " + Roff(kSummary) + ".\n.PP\n";
    out += Roff(
               "It checks the whole command line before it connects, so that a mistake changes nothing at the "
               "service. SIGINT and SIGTERM end it at once, also while a call waits for a service that does not "
               "answer; watch and provide first withdraw what they registered.") +
           "\n.PP\n" + Roff(kRules) + "\n";
    out += ".SH COMMANDS\n";
    for (const auto& command : Commands()) {
        out += ".TP\n" + RoffSynopsis(command) + "\n" + Roff(command.help) + ".\n";
        const auto keys = KeysOf(command);
        if (command.kind == Arguments::Pairs && command.name != std::string("console set"))
            out += Italic(std::string(command.arguments).substr(0, std::string(command.arguments).find('='))) + ": " +
                   Roff(Join(keys, ", ")) + ".\n";
        if (command.kind == Arguments::One) out += Italic(command.arguments) + ": " + Roff(Join(keys, ", ")) + ".\n";
        if (command.kind == Arguments::Pairs && command.name == std::string("lights"))
            out += Italic("STATE") + ": " + Roff(Join(ValuesOf(command), ", ")) + ".\n";
        if (command.json) out += ".br\nWith " + Bold("--json") + ": " + RoffJson(command.json) + "\n";
    }
    out += ".SH OPTIONS\n";
    for (const auto& option : GlobalOptions()) out += ".TP\n" + RoffOption(option) + "\n" + Roff(option.help) + ".\n";
    for (const auto& option : CommandOptions())
        out += ".TP\n" + RoffOption(option) + "\n" + Roff(TakenBy(option) + ": " + option.help) + ".\n";
    out += ".SH OUTPUT\n" + Roff(kJson) + "\n.PP\n" +
           Roff(
               "A command prints its line once the service answered the calls it made. watch prints "
               "{\"event\":\"watching\"} once its observers are registered, then one line a notification: "
               "notifyButton with its button, notifyPrimarySleepButton, notifyPeripheralsState with its errors "
               "(error_type, code, mri, message) and notifyLightUpdates with its light_updates (light_name, "
               "state).") +
           "\n";
    out += ManExitStatus(ExitCodes());
    out += ManEnvironment({
        {"FENWARI_RUNTIME_DIR", kRuntimeDirHelp},
        {"FENWARI_RUNTIME_PIPE", kRuntimePipeHelp},
        {"FENWARI_RUNTIME_TRANSPORT", "inprocess reaches no service of another process; socket and automatic do."},
        {"FENWARI_RUNTIME_TRACE", kRuntimeTraceHelp},
    });
    out += ".SH EXAMPLES\n.nf\n";
    for (const char* example :
         {"fenwari-ctl lights LIGHT_USB=LIGHTSTATE_BLINK", "fenwari-ctl --json console get",
          "fenwari-ctl console set brightness=80 refresh_rate=none", "fenwari-ctl watch --json --count 3 --seconds 10",
          "fenwari-ctl provide tools/demo.settings --seconds 30"})
        out += Roff(example) + "\n";
    out += ".fi\n" + ManSeeAlso("fenwari-ctl");
    return out;
}

std::string BashCompletion() {
    // `valued` and `files` part the options with a value, as only a FILE is completed. `flat` gets
    // one-word commands, `groups` the first words of longer ones.
    std::vector<std::string> valued, files, globals, flat, groups;
    for (const auto* table : {&GlobalOptions(), &CommandOptions()})
        for (const auto& option : *table) {
            if (option.value) (std::string(option.value) == "FILE" ? files : valued).push_back(option.name);
        }
    for (const auto& option : GlobalOptions()) {
        globals.push_back(option.name);
        if (option.shortName) globals.push_back(option.shortName);
    }
    for (const auto& command : Commands()) {
        const std::string name = command.name;
        const std::string first = name.substr(0, name.find(' '));
        // console get puts console into `groups`, and console set then finds it there and adds
        // nothing. The first command with a given first word decides its list, so a one-word
        // command must not share its name with a group.
        auto& list = name.find(' ') == std::string::npos ? flat : groups;
        if (std::find(flat.begin(), flat.end(), first) == flat.end() &&
            std::find(groups.begin(), groups.end(), first) == groups.end())
            list.push_back(first);
    }
    std::vector<std::string> all = flat;
    all.insert(all.end(), groups.begin(), groups.end());
    std::vector<std::string> withValues = valued;
    withValues.insert(withValues.end(), files.begin(), files.end());

    // Bash may split words at =, so the script first joins the pieces: lights, A, = and B become
    // lights and A=B, and cword is set to the joined word's index. It then collects in args the
    // words before the current one that are neither options nor their values; after -- every word
    // counts. For --count 3 watch, args holds just watch. All later steps read cur, args and
    // ended, so this part must come first.
    std::string out =
        "# bash completion of fenwari-ctl, written from the tool's own table of commands\n"
        "# shellcheck shell=bash\n"
        "\n"
        "# _fenwari_ctl_reply WORDS CURRENT [SUFFIX]: the words that begin with CURRENT.\n"
        "_fenwari_ctl_reply() {\n"
        "    mapfile -t COMPREPLY < <(compgen -W \"$1\" -S \"${3-}\" -- \"$2\")\n"
        "}\n"
        "\n"
        "# _fenwari_ctl_pairs KEYS VALUES CURRENT: KEY= while the key is typed, then the values.\n"
        "_fenwari_ctl_pairs() {\n"
        "    if [[ $3 != *=* ]]; then\n"
        "        _fenwari_ctl_reply \"$1\" \"$3\" =\n"
        "        compopt -o nospace 2>/dev/null\n"
        "        return\n"
        "    fi\n"
        "    local key=${3%%=*} prefix=\"\"\n"
        "    # Where = breaks words, only what follows it is replaced.\n"
        "    [[ $COMP_WORDBREAKS == *=* ]] || prefix=$key=\n"
        "    mapfile -t COMPREPLY < <(compgen -W \"$2\" -P \"$prefix\" -- \"${3#*=}\")\n"
        "}\n"
        "\n"
        "_fenwari_ctl() {\n"
        "    COMPREPLY=()\n"
        "    # The words as typed: KEY=VALUE in one piece, although = may break words.\n"
        "    local -a words=()\n"
        "    local i cword=0 word\n"
        "    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do\n"
        "        word=${COMP_WORDS[i]}\n"
        "        if ((i > 1)) && [[ $word =~ ^=+$ || ${COMP_WORDS[i - 1]} =~ ^=+$ ]]; then\n"
        "            words[${#words[@]} - 1]+=$word\n"
        "        else\n"
        "            words+=(\"$word\")\n"
        "        fi\n"
        "        ((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))\n"
        "    done\n"
        "    local cur=${words[cword]-}\n"
        "    # The command's words before the current one, past the options and their values.\n"
        "    local -a args=()\n"
        "    local ended=0\n"
        "    for ((i = 1; i < cword; i++)); do\n"
        "        word=${words[i]}\n"
        "        if ((!ended)); then\n"
        "            case $word in\n"
        "            --) ended=1; continue ;;\n"
        "            " +
        Join(withValues, " | ") +
        ") i=$((i + 1)); continue ;;\n"
        "            -?*) continue ;;\n"
        "            esac\n"
        "        fi\n"
        "        args+=(\"$word\")\n"
        "    done\n"
        "    if ((!ended)) && ((cword > 1)); then\n"
        "        case ${words[cword - 1]} in\n";
    // A case arm without a pattern is a syntax error in bash, so this arm is left out when no
    // option takes a FILE.
    if (!files.empty())
        out += "        " + Join(files, " | ") +
               ")\n"
               "            mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
               "            compopt -o filenames 2>/dev/null\n"
               "            return ;;\n";
    // After one of these options COMPREPLY stays empty, so no command is offered in place of the
    // value. The arm is written unconditionally and needs at least one name in `valued`.
    out += "        " + Join(valued, " | ") +
           ") return ;;\n"
           "        esac\n"
           "    fi\n"
           "    # The command: one word, or two for a command of a group.\n"
           "    local command=${args[0]-} taken=1\n"
           "    case $command in\n";
    // While only the group's word is typed, its arm offers the second words. Otherwise it joins
    // both words into the full name, such as console set, which the cases further down match.
    for (const auto& group : groups) {
        std::vector<std::string> seconds;
        for (const auto& command : Commands()) {
            const std::string name = command.name;
            // A prefix test, with the space so that a longer first word does not match. For
            // console set, substr(7 + 1) leaves set.
            if (name.rfind(group + " ", 0) == 0) seconds.push_back(name.substr(group.size() + 1));
        }
        out += "    " + group +
               ")\n"
               "        if ((${#args[@]} == 1)) && [[ $cur != -* ]]; then\n"
               "            _fenwari_ctl_reply \"" +
               Words(seconds) +
               "\" \"$cur\"\n"
               "            return\n"
               "        fi\n"
               "        command=\"" +
               group + " ${args[1]-}\" && taken=2 ;;\n";
    }
    // `count` is the number of arguments before the current word: provide and one file name give 2
    // - 1 = 1. With no command typed it comes to 0 - 1, which is raised to 0.
    out +=
        "    esac\n"
        "    local count=$((${#args[@]} - taken))\n"
        "    ((count < 0)) && count=0\n"
        "    if ((!ended)) && [[ $cur == -* ]]; then\n"
        "        case $command in\n";
    // A command without options of its own falls through to the * arm and its global options. The
    // patterns are quoted, since a bare space inside one would be a syntax error.
    for (const auto& command : Commands()) {
        if (command.options.empty()) continue;
        std::vector<std::string> options = globals;
        for (const auto& option : command.options) options.push_back(option);
        out += "        \"" + std::string(command.name) + "\") _fenwari_ctl_reply \"" + Words(options) +
               "\" \"$cur\" ;;\n";
    }
    // bash runs the first arm that matches, so * has to come after the arms of the commands.
    out += "        *) _fenwari_ctl_reply \"" + Words(globals) +
           "\" \"$cur\" ;;\n"
           "        esac\n"
           "        return\n"
           "    fi\n"
           "    case $command in\n"
           "    \"\") _fenwari_ctl_reply \"" +
           Words(all) + "\" \"$cur\" ;;\n";
    for (const auto& command : Commands()) {
        const std::string name = command.name;
        const std::string pattern = "    \"" + name + "\")";
        // Pairs can repeat, so they are offered at each position; a single word or file only while
        // count is 0. None writes no arm, which leaves COMPREPLY empty.
        switch (command.kind) {
            case Arguments::Pairs:
                out += pattern + " _fenwari_ctl_pairs \"" + Words(KeysOf(command)) + "\" \"" +
                       Words(ValuesOf(command)) + "\" \"$cur\" ;;\n";
                break;
            case Arguments::One:
            case Arguments::AtMostOne:
                out +=
                    pattern + " ((count == 0)) && _fenwari_ctl_reply \"" + Words(KeysOf(command)) + "\" \"$cur\" ;;\n";
                break;
            case Arguments::File:
                out += pattern +
                       "\n"
                       "        if ((count == 0)); then\n"
                       "            mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
                       "            compopt -o filenames 2>/dev/null\n"
                       "        fi ;;\n";
                break;
            case Arguments::None: break;
        }
    }
    out +=
        "    esac\n"
        "    return 0\n"
        "}\n"
        "complete -F _fenwari_ctl fenwari-ctl\n";
    return out;
}

}  // namespace fenwari_tools::ctl
