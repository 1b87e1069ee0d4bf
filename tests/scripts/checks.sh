# The checks of the tool test scripts, sourced by them: each check prints "ok" or "FAIL" with its
# description and counts failures in `failures`. Lines of a Windows program end in CR LF; the CR is
# dropped before a file is searched.
# shellcheck shell=bash
failures=${failures:-0}

check() {  # check <description> <expected> <actual>
  if [[ "$2" == "$3" ]]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
contains() {  # contains <description> <needle> <file>
  if tr -d '\r' <"$3" | grep -F -- "$2" >/dev/null; then echo "ok   $1"; else echo "FAIL $1: '$2' not in $3:"; cat "$3"; failures=$((failures + 1)); fi
}
lacks() {  # lacks <description> <needle> <file>
  if ! tr -d '\r' <"$3" | grep -F -- "$2" >/dev/null; then echo "ok   $1"; else echo "FAIL $1: '$2' in $3:"; cat "$3"; failures=$((failures + 1)); fi
}
eventually() {  # eventually <needle> <file>: until the file holds it, at most 20 s
  for _ in $(seq 200); do tr -d '\r' 2>/dev/null <"$2" | grep -F -- "$1" >/dev/null && return 0; sleep 0.1; done
  return 1
}
# ends_within <seconds> <pid>: waits for the child to end; its exit code, or 124 (and it is killed)
# when it is still running then.
ends_within() {
  local tenths=$(($1 * 10))
  for _ in $(seq "$tenths"); do kill -0 "$2" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$2" 2>/dev/null; then kill -KILL "$2"; wait "$2" 2>/dev/null; return 124; fi
  wait "$2"
}
# quits_panel <pid> <log>: tells the panel fed through descriptor 3 to quit, and checks that it
# stops within 20 s and says so in its log.
quits_panel() {
  echo "quit" >&3
  exec 3>&-
  ends_within 20 "$1"
  check "the panel stops on quit" 0 $?
  contains "and says so" "fenwari-panel stopped" "$2"
}
