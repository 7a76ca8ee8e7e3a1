#!/usr/bin/env bash
# Plays the real game on a large screen as a player would: a scaled window,
# the desktop full screen, the help card, clicks at scaled places, and the
# choices remembered between starts in the settings file, including what the
# game does with a damaged settings file. Usage: play-scaled.sh BUILD_DIR
#
# Needs an X display of at least 1920 x 1080 (scripts/test.d/81-e2e-scaled
# starts one). Leaves screenshots in BUILD_DIR/e2e-screens-scaled/.
set -euo pipefail
E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

BUILD="$(cd "${1:?usage: play-scaled.sh BUILD_DIR}" && pwd)"
NAME="Testa Skala"
source "$E2E_DIR/lib.sh"
prepare_run "$BUILD" e2e-screens-scaled
# A short local list, so that any round with damage qualifies.
"$TOOL" seed scores.dat "Early Bird" 900 "Second Step" 500 >/dev/null

export SDL_AUDIODRIVER=dummy
export HOME="$SCRATCH/home"
export XDG_CONFIG_HOME="$SCRATCH/config"
SETTINGS="$XDG_CONFIG_HOME/vortenhalsko/settings"
expect_size() {  # width height what
    sleep 1
    locate_window
    [ "$WW" = "$1" ] && [ "$WH" = "$2" ] && pass "$3: ${WW}x${WH}" || fail "$3: window is ${WW}x${WH}, want $1x$2"
}

# The picture's place in the window: scale S, offset OX, OY (window pixels).
S=1 OX=0 OY=0
at() { echo $((WX + OX + $1 * S / 100)) $((WY + OY + $2 * S / 100)); }   # picture x, y -> screen
region() {  # picture x y w h -> screen region
    echo $((WX + OX + $1 * S / 100)) $((WY + OY + $2 * S / 100)) $(($3 * S / 100)) $(($4 * S / 100))
}
hash() { "$TOOL" hash $(region "$@"); }
brightness() { "$TOOL" mean $(region "$@") | awk '{ print int(($1 + $2 + $3) / 3) }'; }
click_at() { xdotool mousemove $(at "$1" "$2") click 1; }
shot() { "$TOOL" shot "$SHOTS/$1.png" "$WX" "$WY" "$WW" "$WH"; echo "   screenshot $SHOTS/$1.png"; }

DISMOUNT=( "$DISMOUNT_LEFT" "$DISMOUNT_TOP" "$DISMOUNT_W" "$DISMOUNT_H" )
HINT=( 8 42 60 14 )
CARD=( 200 200 240 120 )
# Clicks the Dismount button's centre and checks that its label turned to
# "Reset": a push started.
push_by_click() {  # what
    local before after
    before="$(hash "${DISMOUNT[@]}")"
    click_at $((DISMOUNT_LEFT + DISMOUNT_W / 2)) $((DISMOUNT_TOP + DISMOUNT_H / 2))
    sleep 0.8
    after="$(hash "${DISMOUNT[@]}")"
    [ "$after" != "$before" ] && pass "$1: clicking the scaled Dismount button pushed" \
        || fail "$1: clicking the scaled Dismount button did nothing"
}

step "bad --scale values: a clear message, no window, no crash"
for bad in 0 -3 99999999999999999999 abc 2x ""; do
    set +e
    "$GAME" --scale "$bad" >"$SCRATCH/bad.log" 2>&1
    rc=$?
    set -e
    if [ $rc = 2 ] && grep -qE -- "--scale takes a whole number|'--scale' needs a value" "$SCRATCH/bad.log"; then
        pass "--scale '$bad' refused: $(head -n1 "$SCRATCH/bad.log")"
    else
        fail "--scale '$bad': status $rc, said: $(cat "$SCRATCH/bad.log")"
    fi
done
set +e; "$GAME" --scale >"$SCRATCH/bad.log" 2>&1; rc=$?; set -e
[ $rc = 2 ] && pass "--scale without a number refused" || fail "--scale without a number: status $rc"
[ ! -e "$SETTINGS" ] && pass "refused options wrote no settings" || fail "a refused option wrote settings"

step "first start at scale 2"
start_game 1 --scale 2
expect_size 1280 960 "scale 2 window"
S=200
key space
sleep 1.5
shot 01-aiming-x2
hint_lit="$(brightness "${HINT[@]}")"
[ "$hint_lit" -gt 25 ] && pass "\"F1: help\" hint shows while aiming" || fail "no help hint (brightness $hint_lit)"

