#!/usr/bin/env bash
# Watching a world fall, end to end: a fall made by the simulator is submitted
# to the real score service, which verifies it with the figure of the built
# archive; the real game, on a virtual screen of its own, fetches the world
# list, the player rests the pointer on the verified entry (it holds still)
# and clicks it, and the game replays that fall to the entry's score.
#   watch-world-fall.sh BUILD_DIR
# Leaves its screenshots in BUILD_DIR/e2e-screens-watch/.
set -uo pipefail
BUILD="$(cd "${1:?usage: watch-world-fall.sh BUILD_DIR}" && pwd)"
SIM="$BUILD/bin/vortenhalsko-sim"
GAME="$BUILD/bin/vortenhalsko"
SERVICE="$BUILD/bin/vortenhalsko-scored"
TOOL="$BUILD/bin/vk-e2e"
ARCHIVE="$BUILD/bin/vortenhalsko.dat"
SHOTS="$BUILD/e2e-screens-watch"
for f in "$SIM" "$GAME" "$SERVICE" "$TOOL" "$ARCHIVE"; do
    [ -e "$f" ] || { echo "missing $f (build everything first)" >&2; exit 1; }
done
for program in Xvfb xdotool python3; do
    command -v "$program" >/dev/null || { echo "$program is missing (scripts/packages.txt)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/vk-watch.XXXXXX)
game_pid="" service_pid="" xvfb_pid=""
cleanup() {
    [ -n "$game_pid" ] && kill "$game_pid" 2>/dev/null && wait "$game_pid" 2>/dev/null
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    cp "$work/game.out" "$SHOTS/game.out" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
field() { sed -n "s/^$1=//p" "$2"; }
# One GET; the body on standard output, whatever the status.
fetch() {
    python3 -c '
import sys, urllib.request, urllib.error
try:
    body = urllib.request.urlopen(sys.argv[1], timeout=10).read()
except urllib.error.HTTPError as refusal:
    body = refusal.read()
except OSError:
    body = b""
sys.stdout.write(body.decode("latin-1"))' "$1"
}
rm -rf "$SHOTS"
mkdir -p "$SHOTS"
cp "$ARCHIVE" "$work/vortenhalsko.dat"
cd "$work" || exit 1

# A fall, and the form the game would send for it.
heading=0.7 pitch=-0.3 power=0.15
"$SIM" --archive vortenhalsko.dat --part kroppa --heading $heading --pitch $pitch --power $power >made ||
    { echo "the simulator failed" >&2; exit 1; }
score=$(field score made)
form=$("$TOOL" webform "World Tester" "$score" $heading $pitch $power)
echo "fall: score $score, made as $(field code made)"

# The service, on a port it picks, verifying with the same archive.
"$SERVICE" --port 0 --db "$work/scores.db" --data vortenhalsko.dat --verify-workers 0 2>service.log &
service_pid=$!
port=""
for _ in $(seq 1 100); do
    port=$(sed -n 's/.*listening on [^ ]*:\([0-9]*\),.*/\1/p' service.log | head -n1)
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { cat service.log >&2; echo "the service did not start" >&2; exit 1; }
base="http://127.0.0.1:$port"
fetch "$base/scores?op=submit&value=$form" | grep -q "Score received" || fail "the submission was not taken"
code=""
for _ in $(seq 1 100); do
    code=$(fetch "$base/scores?op=getfalls" | awk 'prev == "World Tester" { print; exit } { prev = $0 }')
    [ -n "$code" ] && break
    sleep 0.2
done
[ -n "$code" ] || { cat service.log >&2; echo "the fall was not verified" >&2; exit 1; }
echo "the service's code for it: $code"

# The game on a screen of its own, its files in the scratch folder.
# VK_WATCH_SCALE=N plays it in a window N times the size (the marker must
# read and the click land at every scale).
exec 3>display
scale=${VK_WATCH_SCALE:-1}
Xvfb -displayfd 3 -screen 0 $((640 * scale + 384))x$((480 * scale + 288))x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s display ] && break; sleep 0.1; done
exec 3>&-
export DISPLAY=":$(head -n1 display)"
export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" SDL_AUDIODRIVER=dummy
export VORTENHALSKO_SCORE_LOCATION="$base/score0101.txt"
eval "$("$TOOL" layout vortenhalsko.dat)"
"$GAME" --scale "$scale" >game.out 2>&1 &
game_pid=$!
window=""
for _ in $(seq 1 150); do
    window=$(xdotool search --onlyvisible --name '^Vortenhalsko$' 2>/dev/null | tail -n1)
    [ -n "$window" ] && eval "$(xdotool getwindowgeometry --shell "$window" 2>/dev/null | grep -E '^(X|Y)=')" &&
        [ -n "${X:-}" ] && break
    sleep 0.1
done
[ -n "$window" ] || { cat game.out >&2; echo "no game window" >&2; exit 1; }
WX=$X WY=$Y
shot() { "$TOOL" shot "$SHOTS/$1.png" "$WX" "$WY" $((640 * scale)) $((480 * scale)); }
at() { xdotool mousemove $((WX + $1 * scale)) $((WY + $2 * scale)); }
click_at() { at "$1" "$2"; sleep 0.2; xdotool click 1; sleep 0.4; }

sleep 1
click_at 320 240                                        # past the title sequence
xdotool key s; sleep 0.4                                # the score panel
click_at $((TOGGLE_LEFT + TOGGLE_W / 2)) $((TOGGLE_TOP + TOGGLE_H / 2))    # the world list
click_at $((UPDATE_LEFT + UPDATE_W / 2)) $((UPDATE_TOP + UPDATE_H / 2))    # fetch it
# The list holds still while the pointer is over it, wherever the entry
# then is: the pointer tries the rows from the top of the list down, resting
# on each and clicking, until the game says it is watching.
watching=""
for try in $(seq 0 $((${WATCH_TRIES:-90} - 1))); do
    at 320 $((190 + (try % 12) * 6))
    sleep 0.5
    watching=$(grep -m1 '^Watching ' game.out)
    [ -n "$watching" ] && break
    shot list
    xdotool click 1
done
echo "${watching:-the game never started watching}"
[ -n "$watching" ] || fail "clicking the verified entry did not replay it: $(cat game.out)"
[ "$watching" = "Watching World fall: World Tester, $score  code $code" ] || fail "watched something else: $watching"
sleep 1.5
shot replay
# The replay ends with the code and the entry's score, as any fall does.
ended=""
for _ in $(seq 1 120); do
    ended=$(grep -m1 "^Fall code: " game.out)
    [ -n "$ended" ] && break
    sleep 0.25
done
[ "$ended" = "Fall code: $code  score $score" ] || fail "the replay ended as \"$ended\", not with score $score"
# The service has answered, so the fall's web page is named too.
shared=$(grep -m1 "^Watch it on the web: " game.out)
[ "$shared" = "Watch it on the web: $base/fall/$code" ] || fail "the share link reads \"$shared\""
sleep 1
shot results

xdotool key Escape
for _ in $(seq 1 50); do kill -0 "$game_pid" 2>/dev/null || break; sleep 0.1; done
kill "$game_pid" 2>/dev/null
wait "$game_pid" 2>/dev/null
game_pid=""

[ $failures -eq 0 ] && echo "watching a world fall works"
exit $((failures > 0))
