#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a build folder of their own and
# runs each for a while. Not a test: findings are crash-* files in the
# artifacts folder, to be turned into regression tests under tests/unit/.
#   bench/fuzz.sh                 every fuzzer, 60 s each
#   bench/fuzz.sh unpack_fuzz 600 one fuzzer, 10 minutes
# Environment: BUILD (default build-fuzz), JOBS (parallel fuzzing workers,
# default 1), FUZZ_ARGS (more libFuzzer flags).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${BUILD:-build-fuzz}"
JOBS="${JOBS:-1}"
SECONDS_EACH="${2:-60}"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DVQ9_FUZZ=ON -DVQ9_WITH_ARROW=OFF >/dev/null
if [ $# -ge 1 ] && [ "$1" != all ]; then
  fuzzers=("$1")
else
  mapfile -t fuzzers < <(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
fi
cmake --build "$BUILD" --target fuzz_seeds "${fuzzers[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
for f in "${fuzzers[@]}"; do
  corpus="fuzz-corpus/$f"
  artifacts="fuzz-artifacts/$f/"
  log="fuzz-$f.log"
  (
    # In the build folder: with JOBS > 1 libFuzzer writes fuzz-N.log files
    # into the current folder.
    cd "$BUILD"
    mkdir -p "$corpus" "$artifacts"
    # Seeds first; the corpus then grows run after run.
    fuzz/fuzz_seeds "$corpus" >/dev/null
    echo "fuzz: $f for ${SECONDS_EACH}s (corpus $BUILD/$corpus, findings in $BUILD/$artifacts)"
    parallel=()
    if [ "$JOBS" -gt 1 ]; then parallel=(-jobs="$JOBS" -workers="$JOBS"); fi
    # -rss_limit_mb stays well above the 64 MiB decode ceiling the target
    # passes plus ASan's overhead; -malloc_limit_mb catches any single huge
    # request (the xz decoder's 1 GiB memory limit is below it).
    set +e
    "fuzz/$f" "$corpus" -artifact_prefix="$artifacts" -max_total_time="$SECONDS_EACH" \
      -rss_limit_mb=2048 -malloc_limit_mb=1100 -max_len=65536 -timeout=20 -print_final_stats=1 \
      "${parallel[@]}" ${FUZZ_ARGS:-} >"$log" 2>&1
    status=$?
    set -e
    grep -E '^(Done|==[0-9]+==|SUMMARY|stat::|artifact_prefix)' "$log" || true
    # libFuzzer exits non-zero on a finding.
    if [ "$status" != 0 ]; then
      echo "fuzz: $f found a problem (exit $status); see $BUILD/$log and $BUILD/$artifacts" >&2
      exit 1
    fi
  )
done
echo "fuzz: ok"
