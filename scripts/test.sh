#!/usr/bin/env bash
# Builds everything and runs every test with one of the presets of CMakePresets.json: PRESET, default
# debug (g++ or the compiler of CXX); asan and tsan are the sanitizer builds with clang. The build
# goes to the preset's folder, or to BUILD_DIR when that is set; further arguments go to the
# configure step. JOBS limits the parallel builds and tests (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/prerequisites.sh
source scripts/prerequisites.sh
preset=${PRESET:-debug}
case $preset in
asan | tsan) require cmake clang++ gtest ;;
*) require cmake "${CXX:-c++}" gtest ;;
esac
command -v tmux >/dev/null || echo "test.sh: tmux is missing: the panel's terminal test is left out" >&2
jobs=${JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
configure=(--preset "$preset")
[[ -n ${BUILD_DIR:-} ]] && configure+=(-B "$BUILD_DIR")
command -v ninja >/dev/null || configure+=(-G "Unix Makefiles")  # Ninja when there is one
[[ -n ${BUILD_TYPE:-} ]] && configure+=(-DCMAKE_BUILD_TYPE="$BUILD_TYPE")
cmake "${configure[@]}" "$@"
tests=(--preset "$preset")
if [[ -n ${BUILD_DIR:-} ]]; then
    cmake --build "$BUILD_DIR"
    tests+=(--test-dir "$BUILD_DIR")
else
    cmake --build --preset "$preset"
fi
# Before the run, whose log (Testing/Temporary/LastTest.log) a listing would replace.
scripts/check-test-labels.sh "${tests[@]}"
ctest "${tests[@]}" -j"$jobs"
