#!/usr/bin/env bash
# The Windows zip on a Windows without the cross compiler: makes the zip of a MinGW build with
# CPack, unpacks it, checks what it holds and that every DLL its programs and DLLs import is in it
# or is one of Windows' own, and runs the tools from its bin folder in a Wine prefix of their own,
# with nothing on WINEPATH: fenwari-ctl --version, and fenwari-panel serving fenwari-ctl.
# Usage: windows_package_test.sh <MinGW build directory>
set -uo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
wine=${FENWARI_WINE:-wine}
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
tmp=$(mktemp -d)
failures=0
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  [[ -n ${panel:-} ]] && kill -KILL "$panel" 2>/dev/null
  [[ -d $tmp/prefix ]] && WINEPREFIX=$tmp/prefix wineserver -k >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT
# shellcheck source=tests/scripts/checks.sh
source "$here/checks.sh"

# The runtime DLLs of the build machine's compiler are what the zip must make unnecessary.
unset WINEPATH
export WINEPREFIX=$tmp/prefix
export WINEDEBUG=-all
FENWARI_RUNTIME_PIPE=fenwari-package-$$-$RANDOM
export FENWARI_RUNTIME_PIPE

if ! (cd "$build" && cpack -G ZIP) >"$tmp/cpack.log" 2>&1; then
  echo "FAIL cpack made no zip:"; cat "$tmp/cpack.log"; exit 1
fi
name=$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
check "the zip is named after the version and the platform" "fenwari-$version-windows-x86_64" "$name"
if ! unzip -q "$build/$name.zip" -d "$tmp/unzipped"; then echo "FAIL $build/$name.zip does not unzip"; exit 1; fi
root=$tmp/unzipped/$name
bin=$root/bin

missing=()
for file in LICENSE NOTICE README.md bin/fenwari-ctl.exe bin/fenwari-panel.exe bin/fenwari-monitor.exe bin/fenwari.dll \
  bin/fenwari_runtime_standin.dll bin/fenwari_trace_standin.dll lib/libfenwari.dll.a include/fenwari/Version.h \
  lib/cmake/fenwari/fenwari-config.cmake lib/cmake/fenwari/fenwari-standins-targets.cmake; do
  [[ -f $root/$file ]] || missing+=("$file")
done
check "the zip holds the tools, the DLLs, the headers, the CMake package, the licence, its notice and the README" \
  "" "${missing[*]}"

start=$SECONDS
WINEDLLOVERRIDES="mscoree=;mshtml=" wineboot --init >"$tmp/wineboot.log" 2>&1
if [[ ! -f $WINEPREFIX/drive_c/windows/system32/kernel32.dll ]]; then echo "FAIL no fresh Wine prefix:"; cat "$tmp/wineboot.log"; exit 1; fi
echo "     a fresh Wine prefix in $((SECONDS - start)) s"

# An imported DLL is found beside the importer or among the system's.
unfound=()
for module in "$bin"/*.exe "$bin"/*.dll; do
  while read -r dll; do
    [[ -n $(find "$bin" "$WINEPREFIX/drive_c/windows/system32" -maxdepth 1 -iname "$dll" -print -quit) ]] ||
      unfound+=("$(basename "$module") needs $dll")
  done < <("$objdump" -p "$module" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r')
done
check "every DLL imported in bin is in bin or is Windows' own" "" "${unfound[*]}"

# Started from a folder that holds no DLL, so that only bin's own are found.
cd "$tmp" || exit 1
ctl() { "$wine" "$bin/fenwari-ctl.exe" "$@"; }

WINEDEBUG=err+module ctl --version >"$tmp/out" 2>"$tmp/err"
status=$?
check "fenwari-ctl --version from the zip exits 0" 0 "$status"
# The loader's first complaints name what is missing; the rest are their echoes.
((status)) && grep -m 3 'err:module' "$tmp/err"
# The version, and the name of the build when it was made from a git checkout.
check "and prints the zip's version" "fenwari-ctl $version" "$(tr -d '\r' <"$tmp/out" | sed 's/ (git [^)]*)$//')"

mkfifo "$tmp/in"
"$wine" "$bin/fenwari-panel.exe" --no-terminal <"$tmp/in" >"$tmp/panel.log" 2>&1 &
panel=$!
exec 3>"$tmp/in"
if ! eventually "fenwari-panel serving on \\\\.\\pipe\\$FENWARI_RUNTIME_PIPE-FENWARI" "$tmp/panel.log"; then
  echo "FAIL the panel from the zip did not start:"; cat "$tmp/panel.log"; exit 1
fi
echo "ok   the panel from the zip serves on its pipe"

ctl --name packaged lights LIGHT_USB=LIGHTSTATE_BLINK >"$tmp/out" 2>&1
check "lights set by the zip's client exit 0" 0 $?
contains "and arrive at the panel" \
  "packaged: updateLights [LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK]" "$tmp/panel.log"
ctl console set brightness=42 >"$tmp/out" 2>&1
check "console set exits 0" 0 $?
ctl console get >"$tmp/out" 2>&1
check "console get exits 0" 0 $?
contains "and reads back what was set" "ConsoleAttributes; brightness=42;" "$tmp/out"

quits_panel "$panel" "$tmp/panel.log"
panel=

if ((failures)); then echo "$failures failed"; exit 1; fi
echo "all passed"
