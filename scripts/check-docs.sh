#!/usr/bin/env bash
# Checks the HTML reference that the docs target wrote into BUILD/docs/html against the headers it
# documents:
#   - every header that the build installs (cmake --install into a scratch folder: the library's,
#     the generated fenwari/Version.h, the platform's, the stand-ins' and the test kit's) has a
#     file page, which the main page links;
#   - every class and struct page has a description of its own, not an empty one nor one that
#     points elsewhere ("See the top of this file.");
#   - every namespace that the installed headers open (but those that the Doxyfile's
#     EXCLUDE_SYMBOLS leaves out) has a page, which the namespace index (namespaces.html) lists;
#   - every enumerator of the headers' enumerations is rendered, with its description, in its
#     enumeration's table; for an enumeration with text forms (fenwari/ToString.h), the
#     description gives the enumerator's text form, 'Text form "..."', as the library gives it
#     (BUILD/docs/text-forms, built with the docs target, prints it);
#   - the main page links every class, enumeration and header of include/fenwari;
#   - following plain links only (href attributes outside scripts, as a text browser does), every
#     enumerator's page is reached from index.html within two steps.
# The lists come from the installed headers, the library and the build themselves, so a new
# header, class, namespace or enumerator without its page, link or text form fails. Usage:
# scripts/check-docs.sh BUILD (after cmake --build BUILD and cmake --build BUILD --target docs).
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
text_forms=$build/docs/text-forms
if [[ ! -x $text_forms ]]; then
    echo "check-docs: no $text_forms: build the docs target of $build again" >&2
    exit 1
fi

# What the build installs, every component, in a scratch folder.
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
if ! DESTDIR='' cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
    cat "$prefix.log" >&2
    rm -f "$prefix.log"
    echo "check-docs: cmake --install $build failed: build $build first (cmake --build $build)" >&2
    exit 1
