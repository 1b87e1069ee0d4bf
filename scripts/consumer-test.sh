#!/usr/bin/env bash
# Installs the library and the stand-ins into a temporary prefix, one component at a time, and
# builds and runs the consumer project of tests/consumer against the installed tree: through
# find_package, and one program through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-consumer}
work=$(mktemp -d)
server=""
cleanup() {
    exec 3>&- 2>/dev/null || true
    if [[ -n $server ]]; then kill "$server" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix
if ! command -v pkg-config >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends pkg-config >/dev/null ||
        { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends pkg-config; }
fi
export FENWARI_RUNTIME_DIR=$work/runtime

step() { printf '\n== %s\n' "$*"; }
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
check() {  # NAME COMMAND...: runs the command and counts it
    local name=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "ok: $name"
    else
        echo "FAILED: $name" >&2
        failed=$((failed + 1))
    fi
}
passed=0
failed=0

step "the README shows the consumer's code as it is"
mkdir "$work/readme"
awk -v dir="$work/readme" '/^```cpp$/ { file = dir "/" ++blocks; next } /^```$/ { file = ""; next }
                           file { print > file }' README.md
shown() {  # FILE: one of the README's C++ blocks is FILE exactly
    local block
    for block in "$work"/readme/*; do
        cmp -s "$1" "$block" && return 0
    done
    return 1
}
for file in Service.h server.cpp Client.h client.cpp together.cpp; do
    check "README shows tests/consumer/$file" shown "tests/consumer/$file"
done

step "building the library and the stand-ins"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENWARI_BUILD_TESTS=OFF -DFENWARI_BUILD_TOOLS=OFF \
    -DFENWARI_BUILD_BENCHMARKS=OFF -DFENWARI_BUILD_FUZZERS=OFF >/dev/null
cmake --build "$build"

package_check() {  # WANT EXPECT [standins]
    cmake -S tests/consumer/package-check -B "$work/check" -DCMAKE_PREFIX_PATH="$prefix" -DWANT="$1" \
        -DEXPECT="$2" -DWANT_STANDINS="${3:-}" >"$work/check.log" 2>&1 || {
        cat "$work/check.log" >&2
        return 1
    }
}

step "installing the library component alone"
cmake --install "$build" --prefix "$prefix" --component library >/dev/null
check "the library component holds no stand-in" \
    test -z "$(find "$prefix" -iname '*standin*' -print -quit)"
check "the library component holds the public and the platform headers" \
    test -f "$prefix/include/fenwari/IPeripherals.h" -a -f "$prefix/include/ostrel/ostrel.h" \
    -a -f "$prefix/include/trace/ruv_trace.h"
check "find_package(fenwari 6.2) finds the library" package_check 6.2 library
check "find_package(fenwari 6.2 COMPONENTS standins) fails without them" package_check 6.2 none standins

step "installing the stand-ins component"
cmake --install "$build" --prefix "$prefix" --component standins >/dev/null
check "find_package(fenwari 6.2 COMPONENTS standins) finds them" package_check 6.2 standins standins
check "find_package(fenwari 6.0) accepts 6.2.0" package_check 6.0 standins
check "find_package(fenwari 6.3) refuses 6.2.0" package_check 6.3 none
check "find_package(fenwari 7) refuses 6.2.0" package_check 7 none
check "find_package(fenwari 5) refuses 6.2.0" package_check 5 none

step "building the consumer project with find_package"
cmake -S tests/consumer -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer"

step "server and client in one program"
check "the in-process program" "$work/consumer/consumer-together"

step "a server program and a client program, two processes over the runtime's socket"
mkfifo "$work/server-input"
"$work/consumer/consumer-server" <"$work/server-input" >"$work/server.log" 2>&1 &
server=$!
exec 3>"$work/server-input"
for _ in $(seq 100); do
    grep -q "serving" "$work/server.log" 2>/dev/null && break
    sleep 0.05
done
check "the client program" "$work/consumer/consumer-client" consumer-client
exec 3>&-
wait "$server" || fail "the server program ended with an error"
server=""
cat "$work/server.log"
check "the server saw the client's light" \
    grep -q "consumer-client sets \[LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK\]" "$work/server.log"
check "the server saw the client's button" grep -q "consumer-client pressed BUTTON_GO" "$work/server.log"
check "the server read the client's WSD provider" \
    grep -q "WSD printing of consumer-client is on, address http://printer/wsd" "$work/server.log"

step "one program built against fenwari.pc and fenwari-standins.pc"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
check "pkg-config knows fenwari 6.2.0" test "$(pkg-config --modversion fenwari)" = 6.2.0
# pkg-config prints flags to be split into words, as a shell user types them.
# shellcheck disable=SC2046
check "fenwari.pc alone compiles a program of the library" \
    "${CXX:-c++}" -std=c++17 -c tests/consumer/server.cpp -o "$work/server.o" $(pkg-config --cflags fenwari)
# shellcheck disable=SC2046
"${CXX:-c++}" -std=c++17 -Wall -Wextra -Werror tests/consumer/together.cpp -o "$work/together-pc" \
    $(pkg-config --cflags --libs fenwari-standins) -Wl,-rpath,"$(pkg-config --variable=libdir fenwari)"
check "the program built through pkg-config" "$work/together-pc"

echo
echo "consumer: $passed passed, $failed failed"
((failed == 0))
