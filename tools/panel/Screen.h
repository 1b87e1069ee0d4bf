#pragma once

// The front panel as rows of a terminal of a given size, without I/O: a fixed header and panel at
// the top (the same rows at every size from 80x24 up), the log in the rows left, newest last.
// Every row fits the width; nothing is drawn below the height.

#include <cstddef>
#include <string>
#include <vector>

#include "fenwari/testing/SimulatedService.h"

namespace fenwari_tools {

namespace testkit = quelt::iface::fenwari::testkit;

struct ScreenSize {
    std::size_t columns = 80;
    std::size_t rows = 24;
};

// Rows of the CONSOLE line and errors shown at most; the rest is cut or counted.
constexpr std::size_t kConsoleRows = 2;
constexpr std::size_t kErrorRows = 3;

// The rows to draw, each with the SGR colour sequences of its lamps and no more than
// `size.columns` columns of text; at most `size.rows` of them. `blinkPhase` lights blinking
// lamps.
std::vector<std::string> ScreenRows(const testkit::ServiceSnapshot& panel, const std::vector<std::string>& log,
                                    ScreenSize size, bool blinkPhase);

// The log rows the screen has room for at that size: how many log lines to fetch at most.
std::size_t LogRowsAvailable(ScreenSize size);

}  // namespace fenwari_tools
