#!/usr/bin/env bash
# Builds everything and runs every test: the debug preset of CMakePresets.json, built in BUILD_DIR
# when that is set (default build/); further arguments go to the configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
generator=(); command -v ninja >/dev/null || generator=(-G "Unix Makefiles")  # Ninja when there is one
cmake --preset debug -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Debug}" "$@"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
