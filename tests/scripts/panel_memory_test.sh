#!/usr/bin/env bash
# The panel's resident memory while four clients' providers answer every list and string getter
# with replies that fill a frame (two with lists of millions of empty records, two with a few
# records of huge strings), read at registration and again on each `settings`: its peak (VmHWM)
# and what stays resident after (VmRSS) stay within SimulatedService::PanelResidentBytes(4). Then
# four more clients send updateLights at once, each with a list that fills a frame (two million
# updates), in a few rounds: the peak from then on, and what stays after, stay within the same
# bound. The panel still answers a normal call. Under a sanitizer (third argument not empty) RSS says nothing
# about the panel's own memory: the flow runs, the memory is printed, not checked.
# MODES="tiny" measures one provider alone; LIGHTS=16 sends with sixteen clients at once.
# Usage: panel_memory_test.sh <directory of fenwari-panel and fenwari-ctl> <fenwari_large_answers> [sanitizers]
set -uo pipefail
bin=$1
answers=$2
sanitizers=${3:-}
ctl=$bin/fenwari-ctl
FENWARI_RUNTIME_DIR=$(mktemp -d)
export FENWARI_RUNTIME_DIR
tmp=$FENWARI_RUNTIME_DIR
failures=0
clients=()
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  local pid
  for pid in "${clients[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  [[ -n ${panel:-} ]] && kill -KILL "$panel" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# shellcheck source=tests/scripts/checks.sh
source "$(dirname "$0")/checks.sh"

kib() {  # kib <field>: the panel's VmHWM or VmRSS in KiB
  awk -v field="$1:" '$1 == field { print $2 }' "/proc/$panel/status"
}
reads() {  # reads: the settings lines of the large providers logged so far
  tr -d '\r' <"$tmp/panel.log" | grep -cE '^(snmp|wsd) large-[0-9]+: '
}
until_reads() {  # until_reads <count>: at most 120 s
  for _ in $(seq 1200); do [[ $(reads) -ge $1 ]] && return 0; sleep 0.1; done
  echo "FAIL $(reads) of $1 reads logged:"; tail -20 "$tmp/panel.log"; failures=$((failures + 1))
  return 1
}

mkfifo "$tmp/in"
"$bin/fenwari-panel" --no-terminal <"$tmp/in" >"$tmp/panel.log" 2>&1 &
panel=$!
exec 3>"$tmp/in"
for _ in $(seq 100); do "$ctl" version >/dev/null 2>&1 && break; sleep 0.05; done
base=$(kib VmRSS)

read -ra modes <<<"${MODES:-tiny tiny huge huge}"
count=${#modes[@]}
for ((i = 0; i < count; i++)); do
  "$answers" "${modes[$i]}" "large-$i" >"$tmp/answers-$i.log" 2>&1 &
  clients+=($!)
done
for ((i = 0; i < count; i++)); do
  eventually "registered large-$i" "$tmp/answers-$i.log" || { echo "FAIL client $i:"; cat "$tmp/answers-$i.log"; exit 1; }
done
# Each client's two providers are read once at registration, then on every `settings`.
until_reads $((2 * count))
rounds=3
for round in $(seq "$rounds"); do
  echo "settings" >&3
  until_reads $((2 * count * (round + 1))) || break
done
contains "the huge strings of records are cut, with their length" "nnnnnnnn...(4194337 bytes)" "$tmp/panel.log"
contains "so is a string that fills a frame" "sss...(16777212 bytes) x_address=sss" "$tmp/panel.log"
sleep 1  # what a free gives back has gone back by then
peak=$(kib VmHWM)
after=$(kib VmRSS)
bound=$("$answers" bound "$count")
echo "panel resident: ${base} KiB before the providers, peak ${peak} KiB, ${after} KiB after" \
  "$((2 * count * (rounds + 1))) reads; bound ${bound} KiB"
if [[ -n $sanitizers ]]; then
  echo "skip the resident memory bound under -fsanitize=$sanitizers"
else
  check "the panel's peak resident memory within PanelResidentBytes($count)" yes "$([[ $peak -le $bound ]] && echo yes || echo no)"
  check "and what stays resident after the reads" yes "$([[ $after -le $bound ]] && echo yes || echo no)"
fi

memory_within() {  # memory_within <what> <connections>: the peak and what is resident now, checked
  sleep 1  # what a free gives back has gone back by then
  peak=$(kib VmHWM)
  after=$(kib VmRSS)
  bound=$("$answers" bound "$2")
  echo "panel resident with $1: peak ${peak} KiB, ${after} KiB after; bound ${bound} KiB"
  if [[ -n $sanitizers ]]; then
    echo "skip the resident memory bound under -fsanitize=$sanitizers"
  else
    check "the panel's peak resident memory with $1 within PanelResidentBytes($2)" yes \
      "$([[ $peak -le $bound ]] && echo yes || echo no)"
    check "and what stays resident after" yes "$([[ $after -le $bound ]] && echo yes || echo no)"
  fi
}

# The peak counted again from what is resident now (5: reset VmHWM).
echo 5 >"/proc/$panel/clear_refs"
lights=${LIGHTS:-4}
senders=()
for ((i = 0; i < lights; i++)); do
  "$answers" lights "lights-$i" >"$tmp/lights-$i.log" 2>&1 &
  senders+=($!)
  clients+=($!)
done
for ((i = 0; i < lights; i++)); do
  eventually "registered lights-$i" "$tmp/lights-$i.log" || { echo "FAIL sender $i:"; cat "$tmp/lights-$i.log"; exit 1; }
done
sends=3
for round in $(seq "$sends"); do
  kill -USR1 "${senders[@]}"
  for ((i = 0; i < lights; i++)); do
    for _ in $(seq 1200); do grep -q "^sent lights-$i $round$" "$tmp/lights-$i.log" && break; sleep 0.1; done
    grep -q "^sent lights-$i $round$" "$tmp/lights-$i.log" ||
      { echo "FAIL sender $i, round $round:"; cat "$tmp/lights-$i.log"; failures=$((failures + 1)); break 2; }
  done
done
logged=$(tr -d '\r' <"$tmp/panel.log" | grep -cE '^lights-[0-9]+: updateLights .*\(2097150 updates in the request\)')
check "every updateLights of a full frame served" $((lights * sends)) "$logged"
memory_within "$lights updateLights of 16 MiB at once" "$lights"

"$ctl" --timeout 10 version >"$tmp/console.log" 2>&1
check "the panel still answers a client afterwards" 0 $?
contains "with the console's version" "version 3" "$tmp/console.log"
for pid in "${clients[@]}"; do kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
clients=()
quits_panel "$panel" "$tmp/panel.log"
exit $((failures > 0))