fi
rm -f "$prefix.log"
includedir=$(sed -n 's/^CMAKE_INSTALL_INCLUDEDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
includedir=$prefix/${includedir:-include}
# The installed headers as a program includes them, e.g. "ostrel_standin/Limits.h".
installed=$(cd "$includedir" && find . -name '*.h' | sed 's|^\./||' | LC_ALL=C sort)
if [[ -z $installed ]]; then
    echo "check-docs: cmake --install $build installed no header into $includedir" >&2
    exit 1
fi

failures=0
fail() {
    echo "check-docs: $*" >&2
    failures=$((failures + 1))
}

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

# "page<TAB>enumeration<TAB>enumerator<TAB>description" for every enumerator row that the
# reference renders in an enumeration's table; the description as plain text, on one line.
rendered_enumerators() {
    (cd "$html" && perl -e '
        for my $page (sort glob "*.html") {
            open(my $in, "<", $page) or die "$page: $!";
            local $/;
            my $text = <$in>;
            close $in;
            # Each member of the page: its title, then its documentation up to the next one.
            for my $member (split /<h2 class="memtitle">/, $text) {
                next unless $member =~ m{^.*?</span>([A-Za-z_][A-Za-z0-9_]*)</h2>};
                my $name = $1;
                while ($member =~ m{<td\ class="fieldname">(?:<a\ [^>]*></a>)*([A-Za-z_][A-Za-z0-9_]*)&\#160;</td>
                                    <td\ class="fielddoc">(.*?)</td>}gsx) {
                    my ($enumerator, $doc) = ($1, $2);
                    $doc =~ s/<[^>]*>//g;
                    $doc =~ s/&#160;/ /g;
                    $doc =~ s/&quot;/"/g;
                    $doc =~ s/&lt;/</g;
                    $doc =~ s/&gt;/>/g;
                    $doc =~ s/&amp;/&/g;
                    $doc =~ s/\s+/ /g;
                    $doc =~ s/^ | $//g;
                    print "$page\t$name\t$enumerator\t$doc\n";
                }
            }
        }')
}

# "enumeration<TAB>enumerator<TAB>value" for every enumerator of the headers' enumerations, the
# values counted as the compiler does (the last one plus 1 where none is given).
enumerator_values() {
    awk '
        /^[[:space:]]*enum[[:space:]]/ {
            line = $0
            sub(/^[[:space:]]*enum[[:space:]]+(class[[:space:]]+)?/, "", line)
            match(line, /^[A-Za-z_][A-Za-z0-9_]*/)
            name = substr(line, RSTART, RLENGTH)
            body = 1
            value = -1
            next
        }
        body && /^[[:space:]]*}/ { body = 0; next }
        body && match($0, /^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*/) {
            enumerator = substr($0, RSTART, RLENGTH)
            sub(/^[[:space:]]*/, "", enumerator)
            rest = substr($0, RSTART + RLENGTH)
            if (match(rest, /^[[:space:]]*=[[:space:]]*-?[0-9]+[[:space:]]*(,|$|\/)/)) {
                number = rest
                sub(/^[[:space:]]*=[[:space:]]*/, "", number)
                value = number + 0
            } else if (rest ~ /^[[:space:]]*=/) {
                value = "?"
            } else if (value != "?") {
                value = value + 1
            }
            print name "\t" enumerator "\t" value
        }' "$root"/include/fenwari/*.h
}

# The namespaces that the given headers open, nested ones by their full names, and the namespaces
# that hold them ("quelt" and "quelt::iface" for "namespace quelt::iface::fenwari {"). Comments,
# string literals and preprocessor lines (a macro's body among them) are left out; braces are
# counted so that a namespace ends with its own closing brace.
opened_namespaces() {
    awk '
        function scan(text,    at, c, name) {
            for (at = 1; at <= length(text); ++at) {
                c = substr(text, at, 1)
                if (c == "{") {
                    ++depth
                    if (match(pending, /(^|[^A-Za-z0-9_])namespace[[:space:]]+[A-Za-z_][A-Za-z0-9_:]*[[:space:]]*$/)) {
                        name = substr(pending, RSTART, RLENGTH)
                        sub(/^[^A-Za-z_]*namespace[[:space:]]+/, "", name)
                        sub(/[[:space:]]+$/, "", name)
                        full = (top > 0 ? names[top] "::" : "") name
                        names[++top] = full
                        opened[top] = depth
                        print_prefixes(full)
                    }
                    pending = ""
                } else if (c == "}") {
                    if (top > 0 && opened[top] == depth) --top
                    --depth
                    pending = ""
                } else if (c == ";") {
                    pending = ""
                } else {
                    pending = pending c
                }
            }
            pending = pending " "
        }
        function print_prefixes(full,    parts, n, i, prefix) {
            n = split(full, parts, "::")
            prefix = ""
            for (i = 1; i <= n; ++i) {
                prefix = (i == 1 ? "" : prefix "::") parts[i]
                print prefix
            }
        }
        FNR == 1 { depth = 0; top = 0; pending = ""; comment = 0; directive = 0 }
        {
            line = $0
            # A preprocessor line and the lines that continue it.
            if (directive || line ~ /^[[:space:]]*#/) {
                directive = (line ~ /\\$/)
                next
            }
            gsub(/"([^"\\]|\\.)*"/, "\"\"", line)
            gsub(/\047([^\047\\]|\\.)\047/, "\047\047", line)
            code = ""
            while (line != "") {
                if (comment) {
                    end = index(line, "*/")
                    if (end == 0) { line = ""; break }
                    line = substr(line, end + 2)
                    comment = 0
                    continue
                }
                block = index(line, "/*")
                rest = index(line, "//")
                if (rest > 0 && (block == 0 || rest < block)) {
                    code = code substr(line, 1, rest - 1)
                    line = ""
                    break
                }
                if (block > 0) {
                    code = code substr(line, 1, block - 1) " "
                    line = substr(line, block + 2)
                    comment = 1
                    continue
                }
                code = code line
                line = ""
            }
            scan(code)
        }' "$@" | LC_ALL=C sort -u
}

# The Doxyfile's EXCLUDE_SYMBOLS patterns, one a line.
excluded_symbols() {
    awk '
        /^EXCLUDE_SYMBOLS[[:space:]]*=/ { on = 1; sub(/^[^=]*=/, "") }
        on {
            more = sub(/\\[[:space:]]*$/, "")
            n = split($0, words, /[[:space:]]+/)
            for (i = 1; i <= n; ++i) if (words[i] != "") print words[i]
            if (!more) on = 0
        }' "$build/Doxyfile"
}

