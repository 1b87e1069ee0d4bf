// fenwari-panel: a simulated peripherals service. In a terminal it draws the front panel and keys
// drive it; otherwise it reads commands as lines from standard input and logs every call on
// standard output.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "common/ToolVersion.h"
#include "fenwari/IServerSession.h"
#include "ostrel_standin/Socket.h"
#include "panel/Commands.h"
#include "panel/LogBuffer.h"
#include "panel/PanelService.h"
#include "panel/Terminal.h"

namespace {

// Exit codes.
enum Exit { kDone = 0, kCannotServe = 1, kUsageError = 2 };

// The name under which the library registers the service with the runtime.
constexpr const char* kServiceName = "FENWARI";
// How long the shutdown waits for the runtime and for calls in progress into clients.
constexpr auto kWithdrawWait = std::chrono::milliseconds(500);
constexpr auto kClientCallWait = std::chrono::milliseconds(200);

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

std::string UsageText() {
    return "usage: fenwari-panel [--no-terminal]\n"
           "       fenwari-panel -h | --help | --version\n"
           "  Serves the peripherals service until q, quit, SIGINT or SIGTERM. In a terminal it draws the\n"
           "  panel and keys press buttons; otherwise (or with --no-terminal) it reads commands from standard\n"
           "  input, one per line, and logs every call on standard output. A button a client sends counts\n"
           "  as pressed at the panel: every client's button observers are told, the sender's own included.\n"
           "  A client that does not keep up loses its oldest notifications (" +
           std::to_string(fenwari_tools::Courier::kPendingPerClient) +
           " wait per client).\n"
           "exit codes: 0 stopped, 1 cannot serve (another panel serves, the socket directory is not usable),\n"
           "            2 usage error\n";
}

int CannotServe(const std::string& why) {
    std::fprintf(stderr, "fenwari-panel: cannot serve: %s\n", why.c_str());
    return kCannotServe;
}

// True when something listens on the socket at `path`.
bool Listening(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Why the socket directory cannot hold this user's service socket, or an empty string.
std::string DirectoryProblem(const std::string& directory) {
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) {
        if (errno != ENOENT) return "cannot examine " + directory + ": " + std::strerror(errno);
        const std::size_t slash = directory.find_last_of('/');
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
        if (::access(parent.c_str(), W_OK | X_OK) != 0)
            return "its socket directory " + directory + " does not exist and cannot be made in " + parent + " (" +
                   std::strerror(errno) + ")";
        return "";
    }
    if (!S_ISDIR(info.st_mode)) return "its socket directory " + directory + " is not a directory";
    if (info.st_uid != ::geteuid()) return "its socket directory " + directory + " belongs to another user";
    if (::access(directory.c_str(), W_OK | X_OK) != 0)
        return "it may not make its socket in " + directory + " (" + std::strerror(errno) + ")";
    return "";
}

// Why this process cannot serve clients of other processes, checked before it publishes.
std::string ProblemBeforeServing(std::string& path) {
    if (ostrel_standin::CurrentTransport() == ostrel_standin::Transport::InProcess)
        return "FENWARI_RUNTIME_TRANSPORT=inprocess leaves it no socket for clients of other processes";
    std::string error;
    path = ostrel_standin::SocketPath(kServiceName, &error);
    if (path.empty()) return error;
    const std::string problem = DirectoryProblem(ostrel_standin::RuntimeDirectory());
    if (!problem.empty()) return problem;
    if (Listening(path)) return "another fenwari-panel already serves on " + path;
    return "";
}

// Whether a client of another process reaches this service: a session opened through the socket
// under a name of this check's own must show up here.
bool ReachableThroughSocket(fenwari_tools::PanelService& service, const std::string& token) {
    const auto transport = ostrel_standin::CurrentTransport();
    ostrel_standin::SetTransport(ostrel_standin::Transport::Socket);
    auto root = quelt::iface::fenwari::IPeripherals::Connect();
    ostrel_standin::SetTransport(transport);
    if (!root) return false;
    auto session = root->registerClient(token);
    bool reached = false;
    for (const auto& client : service.Snapshot().clients) reached = reached || client == token;
    session.reset();
    if (auto proxy = std::dynamic_pointer_cast<quelt::proglibs::ostrel::IProxy>(root))
        ostrel_standin::Disconnect(proxy->GetConnectionHandler());
    return reached;
}

// Reads command lines until "quit" or a stop signal; when standard input closes it goes on
// serving until it is terminated.
void RunLines(fenwari_tools::PanelService& service, const fenwari_tools::EventLog& log) {
    std::string pending;
    bool inputOpen = true;
    while (!stopRequested.load()) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&input, inputOpen ? 1 : 0, 100);
        service.ForgetLostProviders();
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
        if (pending.size() > 4096) {
            log("a command line longer than 4096 bytes: ignored");
            pending.clear();
        }
    }
}

// Withdraws the service, waiting at most kWithdrawWait for the runtime: true when it returned.
bool Withdraw(const std::shared_ptr<fenwari_tools::PanelService>& service) {
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread([service, done] {
        service->Withdraw();
        std::lock_guard<std::mutex> guard(done->mutex);
        done->done = true;
        done->changed.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(done->mutex);
    return done->changed.wait_for(lock, kWithdrawWait, [&] { return done->done; });
}

}  // namespace

int main(int argc, char** argv) {
    bool terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--no-terminal") {
            terminal = false;
        } else if (option == "-h" || option == "--help") {
            std::printf("%s  %s\n", UsageText().c_str(), fenwari_tools::kCommandHelp);
            return kDone;
        } else if (option == "--version") {
            std::printf("%s\n", fenwari_tools::ToolVersionText("fenwari-panel").c_str());
            return kDone;
        } else {
            std::fprintf(stderr, "fenwari-panel: unknown option '%s'; see fenwari-panel --help\n", option.c_str());
            return kUsageError;
        }
    }
    InstallSignals();

    std::string path;
    const std::string problem = ProblemBeforeServing(path);
    if (!problem.empty()) return CannotServe(problem);

    // The lines of the reachability check are not the operator's business.
    const std::string token =
        "fenwari-panel check " + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    std::atomic<bool> checking{true};
    fenwari_tools::LogBuffer buffer(!terminal);
    fenwari_tools::EventLog log = [&buffer, &checking, token](const std::string& line) {
        if (checking.load() && line.find(token) != std::string::npos) return;
        buffer.Add(line);
    };
    auto service = std::make_shared<fenwari_tools::PanelService>(log);
    service->Publish();
    const bool reachable = ReachableThroughSocket(*service, token);
    checking.store(false);
    if (!reachable) {
        Withdraw(service);
        if (Listening(path)) return CannotServe("another fenwari-panel already serves on " + path);
        return CannotServe("clients cannot reach it through " + path);
    }
    log("fenwari-panel serving on " + path);

    if (terminal)
        fenwari_tools::RunTerminal(*service, buffer, stopRequested);
    else
        RunLines(*service, log);

    // A client that does not return from a call must not hold up the end: the socket file is
    // removed and the connections closed first, and what still waits after a short while is left
    // to the end of the process.
    const bool withdrawn = Withdraw(service);
    const bool clientsDone = service->StopCallingClients(std::chrono::steady_clock::now() + kClientCallWait);
    log("fenwari-panel stopped");
    if (terminal) std::printf("fenwari-panel stopped\n");
    std::fflush(stdout);
    if (!withdrawn || !clientsDone) {
        std::fflush(stderr);
        ::_exit(kDone);
    }
    return kDone;
}
