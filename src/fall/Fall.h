// The fall core: the state of one fall, the round's state changes, the
// physics step with its damage and end-of-fall rule, and the hooks through
// which a program adds to a fall what only it does.
//
// The game, the simulator, the score service's verifier, the tests and the
// benchmarks all run falls through this module. It links the archive, model
// and physics modules, ODE, expat and zlib, and nothing of a window, sound or
// network: the pause flag, the music, the impact sounds and the check against
// the score lists reach it through FallHooks, which do nothing until a
// program installs them (the game's main does).
//
// Usage: createScene, buildFigureScene(loadModel(...)), then setGameState
// (Aiming, Falling, ...) and stepPhysics; FallSim.h runs whole falls.
// Main thread only (or the one thread that owns the physics).
#pragma once

#include "fall/GameState.h"

#include <ode/ode.h>

#include <cstdint>
#include <vector>

class Body;

// One damaging impact of a fall: when (roundClock, and the physics step since
// the push, from 1), which part (index into bodyParts, -1 for a body that is
// none of the 13), where that part was, the speed it hit at and the damage it
// added.
struct FallImpact {
    uint32_t clock = 0;
    int step = 0;
    int part = -1;
    double position[3] = {0, 0, 0};
    double speed = 0;
    double damage = 0;
};

// Everything a fall changes while it runs, in one place. The round's own
// names for these values (roundClock, aimHeading, ...) are references into
// gFall, declared below, so code reads them by those names.
struct FallState {
    GameState gameState = Intro;

    // The push: the part that receives it, heading in the ground plane and
    // pitch (radians), power 0..1 (0 is the strongest push).
    Body* selectedPart = nullptr;
    double aimHeading = 0;
    double aimPitch = 0;
    double aimPower = 0;

    // Fall clocks, unsigned ms of simulated time. roundClock grows by 22 per
    // physics step; groundContactTime and lastDamageTime are 0 until set
    // ("none yet").
    uint32_t roundClock = 0;
    uint32_t groundContactTime = 0;         // roundClock of the first ground contact
    uint32_t lastDamageTime = 0;            // roundClock of the latest damaging impact
    uint32_t lastSoundTime[3] = {0, 0, 0};  // roundClock of the last impact sound, per group

    // Smoothed real time (ms) accumulated since the push while stepping is
    // allowed; the game steps the physics when it catches up with roundClock.
    uint32_t realTimeAccum = 0;

    // Damage totals: the raw sum over all bodies after the last physics step,
    // and its smoothed value whose rounding is the score.
    double totalDamage = 0;
    double displayedDamage = 0;

    // What the fall did, for the timeline and the results card; cleared by
    // the push. Impacts in the order they happened; the lowest step the
    // figure's centre of mass has been over (12 the top, 0 the ground); the
    // round clock of the steps in which no part touched the stairs or ground.
    std::vector<FallImpact> impacts;
    int lowestStep = 12;
    uint32_t airTime = 0;
    bool touchedScene = false;  // during the current step
    // Physics steps since the push: the one measure of a moment of a fall
    // (the game's roundClock may repeat its first value while the pacing
    // starts, so it can lag the steps by one).
    int steps = 0;
};

extern FallState gFall;

// Puts every field of gFall back to its value at program start (state Intro,
// no part selected, zero aim, clocks and totals). Touches neither the physics
// scene nor the hooks.
void resetFallState();

// The round's names for the fields of gFall.
extern GameState& gGameState;  // changed only through setGameState
extern Body*& selectedPart;
extern double& aimHeading;
extern double& aimPitch;
extern double& aimPower;
extern uint32_t& roundClock;
extern uint32_t& groundContactTime;
extern uint32_t& lastDamageTime;
extern uint32_t (&lastSoundTime)[3];
extern uint32_t& realTimeAccum;
extern double& totalDamage;
extern double& displayedDamage;

// What a program adds to a fall. Every hook may be null, which does nothing
// (scoreQualifies: nothing qualifies). All are called on the fall's thread.
struct FallHooks {
    // Aiming freezes the figure (true); the push sets it moving (false).
    void (*setPaused)(bool paused) = nullptr;
    // After every setGameState, with the state the round ended up in.
    void (*stateChanged)(GameState state) = nullptr;
    // A damaging impact of a part of sound group 0 (head), 1 (trunk) or 2
    // (limbs), at most one per group every 250 ms of round clock.
    void (*impactSound)(int group) = nullptr;
    // Entering FallOver: true when the score enters a score list, which
    // sends the round on to NameEntry.
    bool (*scoreQualifies)(uint32_t score) = nullptr;
};

// Installs hooks (copied); FallHooks{} removes them all.
void setFallHooks(const FallHooks& hooks);
const FallHooks& fallHooks();

// Enters state and runs its entry actions: Aiming resets and freezes the
// figure, Falling pushes, FallOver checks the score against the lists (and
// may go on to NameEntry), Replaying resets and pushes again. Then calls the
// stateChanged hook.
void setGameState(GameState state);

// The score of the round: displayedDamage rounded half up.
uint32_t roundScore();

// One physics step of a fall: hit flash decay, collisions, a 0.02 s world
// step, the end-of-fall test (which may change the state), the damage sum and
// its smoothing, roundClock += 22.
void stepPhysics();

// True when the fall is over at this roundClock: past 19999 ms, 3250 ms after
// the first ground contact, or 4000 ms after the last damaging impact.
bool fallIsOver();

// Runs the fall of the current push again from its start, as Replaying does,
// until steps physics steps have been taken since the push (or the fall ends),
// at once and without impact sounds; the state is then exactly the one a
// replay reaches by playing to that moment. Leaves realTimeAccum at
// roundClock so the game's pacing goes on from there.
void rerunFall(int steps);

// The figure's centre of mass (mass-weighted centre of its bodies), world
// units; the figure's start point when it has no bodies.
void figureCentre(double centre[3]);

// Rebuilds the ragdoll at rest in its initial pose (rebuildRagdoll) and
// clears displayedDamage, realTimeAccum and the per-group last-sound times,
// so that every fall from the same push is identical.
void resetRagdoll();

// Contacts, damage and the push (Collision.cpp). A ragdoll part touching the
// stairs or the ground at speed s >= 10 (linear plus angular speed) gains
// (min(s, 25) - 10) x damageFactor x 500 damage, at most once per 100 ms of
// round clock, glows red and starts an impact sound of its group at most
// every 250 ms per group.

// Brings an aim into range: pitch limited to +-pi/2 in single precision (the
// float result is stored back), heading wrapped into [0, 2 pi) by whole turns,
// power limited to [0, 1].
void normalizeAim(double& heading, double& pitch, double& power);

// Near callback for dSpaceCollide(gSpace, nullptr, nearCallback): makes the
// contact joints in gContactGroup and applies the damage rule, starting
// impact sounds through the impactSound hook.
void nearCallback(void* data, dGeomID o1, dGeomID o2);

// Applies the push to selectedPart (force (1 - power / 2) x 12288 along the
// aim), unpauses through the setPaused hook, clears the fall clocks and each
// part's lastHitTime, and seeds rand() with int(aimPower x 12345).
void applyPush();
