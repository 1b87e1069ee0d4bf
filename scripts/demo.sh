#!/usr/bin/env bash
# Builds the simulated service and the client tool, then shows a client and the service talking
# in both directions across two processes: lights set by the client, buttons pressed on the panel
# arriving at the client, and the client's settings queried by the service.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/prerequisites.sh
source scripts/prerequisites.sh
require cmake "${CXX:-c++}"
build=${BUILD_DIR:-build-demo}
generator=(-G Ninja); command -v ninja >/dev/null || generator=(-G "Unix Makefiles")
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Debug}" -DFENWARI_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target fenwari-panel fenwari-ctl fenwari-monitor
bin=$build/tools

FENWARI_RUNTIME_DIR=$(mktemp -d)
export FENWARI_RUNTIME_DIR
monitor=""
trap 'exec 3>&- 2>/dev/null || true; kill "$panel" $monitor 2>/dev/null || true; rm -rf "$FENWARI_RUNTIME_DIR"' EXIT
mkfifo "$FENWARI_RUNTIME_DIR/panel-input"

say() { printf '\n== %s\n' "$*"; }
client() { "$bin/fenwari-ctl" "$@" 2>&1 | sed -u 's/^/  client | /'; }

say "starting the simulated service (fenwari-panel), driven by commands on its standard input"
"$bin/fenwari-panel" --no-terminal <"$FENWARI_RUNTIME_DIR/panel-input" 2>&1 | sed -u 's/^/  panel  | /' &
panel=$!
exec 3>"$FENWARI_RUNTIME_DIR/panel-input"
for _ in $(seq 50); do "$bin/fenwari-ctl" version >/dev/null 2>&1 && break; sleep 0.1; done
# The call monitor watches every call from here on; what it saw is shown at the end.
"$bin/fenwari-monitor" >"$FENWARI_RUNTIME_DIR/monitor.log" 2>&1 &
monitor=$!
sleep 0.2

say "the client sets lights"
client --name demo-lights lights LIGHT_USB=LIGHTSTATE_BLINK LIGHT_ALERT_LAMP_GREEN=LIGHTSTATE_ON
say "the client reads the console"
client --name demo-console version
client --name demo-console multitouch on

say "a client watches notifications and provides its SNMP and WSD settings; the service reads them"
client --name demo-watch watch --settings tools/demo.settings --count 3 --seconds 10 &
watcher=$!
sleep 1
say "buttons are pressed on the panel and an error is raised; the watching client receives them"
echo "press BUTTON_GO" >&3
echo "sleep" >&3
echo "error ERRORTYPE_WARNING W-17 MRI-3 toner low" >&3
wait "$watcher" || { echo "demo: FAILED: the watching client did not receive the three notifications" >&2; exit 1; }

say "what the call monitor (fenwari-monitor) saw: every call decoded, callbacks (<) included"
sleep 0.2  # the watching client's last calls end
kill -INT "$monitor"
wait "$monitor" || true
monitor=""
sed 's/^/  monitor| /' "$FENWARI_RUNTIME_DIR/monitor.log"
say "stopping the service"
echo "quit" >&3
exec 3>&-
wait "$panel" 2>/dev/null || true
printf '\n== demo succeeded: every client call returned, and the watching client received all 3 notifications\n'
