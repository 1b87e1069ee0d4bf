#!/usr/bin/env bash
# The simulated service and the client tool as separate processes, driven by a script, with the
# mistakes a new user makes and the faults of a stalled or vanished client or service.
# Usage: tools_test.sh <directory of fenwari-panel and fenwari-ctl> <project version> <project sources>
set -uo pipefail
bin=$1
project_version=$2
sources=$3
ctl=$bin/fenwari-ctl
FENWARI_RUNTIME_DIR=$(mktemp -d)
export FENWARI_RUNTIME_DIR
tmp=$FENWARI_RUNTIME_DIR
failures=0
stopped=()  # processes to continue and end on exit
callers=()
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  local pid
  for pid in "${stopped[@]}"; do kill -CONT "$pid" 2>/dev/null; kill -KILL "$pid" 2>/dev/null; done
  [[ -n ${panel:-} ]] && kill -KILL "$panel" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# shellcheck source=tests/scripts/checks.sh
source "$(dirname "$0")/checks.sh"
start_panel() {  # a panel reading commands from fd 3, logging to panel.log
  rm -f "$tmp/in"
  mkfifo "$tmp/in"
  "$bin/fenwari-panel" --no-terminal <"$tmp/in" >"$tmp/panel.log" 2>&1 &
  panel=$!
  exec 3>"$tmp/in"
  for _ in $(seq 100); do "$ctl" version >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "FAIL the panel did not start:"; cat "$tmp/panel.log"; exit 1
}
stop_panel() {
  echo "quit" >&3
  exec 3>&-
  wait "$panel"
}

# ---- Without a service ------------------------------------------------------------------------

# A server that accepts and greets as the runtime does, then never reads nor answers.
mkdir -m 0700 "$tmp/silent"
python3 -c '
import os, socket, sys
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o600)
listener.listen(8)
held = []
while True:
    peer, _ = listener.accept()
    peer.sendall(b"FWRT\x01\x00\x00\x00")
    held.append(peer)
' "$tmp/silent/FENWARI" &
silent=$!
stopped+=("$silent")
for _ in $(seq 100); do [[ -S $tmp/silent/FENWARI ]] && break; sleep 0.05; done
started=$(date +%s%N)
FENWARI_RUNTIME_DIR=$tmp/silent "$ctl" --timeout 2 version >/dev/null 2>"$tmp/err" &
caller=$!
ends_within 3 "$caller"
check "--timeout 2 ends a call that a silent server never answers, exit 7" 7 $?
took=$((($(date +%s%N) - started) / 1000000))
check "within 3 s (took ${took} ms)" yes "$([[ $took -ge 1900 && $took -lt 3000 ]] && echo yes || echo no)"
contains "saying the service did not answer" "fenwari-ctl: the service did not answer within 2 seconds (--timeout)" "$tmp/err"
FENWARI_RUNTIME_DIR=$tmp/silent "$ctl" lights LIGHT_USB=LIGHTSTATE_ON --timeout 0.3 >/dev/null 2>&1 &
caller=$!
ends_within 2 "$caller"
check "--timeout bounds every command, also after it, exit 7" 7 $?
# --seconds bounds the whole of watch and provide, connecting and registering included, and a
# longer --timeout does not stretch it.
printf 'wsd.enabled = true\n' >"$tmp/silent.settings"
for command in "watch --seconds 1" "provide $tmp/silent.settings --seconds 1" "watch --seconds 1 --timeout 10"; do
  started=$(date +%s%N)
  # shellcheck disable=SC2086  # the command's words
  FENWARI_RUNTIME_DIR=$tmp/silent "$ctl" $command >/dev/null 2>"$tmp/err" &
  caller=$!
  ends_within 3 "$caller"
  check "'${command/$tmp\//}' ends although a silent server never answers, exit 7" 7 $?
  took=$((($(date +%s%N) - started) / 1000000))
  check "after 1 s, within 3 s (took ${took} ms)" yes "$([[ $took -ge 900 && $took -lt 3000 ]] && echo yes || echo no)"
  contains "saying the service did not answer" "fenwari-ctl: the service did not answer within 1 second (--seconds)" "$tmp/err"
done
{ kill -KILL "$silent"; wait "$silent"; } 2>/dev/null

"$ctl" version >/dev/null 2>"$tmp/err"
check "a client without a service exits 3" 3 $?
contains "and says so" "the peripherals service is not running" "$tmp/err"
contains "naming the endpoint it tried and why it failed" \
  "fenwari-ctl: the peripherals service is not running (no service at $tmp/FENWARI: No such file or directory)" "$tmp/err"
