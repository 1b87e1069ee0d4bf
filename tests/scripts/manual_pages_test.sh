#!/usr/bin/env bash
# The manual pages as the tools component installs them: a page for every program it installs,
# each rendered by groff without a warning, its SEE ALSO naming installed pages only, and its
# options and exit codes those that the program's --help lists (both are written from the tables
# the program parses its command line with).
# Usage: manual_pages_test.sh <cmake> <build directory> <directory of the built tools>
set -uo pipefail
cmake=$1
build=$2
bin=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
# shellcheck source=tests/scripts/checks.sh
source "$(dirname "$0")/checks.sh"

prefix=$tmp/prefix
"$cmake" --install "$build" --component tools --prefix "$prefix" >"$tmp/install.log" 2>&1
check "the tools component installs" "0" "$?"
man1=$(find "$prefix" -type d -name man1 -print -quit)
check "with a folder of section 1 pages" "yes" "$([[ -n $man1 ]] && echo yes || echo no)"
[[ -n $man1 ]] || { cat "$tmp/install.log"; echo "$failures failure(s)"; exit 1; }

programs=()
for program in "$prefix"/bin/*; do programs+=("$(basename "$program")"); done
check "the component installs the three tools" "fenwari-ctl fenwari-monitor fenwari-panel" "${programs[*]}"
pages=()
for page in "$man1"/*.1; do pages+=("$(basename "$page" .1)"); done
check "and a page for each of them, and no other" "${programs[*]}" "${pages[*]}"

# section <rendered page> <title>: the lines of one section, without its title.
section() {
  awk -v title="$2" '/^[A-Z]/ { inside = ($0 == title); next } inside' "$1"
}
# The option names an entry begins with: "  -V, --version  ..." and "       --count N" give -V
# --version and --count.
option_names() {
  grep -E '^ +-' | sed -E 's/^ +//; s/(-[A-Za-z]|--[a-z-]+)(, )?/\1\n/g' | grep -E '^(-[A-Za-z]|--[a-z-]+)$' | sort
}

have_groff=$(command -v groff >/dev/null && echo yes || echo no)
[[ $have_groff == yes ]] || echo "skip the rendering and the options of the pages (no groff)"
for page in "${pages[@]}"; do
  file=$man1/$page.1
  # SEE ALSO, read from the page's source: \fBname\fR(1), with roff's \- for -.
  see_also=$(sed -n '/^\.SH SEE ALSO/,/^\.SH [^S]/p' "$file" | grep -o '\\fB[^\\]*\(\\-[^\\]*\)*\\fR(1)' |
    sed -e 's/\\fB//; s/\\fR(1)//; s/\\-/-/g')
  check "$page's SEE ALSO names other pages" "yes" "$([[ -n $see_also ]] && echo yes || echo no)"
  for name in $see_also; do
    check "$page's SEE ALSO names $name(1), an installed page" "yes" \
      "$([[ -f $man1/$name.1 && $name != "$page" ]] && echo yes || echo no)"
  done
  [[ $have_groff == yes ]] || continue
  LC_ALL=C.UTF-8 groff -man -Tutf8 -P-cbou -ww "$file" >"$tmp/$page.txt" 2>"$tmp/err"
  check "$page.1 renders without warnings" "0:" "$?:$(cat "$tmp/err")"
  contains "$page.1 has its name" "$page - " "$tmp/$page.txt"
  contains "$page.1 names -V" "-V, --version" "$tmp/$page.txt"
  "$bin/$page" --help >"$tmp/$page.help" 2>&1
  section "$tmp/$page.txt" OPTIONS | option_names >"$tmp/$page.manual-options"
  sed -n '/^options:$/,/^[^ ]/p' "$tmp/$page.help" | option_names >"$tmp/$page.help-options"
  check "$page.1 documents the options of $page --help" "$(tr '\n' ' ' <"$tmp/$page.help-options")" \
    "$(tr '\n' ' ' <"$tmp/$page.manual-options")"
  check "which are some" "yes" "$([[ $(wc -l <"$tmp/$page.help-options") -ge 3 ]] && echo yes || echo no)"
  manual_codes=$(section "$tmp/$page.txt" "EXIT STATUS" | sed -n -E 's/^ +([0-9]+) .*/\1/p' | tr '\n' ' ')
  help_codes=$(sed -n '/^exit codes:$/,/^[^ ]/p' "$tmp/$page.help" | sed -n -E 's/^  ([0-9]+) .*/\1/p' | tr '\n' ' ')
  check "$page.1 documents the exit codes of $page --help" "$help_codes" "$manual_codes"
  check "which include the usage error" "yes" "$([[ " $help_codes" == *" 2 "* ]] && echo yes || echo no)"
done
echo "$failures failure(s)"
exit $((failures > 0))
