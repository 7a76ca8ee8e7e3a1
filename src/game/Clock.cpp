// The game clock, the pacing of the physics against it, and the hooks that
// join the game to the fall core.
#include "game/Round.h"

#include "platform/ds.h"
#include "scores/TopScores.h"
#include "scores/WebScores.h"
#include "sound/Sound.h"

#include <SDL/SDL.h>

uint32_t frameTime = 0;
bool skipNextStep = false;
bool skipStepAfterIntro = false;

namespace {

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

void setPaused(bool paused) {
    dsSetPaused(paused ? 1 : 0);
}

bool scoreQualifies(uint32_t score) {
    if (gTopScores && score > static_cast<uint32_t>(gTopScores->getLowestScore())) {
        return true;
    }
    uint32_t online = gWebScores ? static_cast<uint32_t>(gWebScores->getRankScore(10)) : 0;
    return online != 0 && score > online;
}

} // namespace

void installGameFallHooks() {
    FallHooks hooks;
    hooks.setPaused = setPaused;
    hooks.stateChanged = updateMusicForState;
    hooks.impactSound = playImpactSound;
    hooks.scoreQualifies = scoreQualifies;
    setFallHooks(hooks);
}

void setTickSource(TickSource source) {
    gClock.ticks = source ? source : sdlTicks;
}

void resetGameClock() {
    gClock.startTicks = 0;
    gClock.smoothClock = 0;
    gClock.previousFrameTime = 0;
    frameTime = 0;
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
