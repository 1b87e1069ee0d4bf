#!/usr/bin/env bash
# The panel in a real terminal, used as a person would: through tmux, reading the screen and
# pressing keys. Usage: panel_tmux_test.sh <directory of fenwari-panel and fenwari-ctl>
set -uo pipefail
bin=$(cd "$1" && pwd)
FENWARI_RUNTIME_DIR=$(mktemp -d)
export FENWARI_RUNTIME_DIR
session=fenwari-panel-$$
failures=0
# shellcheck disable=SC2317  # called by the trap
cleanup() { tmux kill-session -t "$session" 2>/dev/null; rm -rf "$FENWARI_RUNTIME_DIR"; }
trap cleanup EXIT

screen() { tmux capture-pane -p -t "$session"; }
wait_for() {  # wait_for <text>: until the screen shows it, at most 10 s
  for _ in $(seq 100); do screen | grep -qF -- "$1" && return 0; sleep 0.1; done
  echo "FAIL the screen never showed '$1':"; screen; failures=$((failures + 1)); return 1
}

tmux new-session -d -s "$session" -x 160 -y 40 \
  "FENWARI_RUNTIME_DIR=$FENWARI_RUNTIME_DIR $bin/fenwari-panel; sleep 30" || exit 1
wait_for "FENWARI PANEL" && echo "ok   the panel is drawn"
for _ in $(seq 100); do "$bin/fenwari-ctl" version >/dev/null 2>&1 && break; sleep 0.05; done

"$bin/fenwari-ctl" lights LIGHT_USB=LIGHTSTATE_ON LIGHT_ALERT_LAMP_RED=LIGHTSTATE_BLINK >/dev/null
wait_for "USB              (*) on" && echo "ok   a light set by a client shows on the panel"
wait_for "red (*) blink" && echo "ok   a blinking light blinks"

"$bin/fenwari-ctl" watch --count 2 --seconds 10 >"$FENWARI_RUNTIME_DIR/watch.log" 2>&1 &
watcher=$!
for _ in $(seq 100); do grep -q "watching notifications" "$FENWARI_RUNTIME_DIR/watch.log" && break; sleep 0.05; done
tmux send-keys -t "$session" 3
tmux send-keys -t "$session" e
wait "$watcher" || { echo "FAIL the watcher did not get its notifications"; failures=$((failures + 1)); }
if grep -qF "notifyButton BUTTON_GO" "$FENWARI_RUNTIME_DIR/watch.log"; then
  echo "ok   key 3 presses GO at the client"
else
  echo "FAIL no GO at the client"; cat "$FENWARI_RUNTIME_DIR/watch.log"; failures=$((failures + 1))
fi
wait_for "ERRORS (1)" && echo "ok   key e raises an error"

tmux send-keys -t "$session" q
wait_for "fenwari-panel stopped" || true
for _ in $(seq 50); do "$bin/fenwari-ctl" version >/dev/null 2>&1 || break; sleep 0.1; done
"$bin/fenwari-ctl" version >/dev/null 2>&1
if [[ $? == 3 ]]; then
  echo "ok   key q stops the service"
else
  echo "FAIL the service still answers"; failures=$((failures + 1))
fi
echo "$failures failure(s)"
exit $((failures > 0))
