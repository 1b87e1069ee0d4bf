/*
 * Draws the panel and turns keys into calls on the service, and separately diverts standard error
 * through a pipe into the log. RunTerminal loops on its caller's thread, redrawing when the log,
 * the blink phase or the size changes. StandardErrorToLog puts the pipe's writing end on
 * descriptor 2, and its own thread splits what arrives into lines, each added to the LogBuffer and
 * kept for replay. Give() restores the descriptor, joins that thread and writes the kept lines
 * out, so it belongs after RunTerminal has returned. The saved descriptor and terminate handler
 * are file-wide, so one diversion can be active at a time.
 */
#include "panel/Terminal.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "common/Platform.h"
#include "common/TextForms.h"
#include "fenwari/ToString.h"
#include "panel/Screen.h"
#include "service/Threads.h"

namespace fenwari_tools {

namespace {

#ifdef _WIN32
int MakePipe(int ends[2]) {
    // Binary mode passes bytes untranslated, so a line may still end in '\r' when it reaches
    // Keep().
    return _pipe(ends, 4096, _O_BINARY | _O_NOINHERIT);
}
int Duplicate(int fd) {
    return _dup(fd);
}
int Replace(int from, int to) {
    return _dup2(from, to);
}
long ReadFrom(int fd, char* buffer, unsigned size) {
    return _read(fd, buffer, size);
}
void WriteTo(int fd, const std::string& text) {
    _write(fd, text.data(), static_cast<unsigned>(text.size()));
}
void Close(int fd) {
    _close(fd);
}
#else
int MakePipe(int ends[2]) {
    if (::pipe(ends) != 0) return -1;
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    return 0;
}
int Duplicate(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}
int Replace(int from, int to) {
    int result;
    // A signal can interrupt dup2 before it takes effect; only that failure is retried.
    while ((result = ::dup2(from, to)) < 0 && errno == EINTR) {
    }
    return result;
}
long ReadFrom(int fd, char* buffer, unsigned size) {
    return static_cast<long>(::read(fd, buffer, size));
}
void WriteTo(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write may take only part of the text, hence the loop; any failure but an interruption
        // drops the rest.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}
void Close(int fd) {
    ::close(fd);
}
#endif

constexpr int kStandardError = 2;
// Standard error as it was while it is taken, for the terminate handler.
int savedStandardError = -1;
std::terminate_handler nextTerminate = nullptr;

// Runs on whichever thread terminates; -1 means nothing is diverted. The abort covers a missing
// previous handler, since a terminate handler must not return.
void GiveStandardErrorAndTerminate() {
    if (savedStandardError >= 0) Replace(savedStandardError, kStandardError);
    if (nextTerminate) nextTerminate();
    std::abort();
}

// The terminal's size now; 80x24 when it cannot be asked.
ScreenSize CurrentSize() {
    unsigned columns = 0;
    unsigned rows = 0;
    if (!platform::TerminalSize(columns, rows)) return {};
    return {columns, rows};
}

// Each row written at its own position and cleared to its end, then the rest of the screen
// cleared: nothing scrolls, whatever the size.
void Draw(testkit::SimulatedService& service, const LogBuffer& log, ScreenSize size, bool blinkPhase) {
    const auto rows = ScreenRows(service.Snapshot(), log.Last(LogRowsAvailable(size)), size, blinkPhase);
    std::string screen;
    for (std::size_t i = 0; i < rows.size(); ++i)
        screen += "\x1b[" + std::to_string(i + 1) + ";1H" + rows[i] + "\x1b[0m\x1b[K";
    // Skipped when the rows fill the height: with 24 rows of 24, a move to row 25 would stop at
    // row 24 and the clearing would erase it.
    if (rows.size() < size.rows) screen += "\x1b[" + std::to_string(rows.size() + 1) + ";1H\x1b[J";
    platform::WriteTerminal(screen);
}

}  // namespace

void RunTerminal(testkit::SimulatedService& service, LogBuffer& log, const std::atomic<bool>& stop) {
    platform::TerminalMode mode;
    auto started = std::chrono::steady_clock::now();
    bool lastPhase = false;
    int errorsRaised = 0;
    ScreenSize size = CurrentSize();
    Draw(service, log, size, true);
    while (!stop.load()) {
        char key = 0;
        const auto got = platform::ReadKey(key, 100);
        if (got == platform::KeyResult::Closed) break;  // the terminal went away
        if (got == platform::KeyResult::Key) {
            if (key == 'q') break;
            // Keys '1' to '6' become the Button values 0 to 5, so this relies on the numbering of
            // that enumeration.
            if (key >= '1' && key <= '6') service.PressButton(static_cast<Button>(key - '1'));
            if (key == 's') service.PressSleepButton();
            if (key == 'c') service.ClearErrors();
            if (key == 'r') service.ReadSettings();
            if (key == 'e') {
                static const ErrorType kinds[] = {ERRORTYPE_PE, ERRORTYPE_MORPE, ERRORTYPE_MRE, ERRORTYPE_ORE,
                                                  ERRORTYPE_WARNING};
                Error error;
                // The kinds repeat after five: the sixth error, with errorsRaised at 5, is
                // ERRORTYPE_PE again, with code E105 and MRI-5.
                error.setErrorType(kinds[errorsRaised % 5]);
                error.setCode("E" + std::to_string(100 + errorsRaised));
                error.setMri("MRI-" + std::to_string(errorsRaised));
                error.setMessage("paper path error " + std::to_string(errorsRaised));
                ++errorsRaised;
                service.RaiseError(error);
            }
        }
        auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // True for 0 to 499 ms, false for 500 to 999, true again from 1000.
        bool phase = (elapsed.count() / 500) % 2 == 0;
        const ScreenSize now = CurrentSize();
        const bool resized = now.columns != size.columns || now.rows != size.rows;
        // TakeChanged() stands first so that short-circuiting never skips it. A change in the
        // service that logs nothing shows at the next phase change.
        if (log.TakeChanged() || phase != lastPhase || resized) {
            lastPhase = phase;
            size = now;
            Draw(service, log, size, phase);
        }
    }
}

StandardErrorToLog::StandardErrorToLog(LogBuffer& log) : log_(log) {
    int ends[2];
    if (MakePipe(ends) != 0) return;
    // Text still buffered in stderr belongs to the old destination, so it goes out before the
    // descriptor changes.
    std::fflush(stderr);
    saved_ = Duplicate(kStandardError);
    if (saved_ < 0 || Replace(ends[1], kStandardError) < 0) {
        if (saved_ >= 0) Close(saved_);
        // With saved_ at -1, Give() and the destructor do nothing.
        saved_ = -1;
        Close(ends[0]);
        Close(ends[1]);
        return;
    }
    Close(ends[1]);  // standard error is the only writing end now: its end is the pipe's end
    pipe_ = ends[0];
    savedStandardError = saved_;
    nextTerminate = std::set_terminate(GiveStandardErrorAndTerminate);
    try {
        // Started last, because Read() uses pipe_ at once, and in the body, because lines_ and
        // dropped_ are declared after reader_ and must exist first.
        reader_ = quelt::iface::fenwari::testkit::StartThread([this] { Read(); });
    } catch (const std::system_error& error) {
        // Nobody would read the pipe: standard error stays as it was, and the log says why.
        std::set_terminate(nextTerminate);
        // Cleared before saved_ is closed, so that the terminate handler cannot restore from a
        // closed descriptor.
        savedStandardError = -1;
        Replace(saved_, kStandardError);
        Close(saved_);
        Close(pipe_);
        saved_ = pipe_ = -1;
        log_.Add(std::string("standard error is not taken into the log: the system refused a thread (") + error.what() +
                 ")");
    }
}

StandardErrorToLog::~StandardErrorToLog() {
    Give();
}

// A second call returns at once, because the first leaves saved_ at -1.
void StandardErrorToLog::Give() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    // This also closes this process's last writing end, which lets Read() drain the pipe and see
    // its end. Joining before it would wait forever.
    Replace(saved_, kStandardError);
    std::set_terminate(nextTerminate);
    savedStandardError = -1;
    reader_.join();
    // After the join no other thread touches lines_ and dropped_, so they need no lock.
    if (dropped_ > 0)
        WriteTo(kStandardError, "fenwari-panel: " + std::to_string(dropped_) +
                                    " earlier lines of standard error are left out; the last " +
                                    std::to_string(lines_.size()) + " follow\n");
    for (const auto& line : lines_) WriteTo(kStandardError, line + "\n");
    lines_.clear();
    Close(saved_);
    Close(pipe_);
    saved_ = pipe_ = -1;
}

void StandardErrorToLog::Read() {
    constexpr std::size_t kLongest = 4096;  // a longer line without its end is kept in parts
    std::string pending;
    char chunk[4096];
    for (;;) {
        const long got = ReadFrom(pipe_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // Zero means that every writing end is closed and the pipe is empty.
        if (got <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(got));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            Keep(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        // Checked after whole lines are taken out, once per chunk: 4096 bytes still wait for their
        // end, and a part can reach 8192, the 4096 waiting plus a full chunk.
        if (pending.size() > kLongest) {
            Keep(pending);
            pending.clear();
        }
    }
    // The last text may lack a newline; it still counts as a line.
    if (!pending.empty()) Keep(pending);
}

// Runs on the reader thread, so log_ is filled while RunTerminal reads it on another. Once kKept
// lines are held, each new one pushes out the oldest, which is only counted.
void StandardErrorToLog::Keep(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    log_.Add(line);
    lines_.push_back(std::move(line));
    if (lines_.size() > kKept) {
        lines_.pop_front();
        ++dropped_;
    }
}

}  // namespace fenwari_tools
