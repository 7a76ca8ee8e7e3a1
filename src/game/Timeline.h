// What the last fall did, and the two screens that show it: the timeline
// along the bottom (the fall's length, a mark for each damaging impact, where
// the replay is) and the results card after a fall. Clicking the timeline,
// or Left/Right while a replay is paused, jumps the replay to that moment by
// running the fall again from the push on a scratch world, which then takes
// the place of the one on screen. Main thread only.
#pragma once

#include "game/GameRound.h"
#include "game/Overlay.h"

#include <cstdint>
#include <string>
#include <vector>

// The record (gameRound().record) of the fall of the round's push.
// Takes the record from the fall that has just ended.
void recordFall();
// Drops it (a new round).
void forgetFall();
// Runs the round's push to its end on a scratch world, at once and without
// hooks, and records it; the world on screen is not touched. For replays
// that start before their fall has been seen (a fall code).
void recordFallAhead();

// The hardest impact of the recorded fall (the first of equals), or null.
const FallImpact* biggestHit();

// The results card's line on how far down the fall came, for lowestStep
// (the step under the figure: 12 the top step, 0 the ground).
std::string lowestStepText(int lowestStep);

// The English name of a part (0..12).
const char* partDisplayName(int part);

// The bar and the band of marks above it, in window pixels.
HudRect timelineArea();
// Shown during replays and after a fall, once the fall is known.
bool timelineVisible();
// The moment (physics steps since the push) a click at x stands for.
int timelineStepAt(int x);

// Jumps the replay to the moment steps after the push (clamped to the fall): runs the fall again from
// the push, keeps the replay paused when it was (and pauses it when the jump
// starts it from a finished fall), and puts the follow camera on the figure.
void jumpReplayTo(int steps);
// Left/Right while a replay is paused: steps physics steps back or forth.
void stepReplay(int steps);

void drawTimeline();
// The results card: after a fall, in FallOver and RoundOver.
void drawResultsCard();
// The y just below the results card while it is shown (after a fall or a
// replay), else 0: what is drawn beside it goes below.
int resultsCardBottom();
