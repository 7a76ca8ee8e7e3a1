// Contacts, damage and the push that starts a fall.
//
// A ragdoll part touching the stairs or the ground at speed s >= 10 (linear
// plus angular speed) gains (min(s, 25) - 10) x damageFactor x 500 damage, at
// most once per 100 ms of round clock, glows red and starts an impact sound of
// its group at most every 250 ms per group. Main thread only.
#pragma once

#include <ode/ode.h>

#include <cstdint>

class Body;

// Fall clocks, unsigned ms of simulated time. roundClock grows by 22 per
// physics step; the other two are 0 until set ("none yet").
extern uint32_t roundClock;
extern uint32_t groundContactTime; // roundClock of the first ground contact
extern uint32_t lastDamageTime;    // roundClock of the latest damaging impact
extern uint32_t lastSoundTime[3];  // roundClock of the last impact sound, per group

// Smoothed real time (ms) accumulated since the push while stepping is
// allowed; the round steps the physics when it catches up with roundClock.
extern uint32_t realTimeAccum;

// Damage totals: the raw sum over all bodies after the last physics step, and
// its smoothed value whose rounding is the score.
extern double totalDamage;
extern double displayedDamage;

// The push: the part that receives it, heading in the ground plane and pitch
// (radians), power 0..1 (0 is the strongest push).
extern Body* selectedPart;
extern double aimHeading;
extern double aimPitch;
extern double aimPower;

// Brings an aim into range: pitch limited to +-pi/2 in single precision (the
// float result is stored back), heading wrapped into [0, 2 pi) by whole turns,
// power limited to [0, 1].
void normalizeAim(double& heading, double& pitch, double& power);

// Near callback for dSpaceCollide(gSpace, nullptr, nearCallback): makes the
// contact joints in gContactGroup and applies the damage rule.
void nearCallback(void* data, dGeomID o1, dGeomID o2);

// Applies the push to selectedPart (force (1 - power / 2) x 12288 along the
// aim), unpauses the frame loop, clears the fall clocks and each part's
// lastHitTime, and seeds rand() with int(aimPower x 12345).
void applyPush();

// Where impact sounds go; playImpactSound by default. Tests put a recorder
// here. Null restores the default.
using ImpactSoundFunc = void (*)(int group);
void setImpactSoundFunc(ImpactSoundFunc func);