touch "$tmp/a-file"
FENWARI_RUNTIME_DIR=$tmp/a-file "$ctl" version >/dev/null 2>"$tmp/err"
check "a client whose runtime directory is a file exits 3" 3 $?
contains "and says the directory is none" \
  "the peripherals service is not running (no service at $tmp/a-file/FENWARI: $tmp/a-file is not a directory)" "$tmp/err"
"$ctl" lights LIGHT_NOPE=LIGHTSTATE_ON >/dev/null 2>"$tmp/err"
check "an unknown light exits 2" 2 $?
contains "and lists the lights" "unknown light 'LIGHT_NOPE'; lights: LIGHT_OPEN_TRAY_BUTTON" "$tmp/err"
"$ctl" button BUTTON_NOPE >/dev/null 2>&1
check "an unknown button exits 2" 2 $?
# A settings file that cannot be read: exit 4 before connecting, with the path and the system's reason.
while IFS='|' read -r arguments problem; do
  read -ra words <<<"$arguments"
  "$ctl" "${words[@]}" >"$tmp/out" 2>"$tmp/err"
  check "'fenwari-ctl $arguments' exits 4 with one line" "4 1" "$? $(wc -l <"$tmp/err")"
  contains "and says why" "fenwari-ctl: $problem" "$tmp/err"
done <<EOF
provide $tmp/nonexistent.settings|cannot open settings file '$tmp/nonexistent.settings': No such file or directory
watch --settings $tmp/nonexistent.settings|cannot open settings file '$tmp/nonexistent.settings': No such file or directory
provide $tmp|cannot read settings file '$tmp': Is a directory
EOF
printf 'snmp.enabled = maybe\n' >"$tmp/bad.settings"
"$ctl" provide "$tmp/bad.settings" >/dev/null 2>"$tmp/err"
check "a malformed settings file is found before connecting, exit 4" 4 $?
contains "and named with its line" "bad.settings: line 1: bad value 'maybe' for snmp.enabled" "$tmp/err"

# Usage errors: exit 2 with one line that points to --help, before any connection (no service runs).
while IFS='|' read -r arguments problem; do
  read -ra words <<<"$arguments"
  "$ctl" "${words[@]}" >"$tmp/out" 2>"$tmp/err"
  code=$?
  check "'fenwari-ctl $arguments' is a usage error" "2 1 0" "$code $(wc -l <"$tmp/err") $(wc -c <"$tmp/out")"
  contains "'fenwari-ctl $arguments' says what is wrong" "fenwari-ctl: $problem; see fenwari-ctl --help" "$tmp/err"
done <<'EOF'
frobnicate|unknown command 'frobnicate'
version extra|version takes no arguments
console get extra|console get takes no arguments
console set|console set needs KEY=VALUE pairs
lights|lights needs LIGHT=STATE pairs
--name|--name needs a client name
--nome x version|unknown option '--nome'
multitouch on off|multitouch takes one of possible, on or off
watch --count 0|--count needs a whole number from 1 to 2147483647, got '0'
watch --count 3x|--count needs a whole number from 1 to 2147483647, got '3x'
watch --seconds -1|--seconds needs a number of seconds from 0.001 to 31536000, such as 10 or 0.5, got '-1'
watch --seconds 1e3|--seconds needs a number of seconds from 0.001 to 31536000, such as 10 or 0.5, got '1e3'
console set brightness=0x10|brightness needs a whole number from -2147483648 to 2147483647 or none, got '0x10'
version --count 3|--count is not an option of version (only of watch)
-V version|--version takes no other arguments
provide|provide needs one settings file
|a command is missing
EOF
for option in -h --help help "version --help"; do
  read -ra words <<<"$option"
  "$ctl" "${words[@]}" >"$tmp/out" 2>&1
  check "'fenwari-ctl $option' exits 0" 0 $?
  contains "'fenwari-ctl $option' prints the usage with the exit codes" "5 the service stopped while in use" "$tmp/out"
  check "'fenwari-ctl $option' fits in 80 columns" "" "$(awk 'length($0) > 80' "$tmp/out")"
done
# "<program> <version>", with "(git <commit>)" or "(git <commit>, modified)" after it when the
# sources are a git checkout of their own (not a source archive): what is wrong with it, or nothing.
# Without git here, either form is taken.
checkout=unknown
if command -v git >/dev/null; then
  checkout=no
  prefix=$(git -C "$sources" rev-parse --show-prefix 2>/dev/null) && [[ -z $prefix ]] &&
    git -C "$sources" rev-parse -q --verify HEAD >/dev/null && checkout=yes
