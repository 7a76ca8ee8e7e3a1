// The round: state changes with their entry actions, the game clock, the
// pacing of the physics and the rule that ends a fall.
//
// The aim (selectedPart, aimHeading, aimPitch, aimPower), the fall clocks
// (roundClock, groundContactTime, lastDamageTime, realTimeAccum) and the
// damage totals (totalDamage, displayedDamage) are declared in
// physics/Collision.h, because the push and the ragdoll reset read and clear
// them; this header includes it. normalizeAim there is the aim's range rule.
// Main thread only.
#pragma once

#include "game/GameState.h"
#include "physics/Collision.h"

#include <cstdint>

// Smoothed game clock in ms since the first frame: the time base of every
// animation and of the physics pacing.
extern uint32_t frameTime;

// Set to skip the physics step of the next frame (after a graphics reload,
// whose long frame must not count as simulated time).
extern bool skipNextStep;

// Enters state and runs its entry actions: Aiming resets and freezes the
// figure, Falling pushes, FallOver checks the score against both lists (and
// may go on to NameEntry), Replaying resets and pushes again. Then sets the
// music for the state.
void setGameState(GameState state);

// The score of the round: displayedDamage rounded half up.
uint32_t roundScore();

// One physics step of a fall, shared by the game and the simulator: hit flash
// decay, collisions, a 0.02 s world step, the end-of-fall test (which may
// change the state), the damage sum and its smoothing, roundClock += 22.
void stepPhysics();

// True when the fall is over at this roundClock: past 19999 ms, 3250 ms after
// the first ground contact, or 4000 ms after the last damaging impact.
bool fallIsOver();

// Frame steps 2 and 3 of mainUpdate: reads the tick source, smooths the game
// clock into frameTime, and holds roundClock at realTimeAccum while that is 0.
void advanceClock();

// Frame step 5 of mainUpdate: unless paused, skipping, or not in Falling or
// Replaying, adds the frame's game time to realTimeAccum and takes one
// physics step when it has caught up with roundClock (at most one per frame).
void advancePhysics(int pause);

// Set by mainUpdate while the title sequence fades out over the scene, so the
// hand-over frame takes no physics step.
extern bool skipStepAfterIntro;

// The step callback of the frame loop: resources on the first call, clock,
// title sequence, physics step, camera, scene and overlay. Defined in
// Frame.cpp, apart from the round logic, so window-free tools can link the
// round without the drawing code.
void mainUpdate(int pause);

// Source of the tick count (ms) behind the game clock; SDL_GetTicks by
// default. Tests drive frames with a fake clock. Null restores the default.
using TickSource = uint32_t (*)();
void setTickSource(TickSource source);

// Puts the clock back to "not started" (startTicks 0, smoothed clock 0), as
// at program start. For tests and tools that run several sessions.
void resetGameClock();