step "F1 shows the help card and hides it again"
card_before="$(brightness "${CARD[@]}")"
key F1
sleep 0.7
shot 02-help-x2
card_shown="$(hash "${CARD[@]}")"
key F1
sleep 0.7
[ "$card_shown" != "$(hash "${CARD[@]}")" ] && pass "help card shown and hidden" || fail "F1 changed nothing"
[ "$(brightness "${HINT[@]}")" -lt "$hint_lit" ] && pass "hint gone once help was seen" || fail "hint still shows"
echo "   (card region brightness before $card_before)"

step "a click on the scaled Dismount button pushes"
push_by_click "scale 2"
shot 03-falling-x2

step "Ctrl+- and Ctrl+= resize the window"
key ctrl+minus
expect_size 640 480 "after Ctrl+-"
key ctrl+equal
expect_size 1280 960 "after Ctrl+="
key ctrl+equal
expect_size 1280 960 "Ctrl+= stops at what the desktop holds"

step "the fall ends; the name is typed and remembered"
field_done=0
for _ in $(seq 1 120); do
    # The name entry screen puts its OK button where the scene was.
    if [ "$(brightness "$OK_LEFT" "$OK_TOP" "$OK_W" "$OK_H")" -gt 120 ]; then field_done=1; break; fi
    sleep 1
done
shot 04-name-x2
if [ $field_done = 1 ]; then
    xdotool type --delay 80 "$NAME"
    key Return
    sleep 0.5
else
    fail "no name entry screen within two minutes"
fi
key 3 ctrl+m
sleep 0.5
stop_game
cat "$SETTINGS" || true
for want in "name = $NAME" "scale = 2" "view = 3" "music = off" "help_seen = on" "fullscreen = off"; do
    grep -qx -- "$want" "$SETTINGS" && pass "settings hold \"$want\"" || fail "settings lack \"$want\""
done
echo "future.key = kept as it was" >>"$SETTINGS"

step "second start remembers the scale; F11 fills the desktop"
start_game 2
expect_size 1280 960 "remembered scale 2"
key space
sleep 1
key F11
expect_size 1920 1080 "desktop full screen"
# 1920 x 1080 shows the 640 x 480 picture 1440 x 1080, 240 pixels in.
S=225 OX=240 OY=0
shot 05-desktop
bars="$("$TOOL" mean $((WX + 10)) $((WY + 100)) 200 800) $("$TOOL" mean $((WX + 1710)) $((WY + 100)) 200 800)"
[ "$bars" = "0 0 0 0 0 0" ] && pass "letterbox bars are black" || fail "letterbox bars are not black: $bars"
push_by_click "desktop full screen"
key F11
expect_size 1280 960 "F11 back to the window"
S=200 OX=0
stop_game
grep -qx "fullscreen = off" "$SETTINGS" && pass "left full screen remembered" || fail "fullscreen not off"
grep -qx "future.key = kept as it was" "$SETTINGS" && pass "unknown key kept" || fail "unknown key lost"
grep -qx "name = $NAME" "$SETTINGS" && pass "name still remembered" || fail "name lost"

step "a damaged settings file is ignored, reported, and kept aside"
printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR' >"$SETTINGS"
cp "$SETTINGS" "$SCRATCH/damaged.copy"
start_game 3
S=100
expect_size 640 480 "defaults after a damaged file"
key ctrl+equal
expect_size 1280 960 "scale changed"
stop_game
grep -q "Settings: ignoring" "$SCRATCH/game-3.log" && pass "damage reported: $(grep -m1 Settings "$SCRATCH/game-3.log")" \
    || fail "no report of the damaged file"
cmp -s "$SCRATCH/damaged.copy" "$SETTINGS.damaged" && pass "damaged file kept as settings.damaged" \
    || fail "damaged file not kept"
grep -qx "scale = 2" "$SETTINGS" && pass "new settings written" || fail "no new settings"

step "a folder where the settings file belongs"
rm -f "$SETTINGS"
mkdir "$SETTINGS"
start_game 4
expect_size 640 480 "defaults with a folder"
key ctrl+equal
sleep 1
stop_game
[ -d "$SETTINGS" ] && pass "the folder is left alone" || fail "the folder was replaced"
grep -q "folder" "$SCRATCH/game-4.log" && pass "folder reported" || fail "folder not reported"

echo "screenshots in $SHOTS"
if [ $failures -ne 0 ]; then
    echo "e2e: $failures check(s) failed" >&2
    exit 1
fi
echo "e2e: all checks passed"
