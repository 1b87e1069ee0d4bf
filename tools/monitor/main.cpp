// fenwari-monitor: shows every call between the clients and the peripherals service as it
// happens, decoded: who called, which object and method, every argument and the result in their
// text forms, how long it took, and the calls made meanwhile indented under it. It attaches to
// the monitor service that the serving process offers next to the service (the runtime's tap): it
// makes no call on the service itself and is nobody's client.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Platform.h"
#include "common/ToolVersion.h"
#include "decoder/Decoder.h"
#include "monitor/View.h"
#include "ostrel/ByteStream.h"
#include "ostrel/ConnectionHandler.h"
#include "ostrel/Connector.h"
#include "ostrel_standin/Monitor.h"
#include "ostrel_standin/Socket.h"

namespace {

namespace ostrel = quelt::proglibs::ostrel;
using fenwari_tools::monitor_view::Options;
using fenwari_tools::monitor_view::View;

// Exit codes for scripts.
enum Exit { kDone = 0, kNoService = 1, kUsageError = 2, kBusy = 3, kServiceStopped = 5 };

// How long the monitor waits before asking again when nothing happened.
constexpr auto kIdlePoll = std::chrono::milliseconds(20);
// A year is 31,536,000 seconds, about 3.2e16 ticks of a nanosecond clock. The limit keeps the
// conversion to the clock's duration, and its sum with the current time, well inside 64 bits.
constexpr double kMaxSeconds = 365.0 * 24 * 3600;

// The only state shared between the stop handler and the loop in main. The handler just sets it,
// and the loop looks at it before each request, so a stop takes effect between batches.
std::atomic<bool> stopRequested{false};
void RequestStop() {
    stopRequested.store(true);
}

const char* const kUsage =
    "usage: fenwari-monitor [--json] [--wide] [--bytes] [--client NAME] [--interface NAME]\n"
    "                       [--method NAME] [--seconds N] [--service NAME]\n"
    "       fenwari-monitor -h | --help | --version\n"
    "  Shows every call between the clients and the service as it happens, decoded, until\n"
    "  SIGINT or SIGTERM (or for N seconds). Lines fit 80 columns; --wide shows them whole.\n"
    "  --json       one JSON object per line, for scripts\n"
    "  --bytes      the bytes of each request and reply in hex as well\n"
    "  --client     only the calls of the client registered as NAME\n"
    "  --interface  only the calls on this interface (IServerSession or ServerSession)\n"
    "  --method     only the calls of this method\n"
    "  --service    the service to watch (FENWARI)\n"
    "  One monitor at a time. Calls are copied for it in the service's process into a bounded\n"
    "  buffer: a monitor that falls behind loses the oldest and says how many.\n"
    "exit codes: 0 done, 1 no service to watch, 2 usage error, 3 another monitor is attached,\n"
    "            5 the service stopped\n";

// Returns the exit code so that main can leave with a single return statement. The text goes to
// standard error, which keeps standard output clean for scripts reading --json.
int Usage(const std::string& problem) {
    std::fprintf(stderr, "fenwari-monitor: %s; see fenwari-monitor --help\n", problem.c_str());
    return kUsageError;
}

// Flushes after the whole batch, because standard output into a pipe is normally buffered in
// blocks and a reader would otherwise see calls late.
void Print(const std::vector<std::string>& lines) {
    for (const auto& line : lines) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // FENWARI_RUNTIME_TRACE=2 shows every call decoded.
    fenwari_tools::calls::InstallTraceDescriber();
    Options options;
    std::string service = "FENWARI";
    double seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Takes the next argument as the option's value and moves i past it. At the end of the
        // line it returns false and leaves `into` alone. The value is not inspected, so "--client
        // --json" filters on a client named "--json".
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (option == "-h" || option == "--help") {
            std::printf("%s", kUsage);
            return kDone;
        } else if (option == "--version") {
            std::printf("%s\n", fenwari_tools::ToolVersionText("fenwari-monitor").c_str());
            return kDone;
        } else if (option == "--json") {
            options.json = true;
        } else if (option == "--wide") {
            options.wide = true;
        } else if (option == "--bytes") {
            options.bytes = true;
        } else if (option == "--client" || option == "--interface" || option == "--method" || option == "--service") {
            std::string text;
            // An empty name is refused because an empty filter passes everything and would look
            // like no filter at all. The conditional below picks one of four strings to assign to,
            // with --service as the last case.
            if (!value(text) || text.empty()) return Usage(option + " wants a name");
            (option == "--client"      ? options.client
             : option == "--interface" ? options.interfaceName
             : option == "--method"    ? options.method
                                       : service) = text;
        } else if (option == "--seconds") {
            std::string text;
            if (!value(text)) return Usage("--seconds wants a number");
            char* end = nullptr;
            seconds = std::strtod(text.c_str(), &end);
            // Each test catches something different: empty text leaves `end` at the terminator,
            // "2s" stops at the s, and !(seconds > 0) also refuses a NaN. The character test
            // refuses forms that strtod accepts, such as "1e3", "0x10", "inf" or a leading sign or
            // space.
            if (text.empty() || *end != '\0' || !(seconds > 0) || seconds > kMaxSeconds ||
                text.find_first_not_of("0123456789.") != std::string::npos)
                return Usage("--seconds wants a number of seconds above 0, such as 2 or 0.5");
        } else {
            return Usage("unknown option '" + option + "'");
        }
    }
    fenwari_tools::platform::OnStopRequest(RequestStop);

