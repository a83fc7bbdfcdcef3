#!/usr/bin/env bash
# Builds the whole tree with a sanitizer and runs its tests:
#   scripts/sanitize.sh asan [label...]   AddressSanitizer with UndefinedBehaviorSanitizer
#   scripts/sanitize.sh tsan [label...]   ThreadSanitizer
# into build-asan/ or build-tsan/ (or $QM_SANITIZE_BUILD_DIR). With labels
# (hle, e2e, runtime ... the first word of a test program's name) only those
# test programs are built and run. The crash-report tests skip themselves
# under a sanitizer, which takes the fault signals over.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
KIND="${1:-}"
case "$KIND" in
  asan | tsan) shift ;;
  *) echo "usage: $0 asan|tsan [label...]" >&2; exit 2 ;;
esac
DIR="${QM_SANITIZE_BUILD_DIR:-$ROOT/build-$KIND}"
if [ ! -f "$DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE="$KIND" \
    -DQM_BUILD_BENCH=OFF
fi
LABELS=("$@")
if [ ${#LABELS[@]} -eq 0 ]; then
  cmake --build "$DIR" -j "$(nproc)"
  CTEST_FILTER=()
else
  PATTERN="$(IFS='|'; echo "${LABELS[*]}")"
  mapfile -t TARGETS < <(ninja -C "$DIR" -t targets all | sed -n -E "s/^(($PATTERN)_[A-Za-z0-9_]+): phony$/\1/p")
  if [ ${#TARGETS[@]} -eq 0 ]; then echo "sanitize: no test programs for $PATTERN" >&2; exit 2; fi
  cmake --build "$DIR" -j "$(nproc)" --target "${TARGETS[@]}"
  CTEST_FILTER=(-L "^($PATTERN)\$")
fi
cd "$DIR"
export SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}"
export ZUM_NO_MESSAGE_BOX=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/support/tsan_suppressions.txt}"
ctest --output-on-failure -j "$(nproc)" --timeout 900 "${CTEST_FILTER[@]}"
