#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# them for about 30 s in total. Fails on a crash, a leak, an undefined behaviour report, a
# broken invariant or an input that takes longer than 10 s.
set -euo pipefail
cd "$(dirname "$0")/../.."

total_secs=${FUZZ_SECONDS:-30}
targets=(fuzz_http_message)

cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"

per_target=$(( total_secs / ${#targets[@]} ))
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1

for t in "${targets[@]}"; do
  seeds=tests/fuzz/corpus/${t#fuzz_}
  mkdir -p "$work/$t"
  echo "-- $t for ${per_target}s"
  # New inputs go to the scratch corpus; the seeds in the repository stay as they are.
  "build/fuzz/tests/fuzz/$t" \
    -max_total_time="$per_target" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
    "$work/$t" "$seeds"
done
