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

#include <algorithm>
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

constexpr uint32_t kStepClock = 22;  // round clock of one physics step

// Slow motion: real time is divided by the slowdown before it reaches the
// pacing; what is left over carries to the next frame, so no time is lost.
int gSlowdown = 1;
uint32_t gSlowRemainder = 0;
bool gSpeedChosen = false;  // the speed keys were used in this replay

// The hardest impact's slow motion: a quarter second of the fall either side.
constexpr int kBigHitWindowSteps = 11;
bool gBigHitSlow = true;

// Fast-forward, and the most steps one frame takes with it (about 3 ms of
// physics), so a stalled frame does not turn into a longer stall.
bool gFastForward = false;
constexpr int kMostStepsPerFrame = 40;
uint32_t gCameraLead = 0;  // fall time fast-forward added to the camera's clock

// The pace the last stepping frame ran at: the slowdown, 0 for fast-forward.
int gLastPace = 1;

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
    // A fall or replay starting (or run again for a jump) has not ended, whatever
    // ended before it outside the game's own steps.
    if (state == Falling || state == Replaying)
        gFallEnded = false;
    // Replays are watched from beside the figure, cut straight to it; key f
    // or a preset leaves. A new round goes back to the view the player chose.
    if (state == Replaying && previous != Replaying) {
        gSpeedChosen = false;
        setFollowCamera(true);
        snapFollowCamera();
    }
    if (state == Aiming)
        returnToChosenView();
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

void watchFall(const Push& code) {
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
    gSpeedChosen = true;
}

void fasterReplay() {
    setReplaySlowdown(gSlowdown > 1 ? gSlowdown / 2 : 1);
    gSpeedChosen = true;
}

bool bigHitSlowMotion() {
    return gBigHitSlow;
}

void setBigHitSlowMotion(bool on) {
    gBigHitSlow = on;
}

bool inBigHitSlowMotion() {
    if (!gBigHitSlow || gSpeedChosen || gFastForward || gGameState != Replaying)
        return false;
    const FallImpact* big = biggestHit();
    if (!big)
        return false;
    const int next = gFall.steps + 1;  // the step the pacing waits for
    return next >= big->step - kBigHitWindowSteps && next <= big->step + kBigHitWindowSteps;
}

int currentSlowdown() {
    if (gGameState != Replaying)
        return 1;
    return inBigHitSlowMotion() && gSlowdown < kBigHitSlowdown ? kBigHitSlowdown : gSlowdown;
}

void setFastForward(bool on) {
    gFastForward = on;
}

bool fastForward() {
    return gFastForward;
}

uint32_t cameraClock() {
    return frameTime + gCameraLead;
}

int frameInterval(int pause) {
    constexpr int kTitleMs = 80;  // the credits rise 0.025 pixels a millisecond: 2 a frame
    constexpr int kCalmMs = 33;
    if (manualCamera)
        return 0;
    switch (gGameState) {
    case Intro:
        return kTitleMs;
    case Aiming:
        return 0;
    case Falling:
    case Replaying:
        return pause && !fastForward() ? kCalmMs : 0;
    default:
        return kCalmMs;
    }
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

namespace {

bool fallRunning() {
    return gGameState == Falling || gGameState == Replaying;
}

// One physics step the player is shown (or, without sound, one skipped over),
// and the end of the fall when it came.
void takeStep(bool withSound) {
    if (withSound) {
        stepPhysics();
    } else {
        const FallHooks hooks = fallHooks();
        FallHooks quiet = hooks;
        quiet.impactSound = nullptr;
        setFallHooks(quiet);
        stepPhysics();
        setFallHooks(hooks);
    }
    if (gFallEnded) {
        gFallEnded = false;
        finishFall();
    }
}

}  // namespace

void runFallToEnd() {
    while (fallRunning())
        takeStep(false);
}

void advancePhysics(int pause) {
    if (pause || skipNextStep || skipStepAfterIntro || !fallRunning()) {
        skipNextStep = false;
        skipStepAfterIntro = false;
        return;
    }
    uint32_t elapsed = frameTime - gClock.previousFrameTime;
    const int pace = gFastForward ? 0 : currentSlowdown();
    if (pace != gLastPace) {
        // A new pace starts from where the fall is, not from time banked
        // at the old one.
        if (realTimeAccum > roundClock)
            realTimeAccum = roundClock;
        gSlowRemainder = 0;
        gLastPace = pace;
    }
    if (pace == 0) {
        realTimeAccum += elapsed * kFastForward;
        gCameraLead += elapsed * (kFastForward - 1);
        int due = 0;
        if (realTimeAccum >= roundClock)
            due = int(std::min<uint32_t>((realTimeAccum - roundClock) / kStepClock + 1, kMostStepsPerFrame));
        for (int i = 0; i < due && fallRunning(); ++i)
            takeStep(i == due - 1);
        if (realTimeAccum > roundClock)
            realTimeAccum = roundClock;
        return;
    }
    if (pace > 1) {
        elapsed += gSlowRemainder;
        gSlowRemainder = elapsed % static_cast<uint32_t>(pace);
        elapsed /= static_cast<uint32_t>(pace);
    }
    realTimeAccum += elapsed;
    if (realTimeAccum >= roundClock) {
        takeStep(true);
        // At 1x a slow frame rate banks time (the step rule's own pacing); in
        // slow motion it slows the replay instead.
        if (pace > 1 && realTimeAccum > roundClock)
            realTimeAccum = roundClock;
    }
}
