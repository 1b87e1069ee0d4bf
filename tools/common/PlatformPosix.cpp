/*
 * Implements the platform layer with POSIX calls. Stop requests and timeouts arrive as signals and
 * are passed to handlers kept in file-scope pointers, while input and keys are polled first, so a
 * wait ends in time. The terminal's state is also kept at file scope, because signal handlers and
 * the terminate handler must be able to restore it without reaching a TerminalMode object.
 * Installing the handlers, taking the terminal and giving it back therefore follow a fixed order.
 */
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/Platform.h"
#include "ostrel_standin/Socket.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

// The pointer is stored before the signals are connected, so the first signal already finds it.
// SA_RESTART is not set, so a signal interrupts a waiting poll and the caller's loop gets a chance
// to notice the stop.
void OnStopRequest(void (*handler)()) {
    stopHandler = handler;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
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

// Uses write() and no stdio, since a signal handler may not take stdio's locks. The result is
// dropped: there is nowhere left to report a failure.
void WriteError(const char* text) {
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
}

void GiveLargeBuffersBack(std::size_t bytes) {
#if defined(__GLIBC__)
    // A threshold that the program sets stays where it is: glibc no longer raises it after a free.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
#else
    (void)bytes;  // other allocators give large blocks back by themselves
#endif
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

// A timeout and an interrupted wait both give Nothing, so the caller simply asks again. At a
// hang-up poll reports the input as ready and read returns 0, which gives Closed. `size` must not
// be 0, or that same 0 would look like the end.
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

// The endpoint itself is not examined, only the directory that holds the sockets. A missing
// directory is no problem as long as it can be made in its parent.
std::string EndpointProblem(const std::string&) {
    const std::string directory = ostrel_standin::RuntimeDirectory();
    struct stat info {};
    // lstat does not follow a symbolic link, so a link in the directory's place is refused below
    // as not being a directory.
    if (::lstat(directory.c_str(), &info) != 0) {
        if (errno != ENOENT) return "cannot examine " + directory + ": " + std::strerror(errno);
        const std::size_t slash = directory.find_last_of('/');
        // The parent of "/run/x" is "/run", that of "/x" is "/", and a name without a slash lies
        // in ".".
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

// Tests by really connecting, since a socket file can outlast its server. The server sees a
// connection that closes at once.
bool Listening(const std::string& endpoint) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and its last byte is left alone, so the path stays terminated even
    // when it fills the field.
    std::strncpy(address.sun_path, endpoint.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

namespace {

// What the panel changed in the terminal, kept where a signal handler and the terminate handler
// find it: a process that ends without unwinding (a fatal signal, an uncaught exception) or is
// suspended gives the terminal back too. Only what a signal handler may do is done with it.
constexpr char kTakeScreen[] = "\x1b[?1049h\x1b[?25l";         // the alternate screen, the cursor hidden
constexpr char kGiveScreen[] = "\x1b[0m\x1b[?25h\x1b[?1049l";  // plain colours, the cursor, the screen as it was
// The modes before and during the panel. Both count only while hasMode is true; it stays false
// when standard input is no terminal, and then just the screen sequences are written.
termios givenMode{};
termios takenMode{};
bool hasMode = false;
std::atomic<bool> taken{false};
constexpr int kFatalSignals[] = {SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGHUP};
std::terminate_handler nextTerminate = nullptr;

// Continues after partial writes and interruptions, and gives up on any other error. It uses
// write() alone, so the signal handlers below may call it.
void WriteAll(const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

void TakeTerminal() {
    if (hasMode) tcsetattr(STDIN_FILENO, TCSANOW, &takenMode);
    WriteAll(kTakeScreen, sizeof kTakeScreen - 1);
    taken.store(true);
}

// The exchange lets only the first caller restore the terminal. After an uncaught exception
// OnTerminate does it, and when abort() then raises SIGABRT, OnFatalSignal finds nothing left to
// do.
void GiveTerminal() {
    if (!taken.exchange(false)) return;
    WriteAll(kGiveScreen, sizeof kGiveScreen - 1);
    if (hasMode) tcsetattr(STDIN_FILENO, TCSANOW, &givenMode);
}

// The terminal back, then the signal's own action.
void OnFatalSignal(int signal) {
    // The interrupted code may be about to read errno, which the calls below can change.
    const int saved = errno;
    GiveTerminal();
    ::signal(signal, SIG_DFL);
    ::raise(signal);  // delivered when the handler returns
    errno = saved;
}

// Ctrl+Z: the terminal as it was while the process is stopped, the panel's again when it goes on.
void OnSuspend(int) {
    const int saved = errno;
    const bool wasTaken = taken.load();
    GiveTerminal();
    ::signal(SIGTSTP, SIG_DFL);
    // SIGTSTP is blocked while its own handler runs, so the raised signal stays pending until it
    // is unblocked here, and the default action then stops the process. It is blocked again before
    // OnSuspend is put back, so that another Ctrl+Z cannot nest inside this call.
    sigset_t suspend;
    sigemptyset(&suspend);
    sigaddset(&suspend, SIGTSTP);
    ::raise(SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &suspend, nullptr);  // stops here until SIGCONT
    sigprocmask(SIG_BLOCK, &suspend, nullptr);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnSuspend;
    sigaction(SIGTSTP, &action, nullptr);
    // A process suspended while the panel did not hold the terminal must not take it on waking.
    if (wasTaken) TakeTerminal();
    errno = saved;
}

void OnTerminate() {
    GiveTerminal();
    if (nextTerminate) nextTerminate();
    std::abort();
}

}  // namespace

// What the constructor replaced, for the destructor to put back. Entry i of `fatal` belongs to
// kFatalSignals[i].
struct TerminalMode::Saved {
    struct sigaction fatal[sizeof kFatalSignals / sizeof kFatalSignals[0]];
    struct sigaction suspend;
    std::terminate_handler terminate;
};

// Only one object may live at a time: a second would record the panel's mode as the one to give
// back. ISIG stays on, so Ctrl+C and Ctrl+Z still arrive as signals. With VMIN and VTIME at 0 a
// read returns at once, and the waiting is left to poll in ReadKey.
TerminalMode::TerminalMode() : saved_(new Saved) {
    hasMode = tcgetattr(STDIN_FILENO, &givenMode) == 0;
    if (hasMode) {
        takenMode = givenMode;
        takenMode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        takenMode.c_cc[VMIN] = 0;
        takenMode.c_cc[VTIME] = 0;
    }
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnFatalSignal;
    for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
        sigaction(kFatalSignals[i], &action, &saved_->fatal[i]);
    action.sa_handler = OnSuspend;
    sigaction(SIGTSTP, &action, &saved_->suspend);
    saved_->terminate = std::set_terminate(OnTerminate);
    nextTerminate = saved_->terminate;
    // Last, so that the handlers which give the terminal back are in place before it is changed.
    TakeTerminal();
}

// Gives the terminal back while the handlers are still installed, so a signal during this step is
// covered too, and only then restores the earlier handlers.
TerminalMode::~TerminalMode() {
    GiveTerminal();
    std::set_terminate(saved_->terminate);
    sigaction(SIGTSTP, &saved_->suspend, nullptr);
    for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
        sigaction(kFatalSignals[i], &saved_->fatal[i], nullptr);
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

// Some terminals report a size of 0, which counts as unknown. On false the two outputs keep their
// old values.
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
