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

struct Push;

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
void watchFall(const Push& code);

// Slow motion in replays: the replay runs at 1/replaySlowdown() of the
// normal pace (1, 2, 4 or 8). The physics keeps its fixed step; only the
// real time each step waits for grows, so a slow replay is the same fall,
// with its impact sounds at the same moments of it. Keys , and . (slower,
// faster); the choice stays for later replays.
int replaySlowdown();
void slowerReplay();
void fasterReplay();
void setReplaySlowdown(int slowdown);  // other values than 1, 2, 4, 8 are ignored

// The pace of the replay now: replaySlowdown(), or at least
// kBigHitSlowdown while a replay passes the hardest impact of its fall
// (bigHitSlowMotion on, the speed keys untouched in this replay, not fast-
// forwarding). 1 outside replays.
constexpr int kBigHitSlowdown = 4;
int currentSlowdown();
// True while the replay runs slow by itself around its hardest impact: from a
// quarter second of the fall before it to a quarter second after.
bool inBigHitSlowMotion();
// The setting behind it (on by default; remembered).
bool bigHitSlowMotion();
void setBigHitSlowMotion(bool on);

// Fast-forward (Tab held): a fall or replay runs at up to kFastForward times
// its real-time pace, whatever the replay's speed. The same physics steps,
// several in one frame; the impact sounds of all but the last step a frame
// shows are dropped. Releasing it goes back to the chosen pace, without a
// burst to catch up.
constexpr int kFastForward = 8;
void setFastForward(bool on);
bool fastForward();

// Double Tab: runs the fall or replay to its end at once, without sounds; the
// round then goes on as after any end of a fall (the results card, or name
// entry for a score that qualifies). Nothing outside Falling and Replaying.
void runFallToEnd();

// The game time the camera glides on: frameTime plus the fall time that
// fast-forward added, so the follow camera keeps pace with a fast fall.
uint32_t cameraClock();

// How long the next frame may wait (ms) by what moves on screen, for
// dsSetFrameInterval: the display's rate (0) while a fall runs, the power bar
// pulses or the camera is moved by hand; the title picture's rising text
// moves a pixel every 40 ms; the screens after a fall, name entry and a
// paused fall have only slow pulses and blinks.
int frameInterval(int pause);

// Frame steps 2 and 3 of mainUpdate: reads the tick source, smooths the game
// clock into frameTime, and holds roundClock at realTimeAccum while that is 0.
void advanceClock();

// Frame step 5 of mainUpdate: unless paused, skipping, or not in Falling or
// Replaying, adds the frame's game time to realTimeAccum and takes one
// physics step when it has caught up with roundClock (at most one per frame).
// At 1x that is the whole rule. In slow motion the frame's time is divided by
// the slowdown and no lead over roundClock is kept, so a slow frame rate
// slows the replay rather than banking time; a change of pace (speed keys,
// the big hit's slow motion, fast-forward) drops any lead built before it, so
// the fall never runs ahead of the pace chosen.
void advancePhysics(int pause);

// Source of the tick count (ms) behind the game clock; SDL_GetTicks by
// default. Tests drive frames with a fake clock. Null restores the default.
using TickSource = uint32_t (*)();
void setTickSource(TickSource source);

// Puts the clock back to "not started" (startTicks 0, smoothed clock 0), as
// at program start. For tests and tools that run several sessions.
void resetGameClock();
