#include "panel/Terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/TextForms.h"
#include "fenwari/ToString.h"
#include "panel/Screen.h"

namespace fenwari_tools {

namespace {

class RawMode {
public:
    RawMode() {
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        active_ = true;
        termios raw = saved_;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        Write("\x1b[?25l");  // hide the cursor
    }
    ~RawMode() {
        Write("\x1b[?25h\x1b[0m\n");
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    static void Write(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    termios saved_{};
    bool active_ = false;
};

// The terminal's size now; 80x24 when it cannot be asked.
ScreenSize CurrentSize() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return {};
    return {size.ws_col, size.ws_row};
}

// Each row written at its own position and cleared to its end, then the rest of the screen
// cleared: nothing scrolls, whatever the size.
void Draw(PanelService& service, const LogBuffer& log, ScreenSize size, bool blinkPhase) {
    const auto rows = ScreenRows(service.Snapshot(), log.Last(LogRowsAvailable(size)), size, blinkPhase);
    std::string screen;
    for (std::size_t i = 0; i < rows.size(); ++i)
        screen += "\x1b[" + std::to_string(i + 1) + ";1H" + rows[i] + "\x1b[0m\x1b[K";
    if (rows.size() < size.rows) screen += "\x1b[" + std::to_string(rows.size() + 1) + ";1H\x1b[J";
    RawMode::Write(screen);
}

}  // namespace

void RunTerminal(PanelService& service, LogBuffer& log, const std::atomic<bool>& stop) {
    RawMode raw;
    auto started = std::chrono::steady_clock::now();
    bool lastPhase = false;
    int errorsRaised = 0;
    ScreenSize size = CurrentSize();
    Draw(service, log, size, true);
    while (!stop.load()) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&input, 1, 100);
        if (ready > 0) {
            char key = 0;
            ssize_t n = ::read(STDIN_FILENO, &key, 1);
            if (n == 0) break;  // the terminal went away
            if (n < 0) continue;
            if (key == 'q') break;
            if (key >= '1' && key <= '6') service.PressButton(static_cast<Button>(key - '1'));
            if (key == 's') service.PressSleepButton();
            if (key == 'c') service.ClearErrors();
            if (key == 'r') service.ReadSettings();
            if (key == 'e') {
                static const ErrorType kinds[] = {ERRORTYPE_PE, ERRORTYPE_MORPE, ERRORTYPE_MRE, ERRORTYPE_ORE,
                                                  ERRORTYPE_WARNING};
                Error error;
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
        bool phase = (elapsed.count() / 500) % 2 == 0;
        const ScreenSize now = CurrentSize();
        const bool resized = now.columns != size.columns || now.rows != size.rows;
        if (log.TakeChanged() || phase != lastPhase || resized) {
            lastPhase = phase;
            size = now;
            Draw(service, log, size, phase);
        }
    }
}

}  // namespace fenwari_tools
