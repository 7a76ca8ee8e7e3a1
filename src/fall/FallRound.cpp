#include "fall/FallRound.h"

FallRound::FallRound(const Model& figure, const WorldSettings& settings, const FallHooks& hooks)
    : mHooks(hooks), mWorld(std::make_unique<FallWorld>(figure, settings)) {
    mWorld->setImpactSound(mHooks.impactSound);
}

std::unique_ptr<FallWorld> FallRound::scratchWorld() const {
    return std::make_unique<FallWorld>(mWorld->figure(), mWorld->settings());
}

void FallRound::newWorld() {
    // The new world is built before the old one goes, so the engine stays up
    // between them.
    std::unique_ptr<FallWorld> fresh = scratchWorld();
    fresh->setImpactSound(mHooks.impactSound);
    mWorld = std::move(fresh);
}

void FallRound::setHooks(const FallHooks& hooks) {
    mHooks = hooks;
    mWorld->setImpactSound(mHooks.impactSound);
}

void FallRound::setPaused(bool paused) const {
    if (mHooks.setPaused) {
        mHooks.setPaused(paused);
    }
}

void FallRound::setGameState(GameState state) {
    mState = state;
    switch (state) {
    case Aiming:
        newWorld();
        setPaused(true);
        break;
    case Falling:
        mWorld->push(mPush);
        setPaused(false);
        break;
    case FallOver:
        // A fall that ends while paused (stepped to its end) must not leave
        // the pause over the screens that follow.
        setPaused(false);
        if (mHooks.scoreQualifies && mHooks.scoreQualifies(mWorld->score())) {
            setGameState(NameEntry);
        }
        break;
    case Replaying:
        newWorld();
        mWorld->push(mPush);
        setPaused(false);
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
    if (mHooks.stateChanged) {
        mHooks.stateChanged(mState);
    }
}

void FallRound::step() {
    if (mWorld->step()) {
        setGameState(mState == Falling ? FallOver : RoundOver);
    }
    if (mObserver) {
        mObserver(*mWorld, mWorld->progress().steps);
    }
}

void FallRound::replayFrom(int steps) {
    std::unique_ptr<FallWorld> scratch = scratchWorld();
    scratch->push(mPush);
    bool ended = false;
    while (!ended && scratch->progress().steps < steps) {
        ended = scratch->step();
    }
    scratch->setImpactSound(mHooks.impactSound);
    mWorld = std::move(scratch);
    mState = Replaying;
    setPaused(false);
    if (mHooks.stateChanged) {
        mHooks.stateChanged(mState);
    }
    if (ended) {
        setGameState(RoundOver);
    }
}