# Whether doxygen leaves the namespace out: a pattern matches its full name or its last part, or
# that of a namespace that holds it.
excluded_namespace() {
    local namespace=$1 pattern prefix part
    local IFS=' '
    local -a parts
    read -r -a parts <<<"${namespace//::/ }"
    prefix=""
    for part in "${parts[@]}"; do
        prefix=${prefix:+$prefix::}$part
        while read -r pattern; do
            # shellcheck disable=SC2053 # the patterns are globs
            if [[ $prefix == $pattern || $part == $pattern ]]; then
                return 0
            fi
        done <<<"$exclusions"
    done
    return 1
}

# The text of a class page's detailed description (which repeats its brief), on one line.
class_description() {
    perl -0777 -ne '
        my $text = m{<h2 class="groupheader">Detailed Description</h2>\s*(.*?)(?:<h2 |<hr/>)}s ? $1 : "";
        $text =~ s/<[^>]*>//g;
        $text =~ s/&#160;/ /g;
        $text =~ s/&quot;/"/g;
        $text =~ s/&amp;/&/g;
        $text =~ s/\s+/ /g;
        $text =~ s/^ | $//g;
        print $text' "$1"
}

# 1. A file page per installed header.
while read -r name; do
    # Not grep -q: it would stop reading at the first match, and with pipefail the writer's broken
    # pipe would fail the test now and then.
    if ! cut -f2 <<<"$titles" | grep -F -x "$name File Reference" >/dev/null; then
        fail "the installed header $name has no file page (is it staged by cmake/Docs.cmake, and does it" \
            "begin with a /// @file comment?)"
    fi
done <<<"$installed"

# 2. A description of its own on every class and struct page: neither empty nor a pointer elsewhere.
class_pages=$(awk -F '\t' '$2 ~ / (Class|Struct|Union)( Template)? Reference$/ { print $1 }' <<<"$titles")
if [[ -z $class_pages ]]; then
    fail "found no class pages in $html: the titles no longer match"
fi
while read -r page; do
    class=$(awk -F '\t' -v p="$page" '$1 == p { sub(/ [A-Za-z]+( Template)? Reference$/, "", $2); print $2 }' \
        <<<"$titles")
    description=$(class_description "$html/$page")
    first=${description%%. *}
    if [[ -z $description ]]; then
        fail "the page of $class has no description"
    elif grep -q -i -E '^(see|refer to|described|documented|as (described|explained))\b' <<<"$first" ||
        grep -q -i -E '\b(top|start|beginning|head) of (this|the) (file|header)\b' <<<"$description"; then
        fail "the page of $class only points elsewhere for its description: \"$description\""
    fi
done <<<"$class_pages"

# 3. A page per namespace of the installed headers, listed by the namespace index.
exclusions=$(excluded_symbols)
mapfile -t installed_list <<<"$installed"
namespaces=$(cd "$includedir" && opened_namespaces "${installed_list[@]}" | while read -r namespace; do
    excluded_namespace "$namespace" || echo "$namespace"
done)
if [[ -z $namespaces ]]; then
    fail "found no namespaces in the installed headers: the parser no longer matches them"
fi
index_pages=$(linked_pages "$html/namespaces.html")
while read -r namespace; do
    page=$(awk -F '\t' -v t="$namespace Namespace Reference" '$2 == t { print $1 }' <<<"$titles")
    if [[ -z $page ]]; then
        fail "namespace $namespace has no page (does a /// comment or @namespace block document it?)"
    elif ! grep -q -F -x "$page" <<<"$index_pages"; then
        fail "the namespace index (namespaces.html) does not list $namespace"
    fi
done <<<"$namespaces"

# 4. Every enumerator rendered with its description; for an enumeration with text forms, the
# description gives the text form that the library gives the enumerator's value.
rendered=$(rendered_enumerators)
values=$(enumerator_values)
enumerators=$(cut -f1,2 <<<"$values")
if [[ -z $values ]]; then
    fail "found no enumerations in include/fenwari/*.h: the parser no longer matches the headers"
