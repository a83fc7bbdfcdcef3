#!/usr/bin/env bash
# Sets up, builds and runs every test through CTest.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup-deps.sh"
"$ROOT/scripts/build.sh"
cd "$ROOT/${QM_BUILD_DIR:-build}"
# Tests that need a display wrap themselves in xvfb-run; everything else runs headless.
export SDL_AUDIODRIVER="${SDL_AUDIODRIVER:-dummy}"
# A message box would wait for a click that never comes: its text is printed instead.
export ZUM_NO_MESSAGE_BOX=1
# QM_TEST_JOBS: cases at once (the cores this process may use by default).
# A selection (-L, -R) that matches no test is an error, not a green run.
ctest --output-on-failure --no-tests=error -j "${QM_TEST_JOBS:-$(nproc)}" --timeout 900 "$@"
