// fenwari-monitor: shows every call between the clients and the peripherals service as it
// happens, decoded: who called, which object and method, every argument and the result in their
// text forms, how long it took, and the calls made meanwhile indented under it. It attaches to
// the monitor service that the serving process offers next to the service (the runtime's tap): it
// makes no call on the service itself and is nobody's client.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/Platform.h"
#include "common/ToolVersion.h"
#include "decoder/Decoder.h"
#include "monitor/Capture.h"
#include "monitor/CommandLine.h"
#include "monitor/Stats.h"
#include "monitor/View.h"
#include "ostrel/ByteStream.h"
#include "ostrel/ConnectionHandler.h"
#include "ostrel/Connector.h"
#include "ostrel_standin/Monitor.h"
#include "ostrel_standin/Socket.h"

namespace {

namespace ostrel = quelt::proglibs::ostrel;
using namespace fenwari_tools::monitor_view;

// How long the monitor waits before asking again when nothing happened.
constexpr auto kIdlePoll = std::chrono::milliseconds(20);
// How long an ask may stay unanswered once the monitor is to stop (a signal, or --seconds): a
// service answers its monitor at once, so one that does not holds no monitor beyond it.
constexpr auto kStopGrace = std::chrono::seconds(1);

// The only state shared between the stop handler and the loop in main. The handler just sets it,
// and the loop looks at it before each request, so a stop takes effect between batches.
std::atomic<bool> stopRequested{false};
void RequestStop() {
    stopRequested.store(true);
}

int Usage(const std::string& problem) {
    std::fprintf(stderr, "fenwari-monitor: %s\n", problem.c_str());
    return kUsageError;
}

// Flushes after the whole batch, because standard output into a pipe is normally buffered in
// blocks and a reader would otherwise see calls late.
void Print(const std::vector<std::string>& lines) {
    for (const auto& line : lines) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Where the batches go: the lines of the view, or the statistics shown at the end.
class Shown {
public:
    explicit Shown(const Request& request) : view_(request.view), stats_(request.stats), json_(request.view.json) {}

    void Take(const ostrel_standin::monitor::Batch& batch) {
        if (stats_)
            figures_.Take(batch);
        else
            Print(view_.Take(batch));
    }
    void Finish() {
        if (!stats_) {
            Print(view_.Flush());
        } else if (json_) {
            Print({figures_.Json()});
        } else {
            std::fputs(figures_.Text().c_str(), stdout);
            std::fflush(stdout);
        }
    }

private:
    View view_;
    fenwari_tools::monitor_stats::Stats figures_;
    const bool stats_;
    const bool json_;
};

// --read: the batches of a capture file, shown as live.
int ReadCapture(const Request& request) {
    std::ifstream in(request.read, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fenwari-monitor: cannot read %s: %s\n", request.read.c_str(), std::strerror(errno));
        return kCaptureError;
    }
    fenwari_tools::capture::Reader reader(in);
    if (!reader.Begin()) {
        std::fprintf(stderr, "fenwari-monitor: %s: %s\n", request.read.c_str(), reader.Problem().c_str());
        return kCaptureError;
    }
    Shown shown(request);
    ostrel_standin::monitor::Batch batch;
    while (reader.Next(batch)) shown.Take(batch);
    shown.Finish();
    if (reader.Problem().empty()) return kDone;
    std::fprintf(stderr, "fenwari-monitor: %s: %s; shown up to there (%llu records)\n", request.read.c_str(),
                 reader.Problem().c_str(), static_cast<unsigned long long>(reader.Records()));
    return kCaptureError;
}

}  // namespace

int main(int argc, char** argv) {
    // FENWARI_RUNTIME_TRACE=2 shows every call decoded.
    fenwari_tools::calls::InstallTraceDescriber();
    Request request;
    const auto parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), request);
    if (parsed.code) return Usage(parsed.problem);
    if (parsed.parsed == fenwari_tools::Parsed::Help) {
        std::fputs(UsageText().c_str(), stdout);
        return kDone;
    }
    if (parsed.parsed == fenwari_tools::Parsed::Version) {
        std::printf("%s\n", fenwari_tools::ToolVersionText("fenwari-monitor").c_str());
        return kDone;
    }
    if (!request.read.empty()) return ReadCapture(request);
    const double seconds = request.seconds;
    const std::uint32_t snap = request.snap;
    fenwari_tools::platform::OnStopRequest(RequestStop);

    const std::string endpointName = ostrel_standin::MonitorService(request.service);
    std::string error;
    const std::string endpoint = ostrel_standin::SocketPath(endpointName, &error);
    if (endpoint.empty()) return Usage(error + "; see fenwari-monitor --help");
    // The monitor's own connection is a socket or pipe, whatever the environment asks of clients.
    ostrel_standin::SetTransport(ostrel_standin::Transport::Socket);
    auto connector = std::make_shared<ostrel::Connector>();
    std::shared_ptr<ostrel::ConnectionHandler> connection = connector->ConnectImpl(endpointName, "", {});
    if (!connection) {
        std::fprintf(stderr, "fenwari-monitor: no service to watch at %s (is fenwari-panel running?)\n",
                     endpoint.c_str());
        return kNoService;
    }

    fenwari_tools::capture::Writer writer;
    if (!request.write.empty() &&
        !writer.Open(request.write, fenwari_tools::ToolVersionText("fenwari-monitor") + "; service " + request.service,
                     error)) {
        std::fprintf(stderr, "fenwari-monitor: %s\n", error.c_str());
        ostrel_standin::Disconnect(connection);
        return kCaptureError;
    }
    Shown shown(request);
    const auto until = seconds > 0 ? std::chrono::steady_clock::now() +
                                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(seconds))
                                   : std::chrono::steady_clock::time_point::max();
    bool first = true;
    int exitCode = kDone;
    // Once the monitor is to stop, an ask left unanswered beyond kStopGrace (from the stop or from
    // the ask, whichever came later) ends the connection, which ends the ask.
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> ended{false}, gaveUp{false};
    std::atomic<Clock::rep> askedAt{0};  // of the ask outstanding; 0 none
    std::thread watchdog([&] {
        auto stopAt = Clock::time_point::max();
        while (!ended.load()) {
            const auto now = Clock::now();
            if (stopAt == Clock::time_point::max() && (stopRequested.load() || now >= until)) stopAt = now;
            const Clock::rep asked = askedAt.load();
            if (stopAt != Clock::time_point::max() && asked != 0 &&
                now >= std::max(stopAt, Clock::time_point(Clock::duration(asked))) + kStopGrace) {
                gaveUp = true;
                ostrel_standin::Disconnect(connection);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Once asked to stop it drains what the service holds for it, then ends.
    bool draining = false;
    for (;;) {
        if (!draining && (stopRequested.load() || std::chrono::steady_clock::now() >= until)) draining = true;
        // The 9-byte header, then how many bytes of each call to copy (little-endian).
        auto poll = connection->Allocate(13);
        std::uint8_t ask[13] = {};
        for (int i = 0; i < 4; ++i) ask[9 + i] = static_cast<std::uint8_t>(snap >> (8 * i));
        poll->Write(ask, sizeof ask);
        askedAt = Clock::now().time_since_epoch().count();
        std::shared_ptr<ostrel::ByteStream> reply = connection->Send(std::move(poll), true);
        askedAt = 0;
        if (!reply) {
            if (gaveUp) {
                std::fprintf(stderr, "fenwari-monitor: the service did not answer within %lld s of the stop\n",
                             static_cast<long long>(kStopGrace.count()));
                exitCode = kServiceStopped;
            } else if (first) {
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
        if (!ostrel_standin::monitor::Decode(reply->Data(), reply->Size(), batch, error)) {
            std::fprintf(stderr, "fenwari-monitor: %s\n", error.c_str());
            connection->Free(std::move(reply));
            if (draining) break;
            continue;
        }
        connection->Free(std::move(reply));
        // Recorded before it is shown: a killed monitor's file holds at least what it printed.
        if (!request.write.empty() && !writer.Write(batch, error)) {
            std::fprintf(stderr, "fenwari-monitor: %s; stopped\n", error.c_str());
            exitCode = kCaptureError;
            shown.Take(batch);
            break;
        }
        shown.Take(batch);
        const bool idle = batch.events.empty() && batch.lost == 0;
        if (idle && draining) break;
        if (idle) std::this_thread::sleep_for(kIdlePoll);
    }
    ended = true;
    watchdog.join();
    shown.Finish();
    if (!writer.Close(error)) {
        std::fprintf(stderr, "fenwari-monitor: %s\n", error.c_str());
        exitCode = kCaptureError;
    }
    ostrel_standin::Disconnect(connection);
    return exitCode;
}
