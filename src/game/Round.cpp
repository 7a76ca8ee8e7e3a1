#include "game/Round.h"

#include "model/Model.h"
#include "physics/Physics.h"
#include "platform/ds.h"
#include "scores/TopScores.h"
#include "scores/WebScores.h"
#include "sound/Sound.h"

#include <SDL/SDL.h>

GameState gGameState = Intro;
uint32_t frameTime = 0;
bool skipNextStep = false;
bool skipStepAfterIntro = false;

namespace {

constexpr double kStepSeconds = 0.02;  // physics time of one step
constexpr uint32_t kStepClock = 22;    // round clock of one step: the fall runs at 20/22 of real time
constexpr uint32_t kLongestFall = 19999;
constexpr uint32_t kAfterGroundContact = 3250;
constexpr uint32_t kAfterLastDamage = 4000;

uint32_t sdlTicks() {
    return SDL_GetTicks();
}

// The game clock.
struct GameClock {
    TickSource ticks = sdlTicks;
    uint32_t startTicks = 0; // 0 until the first frame
    double smoothClock = 0;
    uint32_t previousFrameTime = 0;
} gClock;


// Whether the score enters one of the lists. Window-free tools run without
// score lists; a missing list then sets no threshold to beat, so nothing
// qualifies through it.
bool scoreQualifies(uint32_t score) {
    if (gTopScores && score > static_cast<uint32_t>(gTopScores->getLowestScore())) {
        return true;
    }
    uint32_t online = gWebScores ? static_cast<uint32_t>(gWebScores->getRankScore(10)) : 0;
    return online != 0 && score > online;
}

} // namespace

void setTickSource(TickSource source) {
    gClock.ticks = source ? source : sdlTicks;
}

void resetGameClock() {
    gClock.startTicks = 0;
    gClock.smoothClock = 0;
    gClock.previousFrameTime = 0;
    frameTime = 0;
}

uint32_t roundScore() {
    return static_cast<uint32_t>(static_cast<int64_t>(displayedDamage + 0.5));
}

void setGameState(GameState state) {
    gGameState = state;
    switch (state) {
    case Aiming:
        resetRagdoll();
        dsSetPaused(1);
        break;
    case Falling:
        applyPush();
        break;
    case FallOver:
        // A fall that ends while paused (stepped to its end) must not leave
        // the pause over the screens that follow.
        dsSetPaused(0);
        if (scoreQualifies(roundScore())) {
            setGameState(NameEntry);
        }
        break;
    case Replaying:
        resetRagdoll();
        applyPush();
        break;
    case RoundOver:
        dsSetPaused(0);
        break;
    case Intro:
    case NameEntry:
        break;
    }
    updateMusicForState();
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

void advanceClock() {
    uint32_t now = gClock.ticks();
    if (gClock.startTicks == 0) {
        gClock.startTicks = now;
    }
    uint32_t rawElapsed = now - gClock.startTicks;
    gClock.smoothClock = (3 * gClock.smoothClock + rawElapsed) / 4;
    gClock.previousFrameTime = frameTime;
    frameTime = static_cast<uint32_t>(gClock.smoothClock);
    if (roundClock == 0 || realTimeAccum == 0) {
        roundClock = realTimeAccum;
    }
}

void advancePhysics(int pause) {
    if (pause || skipNextStep || skipStepAfterIntro || (gGameState != Falling && gGameState != Replaying)) {
        skipNextStep = false;
        skipStepAfterIntro = false;
        return;
    }
    realTimeAccum += frameTime - gClock.previousFrameTime;
    if (realTimeAccum >= roundClock) {
        stepPhysics();
    }
}
