#include "panel/Terminal.h"

#include <chrono>
#include <string>

#include "common/Platform.h"
#include "common/TextForms.h"
#include "fenwari/ToString.h"
#include "panel/Screen.h"

namespace fenwari_tools {

namespace {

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
