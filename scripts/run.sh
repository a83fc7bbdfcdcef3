#!/usr/bin/env bash
# Sets up, builds and starts quillmere with the given arguments.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup-deps.sh"
"$ROOT/scripts/build.sh"
exec "$ROOT/${QM_BUILD_DIR:-build}/quillmere" "$@"
