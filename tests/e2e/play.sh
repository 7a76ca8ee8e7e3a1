#!/usr/bin/env bash
# Plays the real game as a player would, under a virtual X server, and checks
# what a player sees and keeps. Usage: play.sh BUILD_DIR
#
# Needs BUILD_DIR/bin/vortenhalsko, BUILD_DIR/bin/vortenhalsko.dat and
# BUILD_DIR/bin/vk-e2e. Runs in a scratch folder holding a copy of the
# archive; leaves one screenshot of each screen in BUILD_DIR/e2e-screens/.
# Run it under xvfb-run (scripts/test.d/80-e2e does).
set -euo pipefail
E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

BUILD="$(cd "${1:?usage: play.sh BUILD_DIR}" && pwd)"
NAME="Testa Faller"
source "$E2E_DIR/lib.sh"
prepare_run "$BUILD" e2e-screens

export SDL_AUDIODRIVER=dummy
# The player's remembered choices (name, window size ...) stay in the scratch
# folder: every run starts as a first start, and the tester's own are untouched.
export XDG_CONFIG_HOME="$SCRATCH/config"

# Window-relative helpers.
shot() { "$TOOL" shot "$SHOTS/$1.png" "$WX" "$WY" 640 480; echo "   screenshot $SHOTS/$1.png"; }
hash() { "$TOOL" hash $((WX + $1)) $((WY + $2)) "$3" "$4"; }
brightness() { "$TOOL" mean $((WX + $1)) $((WY + $2)) "$3" "$4" | awk '{ print int(($1 + $2 + $3) / 3) }'; }
click_at() { xdotool mousemove "$((WX + $1))" "$((WY + $2))" click 1; }

# Regions that only the overlay draws over a still scene.
BUTTONS=( "$TOPSCORES_LEFT" "$SOUND_TOP" $((640 - TOPSCORES_LEFT)) $((480 - SOUND_TOP)) )
READOUT=( $((DIAGRAM_W / 2 - 4)) $((DIAGRAM_TOP - 42)) 70 32 )
TOTAL=( 200 440 300 40 )
TITLE=( 0 0 200 40 )
OK_AREA=( "$OK_LEFT" "$OK_TOP" "$OK_W" "$OK_H" )
FIELD=( 203 250 "$FIELD_W" 20 )   # the name field's upper part, above the typed text

# Waits for the name entry screen: its OK button and its name field both
# cover what the scene showed there while aiming, and hold still (the figure
# could pass through one of them, not rest in both).
wait_name_entry() {  # timeout-seconds
    local prev="" now
    local deadline=$((SECONDS + $1))
    while [ $SECONDS -lt $deadline ]; do
        now="$(hash "${OK_AREA[@]}") $(hash "${FIELD[@]}")"
        if [ "${now% *}" != "$ok_aiming" ] && [ "${now#* }" != "$field_aiming" ] && [ "$now" = "$prev" ]; then
            return 0
        fi
        prev="$now"
        sleep 0.7
    done
    return 1
}

# A short local list, so that any round with damage qualifies.
"$TOOL" seed scores.dat "Early Bird" 900 "Second Step" 500 "Soft Landing" 120 >/dev/null

step "first start: the title sequence"
start_game 1
sleep 6.5
shot 01-title
[ "$(brightness 0 0 640 480)" -gt 20 ] && pass "title picture shows" || fail "title screen is dark"

step "space starts aiming"
key space
sleep 2
shot 02-aiming
aim_buttons="$(hash "${BUTTONS[@]}")"
# The title was ended while it still covered the frame: the ground beyond the
# yard must come back with the round (left of the flight, above the diagram).
[ "$(brightness 0 110 30 50)" -gt 35 ] && pass "ground drawn after the title" || fail "no ground after the title was skipped"
[ "$(brightness "${BUTTONS[@]}")" -gt 15 ] && pass "buttons drawn" || fail "no buttons"
[ "$(brightness "$DIAGRAM_LEFT" "$DIAGRAM_TOP" "$DIAGRAM_W" "$DIAGRAM_H")" -gt 10 ] \
    && pass "damage diagram drawn" || fail "no damage diagram"

step "clicking the head on the diagram selects it"
diagram_before="$(hash "$DIAGRAM_LEFT" "$DIAGRAM_TOP" "$DIAGRAM_W" 60)"
click_at $((DIAGRAM_LEFT + 78)) $((DIAGRAM_TOP + 22))
sleep 0.3
# The ring pulses, so compare the diagram's upper part a few times: with the
# ring on the head it never looks as it did with the ring on the torso.
moved=0
for _ in 1 2 3; do
    [ "$(hash "$DIAGRAM_LEFT" "$DIAGRAM_TOP" "$DIAGRAM_W" 60)" != "$diagram_before" ] && moved=1
    sleep 0.2
