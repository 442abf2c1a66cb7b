#!/usr/bin/env bash
# A long fuzzing campaign on one target of the fuzz64 build.
#
#   tests/fuzz/run-campaign.sh TARGET [SECONDS [JOBS]]
#
# TARGET is ioctl, srb, passthrough, card or profile (build/fuzz64/fuzz_TARGET; build it
# with ./build.sh test, or as tests/fuzz/README.md says). The campaign runs for SECONDS
# (default 3600) in JOBS processes (default 1), starts from the repository's corpus and
# regression cases and keeps what it learns in build/fuzz64/campaign/TARGET/corpus, so
# the next campaign goes on from there. Every failure (crash, sanitizer report, verifier
# failure, lost request, held pool, time-out) lands in build/fuzz64/campaign/TARGET/
# as crash-*, timeout-* or oom-*; the campaign goes on after one.
set -euo pipefail
cd "$(dirname "$0")/../.."

target=${1:?usage: $0 TARGET [SECONDS [JOBS]]}
seconds=${2:-3600}
jobs=${3:-1}
binary=build/fuzz64/fuzz_$target
[ -x "$binary" ] || { echo "$0: no $binary; build the fuzz64 flavour first" >&2; exit 2; }

work=build/fuzz64/campaign/$target
mkdir -p "$work/corpus"
sources=("$work/corpus" "tests/fuzz/corpus/$target")
[ -d "tests/fuzz/regressions/$target" ] && sources+=("tests/fuzz/regressions/$target")

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
"$binary" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
          -max_total_time="$seconds" -timeout=120 -detect_leaks=0 -print_final_stats=1 \
          -artifact_prefix="$work/" "${sources[@]}" 2>&1 | tee "$work/log" | grep -E "^#|INFO: (fuzzed|exiting)|crash|timeout|oom|==fuzz==" || true

found=$(find "$work" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'timeout-*' -o -maxdepth 1 -name 'oom-*' | sort)
if [ -z "$found" ]; then
  echo "no failures found ($work/log)"
  exit 0
fi
echo "failures (reproduce one on a fresh reader with FUZZ_FRESH_READER=1 FUZZ_VERBOSE=1 $binary FILE):"
echo "$found"
exit 1
