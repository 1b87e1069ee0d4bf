#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer, libFuzzer) and
# runs each for a bounded time from seed corpora that the library writes itself. Fails on any
# crash, broken property, leak, timeout or out-of-memory, and prints one summary line per target.
#
#   fuzz/run.sh [BUILD_DIR [TARGET...]]
#
# BUILD_DIR defaults to build-fuzz in the repository; TARGET to all of them. Environment:
#   FUZZ_SECONDS   time per target (default 60)
#   FUZZ_PARALLEL  1: run the targets at the same time instead of one after another
#   FUZZ_KEEP      1: merge what the run found into the kept corpus fuzz/corpus/TARGET (minimised,
#                  only inputs that add coverage), to be committed
#   CXX            the compiler (default clang++)
# Each target starts from the generated seeds and the kept corpus, with the dictionary of the
# format it reads (fuzz/dictionaries). The corpus a run grows is kept in BUILD_DIR/fuzz/corpus/TARGET
# and used again by the next run; logs go to BUILD_DIR/fuzz/logs, inputs that failed to
# BUILD_DIR/fuzz/artifacts/TARGET.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-fuzz}
shift $(($# > 0 ? 1 : 0))
mkdir -p "$build"
build=$(cd "$build" && pwd)
seconds=${FUZZ_SECONDS:-60}
all_targets=(fuzz_stub_receive fuzz_value_decode fuzz_proxy_reply fuzz_frame fuzz_connection fuzz_call_decoder
    fuzz_capture_reader)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

dictionary() {
    case $1 in
        fuzz_frame | fuzz_connection) echo "$root/fuzz/dictionaries/frame.dict" ;;
        fuzz_capture_reader) echo "$root/fuzz/dictionaries/capture.dict" ;;
        *) echo "$root/fuzz/dictionaries/request.dict" ;;
    esac
}

max_len() {
    case $1 in
        fuzz_frame) echo 8192 ;;  # repeated up to 64 times inside the target
        *) echo 4096 ;;
    esac
}

if ! grep -q 'add_subdirectory(fuzz)' "$root/CMakeLists.txt"; then
    echo "fuzz/run.sh: the top-level CMakeLists.txt does not add fuzz/ (option FENWARI_BUILD_FUZZERS)" >&2
    exit 1
fi

generator=()
command -v ninja >/dev/null 2>&1 && [[ ! -f $build/Makefile ]] && generator=(-G Ninja)
CXX=${CXX:-clang++} cmake -S "$root" -B "$build" "${generator[@]}" \
    -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-O2 -g" \
    -DFENWARI_BUILD_FUZZERS=ON -DFENWARI_SANITIZE=address,undefined \
    -DFENWARI_BUILD_TESTS=OFF -DFENWARI_BUILD_TOOLS=OFF >"$build/fuzz-configure.log" 2>&1 ||
    { cat "$build/fuzz-configure.log"; exit 1; }
cmake --build "$build" --target "${targets[@]}" fenwari_fuzz_seeds >"$build/fuzz-build.log" 2>&1 ||
    { tail -n 60 "$build/fuzz-build.log"; exit 1; }

out=$build/fuzz
rm -rf "$out/seeds"
"$out/fenwari_fuzz_seeds" "$out/seeds" >"$build/fuzz-seeds.log" 2>&1 ||
    { tail -n 40 "$build/fuzz-seeds.log"; echo "fuzz/run.sh: the seed generator failed" >&2; exit 1; }
mkdir -p "$out/logs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Runs one target; its summary line goes to logs/TARGET.summary, the exit status says pass or fail.
run_target() {
    local target=$1 log=$out/logs/$1.log
    local kept=$root/fuzz/corpus/$target
    # A target whose seeds are all kept in fuzz/corpus has no generated ones.
    mkdir -p "$out/corpus/$target" "$out/artifacts/$target" "$kept" "$out/seeds/$target"
    local status=0
    "$out/$target" -max_total_time="$seconds" -max_len="$(max_len "$target")" -rss_limit_mb=2048 -timeout=10 \
        -dict="$(dictionary "$target")" -print_final_stats=1 -artifact_prefix="$out/artifacts/$target/" \
        "$out/corpus/$target" "$out/seeds/$target" "$kept" >"$log" 2>&1 || status=$?
    if ((status == 0)) && [[ ${FUZZ_KEEP:-0} == 1 ]]; then
        "$out/$target" -merge=1 -max_len="$(max_len "$target")" -rss_limit_mb=2048 -timeout=10 \
            "$kept" "$out/corpus/$target" >"$log.merge" 2>&1 || status=$?
    fi

    local runs cov corpus rss
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)
    corpus=$(find "$out/corpus/$target" -type f | wc -l)
    local what=
    if ((status != 0)); then
        if grep -q 'libFuzzer: timeout' "$log"; then what=timeout
        elif grep -q 'out-of-memory' "$log"; then what="out-of-memory"
        elif grep -q 'LeakSanitizer' "$log"; then what=leak
        elif grep -q 'fuzz property broken' "$log"; then what="broken property"
        elif grep -q 'runtime error:' "$log"; then what="undefined behaviour"
        elif grep -q 'AddressSanitizer' "$log"; then what="memory error"
        else what="crash"
        fi
        local artifact
        artifact=$(sed -n 's/.*Test unit written to //p' "$log" | tail -n 1)
        printf '%s: FAIL (%s, exit %d) after %s runs; input %s; log %s\n' "$target" "$what" "$status" \
            "${runs:-?}" "${artifact:-none}" "$log" >"$out/logs/$target.summary"
        return 1
    fi
    printf '%s: PASS %s runs in %s s, coverage %s, corpus %s, peak RSS %s MB\n' "$target" "${runs:-?}" \
        "$seconds" "${cov:-?}" "$corpus" "${rss:-?}" >"$out/logs/$target.summary"
}

failed=0
if [[ ${FUZZ_PARALLEL:-0} == 1 ]]; then
    pids=()
    for target in "${targets[@]}"; do
        run_target "$target" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
else
    for target in "${targets[@]}"; do run_target "$target" || failed=1; done
fi

for target in "${targets[@]}"; do
    cat "$out/logs/$target.summary"
    if grep -q FAIL "$out/logs/$target.summary"; then
        echo "---- last lines of $out/logs/$target.log"
        tail -n 40 "$out/logs/$target.log"
    fi
done
exit "$failed"
