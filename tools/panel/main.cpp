// fenwari-panel: a simulated peripherals service. In a terminal it draws the front panel and keys
// drive it; otherwise it reads commands as lines from standard input and logs every call on
// standard output.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/Platform.h"
#include "common/ToolVersion.h"
#include "decoder/Decoder.h"
#include "fenwari/IServerSession.h"
#include "fenwari/testing/SimulatedService.h"
#include "ostrel_standin/Socket.h"
#include "panel/CommandLine.h"
#include "panel/Commands.h"
#include "panel/LogBuffer.h"
#include "panel/Terminal.h"

namespace {

using quelt::iface::fenwari::testkit::EventLog;
using quelt::iface::fenwari::testkit::SimulatedService;

using fenwari_tools::panel::kCannotServe;
using fenwari_tools::panel::kDone;
using fenwari_tools::panel::kFailed;

// The name under which the library registers the service with the runtime.
constexpr const char* kServiceName = "FENWARI";
// How long the shutdown waits for the runtime and for calls in progress into clients.
constexpr auto kWithdrawWait = std::chrono::milliseconds(500);
constexpr auto kClientCallWait = std::chrono::milliseconds(200);
// Buffers from this size up come from the system and go back to it when freed: the replies of
// providers, of up to a frame each, and the connections' frame buffers as they grow.
constexpr std::size_t kLargeBuffer = std::size_t{1} << 20;

std::atomic<bool> stopRequested{false};

void RequestStop() {
    stopRequested.store(true);
}

int CannotServe(const std::string& why) {
    std::fprintf(stderr, "fenwari-panel: cannot serve: %s\n", why.c_str());
    return kCannotServe;
}

// Why this process cannot serve clients of other processes, checked before it publishes.
std::string ProblemBeforeServing(std::string& path) {
    if (ostrel_standin::CurrentTransport() == ostrel_standin::Transport::InProcess)
        return "FENWARI_RUNTIME_TRANSPORT=inprocess leaves it no socket for clients of other processes";
    std::string error;
    path = ostrel_standin::SocketPath(kServiceName, &error);
    if (path.empty()) return error;
    return fenwari_tools::platform::EndpointProblem(path);
}

// Why this process cannot serve at `path`, found inside the runtime directory: an own directory that
// others may use is closed to them first, before anything inside is looked at.
std::string ProblemInDirectory(const std::string& path) {
    std::string error;
    if (!ostrel_standin::PrepareRuntimeDirectory(&error)) return error;
    if (fenwari_tools::platform::Listening(path)) return "another fenwari-panel already serves on " + path;
    return "";
}

// Whether a client of another process reaches this service: a session opened through the socket
// under a name of this check's own must show up here.
bool ReachableThroughSocket(SimulatedService& service, const std::string& token) {
    const auto transport = ostrel_standin::CurrentTransport();
    ostrel_standin::SetTransport(ostrel_standin::Transport::Socket);
    auto root = quelt::iface::fenwari::IPeripherals::Connect();
    ostrel_standin::SetTransport(transport);
    if (!root) return false;
    auto session = root->registerClient(token);
    bool reached = false;
    for (const auto& client : service.Clients()) reached = reached || client == token;
    session.reset();
    if (auto proxy = std::dynamic_pointer_cast<quelt::proglibs::ostrel::IProxy>(root))
        ostrel_standin::Disconnect(proxy->GetConnectionHandler());
    return reached;
}

// Reads command lines until "quit" or a stop signal; when standard input closes it goes on
// serving until it is terminated.
void RunLines(SimulatedService& service, const EventLog& log) {
    std::string pending;
    bool inputOpen = true;
    while (!stopRequested.load()) {
        char buffer[4096];
        std::size_t n = 0;
        const auto got = inputOpen ? fenwari_tools::platform::ReadInput(buffer, sizeof buffer, 100, n)
                                   : fenwari_tools::platform::InputResult::Nothing;
        service.ForgetLostProviders();
        if (got == fenwari_tools::platform::InputResult::Nothing) {
            if (!inputOpen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (got == fenwari_tools::platform::InputResult::Closed) {
            inputOpen = false;
            log("standard input closed; serving until terminated");
            continue;
        }
        pending.append(buffer, n);
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!fenwari_tools::RunCommand(service, line, log)) return;
        }
        if (pending.size() > 4096) {
            log("a command line longer than 4096 bytes: ignored");
            pending.clear();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    fenwari_tools::platform::GiveLargeBuffersBack(kLargeBuffer);
    // FENWARI_RUNTIME_TRACE=2 shows every call decoded.
    fenwari_tools::calls::InstallTraceDescriber();
    fenwari_tools::panel::Request request;
    const auto parsed =
        fenwari_tools::panel::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), request);
    if (parsed.code) {
        std::fprintf(stderr, "fenwari-panel: %s\n", parsed.problem.c_str());
        return parsed.code;
    }
    if (parsed.parsed == fenwari_tools::Parsed::Help) {
        std::fputs(fenwari_tools::panel::UsageText().c_str(), stdout);
        return kDone;
    }
    if (parsed.parsed == fenwari_tools::Parsed::Version) {
        std::printf("%s\n", fenwari_tools::ToolVersionText("fenwari-panel").c_str());
        return kDone;
    }
    const bool terminal = !request.noTerminal && fenwari_tools::platform::StandardInputIsTerminal() &&
                          fenwari_tools::platform::StandardOutputIsTerminal();
    fenwari_tools::platform::OnStopRequest(RequestStop);

    std::string path;
    const std::string problem = ProblemBeforeServing(path);
    if (!problem.empty()) return CannotServe(problem);

    // The lines of the reachability check are not the operator's business.
    const std::string token = "fenwari-panel check " + std::to_string(fenwari_tools::platform::ProcessId()) + "-" +
                              std::to_string(std::random_device{}());
    std::atomic<bool> checking{true};
    fenwari_tools::LogBuffer buffer(!terminal);
    EventLog log = [&buffer, &checking, token](const std::string& line) {
        if (checking.load() && line.find(token) != std::string::npos) return;
        buffer.Add(line);
    };
    // In the terminal, the runtime's reports go to the log from here on (and to standard error again
    // at the end).
    std::unique_ptr<fenwari_tools::StandardErrorToLog> errors;
    if (terminal) errors = std::make_unique<fenwari_tools::StandardErrorToLog>(buffer);
    if (const std::string inside = ProblemInDirectory(path); !inside.empty()) {
        errors.reset();
        return CannotServe(inside);
    }
    auto service = std::make_shared<SimulatedService>(log);
    service->Publish();
    const bool reachable = ReachableThroughSocket(*service, token);
    checking.store(false);
    if (!reachable) {
        service->WithdrawWithin(kWithdrawWait);
        errors.reset();
        if (fenwari_tools::platform::Listening(path))
            return CannotServe("another fenwari-panel already serves on " + path);
        return CannotServe("clients cannot reach it through " + path);
    }
    log("fenwari-panel serving on " + path);

    // An error that ends the drawn panel ends it like q does: the terminal given back, the service
    // withdrawn, and then the error told.
    std::string failure;
    if (terminal) {
        try {
            fenwari_tools::RunTerminal(*service, buffer, stopRequested);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        errors.reset();
    } else {
        RunLines(*service, log);
    }

    // A client that does not return from a call must not hold up the end: the socket file is
    // removed and the connections closed first, and what still waits after a short while is left
    // to the end of the process.
    const bool withdrawn = service->WithdrawWithin(kWithdrawWait);
    const bool clientsDone = service->StopCallingClients(std::chrono::steady_clock::now() + kClientCallWait);
    log("fenwari-panel stopped");
    if (terminal) std::printf("fenwari-panel stopped\n");
    std::fflush(stdout);
    const int code = failure.empty() ? kDone : kFailed;
    if (!failure.empty()) std::fprintf(stderr, "fenwari-panel: stopped by an error: %s\n", failure.c_str());
    if (!withdrawn || !clientsDone) {
        std::fflush(stderr);
        std::_Exit(code);
    }
    return code;
}
