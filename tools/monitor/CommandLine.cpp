#include "monitor/CommandLine.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "common/TextForms.h"
#include "fenwari/Protocol.h"

namespace fenwari_tools::monitor_view {

namespace {

namespace protocol = quelt::iface::fenwari::protocol;

constexpr const char* kProgram = "fenwari-monitor";

const char* const kSummary =
    "a monitor of the calls between the clients and the peripherals service, decoded as they happen";

// What it does, after its name.
const char* const kDescription =
    "shows every call between the clients and the service as it happens, decoded, until SIGINT or SIGTERM (or "
    "for S seconds): the time, the client, the direction (> a client calls the service, < the service calls back "
    "into a client), the object and method, every argument and the result in their text forms, how long it took, "
    "and the calls made on its thread meanwhile indented under it. Lines fit 80 columns; --wide shows them whole.";

const char* const kFilters =
    "The filters that take names or numbers take several, separated by commas, and a value after a ! hides what it "
    "names: --client a,b --method '!getVersion'.";

const char* const kBuffer =
    "One monitor at a time. Calls are copied for it in the service's process into a bounded buffer: a monitor "
    "that falls behind loses the oldest and says how many.";

// Every method id of the protocol, from the version query up.
std::int32_t LastId() {
    std::int32_t last = 0;
    for (const protocol::InterfaceInfo* info : protocol::kInterfaces) last = std::max(last, info->lastMethodId);
    return last;
}

const protocol::InterfaceInfo* FindInterface(const std::string& name) {
    for (const protocol::InterfaceInfo* info : protocol::kInterfaces)
        if (name == info->name || name == "I" + std::string(info->name)) return info;
    return nullptr;
}

// The names of the calls on objects of `interface`, each once, in the order of their ids.
std::vector<std::string> MethodsOf(const protocol::InterfaceInfo* interface) {
    std::vector<std::string> names;
    for (std::int32_t id = 0; id <= LastId(); ++id) {
        const char* name = protocol::MethodName(id);
        if (!name || (interface && protocol::InterfaceOfId(id) != interface)) continue;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

bool Listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- The filters and the copy's size ----

// "a,b,!c": the values, and those after a ! to hide; false when one is empty.
bool SplitValues(const std::string& text, Filter& filter) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        std::string one = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const bool hide = !one.empty() && one[0] == '!';
        if (hide) one.erase(0, 1);
        if (one.empty()) return false;
        (hide ? filter.except : filter.only).push_back(one);
        if (comma == std::string::npos) return true;
        at = comma + 1;
    }
}

bool AllDigits(const std::string& text, std::size_t most) {
    return !text.empty() && text.size() <= most && text.find_first_not_of("0123456789") == std::string::npos;
}

// A time with its unit, "5ms", "1.5s", in nanoseconds; -1 when it is not one.
std::int64_t ParseTime(const std::string& text) {
    static const std::pair<const char*, double> units[] = {{"ns", 1}, {"us", 1e3}, {"ms", 1e6}, {"s", 1e9}};
    for (const auto& [unit, scale] : units) {
        const std::size_t length = std::strlen(unit);
        if (text.size() <= length || text.compare(text.size() - length, length, unit) != 0) continue;
        const std::string number = text.substr(0, text.size() - length);
        if (number.find_first_not_of("0123456789.") != std::string::npos) return -1;
        char* end = nullptr;
        const double value = std::strtod(number.c_str(), &end);
        if (*end != '\0' || !(value >= 0) || value * scale > kMaxSeconds * 1e9) return -1;
        return static_cast<std::int64_t>(value * scale);
    }
    return -1;
}

ParseResult ParseFilterOption(const std::string& name, const std::optional<std::string>& value, Request& request) {
    Options& view = request.view;
    if (name == "--problems") {
        view.problems = true;
        return {};
    }
    const std::string text = value.value_or("");
    if (name == "--slower-than") {
        view.slowerThanNs = ParseTime(text);
        if (view.slowerThanNs < 0)
            return Refused(kProgram, "--slower-than needs a time with its unit (ns, us, ms or s), such as 5ms or 1.5s" +
                                         (value ? ", got '" + text + "'" : std::string()));
        return {};
    }
    if (name == "--snap") {
        const unsigned long long bytes = AllDigits(text, 8) ? std::strtoull(text.c_str(), nullptr, 10) : 0;
        if (bytes < kMinSnap || bytes > ostrel_standin::kMonitorMaxCallBytes)
            return Refused(kProgram, "--snap needs a number of bytes from " + std::to_string(kMinSnap) + " to " +
                                         std::to_string(ostrel_standin::kMonitorMaxCallBytes) +
                                         (value ? ", got '" + text + "'" : std::string()));
        request.snap = static_cast<std::uint32_t>(bytes);
        return {};
    }
    Filter& filter = name == "--client"       ? view.client
                     : name == "--interface"  ? view.interfaceName
                     : name == "--method"     ? view.method
                     : name == "--connection" ? view.connection
                                              : view.pid;
    const bool numbers = name == "--connection" || name == "--pid";
    if (!value || !SplitValues(text, filter))
        return Refused(kProgram, name + (numbers ? " needs a number" : " needs a name"));
    if (numbers)
        for (const auto* values : {&filter.only, &filter.except})
            for (const auto& one : *values)
                if (!AllDigits(one, 20)) return Refused(kProgram, name + " takes numbers, got '" + one + "'");
    return {};
}

// The interfaces and methods are known: a name that is none of them would show nothing, and a method
// that none of the interfaces shown has would show nothing either.
ParseResult CheckFilterNames(const Options& view) {
    std::vector<const protocol::InterfaceInfo*> shown;
    for (const auto* names : {&view.interfaceName.only, &view.interfaceName.except})
        for (const auto& name : *names) {
            const protocol::InterfaceInfo* interface = FindInterface(name);
            if (!interface)
                return Unknown("unknown interface '" + name + "'; interfaces: " + Join(InterfaceNames(), ", "));
            if (names == &view.interfaceName.only) shown.push_back(interface);
        }
    for (const auto* names : {&view.method.only, &view.method.except})
        for (const auto& name : *names) {
            if (!Listed(MethodNames(), name))
                return Unknown("unknown method '" + name + "'; methods: " + Join(MethodNames(), ", "));
            if (names != &view.method.only || shown.empty()) continue;
            if (std::none_of(shown.begin(), shown.end(),
                             [&](const protocol::InterfaceInfo* one) { return Listed(MethodsOf(one), name); })) {
                std::vector<std::string> theirs;
                for (const auto* one : shown)
                    for (const auto& method : MethodsOf(one))
                        if (!Listed(theirs, method)) theirs.push_back(method);
                const bool one = shown.size() == 1;
                return Unknown(
                    (one ? "I" + std::string(shown[0]->name) + " has" : std::string("these interfaces have")) +
                    " no method '" + name + "'; " + (one ? "its" : "their") + " methods: " + Join(theirs, ", "));
            }
        }
    return {};
}

}  // namespace

const std::vector<ExitCode>& ExitCodes() {
    static const std::vector<ExitCode> codes = {
        {kDone, "done (SIGINT, SIGTERM or --seconds)"},
        {kNoService, "no service to watch"},
        {kUsageError, "usage error or unknown name"},
        {kBusy, "another monitor is attached"},
        {kServiceStopped, "the service stopped, or did not answer within a second of the stop (a signal or --seconds)"},
        {kCaptureError,
         "the capture file could not be written, or was not read to its end (another format "
         "version, truncated or corrupt)"},
    };
    return codes;
}

const std::vector<Option>& CommandLineOptions() {
    static const std::vector<Option> options = {
        {"--json", nullptr, nullptr, "one JSON object a line, for scripts"},
        {"--wide", nullptr, nullptr, "lines as long as they need, not cut to 80 columns"},
        {"--bytes", nullptr, nullptr, "the bytes of each request and reply in hex as well"},
        // The filters. Each that takes names takes several, separated by commas, and a name after
        // a ! hides what it names: --method '!getVersion', --client a,b.
        {"--client", nullptr, "NAMES",
         "only the calls of the clients registered under these names, and the service's calls into them"},
        {"--interface", nullptr, "NAMES",
         "only the calls on objects of these interfaces, each named with or without its leading I (IServerSession "
         "or ServerSession)"},
        {"--method", nullptr, "NAMES", "only the calls of these methods (release, addRef and versionQuery too)"},
        {"--connection", nullptr, "NUMBERS",
         "only the calls and events of these connections, as the service numbers them"},
        {"--pid", nullptr, "PIDS", "only the calls and events of the peers with these process ids"},
        {"--slower-than", nullptr, "TIME",
         "only the calls that took longer than TIME, a number with its unit: ns, us, ms or s (5ms, 1.5s)"},
        {"--problems", nullptr, nullptr,
         "only the calls and events where something went wrong: malformed, refused, unanswered, lost"},
        {"--snap", nullptr, "BYTES",
         "copy at most BYTES of each request and reply (9 to 1048576, default 65536); a call over them is decoded as "
         "far as they go"},
        {"--seconds", nullptr, "S", "end after S seconds (a number above 0, such as 2 or 0.5)"},
        {"--service", nullptr, "NAME", "the service whose calls to show (default FENWARI)"},
        // Capture files and statistics.
        {"--write", nullptr, "FILE",
         "record every event with its bytes and timing into FILE as well, each flushed whole as it comes"},
        {"--read", nullptr, "FILE",
         "show the events recorded in FILE by --write, with the same lines as live, instead of attaching"},
        {"--stats", nullptr, nullptr,
         "instead of the lines, at the end: per interface and method, and per client under each, the calls, "
         "replies, empty replies, refusals, bytes and time per call (mean, p50, p99, max)"},
        HelpOption(),
        VersionOption(),
    };
    return options;
}

std::vector<std::string> InterfaceNames() {
    std::vector<std::string> names;
    for (const protocol::InterfaceInfo* info : protocol::kInterfaces) names.push_back("I" + std::string(info->name));
    return names;
}

std::vector<std::string> MethodNames() {
    return MethodsOf(nullptr);
}

ParseResult ParseCommandLine(const std::vector<std::string>& arguments, Request& request) {
    std::vector<Given> given;
    const ParseResult scanned = ScanOptions(kProgram, arguments, CommandLineOptions(), given);
    if (scanned.code || scanned.parsed != Parsed::Run) return scanned;
    Options& view = request.view;
    for (const auto& one : given) {
        const std::string name = one.option->name;
        const auto& value = one.value;
        if (name == "--json") {
            view.json = true;
        } else if (name == "--wide") {
            view.wide = true;
        } else if (name == "--bytes") {
            view.bytes = true;
        } else if (name == "--stats") {
            request.stats = true;
        } else if (name == "--write" || name == "--read") {
            if (!value || value->empty()) return Refused(kProgram, name + " needs a file name");
            (name == "--write" ? request.write : request.read) = *value;
        } else if (name == "--seconds") {
            const std::string text = value.value_or("");
            char* end = nullptr;
            const double seconds = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(seconds > 0) || seconds > kMaxSeconds ||
                text.find_first_not_of("0123456789.") != std::string::npos)
                return Refused(kProgram, "--seconds needs a number of seconds above 0, such as 2 or 0.5" +
                                             (value ? ", got '" + *value + "'" : std::string()));
            request.seconds = seconds;
        } else if (name == "--service") {
            if (!value || value->empty()) return Refused(kProgram, name + " needs a name");
            request.service = *value;
        } else {
            const ParseResult filter = ParseFilterOption(name, value, request);
            if (filter.code) return filter;
        }
    }
    if (!request.read.empty()) {
        for (const auto& one : given) {
            const std::string name = one.option->name;
            if (name == "--write" || name == "--seconds" || name == "--service" || name == "--snap")
                return Refused(kProgram, "--read shows a capture file and attaches to no service: it takes no " + name);
        }
    }
    if (request.stats && (!view.client.Empty() || !view.interfaceName.Empty() || !view.method.Empty() ||
                          !view.connection.Empty() || !view.pid.Empty() || view.slowerThanNs >= 0 || view.problems))
        return Refused(kProgram,
                       "--stats counts every call, with a row per client under each method: it takes no "
                       "filter");
    return CheckFilterNames(view);
}

