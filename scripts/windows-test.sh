#!/usr/bin/env bash
# Cross-builds the library, the stand-ins, the tools and the tests for 64-bit Windows with
# MinGW-w64 (the mingw preset's settings, in BUILD_DIR, default build-mingw) and runs the tests
# under Wine in a Wine prefix of the build's own: the unit and service tests, the multi-process
# tests over named pipes, the export check and the panel and ctl as two Windows processes. Then
# builds what ships, the Release zip, as its recipe in docs/windows.md does (in RELEASE_DIR, default
# build-win), and runs its tools in a fresh Wine prefix without the compiler's runtime DLLs and with
# nothing on WINEPATH. Installs the compilers and Wine when they are missing (Debian).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-mingw}
release=${RELEASE_DIR:-build-win}

packages=(cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 libgtest-dev libgmock-dev binutils unzip)
missing=()
for package in "${packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
    echo "== installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

echo "== configuring and building for Windows in $build"
cmake -S . -B "$build" -G Ninja --toolchain cmake/toolchains/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Debug "$@"
cmake --build "$build"

export WINEDEBUG=-all
export WINEPREFIX=$PWD/$build/wine
compiler=x86_64-w64-mingw32-g++-posix
WINEPATH="$(dirname "$($compiler -print-file-name=libstdc++-6.dll)");$(dirname "$($compiler -print-file-name=libwinpthread-1.dll)")"
export WINEPATH
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    echo "== making the Wine prefix $WINEPREFIX"
    wineboot --init >/dev/null 2>&1 || true
fi
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

echo "== running the Windows tests under Wine"
scripts/check-test-labels.sh --test-dir "$build"
ctest --test-dir "$build" --output-on-failure --no-tests=error

echo "== the Release zip, built as its recipe in docs/windows.md says, in $release"
cmake -S . -B "$release" -G Ninja --toolchain cmake/toolchains/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DFENWARI_BUILD_TESTS=OFF
cmake --build "$release" --target package

echo "== the zip on a Windows without MinGW: a fresh Wine prefix, nothing on WINEPATH"
unset WINEPATH
bash tests/scripts/windows_package_test.sh "$release"
