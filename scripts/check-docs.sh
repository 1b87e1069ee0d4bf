#!/usr/bin/env bash
# Checks the HTML reference that the docs target wrote into BUILD/docs/html against the public
# headers it documents:
#   - every header of include/fenwari, and the generated fenwari/Version.h, has a file page;
#   - every enumerator of the headers' enumerations is rendered, with its description, in its
#     enumeration's table;
#   - the main page links every class, enumeration and header of include/fenwari;
#   - following plain links only (href attributes outside scripts, as a text browser does), every
#     enumerator's page is reached from index.html within two steps.
# The lists come from the headers themselves, so a new header, class or enumerator without its page
# or link fails. Usage: scripts/check-docs.sh BUILD (after cmake --build BUILD --target docs).
set -euo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: $0 BUILD (the build tree in which the docs target has run)" >&2
    exit 2
fi
build=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
html=$build/docs/html
if [[ ! -f $html/index.html ]]; then
    echo "check-docs: no $html/index.html: run cmake --build $build --target docs first" >&2
    exit 1
fi
if [[ ! -f $build/include/fenwari/Version.h ]]; then
    echo "check-docs: no $build/include/fenwari/Version.h: configure $build first" >&2
    exit 1
fi

failures=0
fail() {
    echo "check-docs: $*" >&2
    failures=$((failures + 1))
}

headers=("$root"/include/fenwari/*.h "$build/include/fenwari/Version.h")

# A page's text without its scripts: what a browser without JavaScript has to follow.
without_scripts() {
    perl -0777 -pe 's{<script\b.*?</script>}{}gs' "$1"
}

# The pages that a page links to, as file names within the reference; external and javascript:
# links and links within the page are left out.
linked_pages() {
    without_scripts "$1" | grep -o 'href="[^"]*"' | sed -e 's/^href="//' -e 's/"$//' -e 's/#.*//' |
        grep -v -e '^$' -e '^[a-z]*:' | grep '\.html$' | sort -u || true
}

# Every page's title, "page<TAB>title", e.g. "Enums_8h.html<TAB>fenwari/Enums.h File Reference".
titles=$(cd "$html" && grep -o '<title>[^<]*' -- *.html | sed -e 's/:<title>[^:]*: /\t/')

# The class, struct and enumeration names that the headers define at namespace scope, and the value
# marshallers that ValueMarshallers.h declares through its macro.
public_types() {
    sed -n -E \
        -e 's/^(class|struct)[[:space:]]+(FENWARI_API[[:space:]]+)?([A-Za-z_][A-Za-z0-9_]*)[^;]*$/\3/p' \
        -e 's/^[[:space:]]*enum[[:space:]]+(class[[:space:]]+)?([A-Za-z_][A-Za-z0-9_]*).*/\2/p' \
        -e 's/^FENWARI_VALUE_MARSHALLER\(([A-Za-z_][A-Za-z0-9_]*),.*/\1/p' \
        "$root"/include/fenwari/*.h | sort -u
}

# "enumeration enumerator" for every enumerator of the headers' enumerations.
public_enumerators() {
    awk '
        /^[[:space:]]*enum[[:space:]]/ {
            line = $0
            sub(/^[[:space:]]*enum[[:space:]]+(class[[:space:]]+)?/, "", line)
            match(line, /^[A-Za-z_][A-Za-z0-9_]*/)
            name = substr(line, RSTART, RLENGTH)
            body = 1
            next
        }
        body && /^[[:space:]]*}/ { body = 0; next }
        body && match($0, /^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*/) {
            enumerator = substr($0, RSTART, RLENGTH)
            sub(/^[[:space:]]*/, "", enumerator)
            print name, enumerator
        }' "$root"/include/fenwari/*.h
}

