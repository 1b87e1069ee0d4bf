#include "panel/Screen.h"

#include <algorithm>

#include "common/TextForms.h"
#include "fenwari/ToString.h"

namespace fenwari_tools {

namespace {

// Rows above the log: title, blank, two of buttons, USB, alert lamp, light guide, console, errors
// title and errors, keys, log title.
constexpr std::size_t kFixedRows = 1 + 1 + 2 + 3 + kConsoleRows + 1 + kErrorRows + 1 + 1;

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

// A light as a lamp of 9 columns: lit, dark, or blinking with the given phase; the state is spelled
// out too, so that the panel reads without colours.
std::string Lamp(const testkit::ServiceSnapshot& panel, Light light, bool blinkPhase) {
    auto at = panel.lights.find(light);
    LightState state = at == panel.lights.end() ? LIGHTSTATE_OFF : at->second;
    bool lit = state == LIGHTSTATE_ON || (state == LIGHTSTATE_BLINK && blinkPhase);
    const char* word = state == LIGHTSTATE_ON ? "on   " : state == LIGHTSTATE_BLINK ? "blink" : "off  ";
    return std::string(lit ? Colour(light) : "\x1b[2m") + (lit ? "(*)" : "( )") + "\x1b[0m " + word;
}

std::string Padded(std::string text, std::size_t columns) {
    const std::size_t used = Columns(text);
    if (used < columns) text.append(columns - used, ' ');
    return text;
}

// One button as a cell of 26 columns: " [n] LABEL" in 17, then its lamp; three cells fit 80.
std::string ButtonCell(const testkit::ServiceSnapshot& panel, int key, const char* label, const Light* light,
                       bool phase) {
    std::string cell = " [" + std::to_string(key) + "] " + label;
    if (!light) return cell;
    return Padded(cell, 17) + Lamp(panel, *light, phase);
}

std::string ThreeLamps(const char* name, const testkit::ServiceSnapshot& panel, Light red, Light yellow, Light green,
                       bool phase) {
    return Padded(std::string(" ") + name, 17) + "red " + Lamp(panel, red, phase) + "   yellow " +
           Lamp(panel, yellow, phase) + "   green " + Lamp(panel, green, phase);
}

// The attributes that are set, as "key=value" words.
std::vector<std::string> SetAttributes(const ConsoleAttributes& attributes) {
    struct Row {
        const char* key;
        bool (ConsoleAttributes::*has)() const;
        int (ConsoleAttributes::*get)() const;
    };
    static const Row kRows[] = {
        {"brightness", &ConsoleAttributes::hasBrightness, &ConsoleAttributes::getBrightness},
        {"contrast", &ConsoleAttributes::hasContrast, &ConsoleAttributes::getContrast},
        {"sharpness", &ConsoleAttributes::hasSharpness, &ConsoleAttributes::getSharpness},
        {"horizontal_position", &ConsoleAttributes::hasHorizontalPosition, &ConsoleAttributes::getHorizontalPosition},
        {"vertical_position", &ConsoleAttributes::hasVerticalPosition, &ConsoleAttributes::getVerticalPosition},
        {"horizontal_size", &ConsoleAttributes::hasHorizontalSize, &ConsoleAttributes::getHorizontalSize},
        {"vertical_size", &ConsoleAttributes::hasVerticalSize, &ConsoleAttributes::getVerticalSize},
        {"refresh_rate", &ConsoleAttributes::hasRefreshRate, &ConsoleAttributes::getRefreshRate},
        {"debounce_value", &ConsoleAttributes::hasDebounceValue, &ConsoleAttributes::getDebounceValue},
    };
    std::vector<std::string> words;
    for (const auto& row : kRows)
        if ((attributes.*row.has)())
            words.push_back(std::string(row.key) + "=" + std::to_string((attributes.*row.get)()));
    return words;
}

// Words laid into at most `rows` rows of `columns`, each row after the first indented by
// `indent`; what does not fit is replaced by "..." at the end of the last row.
std::vector<std::string> Flow(const std::string& first, const std::vector<std::string>& words, std::size_t indent,
                              std::size_t columns, std::size_t rows) {
    std::vector<std::string> laid{first};
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        std::string& row = laid.back();
        if (Columns(row) + 1 + Columns(word) <= columns) {
            row += " " + word;
            continue;
        }
        if (laid.size() == rows) {
            while (Columns(row) + 4 > columns && !row.empty()) row.pop_back();
            row += " ...";
            break;
        }
        laid.push_back(std::string(indent, ' ') + word);
    }
    return laid;
}

// A printable line (no SGR sequences) split into rows of `columns`, the rows after the first
// indented.
std::vector<std::string> Wrapped(const std::string& line, std::size_t columns) {
    constexpr std::size_t kIndent = 3;
    std::vector<std::string> rows;
    std::string rest = line;
    for (;;) {
        const std::size_t room = rows.empty() ? columns : columns - kIndent;
        if (Columns(rest) <= room || columns <= kIndent) break;
        std::string row = FitToColumns(rest, room);
        rest.erase(0, row.size());
        rows.push_back(rows.empty() ? row : std::string(kIndent, ' ') + row);
    }
    rows.push_back(rows.empty() ? rest : std::string(kIndent, ' ') + rest);
    return rows;
}

}  // namespace