fi
version_fault() {  # version_fault <program> <output>
  local form="^$1 ${project_version//./\\.}( \\(git ([0-9a-f]{7,})(, modified)?\\))?$"
  if [[ ! $2 =~ $form ]]; then
    echo "not of the form '$1 $project_version (git <commit>[, modified])': '$2'"
  elif [[ $checkout == yes && -z ${BASH_REMATCH[2]} ]]; then
    echo "no commit named, though $sources is a git checkout: '$2'"
  elif [[ $checkout == yes ]] && ! git -C "$sources" cat-file -e "${BASH_REMATCH[2]}^{commit}" 2>/dev/null; then
    echo "names no commit of $sources: '$2'"
  elif [[ $checkout == no && -n ${BASH_REMATCH[2]} ]]; then
    echo "names a commit, though $sources is no git checkout: '$2'"
  fi
}
# The tools alike: -V is --version, whose line names the tool, its version and the build; --help
# names -V and the exit codes and fits 80 columns; a mistake is a usage error pointing to --help.
for program in fenwari-ctl fenwari-panel fenwari-monitor; do
  long=$(timeout 5 "$bin/$program" --version </dev/null)
  code=$?
  short=$(timeout 5 "$bin/$program" -V </dev/null)
  check "$program --version names the version and the build" "0 " "$code $(version_fault "$program" "$long")"
  check "$program -V prints the same, exit 0" "0 $long" "$? $short"
  timeout 5 "$bin/$program" --help </dev/null >"$tmp/out" 2>&1
  check "$program --help exits 0" 0 $?
  contains "$program --help names -V" "-h | --help | -V | --version" "$tmp/out"
  contains "$program --help lists -V among the options" "  -V, --version" "$tmp/out"
  contains "$program --help lists the exit codes" "  2 usage error" "$tmp/out"
  check "$program --help fits in 80 columns" "" "$(awk 'length($0) > 80' "$tmp/out")"
  timeout 5 "$bin/$program" --bogus </dev/null >"$tmp/out" 2>"$tmp/err"
  check "$program --bogus is a usage error, one line, nothing on standard output" "2 1 0" \
    "$? $(wc -l <"$tmp/err") $(wc -c <"$tmp/out")"
  contains "$program --bogus points to --help" "$program: unknown option '--bogus'; see $program --help" "$tmp/err"
done

# The monitor's filters take the protocol's names and refuse others before attaching, as
# fenwari-ctl refuses an unknown name: exit 2, one line that lists the names (no service runs).
while IFS='|' read -r arguments problem; do
  read -ra words <<<"$arguments"
  "$bin/fenwari-monitor" "${words[@]}" >"$tmp/out" 2>"$tmp/err"
  check "'fenwari-monitor $arguments' is refused, one line, exit 2" "2 1 0" \
    "$? $(wc -l <"$tmp/err") $(wc -c <"$tmp/out")"
  contains "'fenwari-monitor $arguments' says what is wrong" "fenwari-monitor: $problem" "$tmp/err"
done <<'EOF'
--interface Nope|unknown interface 'Nope'; interfaces: IPeripherals, IServerSession, IButtonNotifications,
--method nope|unknown method 'nope'; methods: versionQuery, release, addRef, registerClient,
--interface IConsole --method registerClient|IConsole has no method 'registerClient'; its methods: release, addRef,
--seconds 0|--seconds needs a number of seconds above 0, such as 2 or 0.5, got '0'; see fenwari-monitor --help
EOF
"$bin/fenwari-monitor" --interface ServerSession --method updateLights --seconds 0.1 >/dev/null 2>"$tmp/err"
check "known names pass the check (no service to watch, exit 1)" 1 $?
"$bin/fenwari-panel" --no-terminal extra </dev/null >/dev/null 2>"$tmp/err"
check "a word after the panel's options is a usage error" 2 $?
contains "and says so" "fenwari-panel: unexpected argument 'extra'; see fenwari-panel --help" "$tmp/err"

# ---- The completion, written by the build -----------------------------------------------------

