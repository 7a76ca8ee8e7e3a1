// Whole falls without a window: the round's own state changes and physics
// step, run as fast as the machine allows. Used by vortenhalsko-sim, the tests
// and the benchmarks; the score service checks submitted scores with
// verifyFall.
// Main thread only; one simulation per process (the physics state is global).
#pragma once

#include "fall/Push.h"
#include "model/Model.h"

#include <ode/ode.h>

#include <cstdint>
#include <vector>

// What a fall did, and the physical sanity measures the tuning checks.
struct FallResult {
    uint32_t score = 0;
    int steps = 0;
    uint32_t roundClock = 0;
    uint32_t groundContactTime = 0;
    uint32_t lastDamageTime = 0;
    double damage[kBodyPartCount] = {};
    bool finite = true;        // no NaN or infinity in any body's state
    double maxSpeed = 0;       // fastest linear speed of any body, units/s
    double maxJointDrift = 0;  // widest gap between a joint's two anchors, units
    double maxSink = 0;        // deepest final penetration of a body into the scene, units
    bool stoppedEarly = false; // simulateFallUpTo gave up: the score would end above its limit
};

// The tuning grid: every part x 8 headings (multiples of pi/4) x pitches
// -0.5, 0, 0.5 x powers 0, 0.5, 1, in that nesting order (936 pushes).
std::vector<Push> sweepPushes();

// Builds the scene for model (which the simulation takes over as gModel):
// world, space, ground, ragdoll at the model offset, stairs. Call once.
void setupSimulation(Model* model);

// Releases the scene and the model.
void teardownSimulation();

// Runs one fall as the game does: setGameState(Aiming), then Falling, then
// physics steps until the state changes. With measure set, also fills the
// sanity measures (slower).
FallResult simulateFall(const Push& push, bool measure = false);

// Like simulateFall, but stops as soon as the fall is sure to score more than
// scoreLimit (stoppedEarly set; score, steps and damage are then those of the
// fall so far, and the round is left mid-fall). A fall that ends at or below
// the limit runs to its end exactly as simulateFall runs it.
FallResult simulateFallUpTo(const Push& push, uint32_t scoreLimit);

// Called after every physics step of simulateFall and replayFall when set
// (the simulator's --trace). Null for none.
using StepObserver = void (*)(int step);
void setStepObserver(StepObserver observer);

// Runs the same fall again as the game's Replay does (setGameState(Replaying)
// after simulateFall) and returns its result.
FallResult replayFall(bool measure = false);

// Position (3) and rotation (12) of every ragdoll body, in creation order:
// the state two identical falls must agree on bit for bit.
std::vector<double> ragdollState();

// Distance between the two bodies' anchor points of a ragdoll hinge or ball
// joint, in world units: how far the joint has come apart.
double jointGap(dJointID joint);

// The order verifyFall tries parts in: the default part first, then the
// others most frequent first by count (an index of bodyParts each; null or
// equal counts keep bodyParts order).
std::vector<int> verifyOrder(const int64_t* verifiedCounts = nullptr);

// The first part, in order (verifyOrder() when empty), whose fall with this
// aim scores exactly score; -1 when none does. Each trial stops as soon as it
// is sure to end above score. Any part whose fall scores exactly score
// verifies the fall; which one is found first depends only on the order.
int verifyFall(double heading, double pitch, double power, uint32_t score, const std::vector<int>& order = {});
