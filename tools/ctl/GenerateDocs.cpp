// Writes fenwari-ctl's manual page or bash completion from its tables, for the build to install:
//   fenwari-ctl-docs man|completion OUTPUT
#include <cstdio>
#include <fstream>
#include <string>

#include "ctl/Documents.h"
#include "fenwari/Version.h"

int main(int argc, char** argv) {
    const std::string what = argc == 3 ? argv[1] : "";
    if (what != "man" && what != "completion") {
        std::fputs("usage: fenwari-ctl-docs man|completion OUTPUT\n", stderr);
        return 2;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out << (what == "man" ? fenwari_tools::ctl::ManPage(quelt::iface::fenwari::kVersionString)
                          : fenwari_tools::ctl::BashCompletion());
    out.close();
    if (!out) {
        std::fprintf(stderr, "fenwari-ctl-docs: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
