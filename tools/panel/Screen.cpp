#include "panel/Screen.h"

#include <algorithm>

#include "common/TextForms.h"
#include "fenwari/ToString.h"

namespace fenwari_tools {

namespace {

// Rows above the log: title, blank, two of buttons, USB, alert lamp, light guide, console, errors
// title and errors, keys, log title.
constexpr std::size_t kFixedRows = 1 + 1 + 2 + 3 + kConsoleRows + 1 + kErrorRows + 1 + 1;
// An error's text is cut to this many characters (its full length appended) before it is laid
// out, whatever a client sends.
constexpr std::size_t kErrorTextLimit = 2048;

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

// The characters of a printable line, each one column.
std::vector<std::string> Characters(const std::string& text) {
    std::vector<std::string> characters;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 1;
        while (at + length < text.size() && (static_cast<unsigned char>(text[at + length]) & 0xc0u) == 0x80u) ++length;
        characters.push_back(text.substr(at, length));
        at += length;
    }
    return characters;
}

// A printable line laid into at most `rows` rows of `columns`, broken between words: the first row
// begins with `first`, the others with `next`. A word longer than a whole row is broken where the
// row ends; what is left when the rows run out is replaced by " ..." after the last row's last
// whole word.
std::vector<std::string> WordWrapped(const std::string& text, const std::string& first, const std::string& next,
                                     std::size_t columns, std::size_t rows) {
    constexpr std::size_t kEllipsis = 4;  // " ..."
    if (columns < next.size() + kEllipsis + 1 || columns < first.size() + kEllipsis + 1 || rows == 0)
        return {FitToColumns(first + text, columns)};
    const auto characters = Characters(text);
    const auto space = [&](std::size_t at) { return characters[at] == " "; };
    const std::size_t rowRoom = columns - next.size();
    std::vector<std::string> laid;
    std::size_t at = 0;
    while (laid.size() < rows) {
        const std::string& prefix = laid.empty() ? first : next;
        const std::size_t room = columns - prefix.size();
        if (!laid.empty())
            while (at < characters.size() && space(at)) ++at;
        std::string row = prefix;
        if (characters.size() - at <= room) {
            for (; at < characters.size(); ++at) row += characters[at];
            laid.push_back(row);
            break;
        }
        const bool last = laid.size() + 1 == rows;
        std::size_t end = at + (last ? room - kEllipsis : room);
        if (!space(end)) {
            // The word cut at `end` moves to the next row unless it would not fit one either.
            std::size_t start = end, stop = end;
            while (start > at && !space(start - 1)) --start;
            while (stop < characters.size() && !space(stop)) ++stop;
            if (start > at && stop - start <= rowRoom) end = start;
        }
        std::size_t kept = end;
        while (kept > at && space(kept - 1)) --kept;
        for (std::size_t i = at; i < kept; ++i) row += characters[i];
        at = end;
        laid.push_back(last ? row + " ..." : row);
    }
    return laid;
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
    // One row for each error shown, broken at a word; the rows that no error takes go to the newest
    // errors that need more, so that a single long error reads in full.
    const std::size_t shown = std::min(panel.errors.size(), kErrorRows);
    std::vector<std::vector<std::string>> errorRows(shown);
    std::size_t spare = kErrorRows - shown;
    for (std::size_t i = shown; i-- > 0;) {
        const auto& error = panel.errors[panel.errors.size() - shown + i];
        errorRows[i] = WordWrapped(Shortened(error.toString(), kErrorTextLimit), "   ", "     ", width, 1 + spare);
        spare -= errorRows[i].size() - 1;
    }
    for (const auto& laid : errorRows) rows.insert(rows.end(), laid.begin(), laid.end());
    rows.resize(rows.size() + spare);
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
