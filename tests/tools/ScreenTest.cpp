// The panel's screen laid out for terminals of several sizes, without a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/TextForms.h"
#include "panel/Screen.h"

namespace {

using namespace fenwari_tools;

// The row without its colour sequences.
std::string Plain(const std::string& row) {
    std::string plain;
    for (std::size_t at = 0; at < row.size(); ++at) {
        if (row[at] == '\x1b') {
            // `at` lands on the 'm' that ends the sequence and the loop's increment steps past it,
            // so "\x1b[1mOK" gives "OK". Without an 'm' the rest of the row is dropped; the break
            // is needed because incrementing npos wraps to 0 and the row would be read again
            // without end.
            at = row.find('m', at);
            if (at == std::string::npos) break;
            continue;
        }
        plain += row[at];
    }
    return plain;
}

// A panel with everything a client can fill: all lights blinking, every console attribute at its
// widest, more errors than are shown, and a log of long lines.
struct Full {
    testkit::ServiceSnapshot panel;
    std::vector<std::string> log;
    Full() {
        // Walks the enumerators as integers, so the lights from the first to the last named here
        // have to be consecutive.
        for (int light = LIGHT_OPEN_TRAY_BUTTON; light <= LIGHT_LIGHT_GUIDE_GREEN; ++light)
            panel.lights[static_cast<Light>(light)] = LIGHTSTATE_BLINK;
        auto& a = panel.attributes;
        // The setters share one signature, which lets the list of member pointers be deduced. The
        // value set is -2147483648, at eleven characters the widest 32-bit int; it is written as a
        // subtraction because 2147483648 by itself does not fit an int.
        for (auto set :
             {&ConsoleAttributes::setBrightness, &ConsoleAttributes::setContrast, &ConsoleAttributes::setSharpness,
              &ConsoleAttributes::setHorizontalPosition, &ConsoleAttributes::setVerticalPosition,
              &ConsoleAttributes::setHorizontalSize, &ConsoleAttributes::setVerticalSize,
              &ConsoleAttributes::setRefreshRate, &ConsoleAttributes::setDebounceValue})
            (a.*set)(-2147483647 - 1);
        // Messages of 300 characters are wider than the widest terminal tested, 200 columns, so no
        // error fits one row whole.
        for (int i = 0; i < 10; ++i) {
            Error error;
            error.setCode("E" + std::to_string(i));
            error.setMessage(std::string(300, 'm'));
            panel.errors.push_back(error);
        }
        panel.clients = {"a", "b"};
        // 200 lines against the 60 rows of the tallest terminal. Each ends in 'x', by which the
        // size test recognises the newest line on the last row.
        for (int i = 0; i < 200; ++i) log.push_back("line " + std::to_string(i) + " " + std::string(150, 'x'));
    }
};

// Index of the first row that begins with `start` once its colours are gone, or rows.size(), which
// is no row, if none does.
std::size_t RowStarting(const std::vector<std::string>& rows, const std::string& start) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (Plain(rows[i]).rfind(start, 0) == 0) return i;
    return rows.size();
}

