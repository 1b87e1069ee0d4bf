#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Platform.h"
#include "ostrel_standin/Socket.h"

namespace fenwari_tools::platform {

namespace {

void (*stopHandler)() = nullptr;
void (*timeoutHandler)() = nullptr;

void OnStopSignal(int) {
    if (stopHandler) stopHandler();
}

void OnAlarm(int) {
    if (timeoutHandler) timeoutHandler();
}

}  // namespace

void OnStopRequest(void (*handler)()) {
    stopHandler = handler;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void OnTimeout(void (*handler)()) {
    timeoutHandler = handler;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnAlarm;
    sigaction(SIGALRM, &action, nullptr);
}

void StartTimeout(unsigned seconds) {
    ::alarm(seconds);
}

void WriteError(const char* text) {
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
}

int ProcessId() {
    return static_cast<int>(::getpid());
}

bool StandardInputIsTerminal() {
    return ::isatty(STDIN_FILENO);
}

bool StandardOutputIsTerminal() {
    return ::isatty(STDOUT_FILENO);
}

InputResult ReadInput(char* buffer, std::size_t size, int timeoutMs, std::size_t& got) {
    got = 0;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, timeoutMs) <= 0) return InputResult::Nothing;
    const ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n < 0 && errno == EINTR) return InputResult::Nothing;
    if (n <= 0) return InputResult::Closed;
    got = static_cast<std::size_t>(n);
    return InputResult::Data;
}

std::string EndpointProblem(const std::string&) {
    const std::string directory = ostrel_standin::RuntimeDirectory();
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

bool Listening(const std::string& endpoint) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, endpoint.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

struct TerminalMode::Saved {
    termios mode{};
    bool active = false;
};

TerminalMode::TerminalMode() : saved_(new Saved) {
    if (tcgetattr(STDIN_FILENO, &saved_->mode) == 0) {
        saved_->active = true;
        termios raw = saved_->mode;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    WriteTerminal("\x1b[?25l");  // hide the cursor
}

TerminalMode::~TerminalMode() {
    WriteTerminal("\x1b[?25h\x1b[0m\n");
    if (saved_->active) tcsetattr(STDIN_FILENO, TCSANOW, &saved_->mode);
    delete saved_;
}

void WriteTerminal(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

bool TerminalSize(unsigned& columns, unsigned& rows) {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return false;
    columns = size.ws_col;
    rows = size.ws_row;
    return true;
}

KeyResult ReadKey(char& key, int timeoutMs) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, timeoutMs) <= 0) return KeyResult::Nothing;
    const ssize_t n = ::read(STDIN_FILENO, &key, 1);
    if (n == 0) return KeyResult::Closed;  // the terminal went away
    return n < 0 ? KeyResult::Nothing : KeyResult::Key;
}

}  // namespace fenwari_tools::platform