completion=$bin/fenwari-ctl.bash-completion
# complete <expected replies> <word>...: completes the last word as bash would, '=' breaking words.
complete_words() {
  local expected=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'
  COMPREPLY=()
  _fenwari_ctl
  check "completing '$*'" "$expected" "${COMPREPLY[*]}"
}
if [[ -f $completion ]]; then
  # shellcheck source=/dev/null
  source "$completion"
  check "the completion is bound to fenwari-ctl" "complete -F _fenwari_ctl fenwari-ctl" "$(complete -p fenwari-ctl)"
  if command -v shellcheck >/dev/null; then
    shellcheck "$completion" >"$tmp/err" 2>&1
    check "the completion passes shellcheck" "0:" "$?:$(cat "$tmp/err")"
  fi
  complete_words "console" fenwari-ctl con
  complete_words "set signal" fenwari-ctl --json console s
  complete_words "brightness=" fenwari-ctl console set bri
  complete_words "none" fenwari-ctl console set brightness = n
  complete_words "LIGHTSTATE_BLINK" fenwari-ctl lights LIGHT_USB=LIGHTSTATE_ON LIGHT_USB = LIGHTSTATE_B
  complete_words "BUTTON_GO" fenwari-ctl --name me button BUTTON_G
  complete_words "" fenwari-ctl button BUTTON_GO ""
  complete_words "--count" fenwari-ctl watch --settings x --c
  complete_words "" fenwari-ctl provide x --c
  complete_words "possible" fenwari-ctl multitouch po
  touch "$tmp/watch.settings"
  complete_words "$tmp/watch.settings" fenwari-ctl watch --settings "$tmp/watch.s"
  complete_words "$tmp/watch.settings" fenwari-ctl provide "$tmp/watch.s"
  COMP_WORDBREAKS=' '
  COMP_WORDS=(fenwari-ctl flags first=)
  COMP_CWORD=2
  _fenwari_ctl
  check "completing 'flags first=' where = breaks no word" "first=0 first=1" "${COMPREPLY[*]}"
else
  echo "FAIL the build wrote no completion at $completion"; failures=$((failures + 1))
fi
# The manual pages: manual_pages_test.sh, on the pages as installed.

# ---- A panel that cannot serve says why and exits 1, before it says it serves -------------------

touch "$tmp/a-file"
FENWARI_RUNTIME_DIR=$tmp/a-file timeout 5 "$bin/fenwari-panel" --no-terminal </dev/null >"$tmp/out" 2>"$tmp/err"
check "a panel whose socket directory is a file exits 1" 1 $?
contains "and says why" "fenwari-panel: cannot serve: its socket directory $tmp/a-file is not a directory" "$tmp/err"
lacks "and never says it serves" "serving" "$tmp/out"

# An own socket directory left open to all, with a live socket of somebody else's in it (as root,
# one of another user): closed to others before the panel looks at what is inside.
mkdir -m 0700 "$tmp/loose"
python3 -c '
import socket, sys, time
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(sys.argv[1])
listener.listen(8)
time.sleep(120)
' "$tmp/loose/FENWARI" &
squatter=$!
stopped+=("$squatter")
for _ in $(seq 100); do [[ -S $tmp/loose/FENWARI ]] && break; sleep 0.05; done
chmod 0777 "$tmp/loose"
[[ $(id -u) == 0 ]] && chown 65534 "$tmp/loose/FENWARI"
FENWARI_RUNTIME_DIR=$tmp/loose timeout 10 "$bin/fenwari-panel" --no-terminal </dev/null >"$tmp/out" 2>"$tmp/err"
check "a panel that finds a live socket in its own directory open to all exits 1" 1 $?
check "and has closed the directory to others first" 700 "$(stat -c %a "$tmp/loose")"
contains "and says so" "the runtime directory $tmp/loose had mode 0777, open to other users; restricted to its owner" "$tmp/err"
kill -KILL "$squatter" 2>/dev/null
wait "$squatter" 2>/dev/null

# A lock of the socket that another process holds and does not let go: the panel gives up after
# a few seconds, names the holder (which wrote its process id there) and exits 1.
mkdir -m 0700 "$tmp/locked"
python3 -c '
import fcntl, os, sys, time
lock = open(sys.argv[1], "w")
fcntl.flock(lock, fcntl.LOCK_EX)
lock.write("%d\n" % os.getpid())
lock.flush()
time.sleep(120)
' "$tmp/locked/FENWARI.lock" &
holder=$!
stopped+=("$holder")
for _ in $(seq 100); do [[ -s $tmp/locked/FENWARI.lock ]] && break; sleep 0.05; done
FENWARI_RUNTIME_DIR=$tmp/locked timeout 20 "$bin/fenwari-panel" --no-terminal </dev/null >"$tmp/out" 2>"$tmp/err"
check "a panel whose socket's lock another process holds exits 1" 1 $?
contains "and names the holder" "$tmp/locked/FENWARI.lock is held by process $holder, which did not let it go within 3000 ms" "$tmp/err"
lacks "and never says it serves" "serving" "$tmp/out"
kill -KILL "$holder" 2>/dev/null
wait "$holder" 2>/dev/null

start_panel
timeout 5 "$bin/fenwari-panel" --no-terminal </dev/null >"$tmp/out" 2>"$tmp/err"
check "a second panel exits 1" 1 $?
contains "and says why" "cannot serve: another fenwari-panel already serves on $tmp/FENWARI" "$tmp/err"
lacks "and never says it serves" "serving" "$tmp/out"
FENWARI_RUNTIME_TRACE=2 "$ctl" version >/dev/null 2>"$tmp/err"
contains "the runtime's messages carry the tools' prefix" "fenwari runtime: " "$tmp/err"
lacks "and no internal library name" "[ostrel]" "$tmp/err"