done
[ $moved = 1 ] && pass "selection ring moved to the head" || fail "diagram click did nothing"

step "dragging with the left button and the arrow keys turn the aim"
readout0="$(hash "${READOUT[@]}")"
xdotool mousemove $((WX + 320)) $((WY + 200)) mousedown 1
for dx in 10 20 30 40; do xdotool mousemove $((WX + 320 + dx)) $((WY + 200 - dx / 2)); sleep 0.05; done
xdotool mouseup 1
sleep 0.3
readout1="$(hash "${READOUT[@]}")"
[ "$readout1" != "$readout0" ] && pass "drag changed heading and pitch" || fail "drag left the read-out unchanged"
key Right Right Right Up Up
sleep 0.3
readout2="$(hash "${READOUT[@]}")"
[ "$readout2" != "$readout1" ] && pass "arrow keys changed the aim" || fail "arrow keys left the read-out unchanged"
shot 02b-aimed

step "space pushes; the figure falls"
ok_aiming="$(hash "${OK_AREA[@]}")"
field_aiming="$(hash "${FIELD[@]}")"
key space
sleep 1.2
shot 03-falling

step "the round ends by itself and asks for a name"
if wait_name_entry 120; then
    sleep 0.5
    shot 04-name-entry
    pass "the fall ended with the name entry screen"
else
    shot 04-name-entry
    fail "no name entry screen within two minutes"
fi
xdotool type --delay 80 "$NAME"
key Return
sleep 1
total_after_fall="$(hash "${TOTAL[@]}")"
ok_round_over="$(hash "${OK_AREA[@]}")"
replay_button_lit="$(hash "$REPLAY_LEFT" "$REPLAY_TOP" "$REPLAY_W" "$REPLAY_H")"
shot 04b-round-over

step "r replays the same fall to the same total damage, without a name"
key r
# Replays start in the follow camera; f goes back to the view the reference
# pictures were taken in (the buttons and the total are drawn over the scene).
sleep 0.3
key f
sleep 1.5
shot 06-replaying
replay_done=0
deadline=$((SECONDS + 120))
while [ $SECONDS -lt $deadline ]; do
    # Over when the Replay button lights up again (the replay has ended), and
    # then the total must be the first fall's.
    if [ "$(hash "$REPLAY_LEFT" "$REPLAY_TOP" "$REPLAY_W" "$REPLAY_H")" = "$replay_button_lit" ]; then
        replay_done=1
        break
    fi
    sleep 0.7
done
sleep 0.5
shot 07-replay-over
if [ $replay_done = 1 ]; then
    pass "replay ended by itself"
    [ "$(hash "${TOTAL[@]}")" = "$total_after_fall" ] && pass "replay reached the same total damage" \
        || fail "replay ended at another total damage"
else
    fail "replay did not end within two minutes"
fi
[ "$(hash "${OK_AREA[@]}")" = "$ok_round_over" ] && pass "replay asked for no name" || fail "replay shows something at the name entry's OK button"

step "Alt-Return and back keeps images and text"
before_buttons="$(hash "${BUTTONS[@]}")"
before_title="$(hash "${TITLE[@]}")"
key alt+Return
sleep 1.5
key alt+Return
sleep 1.5
locate_window
shot 08-after-fullscreen
[ "$(hash "${BUTTONS[@]}")" = "$before_buttons" ] && pass "buttons intact after the switch" || fail "buttons changed after the full-screen switch"
[ "$(hash "${TITLE[@]}")" = "$before_title" ] && pass "title text intact after the switch" || fail "title text changed after the full-screen switch"

step "Escape quits; scores.dat holds the name"
stop_game
"$TOOL" scores scores.dat > "$SCRATCH/scores.txt"
cat "$SCRATCH/scores.txt"
if grep -q -P "^[1-9][0-9]*\t${NAME}\$" "$SCRATCH/scores.txt"; then
    pass "scores.dat holds \"$NAME\" with a score"
else
    fail "scores.dat lacks \"$NAME\""
fi
[ "$(grep -c . "$SCRATCH/scores.txt")" = 4 ] && pass "one new entry" || fail "expected 4 entries"

step "second start: the local list shows the new name"
start_game 2
sleep 1
click_at 320 240   # a click ends the title sequence
sleep 1
key s
sleep 1
shot 05-score-panel
[ "$(brightness 200 60 240 100)" -gt 5 ] && pass "score panel drawn" || fail "score panel is dark"
stop_game

echo "screenshots in $SHOTS"
if [ $failures -ne 0 ]; then
    echo "e2e: $failures check(s) failed" >&2
    exit 1
fi
echo "e2e: all checks passed"