TEST(Screen, FitsEveryTerminalSizeWithTheHeaderAndPanelFixedAndTheLogInTheRowsLeft) {
    const Full full;
    const ScreenSize sizes[] = {{80, 24}, {120, 40}, {200, 60}, {40, 10}};
    std::vector<std::string> reference;  // the panel's rows at 80x24
    for (const auto size : sizes) {
        const std::string name = std::to_string(size.columns) + "x" + std::to_string(size.rows);
        const auto rows = ScreenRows(full.panel, full.log, size, true);
        ASSERT_EQ(rows.size(), size.rows) << name << ": a full log fills the screen, no more";
        for (const auto& row : rows) EXPECT_LE(Columns(row), size.columns) << name << ": " << Plain(row);
        EXPECT_EQ(Plain(rows[0]).rfind("FENWARI PANEL", 0), 0u) << name;
        // A narrower terminal is held to the row count, the width and the header alone; the
        // positions checked below are those of 80 columns or more.
        if (size.columns < 80) continue;

        // Row 2 of the buttons lines up with row 1.
        const std::string first = Plain(rows[2]), second = Plain(rows[3]);
        EXPECT_EQ(first.find("[2]"), second.find("[5]")) << name;
        EXPECT_EQ(first.find("[3]"), second.find("[6]")) << name;
        EXPECT_EQ(first.find("(*)"), second.find("(*)")) << name;
        // The console takes its two rows, the errors their three, one row each.
        const std::size_t console = RowStarting(rows, " CONSOLE"), errors = RowStarting(rows, " ERRORS (10)");
        // The " CONSOLE" row is itself one of the kConsoleRows, while the errors' title comes on
        // top of kErrorRows. That is why the key row is looked for at errors + kErrorRows + 1.
        EXPECT_EQ(errors, console + kConsoleRows) << name;
        for (std::size_t i = 1; i <= kErrorRows; ++i)
            EXPECT_EQ(Plain(rows[errors + i]).rfind("   Error;", 0), 0u) << name << " row " << i;
        EXPECT_EQ(Plain(rows[errors + kErrorRows + 1]).rfind(" keys:", 0), 0u) << name;
        // The newest log line ends the screen.
        EXPECT_NE(Plain(rows.back()).find('x'), std::string::npos) << name;
        // Above the log stand errors + 1 rows up to the errors' title, then kErrorRows, the key
        // row and the log's own title. Were the title at row 8, with three error rows, 24 rows
        // would leave 24 - (8 + 3 + 3) = 10.
        EXPECT_EQ(LogRowsAvailable(size), size.rows - (errors + kErrorRows + 3)) << name;

        std::vector<std::string> panelRows(rows.begin(), rows.begin() + static_cast<long>(errors));
        for (auto& row : panelRows) row = Plain(row).substr(0, 80);
        // The first size that gets here sets the reference; the row counts of the later ones are
        // compared with it.
        if (reference.empty()) reference = panelRows;
        EXPECT_EQ(panelRows.size(), reference.size()) << name << ": the panel has the same rows at every size";
    }
}

// An error of `words` words "wordN", or of one word of `length` letters when `words` is 0.
Error LongError(const std::string& code, int words, std::size_t length = 0) {
    Error error;
    error.setErrorType(ERRORTYPE_MORPE);
    error.setCode(code);
    error.setMri("MRI-" + code);
    // With `words` of 2 and no length the message is "word0 word1"; with `words` of 0 and a length
    // of 300 it is a single run of 300 letters without a place to break.
    std::string message = std::string(length, 'm');
    for (int i = 0; i < words; ++i) message += (i ? " word" : "word") + std::to_string(i);
    error.setMessage(message);
    return error;
}