# ---- The panel and one client at a time -------------------------------------------------------

"$ctl" --name t lights LIGHT_USB=LIGHTSTATE_BLINK >/dev/null
check "lights are set" 0 $?
"$ctl" console set brightness=42 refresh_rate=60 >/dev/null
out=$("$ctl" console get)
check "console attributes are kept" "ConsoleAttributes; brightness=42; contrast='none'; sharpness='none'; horizontal_position='none'; vertical_position='none'; horizontal_size='none'; vertical_size='none'; refresh_rate=60; debounce_value='none'" "$out"
check "version" "version 3" "$("$ctl" version)"
check "model" "model 1200" "$("$ctl" model)"
# --json before or after the command: one JSON object on one line.
for line in "--json console get" "console get --json"; do
  read -ra words <<<"$line"
  "$ctl" "${words[@]}" >"$tmp/out"
  check "'fenwari-ctl $line' prints one line" "0 1" "$? $(wc -l <"$tmp/out")"
  check "with the attributes as numbers and null" "42 None 60" "$(python3 -c '
import json, sys
line = json.loads(sys.stdin.readline())
print(line["brightness"], line["contrast"], line["refresh_rate"])' <"$tmp/out")"
done
check "version --json" '{"version":3}' "$("$ctl" version --json)"
check "multitouch --json" '{"multitouch":false}' "$("$ctl" --json multitouch)"
"$ctl" --json --name t lights LIGHT_USB=LIGHTSTATE_BLINK >"$tmp/out"
check "lights --json says what it sent" "updateLights LIGHT_USB LIGHTSTATE_BLINK" "$(python3 -c '
import json, sys
line = json.loads(sys.stdin.readline())
update = line["light_updates"][0]
print(line["sent"], update["light_name"], update["state"])' <"$tmp/out")"
check "multitouch on says what changed" "multi-touch on (was off)" "$("$ctl" multitouch on)"
check "and again that nothing did" "multi-touch on (unchanged)" "$("$ctl" multitouch on)"
check "multi-touch is kept" "multi-touch on" "$("$ctl" multitouch)"
"$ctl" console set colour=1 >/dev/null 2>&1
check "an unknown console attribute exits 2" 2 $?
"$ctl" --name flagger flags first=1 bogus=1 >/dev/null 2>"$tmp/err"
check "flags with one unknown flag exits 2" 2 $?
contains "and names it" "unknown flag 'bogus'" "$tmp/err"
"$ctl" --name flagger console set brightness=1 contrast=x >/dev/null 2>&1
check "console set with one bad value exits 2" 2 $?
"$ctl" --name flagger version extra >/dev/null 2>&1
lacks "a command line with a mistake changes nothing at the service" "flagger" "$tmp/panel.log"

# The guide's plain examples of fenwari-ctl (no alternatives or placeholders) run as shown.
guide=$(dirname "$0")/../../docs/tools.md
examples=0
while read -r example; do
  read -ra words <<<"${example#fenwari-ctl }"
  "$ctl" "${words[@]}" >/dev/null 2>"$tmp/err"
  check "the guide's '$example' works" "0:" "$?:$(cat "$tmp/err")"
  examples=$((examples + 1))
done < <(sed -n '/^## The simulated service and the client tool/,/^## /p' "$guide" |
  sed -n 's/^    \(fenwari-ctl .*\)$/\1/p' | grep -v '[][|.]\|FILE\|CLIENT')
check "the guide of the tools shows plain examples" "yes" "$([[ $examples -ge 3 ]] && echo yes)"

# ---- Watching --------------------------------------------------------------------------------

printf 'snmp.enabled = true\nsnmp.authorisation = admin hunter2 rw\nwsd.enabled = true\nwsd.instance_id = 9\n' \
  >"$tmp/settings"
