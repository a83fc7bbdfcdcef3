#!/usr/bin/env bash
# Builds the whole tree with a sanitizer and runs its tests:
#   scripts/sanitize.sh asan [label...]   AddressSanitizer with UndefinedBehaviorSanitizer
#   scripts/sanitize.sh tsan [label...]   ThreadSanitizer
#   scripts/sanitize.sh asan|tsan --configure   only set the build folder up
#   scripts/sanitize.sh asan|tsan --build [label...]   build what those runs need, run nothing
# into build-asan/ or build-tsan/ (or $QM_SANITIZE_BUILD_DIR). With labels only
# the test programs that carry them are built and run: a subsystem (hle, e2e,
# runtime ... the first word of a program's name), or asan / tsan, the
# programs CI runs in that build. The AddressSanitizer build is clang's and
# also holds the fuzz targets (scripts/fuzz.sh), so one compile serves both.
# The crash-report tests skip themselves under a sanitizer, which takes the
# fault signals over. Leaks and races inside the system libraries are left out
# by tests/support/{lsan,tsan}_suppressions.txt.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
KIND="${1:-}"
case "$KIND" in
  asan | tsan) shift ;;
  *) echo "usage: $0 asan|tsan [--configure | [--build] label...]" >&2; exit 2 ;;
esac
DIR="${QM_SANITIZE_BUILD_DIR:-$ROOT/build-$KIND}"
"$ROOT/scripts/setup-deps.sh"
if [ ! -f "$DIR/build.ninja" ]; then
  if [ "$KIND" = asan ]; then
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQM_SANITIZE=asan -DQM_FUZZ=ON -DQM_BUILD_BENCH=OFF
  else
    cmake -S "$ROOT" -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=tsan \
      -DQM_BUILD_BENCH=OFF
  fi
fi
[ "${1:-}" = --configure ] && exit 0
BUILD_ONLY=0
if [ "${1:-}" = --build ]; then
  BUILD_ONLY=1
  shift
fi

LABELS=("$@")
if [ ${#LABELS[@]} -eq 0 ]; then
  cmake --build "$DIR" -j "$(nproc)"
  CTEST_FILTER=()
else
  # Re-run CMake first so that the label lists are current.
  cmake "$DIR" >/dev/null
  TARGETS=()
  for label in "${LABELS[@]}"; do
    list="$DIR/test_labels/$label.txt"
    if [ ! -f "$list" ]; then echo "sanitize: no test programs labelled $label" >&2; exit 2; fi
    mapfile -t -O "${#TARGETS[@]}" TARGETS < <(grep -v '^$' "$list")
  done
  mapfile -t TARGETS < <(printf '%s\n' "${TARGETS[@]}" | sort -u)
  [ "$KIND" = asan ] && TARGETS+=(qm_keep_loaded)
  cmake --build "$DIR" -j "$(nproc)" --target "${TARGETS[@]}"
  PATTERN="$(IFS='|'; echo "${LABELS[*]}")"
  CTEST_FILTER=(-L "^($PATTERN)\$")
fi
[ "$BUILD_ONLY" = 1 ] && exit 0
cd "$DIR"
export SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}"
export ZUM_NO_MESSAGE_BOX=1
# A request the allocator cannot meet returns null, as malloc does outside
# the sanitizer; the code under test handles that (so too under TSAN_OPTIONS).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Thread-local storage is not scanned for pointers: LeakSanitizer's own walk of
# it crashes now and then when a driver's thread ends while the check runs. An
# object only a thread-local variable holds would show as a leak, so nothing
# is hidden by it. The list of suppressions used is not printed: a program's
# session log copies its standard error, and its exit line must stay last.
export LSAN_OPTIONS="${LSAN_OPTIONS:-use_tls=0:print_suppressions=0:suppressions=$ROOT/tests/support/lsan_suppressions.txt}"
# No library is unloaded in these runs: what a driver keeps in its own data
# stays reachable, and a library's own leaks keep its name for the
# suppressions (tests/support/keep_loaded.cpp).
if [ "$KIND" = asan ]; then
  export LD_PRELOAD="$DIR/lib/libqm_keep_loaded.so${LD_PRELOAD:+:$LD_PRELOAD}"
fi
# GCC's ThreadSanitizer runtime is a library that takes dlopen over, which
# then searches from that library rather than from the program: the
# programs' run path to <build>/lib (the shaderc wrapper) is not used.
if [ "$KIND" = tsan ]; then
  export LD_LIBRARY_PATH="$DIR/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
fi
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1:suppressions=$ROOT/tests/support/tsan_suppressions.txt}"
# Each label must select tests of its own: the run's filter takes them all
# at once, and one that selects nothing would hide behind the others.
for label in "${LABELS[@]}"; do
  total="$(ctest -N -L "^$label\$" | sed -n 's/^Total Tests: //p')"
  if [ "${total:-0}" = 0 ]; then
    echo "sanitize: label $label selects no test" >&2
    exit 2
  fi
done
ctest --output-on-failure --no-tests=error -j "${QM_TEST_JOBS:-$(nproc)}" --timeout 900 \
  "${CTEST_FILTER[@]}"