# "page enumeration enumerator described" for every enumerator row that the reference renders in
# an enumeration's table; described is 1 when the row holds a description.
rendered_enumerators() {
    (cd "$html" && awk '
        FNR == 1 { name = "" }
        /<h2 class="memtitle">/ {
            name = ""
            if (match($0, /<\/span>[A-Za-z_][A-Za-z0-9_]*<\/h2>/)) name = substr($0, RSTART + 7, RLENGTH - 12)
        }
        name != "" && /<td class="fieldname">/ {
            row = $0
            sub(/.*<td class="fieldname">(<a [^>]*><\/a>)*/, "", row)
            enumerator = row
            sub(/&#160;.*/, "", enumerator)
            doc = row
            sub(/.*<td class="fielddoc">/, "", doc)
            described = (doc ~ /^[[:space:]]*(<\/td>|$)/) ? 0 : 1
            page = FILENAME
            sub(/^\.\//, "", page)
            print page, name, enumerator, described
        }' ./*.html)
}

# 1. A file page per public header.
for header in "${headers[@]}"; do
    name=fenwari/$(basename "$header")
    if ! cut -f2 <<<"$titles" | grep -q -F -x "$name File Reference"; then
        fail "$name has no file page (does it begin with a /// @file comment?)"
    fi
done

# 2. Every enumerator rendered with its description.
rendered=$(rendered_enumerators)
enumerators=$(public_enumerators)
if [[ -z $enumerators ]]; then
    fail "found no enumerations in include/fenwari/*.h: the parser no longer matches the headers"
fi
while read -r enumeration enumerator; do
    row=$(awk -v e="$enumeration" -v n="$enumerator" '$2 == e && $3 == n' <<<"$rendered")
    if [[ -z $row ]]; then
        fail "enumerator $enumeration::$enumerator is not rendered"
    elif ! awk '$4 == 1 { found = 1 } END { exit !found }' <<<"$row"; then
        fail "enumerator $enumeration::$enumerator is rendered without a description"
    fi
done <<<"$enumerators"

# 3. The main page links every public class, enumeration and header.
main_links=$(without_scripts "$html/index.html" | grep -o 'href="[^"]*"' | sed -e 's/^href="//' -e 's/"$//' |
    grep -v -e '^[a-z]*:' | sort -u || true)
main_pages=$(printf '%s\n' "$main_links" | sed -e 's/#.*//' | sort -u)
main_titles=$(awk -F '\t' 'NR == FNR { linked[$1] = 1; next } linked[$1] { print $2 }' \
    <(printf '%s\n' "$main_pages") <(printf '%s\n' "$titles"))
# The member titles (such as an enumeration's name) at the anchors that the main page links to.
main_members=$(while IFS='#' read -r page anchor; do
    [[ -n $anchor && -f $html/$page ]] || continue
    grep -A1 -F "<a id=\"$anchor\"" "$html/$page" | sed -n -E 's/.*<\/span>([A-Za-z_][A-Za-z0-9_]*)<\/h2>.*/\1/p'
done <<<"$main_links" | sort -u)
while read -r type; do
    if ! grep -q -E "::$type (Class|Struct) Reference\$" <<<"$main_titles" &&
        ! grep -q -F -x "$type" <<<"$main_members"; then
        fail "the main page (docs/reference.md) does not link $type"
    fi
done < <(public_types)
for header in "${headers[@]}"; do
    name=fenwari/$(basename "$header")
    if ! grep -q -F -x "$name File Reference" <<<"$main_titles"; then
        fail "the main page (docs/reference.md) does not link $name"
    fi
done

# 4. Without JavaScript: every enumerator's page is reached from index.html by plain links, in at
# most two steps (the main page, then a page that it links to).
reached=$( (
    echo index.html
    linked_pages "$html/index.html"
) | sort -u)
second=$(while read -r page; do
    [[ -f $html/$page ]] && linked_pages "$html/$page"
done <<<"$reached" | sort -u)
reached=$(printf '%s\n%s\n' "$reached" "$second" | sort -u)
while read -r enumeration enumerator; do
    pages=$(awk -v e="$enumeration" -v n="$enumerator" '$2 == e && $3 == n { print $1 }' <<<"$rendered")
    [[ -n $pages ]] || continue # reported above
    if ! grep -q -F -x -f <(printf '%s\n' "$pages") <<<"$reached"; then
        fail "enumerator $enumeration::$enumerator is not reached from index.html through plain links"
    fi
done <<<"$enumerators"

if ((failures > 0)); then
    echo "check-docs: $failures problem(s) in $html" >&2
    exit 1
fi
echo "check-docs: ${#headers[@]} headers, $(wc -l <<<"$enumerators") enumerators and the main page's links are in order"