std::size_t LogRowsAvailable(ScreenSize size) {
    return size.rows > kFixedRows ? size.rows - kFixedRows : 0;
}

std::vector<std::string> ScreenRows(const testkit::ServiceSnapshot& panel, const std::vector<std::string>& log,
                                    ScreenSize size, bool phase) {
    const std::size_t width = std::max<std::size_t>(size.columns, 1);
    std::vector<std::string> rows;
    rows.push_back("\x1b[1mFENWARI PANEL\x1b[0m  clients: " + std::to_string(panel.clients.size()) +
                   "  snmp providers: " + std::to_string(panel.snmpProviders.size()) +
                   "  wsd providers: " + std::to_string(panel.wsdProviders.size()));
    rows.push_back("");

    const Light openTray = LIGHT_OPEN_TRAY_BUTTON, hoStop = LIGHT_HO_STOP_BUTTON, go = LIGHT_GO_BUTTON,
                sleep = LIGHT_SLEEP_BUTTON, softOnOff = LIGHT_SOFT_ON_OFF_BUTTON;
    rows.push_back(Padded(ButtonCell(panel, 1, "OPEN TRAY", &openTray, phase), 26) +
                   Padded(ButtonCell(panel, 2, "HO STOP", &hoStop, phase), 26) +
                   ButtonCell(panel, 3, "GO", &go, phase));
    rows.push_back(Padded(ButtonCell(panel, 4, "SLEEP", &sleep, phase), 26) +
                   Padded(ButtonCell(panel, 5, "SOFT ON/OFF", &softOnOff, phase), 26) +
                   ButtonCell(panel, 6, "INITIAL SOFT ON/OFF", nullptr, phase));
    rows.push_back(Padded(" USB", 17) + Lamp(panel, LIGHT_USB, phase));
    rows.push_back(
        ThreeLamps("ALERT LAMP", panel, LIGHT_ALERT_LAMP_RED, LIGHT_ALERT_LAMP_YELLOW, LIGHT_ALERT_LAMP_GREEN, phase));
    rows.push_back(ThreeLamps("LIGHT GUIDE", panel, LIGHT_LIGHT_GUIDE_RED, LIGHT_LIGHT_GUIDE_YELLOW,
                              LIGHT_LIGHT_GUIDE_GREEN, phase));

    std::vector<std::string> console{std::string("multi-touch ") + (panel.multiTouch ? "on" : "off")};
    for (auto& word : SetAttributes(panel.attributes)) console.push_back(word);
    auto consoleRows = Flow(Padded(" CONSOLE", 16), console, 17, width, kConsoleRows);
    consoleRows.resize(kConsoleRows);
    rows.insert(rows.end(), consoleRows.begin(), consoleRows.end());

    rows.push_back(
        " ERRORS (" + std::to_string(panel.errors.size()) + ")" +
        (panel.errors.size() > kErrorRows ? ", the newest " + std::to_string(kErrorRows) + " shown" : std::string()));
    const std::size_t firstShown = panel.errors.size() > kErrorRows ? panel.errors.size() - kErrorRows : 0;
    for (std::size_t i = 0; i < kErrorRows; ++i) {
        const std::size_t at = firstShown + i;
        rows.push_back(at < panel.errors.size() ? "   " + Shortened(panel.errors[at].toString(), width) : "");
    }
    rows.push_back(" keys: 1-6 buttons  s sleep  e error  c clear errors  r read settings  q quit");
    rows.push_back(" \x1b[2m-- log --\x1b[0m");

    // The log's newest rows in what is left, its lines wrapped to the width.
    const std::size_t logRows = LogRowsAvailable(size);
    std::vector<std::string> logTail;
    for (auto line = log.rbegin(); line != log.rend() && logTail.size() < logRows; ++line) {
        auto wrapped = Wrapped(" " + *line, width);
        for (auto row = wrapped.rbegin(); row != wrapped.rend() && logTail.size() < logRows; ++row)
            logTail.push_back(*row);
    }
    rows.insert(rows.end(), logTail.rbegin(), logTail.rend());

    for (auto& row : rows) row = FitToColumns(row, width);
    if (rows.size() > size.rows) rows.resize(size.rows);
    return rows;
}

}  // namespace fenwari_tools
