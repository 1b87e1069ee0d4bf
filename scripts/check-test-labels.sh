#!/usr/bin/env bash
# Fails when a test has no label: the tests that ctest lists with a label (-L .) must be all the
# tests it lists, so that a selection by label (ctest -L 'unit|service|kit') leaves none out
# unseen. The arguments select the build as for ctest: --preset NAME, --test-dir DIR.
set -euo pipefail
names() { ctest "$@" -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort; }
all=$(names "$@")
labelled=$(names "$@" -L .)
if [[ -z $all ]]; then
    echo "check-test-labels: ctest $* lists no test" >&2
    exit 1
fi
unlabelled=$(comm -23 <(echo "$all") <(echo "$labelled"))
if [[ -n $unlabelled ]]; then
    echo "check-test-labels: tests without a label (give them LABELS in tests/CMakeLists.txt):" >&2
    echo "$unlabelled" >&2
    exit 1
fi
echo "check-test-labels: every test has a label"
