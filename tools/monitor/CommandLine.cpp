#include "monitor/CommandLine.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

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

}  // namespace

const std::vector<ExitCode>& ExitCodes() {
    static const std::vector<ExitCode> codes = {
        {kDone, "done (SIGINT, SIGTERM or --seconds)"},
        {kNoService, "no service to watch"},
        {kUsageError, "usage error or unknown name"},
        {kBusy, "another monitor is attached"},
        {kServiceStopped, "the service stopped"},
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
        {"--client", nullptr, "NAME",
         "only the calls of the client registered as NAME, and the service's calls into it"},
        {"--interface", nullptr, "NAME",
         "only the calls on objects of this interface, named with or without its leading I (IServerSession or "
         "ServerSession)"},
        {"--method", nullptr, "NAME", "only the calls of this method (release, addRef and versionQuery too)"},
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
        } else {  // a name
            if (!value || value->empty()) return Refused(kProgram, name + " needs a name");
            (name == "--client"      ? view.client
             : name == "--interface" ? view.interfaceName
             : name == "--method"    ? view.method
                                     : request.service) = *value;
        }
    }
    if (!request.read.empty()) {
        for (const auto& one : given) {
            const std::string name = one.option->name;
            if (name == "--write" || name == "--seconds" || name == "--service")
                return Refused(kProgram, "--read shows a capture file and attaches to no service: it takes no " + name);
        }
    }
    if (request.stats && (!view.client.empty() || !view.interfaceName.empty() || !view.method.empty()))
        return Refused(kProgram,
                       "--stats counts every call, with a row per client under each method: it takes no "
                       "filter");
    // The interfaces and methods are known: a name that is none of them would show nothing.
    const protocol::InterfaceInfo* interface = nullptr;
    if (!view.interfaceName.empty()) {
        interface = FindInterface(view.interfaceName);
        if (!interface)
            return Unknown("unknown interface '" + view.interfaceName +
                           "'; interfaces: " + Join(InterfaceNames(), ", "));
    }
    if (!view.method.empty()) {
        if (!Listed(MethodNames(), view.method))
            return Unknown("unknown method '" + view.method + "'; methods: " + Join(MethodNames(), ", "));
        if (interface && !Listed(MethodsOf(interface), view.method))
            return Unknown("I" + std::string(interface->name) + " has no method '" + view.method +
                           "'; its methods: " + Join(MethodsOf(interface), ", "));
    }
    return {};
}

std::string UsageText() {
    std::string out = UsageSynopsis(kProgram, CommandLineOptions());
    out += Paragraph(std::string(kProgram) + " " + kDescription);
    out += UsageOptions(CommandLineOptions());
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
               "truncated request or reply, an unknown method, the empty reply, a request refused at a cap, a lost "
               "connection.") +
           "\n.PP\n" + Roff(kBuffer) + "\n";
    out += ManOptions(CommandLineOptions());
    out += ".SH NAMES\n" +
           Roff("--interface and --method take the names of the protocol and refuse others, listing them.") + "\n";
    out += ".TP\n" + Italic("interfaces") + "\n" + Roff(Join(InterfaceNames(), ", ")) + ".\n";
    out += ".TP\n" + Italic("methods") + "\n" + Roff(Join(MethodNames(), ", ")) + ".\n";
    out += ".SH OUTPUT\n" +
           Roff(
               "With --json each line is one JSON object: time, event, direction, client, connection, pid, id, "
               "parent, depth, object, object_name, interface, method, call, arguments (each with name, type and "
               "value), replied, result, duration_us, request_bytes, reply_bytes and problem; release_count for a "
               "release, version for a version query, request_hex and reply_hex with --bytes. Messages on standard "
               "error stay text.") +
           "\n";
    out += ".SH CAPTURE FILES\n" +
           Roff(
               "--write FILE records each batch of events as it arrives, every event with its bytes as captured "
               "(at most 64 KiB of each request and reply) and its timing, each event flushed whole: a monitor that "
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
          "fenwari-monitor --json --method notifyButton --seconds 10", "fenwari-monitor --write calls.fwcap",
          "fenwari-monitor --read calls.fwcap --wide", "fenwari-monitor --read calls.fwcap --stats --json"})
        out += Roff(example) + "\n";
    out += ".fi\n" + ManSeeAlso(kProgram);
    return out;
}

}  // namespace fenwari_tools::monitor_view
