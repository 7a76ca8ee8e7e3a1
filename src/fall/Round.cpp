#include "fall/Fall.h"

#include "model/Model.h"
#include "physics/Physics.h"

#include <algorithm>
#include <cmath>

FallState gFall;

GameState& gGameState = gFall.gameState;
Body*& selectedPart = gFall.selectedPart;
double& aimHeading = gFall.aimHeading;
double& aimPitch = gFall.aimPitch;
double& aimPower = gFall.aimPower;
uint32_t& roundClock = gFall.roundClock;
uint32_t& groundContactTime = gFall.groundContactTime;
uint32_t& lastDamageTime = gFall.lastDamageTime;
uint32_t (&lastSoundTime)[3] = gFall.lastSoundTime;
uint32_t& realTimeAccum = gFall.realTimeAccum;
double& totalDamage = gFall.totalDamage;
double& displayedDamage = gFall.displayedDamage;

namespace {

constexpr double kStepSeconds = 0.02;  // physics time of one step
constexpr uint32_t kStepClock = 22;    // round clock of one step: the fall runs at 20/22 of real time
constexpr uint32_t kLongestFall = 19999;
constexpr uint32_t kAfterGroundContact = 3250;
constexpr uint32_t kAfterLastDamage = 4000;

FallHooks gHooks;

// Whether the score enters one of the lists. Without a hook (the simulator,
// the service) there are no lists, so nothing qualifies.
bool scoreQualifies(uint32_t score) {
    return gHooks.scoreQualifies && gHooks.scoreQualifies(score);
}

void setPaused(bool paused) {
    if (gHooks.setPaused) {
        gHooks.setPaused(paused);
    }
}

}  // namespace

void resetFallState() {
    gFall = FallState();
}

void setFallHooks(const FallHooks& hooks) {
    gHooks = hooks;
}

const FallHooks& fallHooks() {
    return gHooks;
}

uint32_t roundScore() {
    return static_cast<uint32_t>(static_cast<int64_t>(displayedDamage + 0.5));
}

void resetRagdoll() {
    rebuildRagdoll();
    displayedDamage = 0;
    realTimeAccum = 0;
    lastSoundTime[0] = lastSoundTime[1] = lastSoundTime[2] = 0;
}

void setGameState(GameState state) {
    gGameState = state;
    switch (state) {
    case Aiming:
        resetRagdoll();
        setPaused(true);
        break;
    case Falling:
        applyPush();
        break;
    case FallOver:
        // A fall that ends while paused (stepped to its end) must not leave
        // the pause over the screens that follow.
        setPaused(false);
        if (scoreQualifies(roundScore())) {
            setGameState(NameEntry);
        }
        break;
    case Replaying:
        resetRagdoll();
        applyPush();
        break;
    case RoundOver:
        setPaused(false);
        break;
    case Intro:
    case NameEntry:
        break;
    }
    // After a nested change (FallOver going on to NameEntry) this reports the
    // state the round ended up in, again.
    if (gHooks.stateChanged) {
        gHooks.stateChanged(gGameState);
    }
}

bool fallIsOver() {
    return roundClock > kLongestFall ||
           (groundContactTime != 0 && roundClock >= groundContactTime + kAfterGroundContact) ||
           (lastDamageTime != 0 && roundClock >= lastDamageTime + kAfterLastDamage);
}

void figureCentre(double centre[3]) {
    double sum[3] = {0, 0, 0};
    double mass = 0;
    for (dBodyID body : odeBodies) {
        dMass m;
        dBodyGetMass(body, &m);
        const dReal* p = dBodyGetPosition(body);
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
            continue;
        }
        for (int i = 0; i < 3; ++i) {
            sum[i] += m.mass * p[i];
        }
        mass += m.mass;
    }
    for (int i = 0; i < 3; ++i) {
        centre[i] = mass > 0 ? sum[i] / mass : modelOffset[i];
    }
}

namespace {

// The step (1..12, 0 for the ground) under a point: the highest stair top
// there, in whole steps (the landing counts as the top step).
int stepUnder(double x, double y) {
    double top = 0;
    for (const auto& box : staticBoxes) {
        if (std::fabs(x - box->position[0]) <= box->size[0] / 2 &&
            std::fabs(y - box->position[1]) <= box->size[1] / 2) {
            top = std::max(top, box->position[2] + box->size[2] / 2);
        }
    }
    int step = static_cast<int>(top + 0.25);
    return step > 12 ? 12 : step;
}

}  // namespace

void rerunFall(int steps) {
    setGameState(Replaying);
    void (*sound)(int) = gHooks.impactSound;
    gHooks.impactSound = nullptr;
    while (gGameState == Replaying && gFall.steps < steps) {
        stepPhysics();
    }
    gHooks.impactSound = sound;
    realTimeAccum = roundClock;
}

void stepPhysics() {
    for (auto& [id, body] : gModel->mBodies) {
        body->hitFlash -= 0.03;
        if (body->hitFlash < 0) {
            body->hitFlash = 0;
        }
    }
    gFall.touchedScene = false;
    ++gFall.steps;
    dSpaceCollide(gSpace, nullptr, nearCallback);
    if (!gFall.touchedScene) {
        gFall.airTime += kStepClock;
    }
    dWorldStep(gWorld, kStepSeconds);
    double centre[3];
    figureCentre(centre);
    gFall.lowestStep = std::min(gFall.lowestStep, stepUnder(centre[0], centre[1]));
    dJointGroupEmpty(gContactGroup);
    double sum = 0;
    for (const auto& [id, body] : gModel->mBodies) {
        sum += body->damage;
    }
    totalDamage = sum;
    displayedDamage = (4 * displayedDamage + totalDamage) / 5;
    // The end test comes after the smoothing, so the score that decides on
    // name entry is the one stored and shown.
    if (fallIsOver()) {
        setGameState(gGameState == Falling ? FallOver : RoundOver);
    }
    roundClock += kStepClock;
}
