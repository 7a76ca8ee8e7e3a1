// Whole falls without a window: the round's own state changes and physics
// step, run as fast as the machine allows. Used by vortenhalsko-sim, the tests
// and the benchmarks; the score service checks submitted scores with
// verifyFall.
// Each call works on the round or figure it is given; one thread for all the
// worlds of a process (FallWorld.h).
#pragma once

#include "fall/FallRound.h"
#include "fall/Push.h"
#include "model/Model.h"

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
    bool finite = true;         // no NaN or infinity in any body's state
    double maxSpeed = 0;        // fastest linear speed of any body, units/s
    double maxJointDrift = 0;   // widest gap between a joint's two anchors, units
    double maxSink = 0;         // deepest final penetration of a body into the scene, units
    bool stoppedEarly = false;  // simulateFallUpTo gave up: the score would end above its limit
};

// The tuning grid: every part x 8 headings (multiples of pi/4) x pitches
// -0.5, 0, 0.5 x powers 0, 0.5, 1, in that nesting order (936 pushes).
std::vector<Push> sweepPushes();

// Runs one fall of round as the game does: the push, setGameState(Aiming),
// then Falling, then physics steps until the state changes. With measure set,
// also fills the sanity measures (slower). The round's world is left at the
// fall's end.
FallResult simulateFall(FallRound& round, const Push& push, bool measure = false);

// Like simulateFall, but stops as soon as the fall is sure to score more than
// scoreLimit (stoppedEarly set; score, steps and damage are then those of the
// fall so far, and the round is left mid-fall). A fall that ends at or below
// the limit runs to its end exactly as simulateFall runs it.
FallResult simulateFallUpTo(FallRound& round, const Push& push, uint32_t scoreLimit);

// Runs the same fall again as the game's Replay does (setGameState(Replaying)
// after simulateFall) and returns its result.
FallResult replayFall(FallRound& round, bool measure = false);

// The order verifyFall tries parts in: the default part first, then the
// others most frequent first by count (a part index each; null or equal
// counts keep the parts' order).
std::vector<int> verifyOrder(const int64_t* verifiedCounts = nullptr);

// The first part, in order (verifyOrder() when empty), whose fall with the
// aim of push (its part is not used) scores exactly score, each trial a fall
// of round; -1 when none does. Each trial stops as soon as it is sure to end
// above score (the round is then left mid-fall). Any part whose fall scores
// exactly score verifies the fall; which one is found first depends only on
// the order.
int verifyFall(FallRound& round, const Push& aim, uint32_t score, const std::vector<int>& order = {});
