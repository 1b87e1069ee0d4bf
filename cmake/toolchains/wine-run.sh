#!/bin/sh
# Runs a program of a MinGW-w64 build under Wine: the compiler's runtime DLLs (libstdc++,
# libgcc, winpthread) on WINEPATH, Wine's own diagnostics off unless WINEDEBUG says otherwise, and,
# unless WINEPREFIX names one, a Wine prefix of the build's own beside the program's folder.
set -e
program=$1
shift
compiler=${FENWARI_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
libstdcxx=$("$compiler" -print-file-name=libstdc++-6.dll)
winpthread=$("$compiler" -print-file-name=libwinpthread-1.dll)
dlls="$(dirname "$libstdcxx");$(dirname "$winpthread")"
export WINEPATH="$dlls${WINEPATH:+;$WINEPATH}"
export WINEDEBUG="${WINEDEBUG--all}"
if [ -z "${WINEPREFIX:-}" ]; then
    WINEPREFIX="$(cd "$(dirname "$program")/.." && pwd)/wine"
    export WINEPREFIX
fi
exec "${FENWARI_WINE:-wine}" "$program" "$@"
