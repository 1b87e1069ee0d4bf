#!/usr/bin/env bash
# fenwari-panel.exe and fenwari-ctl.exe as two Windows processes, talking over the named pipe:
# lights set by the client, a button pressed at the panel arriving at a watching client, settings
# that a client provides read by the panel, and a second panel that leaves the first one alone.
# Usage: windows_tools_test.sh <runner, e.g. the Wine script> <directory of the .exe files>
set -uo pipefail
run=$1
bin=$2
tmp=$(mktemp -d)
# A pipe prefix of this run's own: no developer's panel is met.
FENWARI_RUNTIME_PIPE=fenwari-test-$$-$RANDOM
export FENWARI_RUNTIME_PIPE
failures=0
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  [[ -n ${panel:-} ]] && kill -KILL "$panel" 2>/dev/null
  [[ -n ${client:-} ]] && kill -KILL "$client" 2>/dev/null
  [[ -n ${monitor:-} ]] && kill -KILL "$monitor" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

ctl() { "$run" "$bin/fenwari-ctl.exe" "$@"; }
# shellcheck source=tests/scripts/checks.sh
source "$(dirname "$0")/checks.sh"

ctl version >/dev/null 2>"$tmp/err"
check "a client without a service exits 3" 3 $?
contains "and says so" "the peripherals service is not running" "$tmp/err"
contains "naming the pipe it tried" "the peripherals service is not running (no service at \\\\.\\pipe\\$FENWARI_RUNTIME_PIPE-FENWARI: " \
  "$tmp/err"

mkfifo "$tmp/in"
"$run" "$bin/fenwari-panel.exe" --no-terminal <"$tmp/in" >"$tmp/panel.log" 2>&1 &
panel=$!
exec 3>"$tmp/in"
if ! eventually "fenwari-panel serving on \\\\.\\pipe\\$FENWARI_RUNTIME_PIPE-FENWARI" "$tmp/panel.log"; then
  echo "FAIL the panel did not start:"; cat "$tmp/panel.log"; exit 1
fi
echo "ok   the panel serves on its pipe"

"$run" "$bin/fenwari-panel.exe" --no-terminal </dev/null >"$tmp/second.log" 2>&1
check "a second panel exits 1" 1 $?
contains "and leaves the first one serving" "another fenwari-panel already serves" "$tmp/second.log"

"$run" "$bin/fenwari-monitor.exe" --json --seconds 20 >"$tmp/monitor.json" 2>"$tmp/monitor.err" &
monitor=$!
sleep 2
check "the client reads the console's version" "version 3" "$(ctl version | tr -d '\r')"
check "and prints it as JSON, the option after the command" '{"version":3}' "$(ctl version --json | tr -d '\r')"
ctl --name win-lights lights LIGHT_USB=LIGHTSTATE_BLINK LIGHT_GO_BUTTON=LIGHTSTATE_ON >"$tmp/out" 2>&1
check "lights set by the client exit 0" 0 $?
contains "and arrive at the panel" "updateLights [LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK, LightUpdate; light_name=LIGHT_GO_BUTTON; state=LIGHTSTATE_ON]" \
  "$tmp/panel.log"

ctl --name watcher watch --count 1 --seconds 20 >"$tmp/watch.log" 2>&1 &
client=$!
eventually "watcher: registerPeripheralsLightObserver" "$tmp/panel.log" || echo "FAIL the watcher did not register"
echo "press BUTTON_GO" >&3
ends_within 30 "$client"
check "the watching client ends after its one notification" 0 $?
client=
contains "a button pressed at the panel reaches the watching client" "notifyButton BUTTON_GO" "$tmp/watch.log"

ctl --name provider provide "$(dirname "$0")/../../tools/demo.settings" --seconds 20 >"$tmp/provide.log" 2>&1 &
client=$!
eventually "providing wsd settings" "$tmp/provide.log" || echo "FAIL the provider did not register"
echo "settings" >&3
eventually "wsd provider: " "$tmp/panel.log"
contains "the panel reads the client's WSD settings" \
  "wsd provider: enabled=1 metadata_version=3 endpoint_reference_address=urn:uuid:6f1c9a2e-4b7d-4c1e-9a51-0d2f7c3e8b10" \
  "$tmp/panel.log"
eventually "snmp provider: " "$tmp/panel.log"
contains "and its SNMP settings" "snmp provider: enabled=1 job_mib_enabled=1" "$tmp/panel.log"
ends_within 30 "$client"
check "the provider ends at its time" 0 $?
client=
if eventually '"method":"getXAddress"' "$tmp/monitor.json"; then echo "ok   the monitor sees the panel read the settings"
else echo "FAIL the monitor did not see the settings read:"; cat "$tmp/monitor.json" "$tmp/monitor.err"; failures=$((failures + 1)); fi
contains "the monitor decodes a client's call over the pipe" \
  '"client":"win-lights"' "$tmp/monitor.json"
contains "with its arguments" '"method":"updateLights","call":"method","arguments":[{"name":"lightUpdates"' \
  "$tmp/monitor.json"
kill -KILL "$monitor" 2>/dev/null

quits_panel "$panel" "$tmp/panel.log"
panel=

if ((failures)); then echo "$failures failed"; exit 1; fi
echo "all passed"