"$ctl" --name w watch --settings "$tmp/settings" --count 4 --seconds 10 >"$tmp/watch.log" 2>&1 &
watcher=$!
eventually "providing wsd settings" "$tmp/watch.log"
echo "press BUTTON_HO_STOP" >&3
echo "error ERRORTYPE_ORE E9 MRI-9 cover open" >&3
"$ctl" lights LIGHT_GO_BUTTON=LIGHTSTATE_ON >/dev/null
"$ctl" --name sender button BUTTON_GO >/dev/null
wait "$watcher"
check "the watcher saw its four notifications" 0 $?
contains "a panel button reaches the client" "notifyButton BUTTON_HO_STOP" "$tmp/watch.log"
contains "an error reaches the client" "notifyPeripheralsState [Error; error_type=ERRORTYPE_ORE; code=E9; mri=MRI-9; message=cover open]" "$tmp/watch.log"
contains "another client's lights reach it" "notifyLightUpdates [LightUpdate; light_name=LIGHT_GO_BUTTON; state=LIGHTSTATE_ON]" "$tmp/watch.log"
contains "a button another client sends reaches it" "notifyButton BUTTON_GO" "$tmp/watch.log"
contains "the panel logs who sent it" "button BUTTON_GO sent by sender" "$tmp/panel.log"
contains "the service read the client's settings" "wsd w: enabled=1 metadata_version=0 endpoint_reference_address= x_address= instance_id=9" "$tmp/panel.log"
contains "passwords are masked" "password=***" "$tmp/panel.log"
lacks "the password is never shown" "hunter2" "$tmp/panel.log"
contains "the providers were recognised when withdrawn" "unregisterWsdPrintSettings w" "$tmp/panel.log"

# watch --json: every line one JSON object, the notifications with their values.
"$ctl" watch --settings "$tmp/settings" --count 2 --seconds 10 --json >"$tmp/watch.json" 2>&1 &
watcher=$!
eventually '"event":"providing","settings":"wsd"' "$tmp/watch.json"
echo "press BUTTON_GO" >&3
echo "error ERRORTYPE_ORE E9 MRI-9 cover open" >&3
wait "$watcher"
check "a watch with --json ends after its notifications" 0 $?
check "and prints JSON lines of events and answered queries" "ok" "$(python3 -c '
import json, sys
lines = [json.loads(line) for line in sys.stdin]
events = [line["event"] for line in lines]
button = next(line for line in lines if line["event"] == "notifyButton")
error = next(line for line in lines if line["event"] == "notifyPeripheralsState")["errors"][0]
assert events[0] == "watching", events
assert [line["settings"] for line in lines if line["event"] == "providing"] == ["snmp", "wsd"], events
assert button["button"] == "BUTTON_GO", button
assert error == {"error_type": "ERRORTYPE_ORE", "code": "E9", "mri": "MRI-9", "message": "cover open"}, error
assert any(line["event"] == "answered" and line["settings"] == "wsd" for line in lines), lines
print("ok")' <"$tmp/watch.json" 2>&1)"

"$ctl" watch --count 1 --seconds 0.5 >/dev/null 2>"$tmp/err"
check "a watch whose count is not reached exits 1" 1 $?
contains "and says so in the singular" "fenwari-ctl: 0 of 1 notification arrived in time" "$tmp/err"

# A client killed with its providers registered: the panel forgets them and counts only live clients.
"$ctl" --name doomed watch --settings "$tmp/settings" >"$tmp/doomed.log" 2>&1 &
doomed=$!
eventually "providing wsd settings" "$tmp/doomed.log"
echo "clients" >&3
eventually "1 client: doomed; 1 snmp provider: doomed; 1 wsd provider: doomed" "$tmp/panel.log"
kill -KILL "$doomed"
wait "$doomed" 2>/dev/null
if eventually "wsd provider doomed forgotten: its client's connection is lost" "$tmp/panel.log"; then
  echo "ok   the providers of a killed client are forgotten"
else
  echo "FAIL the providers of a killed client are kept"; cat "$tmp/panel.log"; failures=$((failures + 1))
fi
echo "clients" >&3
if eventually "0 clients: ; 0 snmp providers: ; 0 wsd providers: " "$tmp/panel.log"; then
  echo "ok   and clients counts only live ones"
else
  echo "FAIL clients still counts the killed client"; grep "clients" "$tmp/panel.log"; failures=$((failures + 1))
fi

# ---- A stalled client holds up no one -----------------------------------------------------------

"$ctl" --name stalled watch >"$tmp/stalled.log" 2>&1 &
stalled=$!
stopped+=("$stalled")
eventually "watching notifications" "$tmp/stalled.log"
kill -STOP "$stalled"
for _ in $(seq 150); do echo "press BUTTON_OPEN_TRAY"; done >&3
# The panel takes its commands in order: once it lists its clients, the presses have gone out, and
# the late client (registered after them) is to get only the presses that follow.
echo "clients" >&3
eventually "1 client: stalled;" "$tmp/panel.log"
"$ctl" --name late watch --count 3 --seconds 10 >"$tmp/late.log" 2>&1 &
late=$!
eventually "watching notifications" "$tmp/late.log"
printf 'press BUTTON_SLEEP\npress BUTTON_SLEEP\npress BUTTON_SLEEP\n' >&3
ends_within 10 "$late"
check "a client registered after a stalled one gets every press" "0 3" "$? $(grep -c 'notifyButton BUTTON_SLEEP' "$tmp/late.log")"
echo "lights" >&3
if eventually "LIGHT_USB=LIGHTSTATE_BLINK" "$tmp/panel.log"; then
  echo "ok   the operator's commands go on"
