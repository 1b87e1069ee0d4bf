#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/), runs them with repetitions and writes
# BENCHMARKS.md at the repository root. The groups: calls and marshalling in one process,
# throughput, gRPC in one process, and the calls between processes (bench/cross: the service in a
# process of its own beside raw ping-pongs, Cap'n Proto RPC and gRPC, all interleaved in one run).
#
#   scripts/bench.sh               the full run (a quarter of an hour to half an hour)
#   scripts/bench.sh --before REV  the full run, and the calls, throughput, marshalling and calls
#                                  between processes of revision REV measured in the same run (each
#                                  group right after the current one), set side by side in BENCHMARKS.md
#   scripts/bench.sh --short       every benchmark once, briefly, for CI: checks that they build and
#                                  run; asserts nothing about timing and leaves BENCHMARKS.md alone
#   --second DIR [--second-source TEXT]
#                                  closes BENCHMARKS.md with the cross-process goals of a second run
#                                  (DIR: the results directory that bench.sh wrote there, e.g. in
#                                  another checkout run under load) beside this run's
#   --report-only                  writes BENCHMARKS.md from the results of the last run, without
#                                  building or running anything (to add --second after both ran)
#   --closing FILE                 closes BENCHMARKS.md with the text of FILE (Markdown): what changes
#                                  were measured in paired runs beside this one, and what each gained
#   --only GROUPS                  runs only these groups (comma-separated: calls, threads, processes,
#                                  grpc, cross), e.g. `--only cross` for a second run's results to set
#                                  beside a full run with --second; the report then misses the others
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/bench.sh [--short] [--before REV] [--second DIR [--second-source TEXT]] [--report-only]" \
    "[--closing FILE] [--only GROUPS]" >&2
  exit 2
}
short=0
before=""
second=""
second_source="a second checkout"
report_only=0
only=""
closing=""
while (($#)); do
  case $1 in
    --short) short=1; shift ;;
    --before) [[ -n ${2:-} ]] || usage; before=$2; shift 2 ;;
    --second) [[ -n ${2:-} ]] || usage; second=$2; shift 2 ;;
    --second-source) [[ -n ${2:-} ]] || usage; second_source=$2; shift 2 ;;
    --report-only) report_only=1; shift ;;
    --only) [[ -n ${2:-} ]] || usage; only=",$2,"; shift 2 ;;
    --closing) [[ -f ${2:-} ]] || usage; closing=$2; shift 2 ;;
    *) usage ;;
  esac
done
build=${BUILD_DIR:-build-bench}
results=$build/results

# What the suite needs; the gRPC and Cap'n Proto comparisons are built only when those are there.
packages=(cmake ninja-build g++ libbenchmark-dev libgrpc++-dev libprotobuf-dev protobuf-compiler-grpc
          capnproto libcapnp-dev)
notes=()
status=0
if ((report_only)); then
  [[ -d $results ]] || { echo "bench.sh: no results in $results to report" >&2; exit 1; }
  [[ -f $results/notes.txt ]] && mapfile -t notes < "$results/notes.txt"
else
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
  if [[ $(id -u) == 0 ]]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}" ||
      echo "bench.sh: could not install ${missing[*]}; going on with what is there" >&2
  else
    echo "bench.sh: missing ${missing[*]} (not root, not installed)" >&2
  fi
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENWARI_BUILD_BENCHMARKS=ON \
  -DFENWARI_BUILD_TESTS=OFF -DFENWARI_BUILD_TOOLS=OFF -DFENWARI_BUILD_FUZZERS=OFF
cmake --build "$build"

bench=$build/bench/fenwari_bench
grpc=$build/bench/fenwari_bench_grpc
cross=$build/bench/cross/fenwari_bench_cross
rm -rf "$results" "$results-before"
mkdir -p "$results"

# The earlier revision, exported from git and built the same way.
before_bench=""
before_cross=""
if [[ -n $before ]]; then
  before_id=$(git rev-parse --short "$before^{commit}")
  before_tree=$build-before/source
  rm -rf "$before_tree"
  mkdir -p "$before_tree" "$results-before"
  git archive "$before_id" | tar -x -C "$before_tree"
  cmake -S "$before_tree" -B "$build-before/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DFENWARI_BUILD_BENCHMARKS=ON -DFENWARI_BUILD_TESTS=OFF -DFENWARI_BUILD_TOOLS=OFF -DFENWARI_BUILD_FUZZERS=OFF
  cmake --build "$build-before/build" --target fenwari_bench
  before_bench=$build-before/build/bench/fenwari_bench
  # The cross-process group too, when that revision has it.
  if [[ -f $before_tree/bench/cross/CMakeLists.txt ]]; then
    cmake --build "$build-before/build" --target fenwari_bench_cross
    before_cross=$build-before/build/bench/cross/fenwari_bench_cross
  fi
fi

