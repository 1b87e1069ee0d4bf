# shellcheck shell=bash
# Sourced by the scripts that build: require TOOL... names each missing tool with the Debian
# package that provides it, and stops when one is missing.
#   require cmake c++ gtest
# Besides commands: "gtest" stands for the GoogleTest and GoogleMock headers.

declare -A FENWARI_PACKAGE_OF=([cmake]=cmake [ninja]=ninja-build [c++]=g++ [g++]=g++ [clang++]=clang
    [gtest]="libgtest-dev libgmock-dev" [tmux]=tmux [pkg-config]=pkg-config [doxygen]=doxygen [git]=git)

require() {
    local tool missing=() packages=()
    for tool in "$@"; do
        case $tool in
        gtest)
            # The headers as the compiler finds them.
            printf '#include <gtest/gtest.h>\n#include <gmock/gmock.h>\n' |
                "${CXX:-c++}" -x c++ -std=c++17 -fsyntax-only - >/dev/null 2>&1 && continue
            ;;
        *) command -v "$tool" >/dev/null && continue ;;
        esac
        missing+=("$tool")
        packages+=("${FENWARI_PACKAGE_OF[$tool]:-$tool}")
    done
    ((${#missing[@]} == 0)) && return 0
    echo "$(basename "$0"): missing: ${missing[*]}" >&2
    echo "  install with: apt-get install -y ${packages[*]}" >&2
    exit 1
}