else
  echo "FAIL the panel's command loop stalled"; failures=$((failures + 1))
fi
contains "the stalled client loses its oldest notifications, traced" "stalled does not keep up: its oldest notifications are dropped" "$tmp/panel.log"

kill -TERM "$panel"
ends_within 2 "$panel"
check "SIGTERM ends the panel within a second or two although a client is stalled" 0 $?
panel=
exec 3>&-
kill -CONT "$stalled"
ends_within 2 "$stalled"
check "the stalled watch, continued, ends with the service gone" 5 $?
contains "and says the service stopped" "fenwari-ctl: the service stopped" "$tmp/stalled.log"

# ---- The service goes away or stops answering ---------------------------------------------------

start_panel
"$ctl" --name w watch --count 5 --seconds 30 >"$tmp/watch.log" 2>&1 &
watcher=$!
"$ctl" --name p provide "$tmp/settings" >"$tmp/provide.log" 2>&1 &
provider=$!
eventually "watching notifications" "$tmp/watch.log"
eventually "answered wsd getWsdInstanceId" "$tmp/provide.log"
{ kill -KILL "$panel"; wait "$panel"; } 2>/dev/null
panel=
exec 3>&-
ends_within 2 "$watcher"
check "a watch with limits ends when the service is killed, exit 5" 5 $?
contains "saying the service stopped" "fenwari-ctl: the service stopped" "$tmp/watch.log"
lacks "not that notifications are missing" "arrived in time" "$tmp/watch.log"
ends_within 2 "$provider"
check "so does provide" 5 $?
contains "saying so too" "fenwari-ctl: the service stopped" "$tmp/provide.log"

rm -f "$tmp/FENWARI"
start_panel
kill -STOP "$panel"
stopped+=("$panel")
for signal in INT TERM; do
  "$ctl" version >/dev/null 2>"$tmp/err" &
  caller=$!
  sleep 0.3
  kill -"$signal" "$caller"
  ends_within 2 "$caller"
  check "SIG$signal ends a call the service does not answer, exit 6" 6 $?
  contains "saying it was interrupted" "fenwari-ctl: interrupted" "$tmp/err"
done
kill -CONT "$panel"
# A service that stops reading during a watch: its end (the withdrawal and the releases, all
# calls) is bounded too, by a second after --seconds.
for command in "watch --seconds 1" "provide $tmp/settings --seconds 1"; do
  # shellcheck disable=SC2086  # the command's words
  "$ctl" --name "ending" $command >"$tmp/ending.log" 2>&1 &
  ending=$!
  eventually "$([[ $command == watch* ]] && echo "watching notifications" || echo "providing wsd settings")" "$tmp/ending.log"
  kill -STOP "$panel"
  ends_within 4 "$ending"
  check "${command%% *} --seconds 1 ends on time when the service stops reading, exit 7" 7 $?
  contains "saying the service did not let it withdraw" \
    "the service did not let watch and provide withdraw within 1 second (--seconds)" "$tmp/ending.log"
  kill -CONT "$panel"
done
"$ctl" --name w watch --settings "$tmp/settings" >"$tmp/watch.log" 2>&1 &
watcher=$!
eventually "providing wsd settings" "$tmp/watch.log"
kill -INT "$watcher"
ends_within 2 "$watcher"
check "SIGINT ends a watch without limits normally" 0 $?
eventually "unregisterWsdPrintSettings w" "$tmp/panel.log"
contains "after withdrawing its providers" "unregisterWsdPrintSettings w" "$tmp/panel.log"

# ---- The call monitor ---------------------------------------------------------------------------

monitor=$bin/fenwari-monitor
"$monitor" --json >"$tmp/monitor.json" 2>"$tmp/monitor.err" &
watching=$!
sleep 0.3
"$monitor" >/dev/null 2>"$tmp/err"
check "a second monitor is refused, exit 3" 3 $?
contains "and says another is attached" "another monitor is attached" "$tmp/err"
"$ctl" --name mon-lights lights LIGHT_USB=LIGHTSTATE_BLINK >/dev/null
"$ctl" --name mon-watch watch --count 1 --seconds 10 >"$tmp/watch.log" 2>&1 &
watcher=$!
eventually "mon-watch: registerPeripheralsLightObserver" "$tmp/panel.log"
echo "press BUTTON_GO" >&3
ends_within 10 "$watcher"
check "the watcher got its button while monitored" 0 $?
eventually '"method":"notifyButton"' "$tmp/monitor.json"
contains "the monitor decodes a client's call with its arguments" \
  '"client":"mon-lights","connection"' "$tmp/monitor.json"
