// The round on screen and what the game keeps beside it: the player's aim
// (the game's own until the push hands it to the round), the record of the
// last fall for the timeline and the results card, and the pacing's and the
// hooks' memory of the round so far. All of it is one value, and a new round
// of the game (start-up, a test) is a new value: nothing is reset by hand.
// Main thread only.
#pragma once

#include "fall/FallRound.h"
#include "fall/Push.h"

#include <cstdint>
#include <string>
#include <vector>

class Body;
class Model;

// The record of the fall of the current push, kept from its end (or from a
// silent run ahead when a fall is watched from its code) until a new round.
struct FallRecord {
    bool known = false;
    int steps = 0;  // physics steps from the push to the end
    std::vector<FallImpact> impacts;
    int lowestStep = 12;
    uint32_t airTime = 0;
    uint32_t score = 0;
    std::string code;
};

struct GameRound {
    explicit GameRound(const Model& figure, const FallHooks& hooks);

    // The round: its state, the push it applies and the world on screen.
    FallRound round;
    // The player's aim: the selected body of the figure (the torso at first;
    // null for none), and heading, pitch and power (while aiming, the power
    // bar's pulse, set each frame). The push names the selected body's part:
    // a body that is none of the 13 parts is pushed by nothing, since no fall
    // code could name that push.
    const Body* selected = nullptr;
    Push aim;
    FallRecord record;
    // Set when a fall or replay has run to its end inside a physics step; the
    // step finishes before the record is taken and the code printed.
    bool fallEnded = false;
    // The state the game last heard of from the round.
    GameState previous = Intro;
    // Smoothed real time (ms) accumulated since the push while stepping is
    // allowed; the pacing steps the physics when it catches up with the
    // round clock.
    uint32_t realTimeAccum = 0;
};

// Starts the game's round afresh for figure (which must outlive it): state
// Intro, the torso selected, a zero aim, no record, the game's hooks when
// installGameFallHooks has installed them.
void startGameRound(const Model& figure);
// Ends it (the figure is about to go).
void endGameRound();
bool gameRoundStarted();

// The game's round; startGameRound first.
GameRound& gameRound();
FallRound& fallRound();
const FallWorld& fallWorld();
const Model& gameFigure();

// The round's state, and the way the game changes it: as the round's
// setGameState, except that entering Falling first hands the player's aim
// to the round as its push, and that Aiming, Falling and Replaying start the
// pacing afresh (realTimeAccum 0).
GameState gameState();
void setGameState(GameState state);

// The player's aim, and the body selected (which part aim() pushes is the
// selected body's).
Push& gameAim();
const Body*& selectedPart();
const Body* selectedBody();
// The push the aim makes now: the selected body's part (-1 for none) and
// the aim's heading, pitch and power.
Push pushOfAim();

// The hooks every round of the game gets (installGameFallHooks sets them).
void setGameRoundHooks(const FallHooks& hooks);
