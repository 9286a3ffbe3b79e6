#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# each for FUZZ_SECONDS (default 20) from its seeds in corpus/<target>, with the dictionary
# <target>.dict when there is one; FUZZ_JOBS targets at a time (default 2, 1 on one core).
# Every target runs even when another failed; the script then exits non-zero. A failure is a
# crash, a leak, an undefined behaviour report, a broken property, an input that takes longer
# than 30 s (a hang; a loaded machine may stall one for seconds) or more than 2 GiB.
#
#   tests/fuzz/run.sh                          all targets, 20 s each
#   FUZZ_SECONDS=600 tests/fuzz/run.sh fuzz_chunked fuzz_json_body
# shellcheck source=scripts/strict.sh
source "$(dirname "$0")/../../scripts/strict.sh"
cd "$(dirname "$0")/../.."

secs=${FUZZ_SECONDS:-20}
cores=$(nproc)
parallel=${FUZZ_JOBS:-$(( cores >= 2 ? 2 : 1 ))}
# Every target, one for each fuzz_*.cpp beside this script.
all=()
for source in tests/fuzz/fuzz_*.cpp; do
  name=${source##*/}
  all+=("${name%.cpp}")
done
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all[@]}"); fi

cmake --preset fuzz
jobs=${TESSARY_JOBS:-$(nproc)}
cmake --build --preset fuzz -j "$jobs" --target "${targets[@]}"

work=$(mktemp -d)
running=()
trap 'for p in "${running[@]}"; do kill "${p#*:}" 2>/dev/null || true; done; rm -rf "$work"' EXIT
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1

fuzz() {
  local t=$1 seeds=tests/fuzz/corpus/${1#fuzz_} dict=tests/fuzz/${1#fuzz_}.dict
  local opts=(-max_total_time="$secs" -timeout=30 -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1
              -artifact_prefix="$artifacts/$t-")
  [ -f "$dict" ] && opts+=(-dict="$dict")
  mkdir -p "$work/$t"
  # New inputs go to the scratch corpus; the seeds in the repository stay as they are.
  "build/fuzz/tests/fuzz/$t" "${opts[@]}" "$work/$t" "$seeds" >"$work/$t.log" 2>&1
}

failed=()
finish() {  # waits for the oldest running target and reports it
  local t=${running[0]%%:*} pid=${running[0]#*:}
  running=("${running[@]:1}")
  if wait "$pid"; then
    local runs
    runs=$(grep -E '^Done [0-9]+ runs' "$work/$t.log" || echo "done")
    echo "-- $t: $runs"
  else
    failed+=("$t")
    echo "-- $t FAILED:"
    tail -n 60 "$work/$t.log"
  fi
}

echo "-- ${#targets[@]} targets, ${secs}s each, $parallel at a time"
for t in "${targets[@]}"; do
  fuzz "$t" &
  running+=("$t:$!")
  if [ ${#running[@]} -ge "$parallel" ]; then finish; fi
done
while [ ${#running[@]} -gt 0 ]; do finish; done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${secs}s each without a failure"
