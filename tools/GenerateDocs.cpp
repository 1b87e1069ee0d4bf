// Writes the manual pages of the tools, and fenwari-ctl's bash completion, from the tools' own
// tables, for the build to install:
//   fenwari-tool-docs man PROGRAM OUTPUT
//   fenwari-tool-docs completion fenwari-ctl OUTPUT
#include <cstdio>
#include <fstream>
#include <string>

#include "ctl/Documents.h"
#include "fenwari/Version.h"
#include "monitor/CommandLine.h"
#include "panel/CommandLine.h"

namespace {

// The document, or false when this program writes no such document.
bool Document(const std::string& what, const std::string& program, std::string& text) {
    const std::string version = quelt::iface::fenwari::kVersionString;
    if (what == "completion") {
        if (program != "fenwari-ctl") return false;
        text = fenwari_tools::ctl::BashCompletion();
    } else if (what == "man") {
        if (program == "fenwari-ctl")
            text = fenwari_tools::ctl::ManPage(version);
        else if (program == "fenwari-panel")
            text = fenwari_tools::panel::ManPage(version);
        else if (program == "fenwari-monitor")
            text = fenwari_tools::monitor_view::ManPage(version);
        else
            return false;
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string text;
    if (argc != 4 || !Document(argv[1], argv[2], text)) {
        std::fputs(
            "usage: fenwari-tool-docs man fenwari-ctl|fenwari-panel|fenwari-monitor OUTPUT\n"
            "       fenwari-tool-docs completion fenwari-ctl OUTPUT\n",
            stderr);
        return 2;
    }
    std::ofstream out(argv[3], std::ios::binary);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "fenwari-tool-docs: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
