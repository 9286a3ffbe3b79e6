#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# each for FUZZ_SECONDS (default 20) from its seeds in corpus/<target>, with the dictionary
# <target>.dict when there is one. Every target runs even when an earlier one failed; the
# script then exits non-zero. A failure is a crash, a leak, an undefined behaviour report, a
# broken property, an input that takes longer than 10 s or more than 2 GiB.
#
#   tests/fuzz/run.sh                          all targets, 20 s each
#   FUZZ_SECONDS=600 tests/fuzz/run.sh fuzz_chunked fuzz_json_body
set -euo pipefail
cd "$(dirname "$0")/../.."

secs=${FUZZ_SECONDS:-20}
all=(fuzz_http_message fuzz_chunked fuzz_proxy_head fuzz_json_body fuzz_adapter_rules fuzz_command_args)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all[@]}"); fi

cmake --preset fuzz
cmake --build --preset fuzz -j "${TESSARY_JOBS:-$(nproc)}" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1

failed=()
for t in "${targets[@]}"; do
  seeds=tests/fuzz/corpus/${t#fuzz_}
  dict=tests/fuzz/${t#fuzz_}.dict
  opts=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1
        -artifact_prefix="$artifacts/$t-")
  [ -f "$dict" ] && opts+=(-dict="$dict")
  mkdir -p "$work/$t"
  echo "-- $t for ${secs}s"
  # New inputs go to the scratch corpus; the seeds in the repository stay as they are.
  if ! "build/fuzz/tests/fuzz/$t" "${opts[@]}" "$work/$t" "$seeds"; then
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${secs}s each without a failure"