    const std::string endpointName = ostrel_standin::MonitorService(service);
    std::string error;
    // The path serves to check the name and to word the messages; the connector below is given the
    // endpoint name itself.
    const std::string endpoint = ostrel_standin::SocketPath(endpointName, &error);
    if (endpoint.empty()) return Usage(error);
    // The monitor's own connection is a socket or pipe, whatever the environment asks of clients.
    ostrel_standin::SetTransport(ostrel_standin::Transport::Socket);
    auto connector = std::make_shared<ostrel::Connector>();
    std::shared_ptr<ostrel::ConnectionHandler> connection = connector->ConnectImpl(endpointName, "", {});
    if (!connection) {
        std::fprintf(stderr, "fenwari-monitor: no service to watch at %s (is fenwari-panel running?)\n",
                     endpoint.c_str());
        return kNoService;
    }

    View view(options);
    // Without --seconds the deadline is the largest time point, so the comparison in the loop does
    // not end the run and only a stop request or the service does.
    const auto until = seconds > 0 ? std::chrono::steady_clock::now() +
                                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(seconds))
                                   : std::chrono::steady_clock::time_point::max();
    // Tells the two meanings of a missing reply apart: before any reply it is reported as another
    // monitor being attached, later as the service having stopped.
    bool first = true;
    int exitCode = kDone;
    // Once asked to stop it drains what the service holds for it, then ends.
    bool draining = false;
    for (;;) {
        // Decided before the request goes out, so at least one more batch is asked for after a
        // stop. Draining is not undone, and the loop then runs until a batch comes back empty.
        if (!draining && (stopRequested.load() || std::chrono::steady_clock::now() >= until)) draining = true;
        // The allocated size must match the nine bytes written below.
        auto request = connection->Allocate(9);
        const std::uint8_t ask[9] = {};
        request->Write(ask, sizeof ask);
        std::shared_ptr<ostrel::ByteStream> reply = connection->Send(std::move(request), true);
        if (!reply) {
            if (first) {
                std::fprintf(stderr, "fenwari-monitor: %s answers no monitor: another monitor is attached\n",
                             endpoint.c_str());
                exitCode = kBusy;
            } else {
                std::fprintf(stderr, "fenwari-monitor: the service stopped\n");
                exitCode = kServiceStopped;
            }
            break;
        }
        first = false;
        ostrel_standin::monitor::Batch batch;
        // The reply is given back on this path too. While draining, an unreadable batch ends the
        // loop, since it cannot tell whether anything is left.
        if (!ostrel_standin::monitor::Decode(reply->Data(), reply->Size(), batch, error)) {
            std::fprintf(stderr, "fenwari-monitor: %s\n", error.c_str());
            connection->Free(std::move(reply));
            if (draining) break;
            continue;
        }
        connection->Free(std::move(reply));
        Print(view.Take(batch));
        // A batch that only reports lost calls is not idle: the view still has to show the loss,
        // and more may be waiting.
        const bool idle = batch.events.empty() && batch.lost == 0;
        if (idle && draining) break;
        // Sleeps only after an empty batch. After a batch with events the next request follows at
        // once, so that a busy service is read without pauses.
        if (idle) std::this_thread::sleep_for(kIdlePoll);
    }
    // Reached from each way out of the loop, so nested calls still held for an outer call that has
    // not ended are printed even when the service stopped.
    Print(view.Flush());
    ostrel_standin::Disconnect(connection);
    return exitCode;
}
