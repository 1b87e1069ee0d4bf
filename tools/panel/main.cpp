// fenwari-panel: a simulated peripherals service. In a terminal it draws the front panel and keys
// drive it; otherwise it reads commands as lines from standard input and logs every call on
// standard output.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "panel/Commands.h"
#include "panel/LogBuffer.h"
#include "panel/PanelService.h"
#include "panel/Terminal.h"

namespace {

std::atomic<bool> stopRequested{false};

void RequestStop(int) {
    stopRequested.store(true);
}

void InstallSignals() {
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

const char* const kUsage =
    "usage: fenwari-panel [--no-terminal]\n"
    "  Serves the peripherals service. In a terminal it draws the panel; keys press buttons.\n"
    "  Otherwise (or with --no-terminal) it reads commands from standard input, one per line:\n";

// Reads command lines until "quit" or a stop signal; when standard input closes it goes on
// serving until it is terminated.
void RunLines(fenwari_tools::PanelService& service, const fenwari_tools::EventLog& log) {
    std::string pending;
    bool inputOpen = true;
    while (!stopRequested.load()) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&input, inputOpen ? 1 : 0, 200);
        if (ready <= 0 || !inputOpen) continue;
        char buffer[4096];
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            inputOpen = false;
            log("standard input closed; serving until terminated");
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!fenwari_tools::RunCommand(service, line, log)) return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-terminal") == 0) {
            terminal = false;
        } else {
            std::fprintf(stderr, "%s  %s\n", kUsage, fenwari_tools::kCommandHelp);
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    InstallSignals();

    fenwari_tools::LogBuffer buffer(!terminal);
    fenwari_tools::EventLog log = [&buffer](const std::string& line) { buffer.Add(line); };
    auto service = std::make_shared<fenwari_tools::PanelService>(log);
    service->Publish();
    log("fenwari-panel serving");

    if (terminal)
        fenwari_tools::RunTerminal(*service, buffer, stopRequested);
    else
        RunLines(*service, log);

    service->Withdraw();
    log("fenwari-panel stopped");
    if (terminal) std::printf("fenwari-panel stopped\n");
    return 0;
}
