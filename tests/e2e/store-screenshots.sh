#!/usr/bin/env bash
# The AppStream screenshots, made by playing the real game: desktop full
# screen on a 1920 x 1080 (16:9) screen, as a player with a wide monitor
# sees it (the 4:3 picture scaled to fit, bars beside it). Three pictures:
# aiming, the figure tumbling, and the results of the fall.
# Usage: store-screenshots.sh BUILD_DIR [OUT_DIR]   (OUT_DIR default: dist/screenshots)
# Needs a 1920 x 1080 X display:
#   xvfb-run -a -s '-screen 0 1920x1080x24 -noreset' tests/e2e/store-screenshots.sh build
set -euo pipefail
E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="$(cd "${1:?usage: store-screenshots.sh BUILD_DIR [OUT_DIR]}" && pwd)"
OUT="$(mkdir -p "${2:-$E2E_DIR/../../dist/screenshots}" && cd "${2:-$E2E_DIR/../../dist/screenshots}" && pwd)"
source "$E2E_DIR/lib.sh"
prepare_run "$BUILD" e2e-screens-store

export SDL_AUDIODRIVER=dummy HOME="$SCRATCH/home" XDG_CONFIG_HOME="$SCRATCH/config"
export VORTENHALSKO_SCORE_LOCATION=http://127.0.0.1:9/none.txt
mkdir -p "$XDG_CONFIG_HOME/vortenhalsko"
# A player who has seen the help card and likes the desktop full screen.
printf 'fullscreen = on\nhelp_seen = on\n' >"$XDG_CONFIG_HOME/vortenhalsko/settings"
# The standard push (torso, straight down the flight, full power), by its
# fall code: it replays the same on every machine with this figure.
CODE=$("$BUILD/bin/vortenhalsko-sim" --archive vortenhalsko.dat --part torso --power 0 | sed -n 's/^code=//p')

start_window() {  # game arguments...
    start_game store "$@"
    sleep 2
    locate_window
    [ "$WW" = 1920 ] && [ "$WH" = 1080 ] || { echo "store: the window is ${WW}x${WH}, not 1920x1080" >&2; exit 1; }
}
save() { "$TOOL" shot "$OUT/$1.png" "$WX" "$WY" "$WW" "$WH" && echo "   $OUT/$1.png"; }

start_window
key space; sleep 2                     # past the title sequence
key w w w; sleep 0.3                   # a thigh
key Left Left Left Up Up; sleep 1.5    # aimed a little aside and up
save aiming
stop_game

start_window --fall "$CODE"            # straight into the replay
sleep 3
save falling
for _ in $(seq 1 120); do              # the fall ends and its card shows
    grep -q '^Fall code: .*score' "$SCRATCH/game-store.log" && break
    sleep 0.5
done
sleep 12
save results
stop_game