// Checks that `pieces` (an error's rows without their indents) are `text` broken between words,
// cut inside a word only where the word is longer than `room`, and ending in " ..." exactly when
// text is left over.
void ExpectBrokenAtWords(std::vector<std::string> pieces, const std::string& text, std::size_t room) {
    ASSERT_FALSE(pieces.empty());
    const std::string ellipsis = " ...";
    // The mark is taken off before the comparison because it is not part of the text. This relies
    // on `text` not ending in " ..." itself.
    const bool cut = pieces.back().size() >= ellipsis.size() &&
                     pieces.back().compare(pieces.back().size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0;
    if (cut) pieces.back().erase(pieces.back().size() - ellipsis.size());
    // `at` is the position in `text` up to which the pieces account for it. Only spaces are
    // skipped between pieces, so a lost or repeated word fails the comparison.
    std::size_t at = 0;
    for (const auto& piece : pieces) {
        while (at < text.size() && text[at] == ' ') ++at;
        ASSERT_EQ(text.compare(at, piece.size(), piece), 0) << "'" << piece << "' at " << at << " of " << text;
        at += piece.size();
        if (at == text.size() || text[at] == ' ') continue;
        // The piece ended inside a word, whose bounds are the space before and the next space or
        // the end of the text. In "ab cdefgh" cut after "cd", `at` is 5 and the word runs from 3
        // to 9: six letters, allowed only if `room` is less than 6.
        const std::size_t start = text.find_last_of(' ', at) == std::string::npos ? 0 : text.find_last_of(' ', at) + 1;
        const std::size_t stop = std::min(text.find(' ', at), text.size());
        EXPECT_GT(stop - start, room) << "a word that fits a row is cut after '" << piece << "'";
    }
    EXPECT_EQ(cut, at < text.size()) << (cut ? "cut although everything was shown" : "text lost without a mark");
}

TEST(Screen, ErrorsBreakAtWordsInTheirRowsAndTheNewestTakeTheRowsLeft) {
    struct Case {
        const char* name;
        std::size_t columns;
        std::vector<Error> errors;
        std::vector<std::size_t> rowsPerError;  // oldest shown first
        std::vector<bool> whole;                // whether each is shown in full
    };
    // Two words make "Error; error_type=ERRORTYPE_MORPE; code=E1; mri=MRI-E1; message=word0
    // word1", 75 characters, which fit 80 columns after the indent of 3. Ten words make 123: the
    // first row ends after word1 and the other eight words go to the second.
    const Case cases[] = {
        {"a long error at 80 columns reads in full", 80, {LongError("E1", 10)}, {2}, {true}},
        {"a short error takes one row", 80, {LongError("E1", 2)}, {1}, {true}},
        {"at 40 columns it is cut at a word", 40, {LongError("E1", 40)}, {3}, {false}},
        {"a word longer than the width is broken", 40, {LongError("E1", 0, 300)}, {3}, {false}},
        {"the newest of two takes the spare row",
         80,
         {LongError("E1", 30), LongError("E2", 30)},
         {1, 2},
         {false, false}},
        {"three errors take one row each",
         80,
         {LongError("E1", 30), LongError("E2", 30), LongError("E3", 1)},
         {1, 1, 1},
         {false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ServiceSnapshot panel;
        panel.errors = c.errors;
        const auto rows = ScreenRows(panel, {"newest log line"}, {c.columns, 24}, false);
        for (const auto& row : rows) EXPECT_LE(Columns(row), c.columns) << Plain(row);
        const std::size_t title = RowStarting(rows, " ERRORS (");
        ASSERT_LT(title + kErrorRows + 1, rows.size());
        EXPECT_EQ(Plain(rows[title + kErrorRows + 1]).rfind(" keys:", 0), 0u) << "the errors keep their three rows";

        // `at` goes down the rows below the title, moving on by the rows each error is expected to
        // take.
        std::size_t at = title + 1;
        for (std::size_t e = 0; e < c.errors.size(); ++e) {
            const std::string text = c.errors[e].toString();
            ASSERT_EQ(Plain(rows[at]).rfind("   Error;", 0), 0u) << "error " << e << " starts a row";
            std::vector<std::string> pieces{Plain(rows[at]).substr(3)};
            for (std::size_t r = 1; r < c.rowsPerError[e]; ++r) {
                const std::string row = Plain(rows[at + r]);
                ASSERT_EQ(row.rfind("     ", 0), 0u) << "a continuation is indented past the error's start: " << row;
                pieces.push_back(row.substr(5));
            }
            at += c.rowsPerError[e];
            // The room is that of a continuation, indented by 5; the first row, indented by 3,
            // holds two characters more. The pieces are passed by value, so the mark is still on
            // them for the check that follows.
            ExpectBrokenAtWords(pieces, text, c.columns - 5);
            const bool cut = pieces.back().size() >= 4 && pieces.back().substr(pieces.back().size() - 4) == " ...";
            EXPECT_EQ(!cut, c.whole[e]) << "error " << e;
        }
        // Rows the errors leave over stay blank instead of being given up, which keeps what is
        // below them in place.
        for (; at <= title + kErrorRows; ++at) EXPECT_EQ(Plain(rows[at]), "") << "row " << at << " is spare";
    }
}

TEST(Screen, LongLogLinesWrapWithinTheWidthAndKeepTheirEnd) {
    testkit::ServiceSnapshot panel;
    const std::string line = Shortened(std::string(1000, 'n'), 64) + " ended";
    const auto rows = ScreenRows(panel, {line}, {80, 24}, false);
    const std::size_t logTitle = RowStarting(rows, " -- log --");
    ASSERT_LT(logTitle + 2, rows.size()) << "the line takes more than one row";
    std::string joined = Plain(rows[logTitle + 1]);
    // The log is the last thing on the screen, so every row from here on belongs to the one line.
    for (std::size_t i = logTitle + 2; i < rows.size(); ++i) {
        EXPECT_EQ(Plain(rows[i]).rfind("   ", 0), 0u) << "continuations are indented";
        joined += Plain(rows[i]).substr(3);
    }
    // The first row keeps its indent of one space, the others lost theirs of three above. A space
    // swallowed at a break would show up here as a difference.
    EXPECT_EQ(joined, " " + line) << "nothing lost, the full length shown";
    for (const auto& row : rows) EXPECT_LE(Columns(row), 80u);
}

}  // namespace