fi
while IFS=$'\t' read -r enumeration enumerator; do
    row=$(awk -F '\t' -v e="$enumeration" -v n="$enumerator" '$2 == e && $3 == n' <<<"$rendered")
    if [[ -z $row ]]; then
        fail "enumerator $enumeration::$enumerator is not rendered"
    elif ! awk -F '\t' '$4 != "" { found = 1 } END { exit !found }' <<<"$row"; then
        fail "enumerator $enumeration::$enumerator is rendered without a description"
    fi
done <<<"$enumerators"
with_text_forms=$("$text_forms")
if [[ -z $with_text_forms ]]; then
    fail "$text_forms names no enumeration with text forms"
fi
text_form_count=0
while read -r enumeration; do
    mine=$(awk -F '\t' -v e="$enumeration" '$1 == e' <<<"$values")
    if [[ -z $mine ]]; then
        fail "$enumeration has text forms, but include/fenwari/*.h defines no enumerators of it"
        continue
    fi
    if awk -F '\t' '$3 == "?" { found = 1 } END { exit !found }' <<<"$mine"; then
        fail "$enumeration has an enumerator whose value this check cannot read (not a plain number)"
        continue
    fi
    mapfile -t names < <(cut -f2 <<<"$mine")
    mapfile -t numbers < <(cut -f3 <<<"$mine")
    mapfile -t forms < <("$text_forms" "$enumeration" "${numbers[@]}")
    if ((${#forms[@]} != ${#names[@]})); then
        fail "$text_forms $enumeration gave ${#forms[@]} text forms for ${#names[@]} enumerators"
        continue
    fi
    for at in "${!names[@]}"; do
        enumerator=${names[$at]}
        expected="Text form \"${forms[$at]}\""
        docs=$(awk -F '\t' -v e="$enumeration" -v n="$enumerator" '$2 == e && $3 == n { print $4 }' <<<"$rendered")
        [[ -n $docs ]] || continue # reported above
        # Every page that renders the enumerator gives it.
        if missing=$(grep -v -F -- "$expected" <<<"$docs"); then
            fail "the description of $enumeration::$enumerator does not give its text form, '$expected':" \
                "\"$(head -n1 <<<"$missing")\""
        fi
        text_form_count=$((text_form_count + 1))
    done
done <<<"$with_text_forms"

# 5. The main page links every public class and enumeration of include/fenwari and every installed
# header.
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
while read -r name; do
    if ! grep -q -F -x "$name File Reference" <<<"$main_titles"; then
        fail "the main page (docs/reference.md) does not link $name"
    fi
done <<<"$installed"

# 6. Without JavaScript: every enumerator's page is reached from index.html by plain links, in at
# most two steps (the main page, then a page that it links to).
reached=$( (
    echo index.html
    linked_pages "$html/index.html"
) | sort -u)
second=$(while read -r page; do
    [[ -f $html/$page ]] && linked_pages "$html/$page"
done <<<"$reached" | sort -u)
reached=$(printf '%s\n%s\n' "$reached" "$second" | sort -u)
while IFS=$'\t' read -r enumeration enumerator; do
    pages=$(awk -F '\t' -v e="$enumeration" -v n="$enumerator" '$2 == e && $3 == n { print $1 }' <<<"$rendered")
    [[ -n $pages ]] || continue # reported above
    if ! grep -q -F -x -f <(printf '%s\n' "$pages") <<<"$reached"; then
        fail "enumerator $enumeration::$enumerator is not reached from index.html through plain links"
    fi
done <<<"$enumerators"

if ((failures > 0)); then
    echo "check-docs: $failures problem(s) in $html" >&2
    exit 1
fi
echo "check-docs: $(wc -l <<<"$installed") installed headers, $(wc -l <<<"$class_pages") class pages," \
    "$(wc -l <<<"$namespaces") namespaces, $(wc -l <<<"$enumerators") enumerators ($text_form_count with" \
    "text forms) and the main page's links are in order"