contains "with the method's arguments in their text forms" \
  '"method":"updateLights","call":"method","arguments":[{"name":"lightUpdates","type":"LightUpdates","value":"[LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK]"}]' \
  "$tmp/monitor.json"
contains "and the service's callback into another client" \
  '"direction":"service-to-client","client":"mon-watch"' "$tmp/monitor.json"
contains "naming the object it calls and the method" \
  '"object_name":"IButtonNotifications #1 of mon-watch","interface":"ButtonNotifications","method":"notifyButton","call":"method","arguments":[{"name":"button","type":"Button","value":"BUTTON_GO"}]' \
  "$tmp/monitor.json"

# A stopped monitor holds up no call: the calls go on, and it is told what it lost when it goes on.
kill -STOP "$watching"
stopped+=("$watching")
for round in $(seq 25); do
  "$ctl" --name "stalled-$round" flags first=1 second=0 third=1 >/dev/null &
  callers+=($!)
done
for caller in "${callers[@]}"; do
  ends_within 10 "$caller" || { echo "FAIL a call while the monitor is stopped did not end"; failures=$((failures + 1)); }
done
"$ctl" --name after-stop lights LIGHT_USB=LIGHTSTATE_OFF >/dev/null
check "calls end while the monitor is stopped" 0 $?
kill -CONT "$watching"
eventually '"client":"after-stop"' "$tmp/monitor.json"
contains "the monitor shows what came while it was stopped, within its buffer" \
  '"client":"stalled-25"' "$tmp/monitor.json"
kill -INT "$watching"
ends_within 5 "$watching"
check "SIGINT ends the monitor" 0 $?
"$monitor" --seconds 0.3 >"$tmp/monitor.txt" 2>&1
check "a monitor with --seconds ends by itself" 0 $?
# --snap: the service copies that many bytes of each call; a call over them is decoded as far as they go.
"$monitor" --json --snap 20 --client snapped >"$tmp/snap.json" 2>"$tmp/snap.err" &
snapping=$!
sleep 0.3
"$ctl" --name snapped lights LIGHT_USB=LIGHTSTATE_BLINK >/dev/null
eventually '"method":"updateLights"' "$tmp/snap.json"
kill -INT "$snapping"
ends_within 5 "$snapping"
check "a monitor with --snap ends on SIGINT" 0 $?
contains "with --snap 20 a call of 21 bytes is cut at 20, decoded as far as they go, not malformed" \
  '"value":"[…and 1 more not captured]","cut":true}],"replied":true,"result":null,"duration_us":' "$tmp/snap.json"
contains "and says how much the copy holds" '"request_bytes":21,"reply_bytes":0,"request_captured":20,"reply_captured":0,"problem":null' "$tmp/snap.json"
"$monitor" --bogus >/dev/null 2>"$tmp/err"
check "an unknown option of the monitor exits 2" 2 $?
contains "pointing to --help" "see fenwari-monitor --help" "$tmp/err"

stop_panel
check "the panel stops on quit" 0 $?
panel=
"$monitor" >/dev/null 2>"$tmp/err"
check "a monitor without a service exits 1" 1 $?
contains "saying where it looked" "no service to watch at $tmp/FENWARI.monitor" "$tmp/err"

# A service that greets its monitor and never answers it holds the monitor no longer than the stop:
# --seconds ends it a second after, as a signal does.
python3 - "$tmp/FENWARI.monitor" <<'PY' &
import socket, sys, time
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(sys.argv[1])
server.listen(4)
held = []
while True:
    peer, _ = server.accept()
    peer.sendall(b"FWRT\x01\x00\x00\x00")
    held.append(peer)
PY
silent=$!
for _ in $(seq 100); do [[ -S $tmp/FENWARI.monitor ]] && break; sleep 0.05; done
"$monitor" --seconds 0.5 >/dev/null 2>"$tmp/err" &
asking=$!
ends_within 5 "$asking"
check "a monitor whose service never answers ends a second after --seconds, exit 5" 5 $?
contains "saying the service did not answer" "the service did not answer within 1 s of the stop" "$tmp/err"
"$monitor" >/dev/null 2>"$tmp/err" &
asking=$!
sleep 0.5
kill -INT "$asking"
ends_within 5 "$asking"
check "and a second after SIGINT" 5 $?
kill "$silent"
wait "$silent" 2>/dev/null
rm -f "$tmp/FENWARI.monitor"
echo "$failures failure(s)"
exit $((failures > 0))
