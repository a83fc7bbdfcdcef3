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
ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@"
