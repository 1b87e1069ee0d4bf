#!/usr/bin/env bash
# Follows the recipes of the README and the guides (docs/*.md) word for word in a copy of the clone,
# with HOME in a temporary folder: installs the package into "$HOME/fenwari", builds the programs of
# examples/ against it with CMake and one of them with pkg-config, and runs them. Also checks what
# each installation component holds and which versions find_package accepts, and that the README
# and the guides show the examples' code as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
work=$(mktemp -d)
server=""
panel=""
cleanup() {
    exec 3>&- 2>/dev/null || true
    exec 4>&- 2>/dev/null || true
    if [[ -n $server ]]; then kill "$server" 2>/dev/null || true; fi
    if [[ -n $panel ]]; then kill "$panel" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
for tool in cmake pkg-config "${CXX:-c++}" git; do
    command -v "$tool" >/dev/null || {
        echo "consumer-test: $tool is missing (see the README's apt-get line)" >&2
        exit 1
    }
done
export FENWARI_RUNTIME_DIR=$work/runtime
export CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-$(nproc)}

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

# What a user reads: the README and the guides.
documents=(README.md docs/*.md)

step "the README and the guides show the examples' code as it is"
mkdir "$work/shown"
awk -v dir="$work/shown" '/^```(cpp|cmake)$/ { file = dir "/" ++blocks; next } /^```$/ { file = ""; next }
                          file { print > file }' "${documents[@]}"
shown() {  # FILE: one of the C++ or CMake blocks of the README and the guides is FILE exactly
    local block
    for block in "$work"/shown/*; do
        cmp -s "$1" "$block" && return 0
    done
    return 1
}
check "the README shows examples/first.cpp" \
    cmp -s examples/first.cpp <(awk '/^```cpp$/ { inside = 1; next } inside && /^```$/ { exit } inside' README.md)
for file in first.cpp Service.h server.cpp Client.h client.cpp together.cpp CMakeLists.txt testing/JobPanel.h \
    testing/MockTest.cpp testing/FakeServiceTest.cpp testing/ReplayTest.cpp testing/JobLink.h testing/FailureTest.cpp \
    testing/CMakeLists.txt; do
    check "the README or a guide shows examples/$file" shown "examples/$file"
done

# The recipes: each shell block that follows a line "<!-- recipe: NAME -->", written to NAME.N.sh
# for the Nth block of that name. A recipe shown in two places is the same in both.
mkdir "$work/recipes"
awk -v dir="$work/recipes" 'FNR == 1 { name = ""; file = "" }
                            /^<!-- recipe: [a-z-]+ -->$/ { name = $3; next }
                            name && /^```sh$/ { file = dir "/" name "." ++shown[name] ".sh"; where[file] = FILENAME; next }
                            file && /^```$/ { print where[file] > (file ".from"); file = ""; name = ""; next }
                            file { print > file }' "${documents[@]}"
recipes_agree() {
    local copy first
    for copy in "$work"/recipes/*.sh; do
        first=${copy%.*.sh}.1.sh
        cmp -s "$first" "$copy" || {
            echo "the recipe '$(basename "${copy%.*.sh}")' of $(cat "$copy.from") differs from the one of $(cat "$first.from")" >&2
            return 1
        }
    done
}
check "a recipe shown in two places is the same in both" recipes_agree
# examples/README.md repeats the recipes' commands: each of its command lines is one of theirs.
examples_readme_agrees() {
    local line lines=0
    while IFS= read -r line; do
        lines=$((lines + 1))
        grep -qxF -- "$line" "$work"/recipes/*.sh || {
            echo "examples/README.md: not a line of the recipes of the README and the guides: $line" >&2
            return 1
        }
    done < <(grep -E '^    (cmake|c\+\+|export) |^        -Wl' examples/README.md | sed 's/^    //')
    ((lines >= 7)) || { echo "examples/README.md: only $lines command lines found" >&2; return 1; }
}
check "examples/README.md shows the recipes' commands" examples_readme_agrees
recipe() {  # NAME: runs the recipe NAME in the copy of the clone, as a user types it
    local script=$work/recipes/$1.1.sh
    [[ -s $script ]] || fail "no recipe '$1' in ${documents[*]}"
    printf '%s\n' "--- the recipe '$1' of $(cat "$script.from"):" && sed 's/^/    /' "$script"
    (cd "$work/clone" && HOME=$work/home bash -euo pipefail "$script")
}

step "a copy of the clone, HOME in $work/home"
mkdir "$work/clone" "$work/home"
git ls-files -z --cached --others --exclude-standard | (cd "$source" && xargs -0 cp --parents -t "$work/clone")
prefix=$work/home/fenwari

step "building and installing the package"
recipe install
check "the package holds the public and the platform headers and Version.h" \
    test -f "$prefix/include/fenwari/IPeripherals.h" -a -f "$prefix/include/ostrel/ostrel.h" \
    -a -f "$prefix/include/trace/ruv_trace.h" -a -f "$prefix/include/fenwari/Version.h"
check "the stand-ins carry the version in their names" \
    test -f "$prefix/lib/libfenwari_runtime_standin.so.6" -a -f "$prefix/lib/libfenwari_trace_standin.so.6"
check "the installed Version.h says 6.2.0" \
    grep -q '^#define FENWARI_VERSION_STRING "6.2.0"$' "$prefix/include/fenwari/Version.h"

step "the installed tools, one talking to the other"
mkfifo "$work/panel-input"
"$prefix/bin/fenwari-panel" --no-terminal <"$work/panel-input" >"$work/panel.log" 2>&1 &
panel=$!
exec 4>"$work/panel-input"
for _ in $(seq 100); do
    "$prefix/bin/fenwari-ctl" version >/dev/null 2>&1 && break
    sleep 0.05
done
check "the installed fenwari-ctl sets a light on the installed fenwari-panel" \
    "$prefix/bin/fenwari-ctl" --name installed lights LIGHT_USB=LIGHTSTATE_ON
echo quit >&4
exec 4>&-
wait "$panel" || fail "the installed panel ended with an error"
panel=""
check "the panel logged the light" grep -q "LIGHT_USB" "$work/panel.log"

step "one component at a time"
parts=$work/home/fenwari-controller
package_check() {  # WANT EXPECT [standins]
    cmake -S tests/package-check -B "$work/check" -DCMAKE_PREFIX_PATH="$parts" -DWANT="$1" \
        -DEXPECT="$2" -DWANT_STANDINS="${3:-}" >"$work/check.log" 2>&1 || {
        cat "$work/check.log" >&2
        return 1
    }
}
recipe library-only
check "the library component holds no stand-in and no tool" \
    test -z "$(find "$parts" \( -iname '*standin*' -o -path "$parts/bin" \) -print -quit)"
check "the library component holds the licence" grep -q "Apache License" "$parts/share/doc/fenwari/LICENSE"
check "the library component holds the README and its guides beside it" \
    test -f "$parts/share/doc/fenwari/README.md" -a -f "$parts/share/doc/fenwari/docs/building-against.md"
check "find_package(fenwari 6.2) finds the library" package_check 6.2 library
check "find_package(fenwari 6.2 COMPONENTS standins) fails without them" package_check 6.2 none standins
cmake --install "$work/clone/build-package" --prefix "$parts" --component standins >/dev/null
check "find_package(fenwari 6.2 COMPONENTS standins) finds them" package_check 6.2 standins standins
check "find_package(fenwari 6.2.0) accepts 6.2.0" package_check 6.2.0 standins
check "find_package(fenwari 6.0...7) accepts 6.2.0" package_check 6.0...7 standins
check "find_package(fenwari 6.0...<6.2) refuses 6.2.0" package_check '6.0...<6.2' none
check "find_package(fenwari 6.0) refuses 6.2.0: Connect would refuse its server" package_check 6.0 none
check "find_package(fenwari 6.2.1) refuses 6.2.0" package_check 6.2.1 none
check "find_package(fenwari 6.3) refuses 6.2.0" package_check 6.3 none
check "find_package(fenwari 7) refuses 6.2.0" package_check 7 none
check "find_package(fenwari 5) refuses 6.2.0" package_check 5 none
check "the stand-ins component holds no tool" test ! -e "$parts/bin/fenwari-ctl"
cmake --install "$work/clone/build-package" --prefix "$parts" --component tools >/dev/null
check "the tools component holds both tools" test -x "$parts/bin/fenwari-panel" -a -x "$parts/bin/fenwari-ctl"

step "the README's first client, and the examples built with CMake: server and client in one program"
check "the README's recipe of the first client" recipe first
check "the CMake recipe" recipe cmake

step "a server program and a client program, two processes over the runtime's socket"
examples=$work/clone/build-examples
first_alone() {  # the first client, with no service running: exit 1 and a plain message
    local status=0
    "$examples/consumer-first" >"$work/first.out" 2>"$work/first.err" || status=$?
    ((status == 1)) && grep -qx "first: the peripherals service is not running" "$work/first.err"
}
check "the first client says plainly that no service runs" first_alone
mkfifo "$work/server-input"
"$examples/consumer-server" <"$work/server-input" >"$work/server.log" 2>&1 &
server=$!
exec 3>"$work/server-input"
for _ in $(seq 100); do
    grep -q "serving" "$work/server.log" 2>/dev/null && break
    sleep 0.05
done
check "the client program" "$examples/consumer-client" consumer-client
first_served() {  # the first client, served: it prints the console's attributes
    "$examples/consumer-first" >"$work/first.out" && grep -q "^ConsoleAttributes; brightness=" "$work/first.out"
}
check "the first client sets a light and reads the console" first_served
exec 3>&-
wait "$server" || fail "the server program ended with an error"
server=""
cat "$work/server.log"
check "the server saw the client's light" \
    grep -q "consumer-client sets \[LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK\]" "$work/server.log"
check "the server saw the first client's light" \
    grep -q "first sets \[LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK\]" "$work/server.log"
check "the server saw the client's button" grep -q "consumer-client pressed BUTTON_GO" "$work/server.log"
check "the server read the client's WSD provider" \
    grep -q "WSD printing of consumer-client is on, address http://printer/wsd" "$work/server.log"

step "a program's tests on the test kit, built against the package"
check "the testing component holds the kit's headers and libraries" \
    test -f "$prefix/include/fenwari/testing/Mocks.h" -a -f "$prefix/lib/libfenwari_testing.a" \
    -a -f "$prefix/lib/libfenwari_simulated_service.a" -a -f "$prefix/lib/pkgconfig/fenwari-testing.pc"
check "the test kit's recipe" recipe testing
# The same tests with a deliberate fault in the program: they fail, naming the call and the light.
faulty=$work/clone/build-testing-fault
build_faulty() {
    cmake -S "$work/clone/examples/testing" -B "$faulty" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
        -DJOB_PANEL_FAULT=ON && cmake --build "$faulty"
}
if ! build_faulty >"$work/fault-build.log" 2>&1; then
    cat "$work/fault-build.log" >&2
    fail "the example's tests with the fault did not build"
fi
if "$faulty/job_panel_tests" >"$work/fault.log" 2>&1; then
    check "the tests of the faulty program fail" false
else
    check "the tests of the faulty program fail" true
fi
check "the mock's failure names the call and the light it got" \
    grep -q "updateLights(.*LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_ON" "$work/fault.log"
check "the replay's failure names the call that differs from the recording" \
    grep -q "where the capture has ServerSession.updateLights(\[LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK\])" \
    "$work/fault.log"
check "the fake service's failure names the light it waited for" \
    grep -q "waited .* ms for LIGHT_USB to be LIGHTSTATE_BLINK" "$work/fault.log"
none_passed() { ! grep -q "^\[       OK \]" "$1" && grep -q "FAILED TEST" "$1"; }
check "no case of the faulty program passed, and it ended by itself" none_passed "$work/fault.log"
# The failure tests with a link that does not register again after a restart: the restart's case
# fails, naming the client that the restarted service did not see.
linkfault=$work/clone/build-testing-link-fault
build_link_faulty() {
    cmake -S "$work/clone/examples/testing" -B "$linkfault" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
        -DJOB_LINK_FAULT=ON && cmake --build "$linkfault"
}
if ! build_link_faulty >"$work/link-fault-build.log" 2>&1; then
    cat "$work/link-fault-build.log" >&2
    fail "the failure tests with the fault did not build"
fi
if "$linkfault/job_link_tests" --gtest_filter='*RegistersAgain*' >"$work/link-fault.log" 2>&1; then
    check "the restart's case of the faulty link fails" false
else
    check "the restart's case of the faulty link fails" true
fi
check "its failure names the client that the restarted service did not see" \
    grep -q "for a client named 'job-link' to register; it did not happen; now the clients are none" \
    "$work/link-fault.log"

step "one program built through pkg-config"
check "the pkg-config recipe" recipe pkg-config
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
check "pkg-config knows fenwari 6.2.0" test "$(pkg-config --modversion fenwari)" = 6.2.0
# pkg-config prints flags to be split into words, as a shell user types them.
# shellcheck disable=SC2046
check "fenwari-testing.pc compiles a program's tests on the kit" \
    "${CXX:-c++}" -std=c++17 -Wall -Wextra -Werror -c examples/testing/MockTest.cpp -o "$work/mock-test.o" \
    -Iexamples/testing $(pkg-config --cflags fenwari-testing)
# shellcheck disable=SC2046
check "fenwari.pc alone compiles a program of the library" \
    "${CXX:-c++}" -std=c++17 -Wall -Wextra -Werror -c examples/server.cpp -o "$work/server.o" \
    $(pkg-config --cflags fenwari)

step "fenwari inside another project, with add_subdirectory"
subproject() {  # [configure options]: configures and builds all of the parent project
    if cmake -S tests/subproject -B "$work/parent" -G Ninja -DFENWARI_SOURCE="$PWD" \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >"$work/parent.log" 2>&1 &&
        cmake --build "$work/parent" >>"$work/parent.log" 2>&1; then
        return 0
    fi
    cat "$work/parent.log" >&2
    return 1
}
parent_first_alone() {  # exit 1 and the plain message
    local status=0
    "$work/parent/parent-first" >"$work/parent-first.out" 2>&1 || status=$?
    ((status == 1)) && grep -qx "first: the peripherals service is not running" "$work/parent-first.out"
}
parent_installs_its_own() {  # the parent's install holds its program alone, and it has no package
    local files
    rm -rf "$work/parent-prefix"
    cmake --install "$work/parent" --prefix "$work/parent-prefix" >"$work/parent-install.log" 2>&1 || {
        cat "$work/parent-install.log" >&2
        return 1
    }
    files=$(cd "$work/parent-prefix" && find . ! -type d | sort)
    [[ $files == ./bin/parent-first && ! -e $work/parent/CPackConfig.cmake ]] || {
        echo "the parent's install holds: $files" >&2
        return 1
    }
}
parent_tool_version() {  # fenwari-ctl 6.2.0, and the build's name when the sources are a git checkout
    [[ $("$work/parent/fenwari/tools/fenwari-ctl" --version) =~ ^fenwari-ctl\ 6\.2\.0(\ \(git\ [0-9a-f]{7,}(,\ modified)?\))?$ ]]
}
check "another project builds fenwari without its tools, test kit, tests, examples and -Werror" subproject
check "the compile commands hold no -Werror" test -z "$(grep -l -- -Werror "$work/parent/compile_commands.json")"
check "its install holds its own program alone, and fenwari gives it no package" parent_installs_its_own
check "its first client says plainly that no service runs" parent_first_alone
check "with FENWARI_BUILD_TOOLS on, it builds fenwari's tools too" subproject -DWANT_TOOLS=ON
check "their --version names the version" parent_tool_version
check "its install still holds its own program alone" parent_installs_its_own

echo
echo "consumer: $passed passed, $failed failed"
((failed == 0))
