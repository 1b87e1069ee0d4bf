#!/usr/bin/env bash
# The simulated service and the client tool as separate processes, driven by a script.
# Usage: tools_test.sh <directory of fenwari-panel and fenwari-ctl>
set -uo pipefail
bin=$1
FENWARI_RUNTIME_DIR=$(mktemp -d)
export FENWARI_RUNTIME_DIR
failures=0
check() {  # check <description> <expected> <actual>
  if [[ "$2" == "$3" ]]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
contains() {  # contains <description> <needle> <file>
  if grep -qF -- "$2" "$3"; then echo "ok   $1"; else echo "FAIL $1: '$2' not in $3:"; cat "$3"; failures=$((failures + 1)); fi
}

"$bin/fenwari-ctl" version >/dev/null 2>"$FENWARI_RUNTIME_DIR/err"
check "a client without a service exits 3" 3 $?
contains "and says so" "the peripherals service is not running" "$FENWARI_RUNTIME_DIR/err"
"$bin/fenwari-ctl" lights LIGHT_NOPE=LIGHTSTATE_ON >/dev/null 2>"$FENWARI_RUNTIME_DIR/err"
check "an unknown light exits 2" 2 $?
contains "and lists the lights" "unknown light 'LIGHT_NOPE'; lights: LIGHT_OPEN_TRAY_BUTTON" "$FENWARI_RUNTIME_DIR/err"
"$bin/fenwari-ctl" button BUTTON_NOPE >/dev/null 2>&1
check "an unknown button exits 2" 2 $?
"$bin/fenwari-ctl" frobnicate >/dev/null 2>&1
check "an unknown command exits 2" 2 $?

mkfifo "$FENWARI_RUNTIME_DIR/in"
"$bin/fenwari-panel" --no-terminal <"$FENWARI_RUNTIME_DIR/in" >"$FENWARI_RUNTIME_DIR/panel.log" 2>&1 &
panel=$!
exec 3>"$FENWARI_RUNTIME_DIR/in"
for _ in $(seq 100); do "$bin/fenwari-ctl" version >/dev/null 2>&1 && break; sleep 0.05; done

out=$("$bin/fenwari-ctl" --name t lights LIGHT_USB=LIGHTSTATE_BLINK)
check "lights are set" 0 $?
"$bin/fenwari-ctl" console set brightness=42 refresh_rate=60 >/dev/null
out=$("$bin/fenwari-ctl" console get)
check "console attributes are kept" "ConsoleAttributes; brightness=42; contrast='none'; sharpness='none'; horizontal_position='none'; vertical_position='none'; horizontal_size='none'; vertical_size='none'; refresh_rate=60; debounce_value='none'" "$out"
check "version" "version 3" "$("$bin/fenwari-ctl" version)"
check "model" "model 1200" "$("$bin/fenwari-ctl" model)"
"$bin/fenwari-ctl" multitouch on >/dev/null
check "multi-touch is kept" "multi-touch on" "$("$bin/fenwari-ctl" multitouch)"
"$bin/fenwari-ctl" console set colour=1 >/dev/null 2>&1
check "an unknown console attribute exits 2" 2 $?

printf 'snmp.enabled = true\nsnmp.authorisation = admin hunter2 rw\nwsd.enabled = true\nwsd.instance_id = 9\n' \
  >"$FENWARI_RUNTIME_DIR/settings"
"$bin/fenwari-ctl" --name w watch --settings "$FENWARI_RUNTIME_DIR/settings" --count 3 --seconds 10 \
  >"$FENWARI_RUNTIME_DIR/watch.log" 2>&1 &
watcher=$!
for _ in $(seq 100); do grep -q "providing wsd settings" "$FENWARI_RUNTIME_DIR/watch.log" && break; sleep 0.05; done
echo "press BUTTON_HO_STOP" >&3
echo "error ERRORTYPE_ORE E9 MRI-9 cover open" >&3
"$bin/fenwari-ctl" lights LIGHT_GO_BUTTON=LIGHTSTATE_ON >/dev/null
wait "$watcher"
check "the watcher saw its three notifications" 0 $?
contains "a panel button reaches the client" "notifyButton BUTTON_HO_STOP" "$FENWARI_RUNTIME_DIR/watch.log"
contains "an error reaches the client" "notifyPeripheralsState [Error; error_type=ERRORTYPE_ORE; code=E9; mri=MRI-9; message=cover open]" "$FENWARI_RUNTIME_DIR/watch.log"
contains "another client's lights reach it" "notifyLightUpdates [LightUpdate; light_name=LIGHT_GO_BUTTON; state=LIGHTSTATE_ON]" "$FENWARI_RUNTIME_DIR/watch.log"
contains "the service read the client's settings" "wsd w: enabled=1 metadata_version=0 endpoint_reference_address= x_address= instance_id=9" "$FENWARI_RUNTIME_DIR/panel.log"
contains "passwords are masked" "password=***" "$FENWARI_RUNTIME_DIR/panel.log"
if grep -q hunter2 "$FENWARI_RUNTIME_DIR/panel.log"; then echo "FAIL the password was shown"; failures=$((failures + 1)); fi
contains "the providers were recognised when withdrawn" "unregisterWsdPrintSettings w" "$FENWARI_RUNTIME_DIR/panel.log"

"$bin/fenwari-ctl" watch --count 1 --seconds 0.5 >/dev/null 2>&1
check "a watch whose count is not reached exits 1" 1 $?

echo "quit" >&3
exec 3>&-
wait "$panel"
check "the panel stops on quit" 0 $?
rm -rf "$FENWARI_RUNTIME_DIR"
echo "$failures failure(s)"
exit $((failures > 0))
