#!/usr/bin/env bash
# The build's name in the tools' --version, as cmake/ToolBuildId.cmake writes it for sources in
# git checkouts of every kind and outside them: the commit, whether tracked files changed, nothing
# for sources that are not a checkout of their own; and the generated file left alone when its
# text stays the same, so that a build with nothing new recompiles nothing.
# Usage: build_id_test.sh <cmake> <git> <ToolBuildId.cmake>
set -uo pipefail
cmake=$1
git=$2
script=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
# shellcheck source=tests/scripts/checks.sh
source "$(dirname "$0")/checks.sh"

# Git with no configuration of the user's.
export HOME=$tmp GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@example.invalid \
  GIT_COMMITTER_NAME=test GIT_COMMITTER_EMAIL=test@example.invalid
g() { "$git" -C "$@" >/dev/null 2>&1; }

out=$tmp/BuildId.cpp
build_id() {  # build_id <sources> [PATH]: runs the script, prints the name it wrote (with PATH: no git given)
  rm -f "$out"
  if [[ $# -gt 1 ]]; then
    PATH=$2 "$cmake" -DSOURCE_DIR="$1" -DOUTPUT="$out" -DGIT= -P "$script" >/dev/null
  else
    "$cmake" -DSOURCE_DIR="$1" -DOUTPUT="$out" -DGIT="$git" -P "$script" >/dev/null
  fi || echo "the script failed"
  sed -n 's/^const char\* const kBuildId = "\(.*\)";$/\1/p' "$out"
}
short() { "$git" -C "$1" rev-parse HEAD | cut -c1-7; }

repo=$tmp/repo
mkdir "$repo"
g "$repo" init -q
echo one >"$repo/tracked"
g "$repo" add tracked
g "$repo" commit -q -m one
first=$(short "$repo")
check "a clean checkout: its commit" "git $first" "$(build_id "$repo")"

echo scratch >"$repo/untracked"
check "an untracked file changes nothing" "git $first" "$(build_id "$repo")"
echo two >"$repo/tracked"
check "a changed tracked file: modified" "git $first, modified" "$(build_id "$repo")"
g "$repo" add tracked
check "a staged change: modified" "git $first, modified" "$(build_id "$repo")"
g "$repo" commit -q -m two
second=$(short "$repo")
check "a new commit: its commit, clean again" "git $second" "$(build_id "$repo")"
rm "$repo/tracked"
check "a deleted tracked file: modified" "git $second, modified" "$(build_id "$repo")"
g "$repo" checkout -q -- tracked

g "$repo" worktree add -q "$tmp/worktree" HEAD~1
check "a worktree: its own commit" "git $first" "$(build_id "$tmp/worktree")"

mkdir -p "$repo/vendor/fenwari"
check "sources inside another project's checkout: no name" "" "$(build_id "$repo/vendor/fenwari")"
mkdir "$tmp/archive"
check "sources outside any checkout: no name" "" "$(build_id "$tmp/archive")"
check "no git given: the one on the PATH" "git $second" "$(build_id "$repo" "$(dirname "$git"):$PATH")"
check "a checkout, but no git on the PATH nor given: no name" "" "$(build_id "$repo" /nonexistent)"
g "$repo/vendor/fenwari" init -q
check "a checkout without a commit yet: no name" "" "$(build_id "$repo/vendor/fenwari")"

# Rewritten only when the name changes: an old time stamp stays while it does not.
build_id "$repo" >/dev/null
touch -d 2001-01-01 "$out"
"$cmake" -DSOURCE_DIR="$repo" -DOUTPUT="$out" -DGIT="$git" -P "$script"
check "the same name leaves the file alone" 2001 "$(date -r "$out" +%Y)"
echo three >"$repo/tracked"
"$cmake" -DSOURCE_DIR="$repo" -DOUTPUT="$out" -DGIT="$git" -P "$script"
check "a new name rewrites it" "$(date +%Y)" "$(date -r "$out" +%Y)"
contains "with the new name" "\"git $second, modified\"" "$out"

echo "$failures failure(s)"
exit $((failures > 0))
