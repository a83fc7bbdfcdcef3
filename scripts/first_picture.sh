#!/bin/sh
# Start-up time of the game process on each hardware renderer: runs the draw
# title (build/e2e/draw.3ds) several times under xvfb-run and prints, per run,
# the seconds from the process's start to "video: the first picture shown";
# by the session log's clock, when the renderer said "hardware renderer on",
# when the first of the game's own frames was taken for the screen (its first
# "gsp: swap screen 0") and when the title had drawn all its frames (or that
# it gave up); then the medians per renderer and the machine's load.
# Usage: scripts/first_picture.sh [runs] [vulkan|opengl ...]
# Extra environment for the game process goes in QM_FIRST_PICTURE_ENV
# (for example "ZUM_GX_MAXLAG=0"); QM_FIRST_PICTURE_BIN names another build of
# the executable (beside build/quillmere, so that it finds build/lib).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD_DIR:-$here/build}
runs=${1:-5}
[ $# -gt 0 ] && shift
renderers=${*:-vulkan opengl}
bin=$(realpath "${QM_FIRST_PICTURE_BIN:-$build/quillmere}")
dump=$build/e2e/draw.3ds
module=$build/test_modules/qmmod_empty.so
for f in "$bin" "$dump" "$module"; do
  [ -e "$f" ] || { echo "missing $f (build quillmere e2e/draw.3ds test_modules/qmmod_empty.so)" >&2; exit 2; }
done

median() { sort -n | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR+1)/2]; else printf "%.2f\n", (v[NR/2]+v[NR/2+1])/2}'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) of $(nproc --all) cores usable)"
for renderer in $renderers; do
  case $renderer in
    vulkan) extra="" ;;
    opengl) extra="ZUM_NO_VULKAN=1" ;;
    *) echo "unknown renderer $renderer" >&2; exit 2 ;;
  esac
  pictures=""
  frames=""
  for i in $(seq "$runs"); do
    dir=$(mktemp -d "${TMPDIR:-/tmp}/first-picture.XXXXXX")
    load=$(cut -d' ' -f1 /proc/loadavg)
    (cd "$dir" && env SDL_AUDIODRIVER=dummy ZUM_NO_MESSAGE_BOX=1 ZUM_GSP_SCREENLOG=1 $extra ${QM_FIRST_PICTURE_ENV:-} \
      timeout 180 xvfb-run -a "$bin" --play --dump "$dump" --module "$module" \
      --settings "$dir/user/qm/settings.ini" >/dev/null 2>&1) || true
    log=$(ls "$dir"/user/logs/*.log 2>/dev/null | tail -n 1)
    first=$(sed -n 's/.*video: the first picture shown \([0-9.]*\) s after the start.*/\1/p' "$log" | head -n 1)
    on=$(sed -n 's/^\[[^ ]* +\([0-9.]*\)\] pica_[vkgl]*: hardware renderer on.*/\1/p' "$log" | head -n 1)
    frame=$(sed -n 's/^\[[^ ]* +\([0-9.]*\)\] gsp: swap screen 0 .*/\1/p' "$log" | head -n 1)
    drew=$(sed -n 's/^\[[^ ]* +\([0-9.]*\)\] game: draw: 24 frames cleared.*/\1/p' "$log" | head -n 1)
    if [ -n "$drew" ]; then done_="all frames drawn at $drew s"; else done_="DID NOT FINISH"; fi
    echo "$renderer run $i: first picture ${first:--} s, renderer on at ${on:--} s, first game frame at ${frame:--} s, $done_ (log times), load $load"
    [ -n "$first" ] && pictures="$pictures $first"
    [ -n "$frame" ] && frames="$frames $frame"
    rm -rf "$dir"
  done
  echo "$renderer median first picture: $(echo $pictures | tr ' ' '\n' | grep . | median) s, first game frame: $(echo $frames | tr ' ' '\n' | grep . | median) s (log time)"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) of $(nproc --all) cores usable)"
