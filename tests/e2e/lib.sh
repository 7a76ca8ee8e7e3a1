# Shared by the end-to-end scripts that play the real game under X: the run's
# scratch folder, results, finding the game's window, starting and quitting
# the game.

# Checks the build, makes a scratch folder holding a copy of the archive and
# works in it (removed on exit, with any game still running), empties the
# screenshot folder, and reads the layout's figures (OK_LEFT ...) from the
# archive. Sets GAME, TOOL, SCRATCH and SHOTS.
prepare_run() {  # build-dir screenshot-folder-name
    GAME="$1/bin/vortenhalsko"
    TOOL="$1/bin/vk-e2e"
    SHOTS="$1/$2"
    local archive="$1/bin/vortenhalsko.dat" f
    for f in "$GAME" "$archive" "$TOOL"; do
        [ -e "$f" ] || { echo "e2e: missing $f (build everything first)" >&2; exit 1; }
    done
    [ -n "${DISPLAY:-}" ] || { echo "e2e: no DISPLAY; run under xvfb-run" >&2; exit 1; }
    SCRATCH="$(mktemp -d "/tmp/vk-$2.XXXXXX")"
    trap cleanup_run EXIT
    rm -rf "$SHOTS"
    mkdir -p "$SHOTS"
    cp "$archive" "$SCRATCH/vortenhalsko.dat"
    cd "$SCRATCH"
    eval "$("$TOOL" layout vortenhalsko.dat)"
}
cleanup_run() {
    if [ -n "$GAME_PID" ] && kill -0 "$GAME_PID" 2>/dev/null; then
        kill "$GAME_PID" 2>/dev/null || true
        wait "$GAME_PID" 2>/dev/null || true
    fi
    rm -rf "$SCRATCH"
}

failures=0
fail() { echo "e2e FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "e2e ok: $*"; }
step() { echo "-- $*"; }
key() { xdotool key --delay 60 "$@"; }

GAME_PID=""
WID="" WX=0 WY=0 WW=0 WH=0
# Finds the game's visible window, its place on the screen and its size. SDL
# may replace the window while it sets the video mode, so look until the
# window answers.
locate_window() {
    local geometry
    for _ in $(seq 1 150); do
        WID="$(xdotool search --onlyvisible --name '^Vortenhalsko$' 2>/dev/null | tail -n1 || true)"
        if [ -n "$WID" ] && geometry="$(xdotool getwindowgeometry --shell "$WID" 2>/dev/null)"; then
            eval "$(grep -E '^(X|Y|WIDTH|HEIGHT)=' <<<"$geometry")"
            WX=$X WY=$Y WW=$WIDTH WH=$HEIGHT
            return 0
        fi
        if [ -n "$GAME_PID" ] && ! kill -0 "$GAME_PID" 2>/dev/null; then
            return 1
        fi
        sleep 0.1
    done
    return 1
}

start_game() {  # log-name [game arguments...]
    local log="$SCRATCH/game-$1.log"
    shift
    "$GAME" "$@" >"$log" 2>&1 &
    GAME_PID=$!
    sleep 1
    if ! locate_window; then
        cat "$log" >&2
        echo "e2e: no game window" >&2
        exit 1
    fi
    xdotool windowfocus --sync "$WID" 2>/dev/null || true
}

stop_game() {  # Escape, as a player quits
    xdotool key Escape
    for _ in $(seq 1 100); do
        kill -0 "$GAME_PID" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$GAME_PID" 2>/dev/null; then
        fail "Escape did not end the game"
        kill "$GAME_PID"
    fi
    wait "$GAME_PID" || fail "the game exited with status $?"
    GAME_PID=""
}
