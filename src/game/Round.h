// The game's side of a round: the smoothed game clock, the pacing of the
// physics against real time, and the hooks by which the game takes part in
// every fall (pause flag, music, impact sounds, the score lists).
//
// The round itself (state changes, the physics step, the end-of-fall rule,
// the aim, the fall clocks and damage totals) is the fall core's, in
// fall/Fall.h; this header includes it. Main thread only.
#pragma once

#include "fall/Fall.h"

#include <cstdint>

struct FallCode;

// Smoothed game clock in ms since the first frame: the time base of every
// animation and of the physics pacing.
extern uint32_t frameTime;

// Set to skip the physics step of the next frame (after a graphics reload,
// whose long frame must not count as simulated time).
extern bool skipNextStep;

// Set by mainUpdate while the title sequence fades out over the scene, so the
// hand-over frame takes no physics step.
extern bool skipStepAfterIntro;

// Installs the game's fall hooks: the frame loop's pause flag, the music for
// each state, the impact sounds, and the check of a round's score against the
// local list (gTopScores) and the tenth online score (gWebScores). A missing
// list sets no threshold to beat, so nothing qualifies through it. Called by
// main before the first state change.
void installGameFallHooks();

// Replays the fall a fall code names (already read and checked): selects its
// part, sets its aim and enters Replaying, from whatever state the round is in.
void watchFall(const FallCode& code);

// Slow motion in replays: the replay runs at 1/replaySlowdown() of the
// normal pace (1, 2, 4 or 8). The physics keeps its fixed step; only the
// real time each step waits for grows, so a slow replay is the same fall,
// with its impact sounds at the same moments of it. Keys , and . (slower,
// faster); the choice stays for later replays.
int replaySlowdown();
void slowerReplay();
void fasterReplay();
void setReplaySlowdown(int slowdown);  // other values than 1, 2, 4, 8 are ignored

// Frame steps 2 and 3 of mainUpdate: reads the tick source, smooths the game
// clock into frameTime, and holds roundClock at realTimeAccum while that is 0.
void advanceClock();

// Frame step 5 of mainUpdate: unless paused, skipping, or not in Falling or
// Replaying, adds the frame's game time to realTimeAccum and takes one
// physics step when it has caught up with roundClock (at most one per frame).
void advancePhysics(int pause);

// Source of the tick count (ms) behind the game clock; SDL_GetTicks by
// default. Tests drive frames with a fake clock. Null restores the default.
using TickSource = uint32_t (*)();
void setTickSource(TickSource source);

// Puts the clock back to "not started" (startTicks 0, smoothed clock 0), as
// at program start. For tests and tools that run several sessions.
void resetGameClock();