std::string UsageText() {
    std::string out = UsageSynopsis(kProgram, CommandLineOptions());
    out += Paragraph(std::string(kProgram) + " " + kDescription);
    out += UsageOptions(CommandLineOptions());
    out += Paragraph(kFilters);
    out += Paragraph(kBuffer);
    out += ExitCodesText(ExitCodes());
    return out;
}

std::string ManPage(const std::string& version) {
    std::string out = ManHead(kProgram, version, kSummary);
    out += ManSynopsis(kProgram, CommandLineOptions());
    out += ".SH DESCRIPTION\n" + Bold(kProgram) + " " + Roff(kDescription) + "\n.PP\n" +
           Roff(
               "It attaches to the monitor service that the serving process, such as fenwari-panel, offers next to "
               "the service (FENWARI.monitor in the same directory): it makes no call on the service, opens no "
               "session and is nobody's client. What went wrong is said on a line of its own: a malformed or "
               "truncated request or reply, an unknown method, the empty reply, a request refused at a cap (one "
               "refused at the nesting cap shown as the call it is, under the call it would have run in), a peer's "
               "bytes that are no frame or a reply that nobody waits for, a lost connection with its reason.") +
           "\n.PP\n" +
           Roff(
               "The arguments and the result are cut to the line with their whole length in characters, "
               "...(34 chars); the object and method never are. An enumeration value outside its enumeration "
               "keeps its number, in records too: unknown Light (42). A call larger than the copy (--snap) is "
               "decoded as far as the copy goes, a list's elements copied whole and then ...and N more not "
               "captured, and a line of its own says that the copy was cut; it is not malformed.") +
           "\n.PP\n" + Roff(kBuffer) + "\n";
    out += ManOptions(CommandLineOptions());
    out += ".SH FILTERS\n" +
           Roff(
               "--client, --interface, --method, --connection and --pid take one value or several separated by "
               "commas, and a value after a ! hides what it names: a call passes when it matches one of the values "
               "without !, if there are any, and none of those with. --client, --connection, --pid and --problems "
               "apply to the connections' events too; the other filters to calls alone. A call shown that ran in "
               "one the filters hide says so on a line of its own, and in JSON with parent_hidden.") +
           "\n";
    out += ".SH NAMES\n" +
           Roff("--interface and --method take the names of the protocol and refuse others, listing them.") + "\n";
    out += ".TP\n" + Italic("interfaces") + "\n" + Roff(Join(InterfaceNames(), ", ")) + ".\n";
    out += ".TP\n" + Italic("methods") + "\n" + Roff(Join(MethodNames(), ", ")) + ".\n";
    out += ".SH OUTPUT\n" +
           Roff(
               "With --json each line is one JSON object: time, event, direction, client, connection, pid, id, "
               "parent, depth, parent_hidden, object, object_name, interface, method, call, arguments (each with "
               "name, type and value, and cut when the copy ends inside it), replied, result, duration_us, "
               "request_bytes, reply_bytes, request_captured, reply_captured and problem; release_count for a "
               "release, version for a version query, text for a refused request (event refused), request_hex and "
               "reply_hex with --bytes. Strings escape the control characters, the C1 controls and U+2028 and "
               "U+2029, so that each object stays on one line. Messages on standard error stay text.") +
           "\n";
    out += ".SH CAPTURE FILES\n" +
           Roff(
               "--write FILE records each batch of events as it arrives, every event with its bytes as captured "
               "(as much of each request and reply as --snap asks, 64 KiB unless it says) and its timing, each event "
               "flushed whole: a monitor that "
               "is killed leaves a file that reads back to its last whole event. --read FILE shows such a file "
               "through the same view as live, with --json, --wide, --bytes and the filters, giving the lines the "
               "live monitor printed (the times in the local time zone of the reader). The format is versioned: a "
               "file of another version is refused, naming both versions; a file that ends inside an event, or "
               "whose event does not match its checksum, is shown up to there and the monitor then says where, "
               "with exit status 6. The format is described in the project's docs/tools.md.") +
           "\n.SH STATISTICS\n" +
           Roff(
               "--stats shows, at the end (SIGINT, SIGTERM, --seconds or the end of --read), a line per interface "
               "and method with a line per client under it: calls, replies, empty replies, requests refused at a "
               "cap, bytes of requests and replies, and the time per call: mean, p50, p99 and max (the quantiles "
               "within 1/32 of the value). Calls a connection makes before it registers are counted under "
               "(unregistered). With --json the same is one JSON object. It takes no filter; what it remembers "
               "is bounded (1024 rows; further calls count in the total only, and it says how many).") +
           "\n";
    out += ManExitStatus(ExitCodes());
    out += ManEnvironment({
        {"FENWARI_RUNTIME_DIR", kRuntimeDirHelp},
        {"FENWARI_RUNTIME_PIPE", kRuntimePipeHelp},
        {"FENWARI_RUNTIME_TRACE", kRuntimeTraceHelp},
    });
    out += ".SH EXAMPLES\n.nf\n";
    for (const char* example :
         {"fenwari-monitor", "fenwari-monitor --client my-client --interface IServerSession",
          "fenwari-monitor --json --method notifyButton --seconds 10",
          "fenwari-monitor --method '!getVersion,!release' --slower-than 5ms",
          "fenwari-monitor --problems --snap 1048576", "fenwari-monitor --write calls.fwcap",
          "fenwari-monitor --read calls.fwcap --wide", "fenwari-monitor --read calls.fwcap --stats --json"})
        out += Roff(example) + "\n";
    out += ".fi\n" + ManSeeAlso(kProgram);
    return out;
}

}  // namespace fenwari_tools::monitor_view
