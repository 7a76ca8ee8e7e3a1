#include "fall/Fall.h"

#include "model/Model.h"
#include "physics/Physics.h"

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

} // namespace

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

void stepPhysics() {
    for (auto& [id, body] : gModel->mBodies) {
        body->hitFlash -= 0.03;
        if (body->hitFlash < 0) {
            body->hitFlash = 0;
        }
    }
    dSpaceCollide(gSpace, nullptr, nearCallback);
    dWorldStep(gWorld, kStepSeconds);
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
