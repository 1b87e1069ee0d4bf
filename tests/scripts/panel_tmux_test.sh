#!/usr/bin/env bash
# The panel in a real terminal, used as a person would: through tmux, reading the screen and
# pressing keys, at 80x24 and at a large size. Usage: panel_tmux_test.sh <directory of
# fenwari-panel and fenwari-ctl>
set -uo pipefail
bin=$(cd "$1" && pwd)
ctl=$bin/fenwari-ctl
FENWARI_RUNTIME_DIR=$(mktemp -d)
export FENWARI_RUNTIME_DIR
session=fenwari-panel-$$
sessions=()
failures=0
stalled=
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  [[ -n $stalled ]] && { kill -CONT "$stalled"; kill -KILL "$stalled"; } 2>/dev/null
  for name in "${sessions[@]}"; do tmux kill-session -t "$name" 2>/dev/null; done
  rm -rf "$FENWARI_RUNTIME_DIR"
}
trap cleanup EXIT

screen() { tmux capture-pane -p -t "$session"; }
row() { screen | sed -n "$1p"; }  # row <n>, counted from 1
wait_for() {  # wait_for <text>: until the screen shows it, at most 10 s
  for _ in $(seq 100); do screen | grep -F -- "$1" >/dev/null && return 0; sleep 0.1; done
  echo "FAIL the screen never showed '$1':"; screen; failures=$((failures + 1)); return 1
}
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1:"; screen; failures=$((failures + 1)); }
column_of() { local before=${1%%"$2"*}; [[ $before == "$1" ]] && echo -1 || echo "${#before}"; }
pane() { tmux display -p -t "$session" "#{$1}"; }  # pane <format variable>

# The panel in a new pane of 80x24 as in a person's terminal: a line printed before it, the
# terminal's settings kept before and after it, its process id in <tag>.pid, and its exit status
# printed when it ends.
before="a line printed before the panel started"
start_panel() {  # start_panel <session> <tag>
  local dir=$FENWARI_RUNTIME_DIR
  session=$1
  sessions+=("$1")
  tmux new-session -d -s "$1" -x 80 -y 24 \
    "ulimit -c 0; echo '$before'; stty -g >$dir/$2.before; FENWARI_RUNTIME_DIR=$dir sh -c 'echo \$\$ >$dir/$2.pid; exec $bin/fenwari-panel'; echo \"panel exit \$?\"; stty -g >$dir/$2.after; sleep 30"
}
# The terminal as it was before the panel once it ended: the screen of before, the cursor shown and
# the terminal's settings back.
check_restored() {  # check_restored <tag> <how it ended>
  wait_for "panel exit" || return
  if [[ $(pane alternate_on) == 0 ]] && screen | grep -F "$before" >/dev/null &&
     ! screen | grep -E 'FENWARI PANEL|-- log --| keys: 1-6' >/dev/null; then
    pass "$2: the screen of before is back, no panel drawing left"
  else
    fail "$2: the panel's screen was left behind (alternate screen: $(pane alternate_on))"
  fi
  if [[ $(pane cursor_flag) == 1 ]]; then pass "$2: the cursor is shown"; else fail "$2: the cursor stays hidden"; fi
  if cmp -s "$FENWARI_RUNTIME_DIR/$1.before" "$FENWARI_RUNTIME_DIR/$1.after"; then
    pass "$2: the terminal's settings are as before"
  else
    fail "$2: the terminal's settings changed ($(cat "$FENWARI_RUNTIME_DIR/$1.before") to $(cat "$FENWARI_RUNTIME_DIR/$1.after"))"
  fi
}

