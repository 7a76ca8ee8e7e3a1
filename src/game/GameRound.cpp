/*
 * Holds the one game round in a file-local unique_ptr, next to the hooks that each new round is
 * given. The free functions reach the round through gameRound(), which asserts that it exists.
 * startGameRound replaces any earlier round with a fresh value, and endGameRound drops it.
 * gameState and selectedBody answer Intro and null when there is no round, rather than asserting.
 * setGameRoundHooks stores hooks for later rounds and also passes them to a live one.
 */
#include "game/GameRound.h"

#include "model/Model.h"

#include <cassert>
#include <memory>

namespace {

FallHooks gHooks;
std::unique_ptr<GameRound> gRound;

}  // namespace

GameRound::GameRound(const Model& figure, const FallHooks& hooks) : round(figure, WorldSettings(), hooks) {
    selected = figure.part(kDefaultPushPart);
}

void startGameRound(const Model& figure) {
    gRound = std::make_unique<GameRound>(figure, gHooks);
}

void endGameRound() {
    gRound.reset();
}

bool gameRoundStarted() {
    return gRound != nullptr;
}

GameRound& gameRound() {
    assert(gRound && "startGameRound first");
    return *gRound;
}

FallRound& fallRound() {
    return gameRound().round;
}

const FallWorld& fallWorld() {
    return gameRound().round.world();
}

const Model& gameFigure() {
    return gameRound().round.figure();
}

GameState gameState() {
    return gRound ? gRound->round.state() : Intro;
}

void setGameState(GameState state) {
    GameRound& g = gameRound();
    if (state == Falling) {
        // The push is taken from the aim here, before the state changes, so the fall applies the
        // aim as it stands at this moment.
        g.round.setPush(pushOfAim());
    }
    // A new round, fall or replay is paced from its start.
    if (state == Aiming || state == Falling || state == Replaying) {
        g.realTimeAccum = 0;
    }
    g.round.setGameState(state);
}

Push& gameAim() {
    return gameRound().aim;
}

const Body*& selectedPart() {
    return gameRound().selected;
}

const Body* selectedBody() {
    return gRound ? gRound->selected : nullptr;
}

Push pushOfAim() {
    const GameRound& g = gameRound();
    Push push = g.aim;
    // A null selection gives part -1, so nothing is pushed.
    push.part = g.selected ? g.selected->partIndex : -1;
    return push;
}

void setGameRoundHooks(const FallHooks& hooks) {
    gHooks = hooks;
    if (gRound) {
        gRound->round.setHooks(hooks);
    }
}
