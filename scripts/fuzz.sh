#!/bin/sh
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs each one for SECONDS (default 60) on a fresh copy of its seeds, then prints the
# executions of every target. Exits non-zero when a target found something (its crash
# input is kept in the run folder) or a build step failed. Not part of CI.
#
#   scripts/fuzz.sh [SECONDS]        BUILD_DIR (default build-fuzz), JOBS (default 4),
#                                    RUN_DIR (default a new temporary folder),
#                                    PARALLEL=1: all targets at once, one process each
#                                    (SECONDS is then the wall time of the whole run)
set -eu

SECONDS_PER_TARGET=${1:-60}
case $SECONDS_PER_TARGET in
    ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$SRC/build-fuzz}
JOBS=${JOBS:-4}
RUN_DIR=${RUN_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kpellix-fuzz.XXXXXX")}

CC=clang CXX=clang++ cmake -S "$SRC" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKPELLIX_BUILD_FUZZ=ON -DKPELLIX_ASAN=ON -DKPELLIX_BUILD_TESTS=OFF -DKPELLIX_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,float-cast-overflow" >"$RUN_DIR/configure.log"
cmake --build "$BUILD_DIR" -j "$JOBS" --target fuzz_fullresolve fuzz_diffmerge fuzz_message_parser \
    fuzz_wire_parsers fuzz_notify_record fuzz_store_values fuzz_json_index fuzz_signed_statement >"$RUN_DIR/build.log"

# target | seed folders or files | extra libFuzzer options
# The message parser's and the JSON index's inputs soon hold repeated JSON keys, on which Qt's own parser leaks
# (the suppressed leak): libFuzzer then stops the process for a full leak pass after
# nearly every input until it gives up after a thousand, which took its first seven minutes
# of an hour. Without the per-input passes its leaks are still looked for once, when the
# process ends.
# The full resolver's inputs hit the same leak so often that the leaked bytes alone (35 to
# 100 MB a minute) pass libFuzzer's 2 GB memory limit within the hour: its limit is higher.
# The diff merge, the message parser and the JSON index run in libFuzzer's fork mode with
# one worker process at a time (-fork=1), each worker restarted after at most 300 s on the
# merged corpus. One long-lived process of any of them slows down as it ages (ASan's
# allocator and the growth of Qt's leaked memory): the message parser from 6,300 to 1,700
# inputs a second within ten minutes, the diff merge from 10,000 to 800 within 25. The
# workers run with the same sanitizers and options; a worker's leaks are looked for when
# it ends (-detect_leaks=0 leaves out only the per-input passes, which the suppressed Qt
# leak makes libFuzzer repeat for every input until it gives up after a thousand). The
# executions of all workers are summed (see below).
TARGETS="fuzz_fullresolve|resolve/seeds/full|-rss_limit_mb=8192
fuzz_diffmerge|resolve/seeds/diff|-detect_leaks=0 -fork=1
fuzz_message_parser|message/seeds/single message/seeds/batch|-detect_leaks=0 -fork=1
fuzz_wire_parsers|wire/corpus|-max_len=4096
fuzz_notify_record|host/seeds/notify|-dict=$SRC/fuzz/host/notify_record.dict
fuzz_store_values|host/seeds/store|
fuzz_json_index|json/seeds|-detect_leaks=0 -fork=1
fuzz_signed_statement|signing/seeds|-max_len=4096"

export LSAN_OPTIONS="suppressions=$SRC/fuzz/wire/lsan.supp"
PARALLEL=${PARALLEL:-0}

# Runs one target on a fresh corpus folder; its exit status goes to <target>.rc.
run_target() {
    target=$1 seeds=$2 options=$3
    corpus="$RUN_DIR/$target.corpus"
    mkdir -p "$corpus" "$RUN_DIR/$target.artifacts"
    for seed in $seeds; do
        # A seed entry is a folder of inputs or a single input file.
        if [ -d "$SRC/fuzz/$seed" ]; then
            find "$SRC/fuzz/$seed" -type f -exec cp {} "$corpus/" \;
        elif [ -f "$SRC/fuzz/$seed" ]; then
            cp "$SRC/fuzz/$seed" "$corpus/"
        fi
    done
    rc=0
    # shellcheck disable=SC2086 # options are separate words
    "$BUILD_DIR/bin/$target" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 \
        -artifact_prefix="$RUN_DIR/$target.artifacts/" $options "$corpus" \
        >"$RUN_DIR/$target.log" 2>&1 </dev/null || rc=$?
    echo "$rc" >"$RUN_DIR/$target.rc"
}

printf '%s\n' "$TARGETS" >"$RUN_DIR/targets"
if [ "$PARALLEL" = 1 ]; then
    while IFS='|' read -r target seeds options; do
        echo "== $target: $SECONDS_PER_TARGET s (in parallel)"
        run_target "$target" "$seeds" "$options" &
    done <"$RUN_DIR/targets"
    wait
else
    while IFS='|' read -r target seeds options; do
        echo "== $target: $SECONDS_PER_TARGET s"
        run_target "$target" "$seeds" "$options"
    done <"$RUN_DIR/targets"
fi

failed=0
report=""
while IFS='|' read -r target seeds options; do
    corpus="$RUN_DIR/$target.corpus"
    rc=$(cat "$RUN_DIR/$target.rc" 2>/dev/null || echo '?')
    case $options in
    *-fork=*)
        # Fork mode: the parent's "#N: cov: ..." lines count the executions of all finished
        # workers together (the workers still running at the end are not counted); the
        # rate is over the parent's wall time. Its coverage counts program counters, not
        # the edges of a single process.
        runs=$(grep -a '^#[0-9]*: cov:' "$RUN_DIR/$target.log" | tail -n 1 | sed 's/^#\([0-9]*\):.*/\1/')
        wall=$(LC_ALL=C sed -n 's/^INFO: exiting: .* time: \([0-9]*\)s$/\1/p' "$RUN_DIR/$target.log" | tail -n 1)
        rate=""
        if [ -n "$runs" ] && [ -n "$wall" ] && [ "$wall" -gt 0 ]; then
            rate=$((runs / wall))
        fi
        cov=$(grep -a '^#[0-9]*: cov:' "$RUN_DIR/$target.log" | tail -n 1 | sed 's/.* cov: \([0-9]*\) .*/\1/')
        cov=${cov:+$cov(pc)}
        ;;
    *)
        runs=$(LC_ALL=C sed -n 's/^stat::number_of_executed_units: *//p' "$RUN_DIR/$target.log" | tail -n 1)
        rate=$(LC_ALL=C sed -n 's/^stat::average_exec_per_sec: *//p' "$RUN_DIR/$target.log" | tail -n 1)
        cov=$(grep -ao 'cov: [0-9]*' "$RUN_DIR/$target.log" | tail -n 1 | cut -d' ' -f2)
        ;;
    esac
    found=$(find "$RUN_DIR/$target.artifacts" -type f | wc -l)
    status=ok
    if [ "$rc" != 0 ] || [ "$found" -ne 0 ]; then
        status="FOUND (exit $rc, $found input(s) in $RUN_DIR/$target.artifacts)"
        failed=1
    fi
    report="$report$(printf '%-22s %14s executions %9s/s  coverage %6s  corpus %5s  %s' \
        "$target" "${runs:-?}" "${rate:-?}" "${cov:-?}" "$(ls "$corpus" | wc -l)" "$status")
"
done <"$RUN_DIR/targets"

echo
if [ "$PARALLEL" = 1 ]; then
    echo "executions per target ($SECONDS_PER_TARGET s, all targets at once; logs in $RUN_DIR):"
else
    echo "executions per target ($SECONDS_PER_TARGET s each; logs in $RUN_DIR):"
fi
printf '%s' "$report"
exit $failed
