// The round's state machine on top of one fall: the state (Intro, Aiming,
// Falling, ...), its entry actions, the push the round applies and the world
// the fall runs in, and the hooks through which a program adds to a round
// what only it does.
//
// The game holds the round on screen; the simulator and the score service's
// verifier hold rounds of their own. Aiming and Replaying start over by
// building a new FallWorld, so nothing of an earlier fall can reach the next.
// The hooks do nothing until a program sets them (the game does): the fall
// core links no window, sound or network library.
// One thread per round (see FallWorld.h for why all of a process's worlds
// share one).
#pragma once

#include "fall/FallWorld.h"
#include "fall/GameState.h"
#include "fall/Push.h"

#include <cstdint>
#include <memory>

// What a program adds to a round. Every hook may be null, which does nothing
// (scoreQualifies: nothing qualifies). All are called on the round's thread.
struct FallHooks {
    // Aiming freezes the figure (true); the push sets it moving (false).
    void (*setPaused)(bool paused) = nullptr;
    // After every state change, with the state the round ended up in.
    void (*stateChanged)(GameState state) = nullptr;
    // A damaging impact of a part of sound group 0 (head), 1 (trunk) or 2
    // (limbs), at most one per group every 250 ms of round clock.
    void (*impactSound)(int group) = nullptr;
    // Entering FallOver: true when the score enters a score list, which
    // sends the round on to NameEntry.
    bool (*scoreQualifies)(uint32_t score) = nullptr;
};

class FallRound {
public:
    // A round in Intro with a world of figure (which must outlive the round
    // and is only read) at rest, and the default push.
    explicit FallRound(const Model& figure, const WorldSettings& settings = WorldSettings(),
                       const FallHooks& hooks = FallHooks());
    FallRound(const FallRound&) = delete;
    FallRound& operator=(const FallRound&) = delete;

    const Model& figure() const { return mWorld->figure(); }
    const WorldSettings& settings() const { return mWorld->settings(); }

    // The push that Falling and Replaying apply. Setting it changes nothing
    // else; the fall's own copy (world().pushed()) is the one applied, aim in
    // range.
    void setPush(const Push& push) { mPush = push; }
    const Push& push() const { return mPush; }

    GameState state() const { return mState; }

    // Enters state and runs its entry actions: Aiming builds a new world and
    // freezes the figure, Falling pushes, FallOver checks the score against
    // the lists (and may go on to NameEntry), Replaying builds a new world
    // and pushes again. Then calls the stateChanged hook.
    void setGameState(GameState state);

    // One physics step of the world; when it ends the fall, the round goes
    // on to FallOver (from Falling) or RoundOver (from any other state).
    void step();

    // The world the round's fall runs in.
    FallWorld& world() { return *mWorld; }
    const FallWorld& world() const { return *mWorld; }
    const FallProgress& progress() const { return mWorld->progress(); }
    uint32_t score() const { return mWorld->score(); }

    // A new world of this round's figure and settings, at rest and without
    // hooks: for running a fall on the side (the timeline, the results card).
    std::unique_ptr<FallWorld> scratchWorld() const;

    // Runs the round's push again from its start on a scratch world, at once
    // and without sounds, until steps physics steps have been taken (or the
    // fall ends), then puts that world on screen in Replaying: the state is
    // exactly the one a replay reaches by playing to that moment. The world
    // shown until then is not touched while the scratch world runs.
    void replayFrom(int steps);

    void setHooks(const FallHooks& hooks);
    const FallHooks& hooks() const { return mHooks; }

    // Called after every step (the simulator's --trace). Null for none.
    using StepObserver = void (*)(const FallWorld& world, int step);
    void setStepObserver(StepObserver observer) { mObserver = observer; }

private:
    friend struct FallRoundProbe;  // the tests' way to put a round in a state without its entry actions

    void newWorld();
    void setPaused(bool paused) const;

    FallHooks mHooks;
    std::unique_ptr<FallWorld> mWorld;
    Push mPush;
    GameState mState = Intro;
    StepObserver mObserver = nullptr;
};
