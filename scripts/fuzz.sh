#!/usr/bin/env bash
# Builds the fuzz targets (clang with AddressSanitizer, UndefinedBehaviorSanitizer
# and libFuzzer) in the AddressSanitizer build that scripts/sanitize.sh makes
# (build-asan/, or $QM_FUZZ_BUILD_DIR) and runs each target for the given
# seconds on every core ($QM_FUZZ_JOBS to change that).
#
#   scripts/fuzz.sh [seconds] [target...]
#
# targets: dump boot ini ipc svc state patch music texpack packzip json
# gpucache gx
#
# The corpus of each target grows in <build>/fuzz/corpus/<target>, beside the
# seeds the build makes; inputs that crash, leak, hang or run out of memory
# land in <build>/fuzz/findings/<target> and make the script fail. Reproduce
# one with <build>/tests/fuzz/<target>_fuzz <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"
SECS="${1:-60}"
[ $# -gt 0 ] && shift
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=(dump boot ini ipc svc state patch music texpack packzip json gpucache gx)
BUILD="${QM_FUZZ_BUILD_DIR:-${QM_SANITIZE_BUILD_DIR:-$ROOT/build-asan}}"
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
JOBS="${QM_FUZZ_JOBS:-$(nproc)}"

QM_SANITIZE_BUILD_DIR="$BUILD" scripts/sanitize.sh asan --configure
cmake --build "$BUILD" --target fuzz -j "$(nproc)"

# The svc and IPC targets open sockets: in a network namespace of their own
# where the system lets us make one, so they reach nothing else on this host.
NETNS=()
if unshare -rn true 2>/dev/null; then
  NETNS=(unshare -rn sh -c 'ip link set lo up 2>/dev/null; exec "$@"' sh)
fi

# A smaller quarantine than the default: freed memory still poisons a while,
# without every run paying page faults for fresh memory.
ASAN="${ASAN_OPTIONS:-quarantine_size_mb=16:allocator_release_to_os_interval_ms=-1}"

failed=0
for t in "${TARGETS[@]}"; do
  bin="$BUILD/tests/fuzz/${t}_fuzz"
  corpus="$BUILD/fuzz/corpus/$t"
  findings="$BUILD/fuzz/findings/$t"
  logs="$BUILD/fuzz/logs/$t"
  mkdir -p "$corpus" "$findings"
  rm -rf "$logs" && mkdir -p "$logs"
  wrap=()
  rss=2048
  timeout=30
  case "$t" in
    # A request may have a service fill any part of the 4 GiB guest space at
    # the size the guest gives (the guest's own memory, cleared after each
    # input; seconds under the sanitizer): not a finding. Host allocations stay
    # checked by the malloc limit; a wait that ignores the harness's stop
    # still shows as a timeout.
    ipc | svc)
      wrap=("${NETNS[@]}")
      rss=5120
      timeout=120
      ;;
  esac
  (cd "$logs" && ASAN_OPTIONS="$ASAN" "${wrap[@]}" "$bin" -jobs="$JOBS" -workers="$JOBS" \
    -max_total_time="$SECS" -timeout="$timeout" -rss_limit_mb="$rss" -malloc_limit_mb=2048 -close_fd_mask=3 \
    -artifact_prefix="$findings/" "$corpus" "$BUILD/fuzz/seeds/$t" >/dev/null 2>&1) || true
  # Each job ends with "Done N runs"; one that stopped early has its last status line.
  runs=0
  for log in "$logs"/fuzz-*.log; do
    [ -f "$log" ] || continue
    n=$(grep -oE '^Done [0-9]+ runs' "$log" | grep -oE '[0-9]+' | tail -1 || true)
    [ -n "$n" ] || n=$(grep -oE '^#[0-9]+' "$log" | tr -d '#' | tail -1 || true)
    runs=$((runs + ${n:-0}))
  done
  # Slow inputs are noted by libFuzzer beside the findings; they are no fault.
  found=$(find "$findings" -type f ! -name 'slow-unit-*' | wc -l)
  echo "fuzz: $t: $runs runs in ${SECS} s on $JOBS cores, $found finding(s)"
  if [ "$found" -gt 0 ]; then
    failed=1
    find "$findings" -type f ! -name 'slow-unit-*' | head -5 | sed 's/^/fuzz:   /'
    grep -hE 'SUMMARY|^fuzz: ' "$logs"/fuzz-*.log | sort | uniq -c | head -5 | sed 's/^/fuzz:   /'
  fi
done
exit $failed
