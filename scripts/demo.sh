#!/usr/bin/env bash
# Builds the simulated service and the client tool, then shows a client and the service talking
# in both directions across two processes: lights set by the client, buttons pressed on the panel
# arriving at the client, and the client's settings queried by the service.
#
# Each step prints what the service printed during it, then what the clients printed: the two run
# in parallel, so their lines are gathered and shown step by step, in the same order every run.
#   DEMO_BIN=DIR   use the programs already built in DIR (BUILD/tools) instead of building them
#   DEMO_MONITOR="OPTIONS"   give the call monitor these options too (split at spaces), such as
#                  "--json --write FILE"
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -n ${DEMO_BIN:-} ]]; then
  bin=$DEMO_BIN
else
  # shellcheck source=scripts/prerequisites.sh
  source scripts/prerequisites.sh
  require cmake "${CXX:-c++}"
  build=${BUILD_DIR:-build-demo}
  generator=(-G Ninja); command -v ninja >/dev/null || generator=(-G "Unix Makefiles")
  cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Debug}" -DFENWARI_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target fenwari-panel fenwari-ctl fenwari-monitor
  bin=$build/tools
fi

FENWARI_RUNTIME_DIR=$(mktemp -d)
export FENWARI_RUNTIME_DIR
work=$FENWARI_RUNTIME_DIR
monitor=""
panel=""
trap 'exec 3>&- 2>/dev/null || true; kill $panel $monitor 2>/dev/null || true; rm -rf "$work"' EXIT
mkfifo "$work/panel-input"
: >"$work/panel.log"
: >"$work/client.log"
shown_panel=0
shown_client=0

say() { printf '\n== %s\n' "$*"; }
fail() { echo "demo: FAILED: $*" >&2; exit 1; }
client() { "$bin/fenwari-ctl" "$@" >>"$work/client.log" 2>&1; }
# waits_for FILE TEXT: until FILE holds a line with TEXT, at most 10 s.
waits_for() {
  for _ in $(seq 100); do grep -qF -- "$2" "$1" && return 0; sleep 0.1; done
  fail "'$2' did not appear; the service printed:$(printf '\n'; cat "$work/panel.log")"
}
# shows: the lines the service and the clients printed since the last call, the service's first.
shows() {
  local lines
  lines=$(wc -l <"$work/panel.log")
  sed -n "$((shown_panel + 1)),${lines}p" "$work/panel.log" | after '^(snmp|wsd) ' | sed 's/^/  panel  | /'
  shown_panel=$lines
  lines=$(wc -l <"$work/client.log")
  sed -n "$((shown_client + 1)),${lines}p" "$work/client.log" | after '^answered ' | sed 's/^/  client | /'
  shown_client=$lines
}
# after PATTERN: the lines of standard input, those matching PATTERN last. The service reads a
# client's settings, and the client answers, on threads of their own beside the ones that print
# the other lines: shown after those, each thread's lines stay in their order.
after() {
  local step
  step=$(cat)
  [[ -n $step ]] || return 0
  grep -vE -- "$1" <<<"$step" || true
  grep -E -- "$1" <<<"$step" || true
}

say "starting the simulated service (fenwari-panel), driven by commands on its standard input"
"$bin/fenwari-panel" --no-terminal <"$work/panel-input" >>"$work/panel.log" 2>&1 &
panel=$!
exec 3>"$work/panel-input"
waits_for "$work/panel.log" "serving on"
shows
say "a first client asks for the console's version until the service answers: it is up"
for _ in $(seq 50); do "$bin/fenwari-ctl" --name ready version >/dev/null 2>&1 && break; sleep 0.1; done
waits_for "$work/panel.log" "session of ready ended"
shows
# The call monitor watches every call from here on; what it saw is shown at the end.
read -ra monitor_options <<<"${DEMO_MONITOR:-}"
"$bin/fenwari-monitor" "${monitor_options[@]}" >"$work/monitor.log" 2>&1 &
monitor=$!
sleep 0.2

say "the client sets lights"
client --name demo-lights lights LIGHT_USB=LIGHTSTATE_BLINK LIGHT_ALERT_LAMP_GREEN=LIGHTSTATE_ON
waits_for "$work/panel.log" "session of demo-lights ended"
shows

say "the client reads the console's version, then turns multi-touch on"
client --name demo-console version
waits_for "$work/panel.log" "session of demo-console ended"
client --name demo-touch multitouch on
waits_for "$work/panel.log" "session of demo-touch ended"
shows

say "a client watches notifications and provides its SNMP and WSD settings; the service reads them"
"$bin/fenwari-ctl" --name demo-watch watch --settings tools/demo.settings --count 3 --seconds 10 \
  >>"$work/client.log" 2>&1 &
watcher=$!
waits_for "$work/panel.log" "wsd demo-watch:"
waits_for "$work/client.log" "answered wsd getWsdInstanceId"
shows

say "buttons are pressed on the panel and an error is raised; the watching client receives them"
echo "press BUTTON_GO" >&3
waits_for "$work/client.log" "notifyButton BUTTON_GO"
echo "sleep" >&3
waits_for "$work/client.log" "notifyPrimarySleepButton"
echo "error ERRORTYPE_WARNING W-17 MRI-3 toner low" >&3
wait "$watcher" || fail "the watching client did not receive the three notifications"
waits_for "$work/panel.log" "session of demo-watch ended"
shows

say "what the call monitor (fenwari-monitor) saw: every call decoded, callbacks (<) included"
sleep 0.2  # the monitor shows the last calls' ends
kill -INT "$monitor"
wait "$monitor" || true
monitor=""
sed 's/^/  monitor| /' "$work/monitor.log"
say "stopping the service"
echo "quit" >&3
exec 3>&-
wait "$panel" 2>/dev/null || true
panel=""
shows
printf '\n== demo succeeded: every client call returned, and the watching client received all 3 notifications\n'