if ((short)); then
  arguments=(--benchmark_min_time=0.01)
  limit=300
  # The idle connections are watched for a second instead of ten.
  export FENWARI_BENCH_IDLE_S=1
else
  arguments=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
             --benchmark_display_aggregates_only=true --benchmark_min_time=0.5)
  limit=1800
fi

# Runs one group of benchmarks into DIR/NAME.json; a group that fails or does not finish in
# time is tried again, up to three times.
run_into() {
  local directory=$1 name=$2 binary=$3 filter=$4
  local try
  for try in 1 2 3; do
    echo "== $name (try $try)"
    if timeout --signal=KILL "$limit" "$binary" --benchmark_filter="$filter" "${arguments[@]}" \
         --benchmark_out="$directory/$name.json" --benchmark_out_format=json; then
      if ((try > 1)); then notes+=("The group '$name' failed or hung $((try - 1)) time(s) before this run of it.")
      fi
      return 0
    fi
    echo "bench.sh: the group '$name' failed or did not finish within ${limit}s" >&2
    rm -f "$directory/$name.json"
  done
  notes+=("The group '$name' failed or hung three times; its figures are missing.")
  return 1
}
# Whether the group NAME runs (every group, unless --only names some).
wanted() { [[ -z $only || $only == *",$1,"* ]]; }
run() { wanted "$1" || return 0; run_into "$results" "$@"; }
# The same group of the earlier revision, when one is compared.
run_before() {
  wanted "$1" || return 0
  [[ -z $before_bench ]] || run_into "$results-before" "$1 of $before_id" "$before_bench" "$2" || status=1
}

calls='^(marshal|memcpy|fresh13|direct|inprocess|pingpong|socket)/?'
run calls "$bench" "$calls" || status=1
run_before calls "$calls"
run threads "$bench" '^throughput/signalSession/real_time' || status=1
run_before threads '^throughput/signalSession/real_time'
run processes "$bench" '^throughput/signalSession/processes' || status=1
if [[ -x $grpc ]]; then
  run grpc "$grpc" '.' || status=1
elif wanted grpc; then
  notes+=("gRPC (libgrpc++-dev, protobuf-compiler-grpc) was not available: no gRPC comparison.")
fi
# Between processes: the service, the raw ping-pongs and the other RPC systems interleaved in one run.
run cross "$cross" '^cross/' || status=1
if [[ -n $before_cross ]] && wanted cross; then
  run_into "$results-before" "cross of $before_id" "$before_cross" '^cross/' || status=1
fi
printf '%s\n' "${notes[@]+"${notes[@]}"}" > "$results/notes.txt"
fi

compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
machine="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) cores, \
Linux $(uname -r), $("$compiler" --version | head -1), Google Benchmark \
$(dpkg-query -W -f '${Version}' libbenchmark-dev 2>/dev/null || echo '?'), gRPC \
$(dpkg-query -W -f '${Version}' libgrpc++-dev 2>/dev/null || echo 'none')"

# The revision measured: FENWARI_BENCH_SOURCE when set (a tree exported without git), else git's;
# kept with the results, for a report written from them later.
source=${FENWARI_BENCH_SOURCE:-}
if ((report_only)) && [[ -z $source && -f $results/source.txt ]]; then
  source=$(<"$results/source.txt")
fi
if [[ -z $source ]] && git rev-parse --git-dir >/dev/null 2>&1; then
  source="revision $(git rev-parse --short HEAD)"
  git diff --quiet HEAD -- src include platform standin bench 2>/dev/null ||
    source+=" with uncommitted changes to the measured code"
fi
((report_only)) || printf '%s\n' "$source" > "$results/source.txt"

out=BENCHMARKS.md
command="scripts/bench.sh"
if ((short)); then
  out=$build/BENCHMARKS-short.md
  command="scripts/bench.sh --short"
fi
note_arguments=()
for note in "${notes[@]+"${notes[@]}"}"; do
  if [[ -n $note ]]; then note_arguments+=(--note "$note"); fi
done
if ((report_only)); then command+=" --report-only"; fi
if [[ -n $second ]]; then
  command+=" --second $second"
  for result in "$second"/*.json; do
    [[ -e $result ]] && note_arguments+=(--second "$result")
  done
  note_arguments+=(--second-source "$second_source")
fi
if [[ -n $before ]]; then
  before_id=$(git rev-parse --short "$before^{commit}")
  command+=" --before $before"
  for result in "$results-before"/*.json; do
    [[ -e $result ]] && note_arguments+=(--before "$result")
  done
  note_arguments+=(--before-source "revision $before_id")
fi
if [[ -n $closing ]]; then
  command+=" --closing $closing"
  note_arguments+=(--closing "$closing")
fi
python3 bench/report.py --machine "$machine" --command "$command" --source "$source" --out "$out" \
  "${note_arguments[@]+"${note_arguments[@]}"}" "$results"/*.json || status=1
echo "bench.sh: wrote $out"
exit $status