# The fixed layout, at the size the window has now: the title on top, the buttons' second row in
# line with the first, the console in at most two rows, each error in one, the log below.
check_layout() {  # check_layout <columns>x<rows>
  local size=$1 first second errors
  if [[ $(row 1) == "FENWARI PANEL"* ]]; then pass "$size: the title stays on top"; else fail "$size: the title scrolled off"; fi
  first=$(row 3) second=$(row 4)
  if [[ $(column_of "$first" "[2]") == "$(column_of "$second" "[5]")" &&
        $(column_of "$first" "[3]") == "$(column_of "$second" "[6]")" && $(column_of "$first" "[3]") -gt 0 ]]; then
    pass "$size: the second row of buttons lines up with the first"
  else
    fail "$size: the button rows do not line up"
  fi
  if [[ $(row 8) == " CONSOLE"* && $(row 10) == " ERRORS ("* ]]; then
    pass "$size: the console takes two rows at most"
  else
    fail "$size: the console row is not where it belongs"
  fi
  errors=$(screen | sed -n '11,13p' | grep -c '^   Error;')
  if [[ $errors == 3 && $(row 14) == " keys:"* ]]; then pass "$size: each error takes one row"; else fail "$size: the errors wrap"; fi
  if [[ $(screen | wc -l) -le ${size#*x} ]]; then pass "$size: nothing below the screen"; else fail "$size: too many rows"; fi
}

# A runtime directory that others may use is closed, and the panel's log says so.
chmod 0777 "$FENWARI_RUNTIME_DIR"
start_panel "$session" quit || exit 1
wait_for "FENWARI PANEL" && pass "the panel is drawn"
if [[ $(pane alternate_on) == 1 ]]; then pass "the panel draws on the alternate screen"; else fail "the panel draws over the screen"; fi
wait_for "had mode 0777" && pass "the log tells that the runtime directory was closed"
if [[ $(stat -c %a "$FENWARI_RUNTIME_DIR") == 700 ]]; then pass "the runtime directory is closed"; else fail "the runtime directory stays open"; fi
for _ in $(seq 100); do "$ctl" version >/dev/null 2>&1 && break; sleep 0.05; done

"$ctl" lights LIGHT_USB=LIGHTSTATE_ON LIGHT_ALERT_LAMP_RED=LIGHTSTATE_BLINK LIGHT_SOFT_ON_OFF_BUTTON=LIGHTSTATE_ON \
  >/dev/null
wait_for "USB             (*) on" && pass "a light set by a client shows on the panel"
wait_for "red (*) blink" && pass "a blinking light blinks"

# Everything that used to overflow 80x24: all console attributes, errors, a long client name and
# more log lines than fit.
"$ctl" console set brightness=-2147483648 contrast=-2147483648 sharpness=-2147483648 \
  horizontal_position=1000000 vertical_position=1000000 horizontal_size=1000000 vertical_size=1000000 \
  refresh_rate=60 debounce_value=7 >/dev/null
for _ in 1 2 3 4; do tmux send-keys -t "$session" e; done
wait_for "ERRORS (4)"
"$ctl" --name "$(printf 'n%.0s' $(seq 100000))" signal >/dev/null
wait_for "...(100000 bytes)" && pass "a long client name is shortened with its full length"
for i in $(seq 20); do "$ctl" --name "client-$i" signal >/dev/null; done
wait_for "session of client-20 ended"
check_layout 80x24

tmux resize-window -t "$session" -x 160 -y 48
wait_for "horizontal_position=1000000 vertical_position=1000000" && pass "redrawn on resize, the console in the new width"
check_layout 160x48
for _ in $(seq 50); do [[ $(screen | grep -c 'client-') -gt 30 ]] && break; sleep 0.1; done  # the whole frame
if [[ $(screen | grep -c 'client-') -gt 30 ]]; then pass "160x48: the log takes the rows left"; else fail "160x48: the log did not grow"; fi

"$ctl" watch --count 2 --seconds 10 >"$FENWARI_RUNTIME_DIR/watch.log" 2>&1 &
watcher=$!
for _ in $(seq 100); do grep -q "watching notifications" "$FENWARI_RUNTIME_DIR/watch.log" && break; sleep 0.05; done
tmux send-keys -t "$session" 3
tmux send-keys -t "$session" e
wait "$watcher" || { echo "FAIL the watcher did not get its notifications"; failures=$((failures + 1)); }
if grep -qF "notifyButton BUTTON_GO" "$FENWARI_RUNTIME_DIR/watch.log"; then
  pass "key 3 presses GO at the client"
else
  echo "FAIL no GO at the client"; cat "$FENWARI_RUNTIME_DIR/watch.log"; failures=$((failures + 1))
fi
wait_for "ERRORS (5)" && pass "key e raises an error"

# q ends the panel promptly even with a stalled client that has notifications pending.
"$ctl" --name stalled watch >"$FENWARI_RUNTIME_DIR/stalled.log" 2>&1 &
stalled=$!
disown "$stalled"  # ended by the cleanup, unreported
for _ in $(seq 100); do grep -q "watching notifications" "$FENWARI_RUNTIME_DIR/stalled.log" && break; sleep 0.05; done
kill -STOP "$stalled"
for _ in $(seq 100); do tmux send-keys -t "$session" 1; done  # more than its queue holds
tmux send-keys -t "$session" q
wait_for "fenwari-panel stopped" || true
"$ctl" version >/dev/null 2>&1
if [[ $? == 3 ]]; then pass "key q stops the service although a client is stalled"; else fail "the service still answers"; fi
check_restored quit "key q"
if screen | grep -F "had mode 0777" >/dev/null; then
  pass "what the runtime reported is on the terminal after the panel"
else
  fail "the runtime's report went with the panel"
fi

# A stop request and a fatal signal give the terminal back as well.
start_panel "$session-term" term
wait_for "FENWARI PANEL" && kill -TERM "$(cat "$FENWARI_RUNTIME_DIR/term.pid")"
check_restored term SIGTERM
start_panel "$session-quit" fatal
wait_for "FENWARI PANEL" && tmux send-keys -t "$session" "C-\\"
check_restored fatal "SIGQUIT (Ctrl+\\)"
echo "$failures failure(s)"
exit $((failures > 0))
