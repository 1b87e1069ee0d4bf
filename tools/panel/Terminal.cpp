#include "panel/Terminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/TextForms.h"
#include "fenwari/ToString.h"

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

const char* Colour(Light light) {
    switch (light) {
        case LIGHT_ALERT_LAMP_RED:
        case LIGHT_LIGHT_GUIDE_RED: return "\x1b[1;31m";
        case LIGHT_ALERT_LAMP_YELLOW:
        case LIGHT_LIGHT_GUIDE_YELLOW: return "\x1b[1;33m";
        case LIGHT_ALERT_LAMP_GREEN:
        case LIGHT_LIGHT_GUIDE_GREEN: return "\x1b[1;32m";
        default: return "\x1b[1;36m";
    }
}

// A light as a lamp: lit, dark, or blinking with the given phase; the state is spelled out too,
// so that the panel reads without colours.
std::string Lamp(const PanelSnapshot& panel, Light light, bool blinkPhase) {
    auto at = panel.lights.find(light);
    LightState state = at == panel.lights.end() ? LIGHTSTATE_OFF : at->second;
    bool lit = state == LIGHTSTATE_ON || (state == LIGHTSTATE_BLINK && blinkPhase);
    const char* word = state == LIGHTSTATE_ON ? "on   " : state == LIGHTSTATE_BLINK ? "blink" : "off  ";
    return std::string(lit ? Colour(light) : "\x1b[2m") + (lit ? "(*)" : "( )") + "\x1b[0m " + word;
}

void Draw(PanelService& service, const LogBuffer& log, bool blinkPhase) {
    PanelSnapshot panel = service.Snapshot();
    std::string screen = "\x1b[H\x1b[2J";
    auto line = [&](const std::string& text) { screen += text + "\x1b[K\r\n"; };
    line("\x1b[1mFENWARI PANEL\x1b[0m  simulated peripherals service    clients: " +
         std::to_string(panel.clients.size()) + "   snmp providers: " + std::to_string(panel.snmpProviders.size()) +
         "   wsd providers: " + std::to_string(panel.wsdProviders.size()));
    line("");
    line(" [1] OPEN TRAY    " + Lamp(panel, LIGHT_OPEN_TRAY_BUTTON, blinkPhase) + "    [2] HO STOP  " +
         Lamp(panel, LIGHT_HO_STOP_BUTTON, blinkPhase) + "    [3] GO  " + Lamp(panel, LIGHT_GO_BUTTON, blinkPhase));
    line(" [4] SLEEP        " + Lamp(panel, LIGHT_SLEEP_BUTTON, blinkPhase) + "    [5] SOFT ON/OFF  " +
         Lamp(panel, LIGHT_SOFT_ON_OFF_BUTTON, blinkPhase) + "    [6] INITIAL SOFT ON/OFF");
    line(" USB              " + Lamp(panel, LIGHT_USB, blinkPhase));
    line(" ALERT LAMP       red " + Lamp(panel, LIGHT_ALERT_LAMP_RED, blinkPhase) + "  yellow " +
         Lamp(panel, LIGHT_ALERT_LAMP_YELLOW, blinkPhase) + "  green " +
         Lamp(panel, LIGHT_ALERT_LAMP_GREEN, blinkPhase));
    line(" LIGHT GUIDE      red " + Lamp(panel, LIGHT_LIGHT_GUIDE_RED, blinkPhase) + "  yellow " +
         Lamp(panel, LIGHT_LIGHT_GUIDE_YELLOW, blinkPhase) + "  green " +
         Lamp(panel, LIGHT_LIGHT_GUIDE_GREEN, blinkPhase));
    line(" CONSOLE          multi-touch " + std::string(panel.multiTouch ? "on" : "off") + "   " +
         panel.attributes.toString());
    line(" ERRORS (" + std::to_string(panel.errors.size()) + ")");
    for (const auto& error : panel.errors) line("   " + error.toString());
    line("");
    line(" keys: 1-6 press a button   s sleep button   e raise an error   c clear errors   r read settings   q quit");
    line(" \x1b[2m-- log --\x1b[0m");
    for (const auto& entry : log.Last(12)) line(" " + entry);
    RawMode::Write(screen);
}

}  // namespace

void RunTerminal(PanelService& service, LogBuffer& log, const std::atomic<bool>& stop) {
    RawMode raw;
    auto started = std::chrono::steady_clock::now();
    bool lastPhase = false;
    int errorsRaised = 0;
    Draw(service, log, true);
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
        if (log.TakeChanged() || phase != lastPhase) {
            lastPhase = phase;
            Draw(service, log, phase);
        }
    }
}

}  // namespace fenwari_tools
