// The game clock, the pacing of the physics against it, and the hooks that
// join the game to the fall core.
#include "game/Round.h"

#include "fall/FallCode.h"
#include "game/Camera.h"
#include "game/Timeline.h"
#include "model/Model.h"
#include "platform/ds.h"
#include "scores/TopScores.h"
#include "scores/WebScores.h"
#include "sound/Sound.h"

#include <SDL/SDL.h>

#include <cstdio>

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
    uint32_t startTicks = 0;  // 0 until the first frame
    double smoothClock = 0;
    uint32_t previousFrameTime = 0;
} gClock;

// Slow motion: real time is divided by the slowdown before it reaches the
// pacing; what is left over carries to the next frame, so no time is lost.
int gSlowdown = 1;
uint32_t gSlowRemainder = 0;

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

// Set when a fall or replay has run to its end inside a physics step; the
// step finishes (last damage sum and smoothing, the round clock) before the
// record is taken and the code printed.
bool gFallEnded = false;

// Every fall and replay that runs to its end prints its code and score on
// standard output, so a code can be copied from a terminal as well as from
// the results card.
void finishFall() {
    recordFall();
    if (!gFallRecord.code.empty()) {
        printf("Fall code: %s  score %u\n", gFallRecord.code.c_str(), gFallRecord.score);
        const std::string url = gWebScores ? gWebScores->shareUrl(gFallRecord.code) : std::string();
        if (!url.empty())
            printf("Watch it on the web: %s\n", url.c_str());
        fflush(stdout);
    }
}

void stateChanged(GameState state) {
    static GameState previous = Intro;
    if ((previous == Falling && state != Falling && state != Aiming) || (previous == Replaying && state == RoundOver)) {
        gFallEnded = true;
    }
    if (state == Aiming) {
        gFallEnded = false;
        forgetFall();
    }
    // Replays are watched from beside the figure; key f or a preset leaves.
    if (state == Replaying && previous != Replaying) {
        setFollowCamera(true);
    }
    previous = state;
    updateMusicForState(state);
}

}  // namespace

void installGameFallHooks() {
    FallHooks hooks;
    hooks.setPaused = setPaused;
    hooks.stateChanged = stateChanged;
    hooks.impactSound = playImpactSound;
    hooks.scoreQualifies = scoreQualifies;
    setFallHooks(hooks);
}

void watchFall(const FallCode& code) {
    if (code.part < 0 || code.part >= kBodyPartCount || !bodyParts[code.part]) {
        return;
    }
    selectedPart = bodyParts[code.part];
    aimHeading = code.heading;
    aimPitch = code.pitch;
    aimPower = code.power;
    // Run it once ahead, silently, so the timeline knows the whole fall.
    recordFallAhead();
    setGameState(Replaying);
}

int replaySlowdown() {
    return gSlowdown;
}

void setReplaySlowdown(int slowdown) {
    if (slowdown == 1 || slowdown == 2 || slowdown == 4 || slowdown == 8) {
        gSlowdown = slowdown;
        gSlowRemainder = 0;
    }
}

void slowerReplay() {
    setReplaySlowdown(gSlowdown < 8 ? gSlowdown * 2 : 8);
}

void fasterReplay() {
    setReplaySlowdown(gSlowdown > 1 ? gSlowdown / 2 : 1);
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
    uint32_t elapsed = frameTime - gClock.previousFrameTime;
    if (gGameState == Replaying && gSlowdown > 1) {
        elapsed += gSlowRemainder;
        gSlowRemainder = elapsed % static_cast<uint32_t>(gSlowdown);
        elapsed /= static_cast<uint32_t>(gSlowdown);
    }
    realTimeAccum += elapsed;
    if (realTimeAccum >= roundClock) {
        stepPhysics();
        if (gFallEnded) {
            gFallEnded = false;
            finishFall();
        }
    }
}
