#!/usr/bin/env bash
# The excerpt of the demonstration in the docs (docs/tools.md, "What the demonstration shows") is
# what the demonstration prints: runs scripts/demo.sh with the programs of this build and finds the
# excerpt in its output. A line "  ..." in the
# excerpt stands for any lines; the lines between two of them must follow each other in the output,
# the excerpt's parts in their order.
# Usage: readme_demo_test.sh <directory of fenwari-panel, fenwari-ctl and fenwari-monitor> <docs/tools.md>
set -uo pipefail
bin=$1
document=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The first ```text block after "An excerpt" in the document.
awk '/An excerpt/ { found = 1 } found && /^```text/ { inside = 1; next } inside && /^```/ { exit } inside' \
  "$document" >"$tmp/excerpt"
if [[ ! -s $tmp/excerpt ]]; then
  echo "FAIL no excerpt of the demonstration in $document"
  exit 1
fi

if ! DEMO_BIN=$bin "$root/scripts/demo.sh" >"$tmp/output" 2>&1; then
  echo "FAIL the demonstration failed:"
  cat "$tmp/output"
  exit 1
fi

python3 - "$tmp/excerpt" "$tmp/output" "$(basename "$document")" <<'EOF'
import sys

excerpt = open(sys.argv[1]).read().splitlines()
output = open(sys.argv[2]).read().splitlines()
parts, part = [], []
for line in excerpt:
    if line.strip() == "...":
        parts.append(part)
        part = []
    else:
        part.append(line)
parts.append(part)

at = 0
for part in (p for p in parts if p):
    found = next((i for i in range(at, len(output) - len(part) + 1) if output[i:i + len(part)] == part), None)
    if found is None:
        # Where the output follows the part longest, and the first line of the part it then lacks.
        def run(i):
            n = 0
            while n < len(part) and i + n < len(output) and output[i + n] == part[n]:
                n += 1
            return n
        start = max(range(at, len(output)), key=run, default=at)
        n = run(start) if start < len(output) else 0
        printed = output[start + n] if start + n < len(output) else "(the end)"
        print(f"FAIL the excerpt of {sys.argv[3]} is not what the demonstration prints: where the excerpt has")
        print("  " + repr(part[n]))
        print("the demonstration printed")
        print("  " + repr(printed))
        print("the demonstration printed:")
        print("\n".join(output))
        sys.exit(1)
    at = found + len(part)
print(f"ok   the excerpt of {sys.argv[3]} ({len(excerpt)} lines) is in the demonstration's output")
EOF
