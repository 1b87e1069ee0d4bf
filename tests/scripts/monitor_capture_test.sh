#!/usr/bin/env bash
# fenwari-monitor's capture files and statistics against real processes: a capture written while
# scripts/demo.sh runs reads back with --read to the lines the live monitor printed, in each output
# form; --stats over a capture gives the figures the live monitor gave; a monitor killed while it
# writes leaves a file that reads back to its last whole event, and a file cut inside an event
# reads back to there and then says so.
# Usage: monitor_capture_test.sh <directory of fenwari-panel, fenwari-ctl and fenwari-monitor>
set -uo pipefail
bin=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
panel=""
monitor_pid=""
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  [[ -n $monitor_pid ]] && kill -KILL "$monitor_pid" 2>/dev/null
  [[ -n $panel ]] && kill -KILL "$panel" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
# shellcheck source=tests/scripts/checks.sh
source "$(dirname "$0")/checks.sh"
monitor=$bin/fenwari-monitor

# ---- The demonstration, watched in each form ----------------------------------------------------

# same <description> <live lines> <read lines>
same() {
  if [[ -s $2 ]] && cmp -s "$2" "$3"; then
    echo "ok   $1 ($(wc -l <"$2") lines)"
  else
    echo "FAIL $1:"
    diff "$2" "$3" | head -20
    [[ -s $2 ]] || echo "(the live monitor printed nothing)"
    failures=$((failures + 1))
  fi
}

for form in "" --json --wide --bytes --stats "--stats --json"; do
  name=${form:-text}
  name=${name// /}
  capture=$tmp/demo${name}.fwcap
  # shellcheck disable=SC2086  # the form is split into its options
  if ! DEMO_BIN=$bin DEMO_MONITOR="$form --write $capture" "$root/scripts/demo.sh" >"$tmp/demo.out" 2>&1; then
    echo "FAIL the demonstration failed with the monitor's options '$form':"
    cat "$tmp/demo.out"
    failures=$((failures + 1))
    continue
  fi
  sed -n 's/^  monitor| //p' "$tmp/demo.out" >"$tmp/live"
  # shellcheck disable=SC2086
  "$monitor" --read "$capture" $form >"$tmp/read" 2>"$tmp/err"
  check "--read of the demonstration's capture ($name) ends well" "0 0" "$? $(wc -c <"$tmp/err")"
  same "--read $name gives the lines the live monitor printed" "$tmp/live" "$tmp/read"
  case $form in
  "") contains "the text lines show a callback into the watching client" "demo-watch   < ButtonNotifications#" \
        "$tmp/read" ;;
  --stats) contains "the figures count the four registrations, each client under them" \
             "Peripherals.registerClient" "$tmp/read"
    grep -A4 '^Peripherals.registerClient ' "$tmp/read" >"$tmp/registrations"
    check "four calls of it, all replied" 1 "$(grep -cE '^Peripherals.registerClient +4 +4 +0 +0 ' "$tmp/registrations")"
    check "each of its four clients once" 4 "$(grep -cE '^  demo-[a-z]+ +1 +1 +0 +0 ' "$tmp/registrations")" ;;
  esac
  # The same capture read with a filter gives the live lines that pass it.
  if [[ $form == --json ]]; then
    "$monitor" --read "$capture" --json --client demo-watch >"$tmp/filtered"
    grep -v '"client":"demo-watch"' "$tmp/filtered" >"$tmp/others"
    check "a filter applies to a capture read back" "0 yes" \
      "$(wc -l <"$tmp/others" | tr -d ' ') $([[ -s $tmp/filtered ]] && echo yes)"
  fi
done

# ---- A monitor killed while it writes ---------------------------------------------------------

FENWARI_RUNTIME_DIR=$(mktemp -d -p "$tmp")
export FENWARI_RUNTIME_DIR
ctl=$bin/fenwari-ctl
mkfifo "$tmp/in"
"$bin/fenwari-panel" --no-terminal <"$tmp/in" >"$tmp/panel.log" 2>&1 &
panel=$!
exec 3>"$tmp/in"
for _ in $(seq 100); do "$ctl" version >/dev/null 2>&1 && break; sleep 0.05; done
"$monitor" --write "$tmp/killed.fwcap" >"$tmp/killed.live" 2>&1 &
monitor_pid=$!
sleep 0.3
for i in 1 2 3; do "$ctl" --name "kill-$i" lights LIGHT_USB=LIGHTSTATE_ON >/dev/null; done
eventually "kill-3       > ServerSession#1.updateLights" "$tmp/killed.live"
kill -KILL "$monitor_pid"
wait "$monitor_pid" 2>/dev/null
monitor_pid=""
"$monitor" --read "$tmp/killed.fwcap" >"$tmp/killed.read" 2>"$tmp/err"
check "a killed monitor's capture reads back" 0 $?
for i in 1 2 3; do
  contains "with the calls it saw before it was killed ($i)" "kill-$i       > ServerSession#1.updateLights" \
    "$tmp/killed.read"
done
# Every line the killed monitor printed is in what its capture reads back to.
grep -vxFf "$tmp/killed.read" "$tmp/killed.live" >"$tmp/missing"
check "each line the killed monitor printed reads back" 0 "$(wc -l <"$tmp/missing" | tr -d ' ')"

# Cut inside its last event, as a monitor killed in the middle of a write leaves it.
size=$(wc -c <"$tmp/killed.fwcap")
head -c "$((size - 3))" "$tmp/killed.fwcap" >"$tmp/cut.fwcap"
"$monitor" --read "$tmp/cut.fwcap" >"$tmp/cut.read" 2>"$tmp/err"
check "a capture cut inside an event reads back to there, exit 6" 6 $?
contains "and says where it ends" "the capture ends inside the record at byte" "$tmp/err"
check "with the lines before it" "$(($(wc -l <"$tmp/killed.read") - 1))" "$(wc -l <"$tmp/cut.read" | tr -d ' ')"

# Not a capture, or of another version.
printf 'FWCAP\r\n\032\002\000\000\000\000\000\000\000' >"$tmp/v2.fwcap"
"$monitor" --read "$tmp/v2.fwcap" >/dev/null 2>"$tmp/err"
check "a capture of another version is refused, exit 6" 6 $?
contains "naming both versions" "a capture file of format version 2; this fenwari-monitor reads version 1" "$tmp/err"
"$monitor" --read "$tmp/killed.live" >/dev/null 2>"$tmp/err"
check "a file that is no capture is refused, exit 6" 6 $?
contains "saying so" "not a capture file of fenwari-monitor" "$tmp/err"
"$monitor" --read "$tmp/absent.fwcap" >/dev/null 2>"$tmp/err"
check "a capture that is not there, exit 6" 6 $?
"$monitor" --read "$tmp/killed.fwcap" --seconds 2 >/dev/null 2>"$tmp/err"
check "--read with a live option is a usage error" 2 $?
"$monitor" --write "$tmp/no/such/dir/x.fwcap" --seconds 0.1 >/dev/null 2>"$tmp/err"
check "a capture file that cannot be made, exit 6" 6 $?
contains "says which" "cannot write $tmp/no/such/dir/x.fwcap" "$tmp/err"

echo "quit" >&3
exec 3>&-
ends_within 20 "$panel"
panel=""
if ((failures > 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
