// The round's state, shared by the game flow, the overlay and the sound.
#pragma once

// The seven states of a round; the values are stored and compared as ints.
enum GameState : int {
    Intro = 0,      // title sequence
    Aiming = 1,     // figure frozen on the top step, player aims
    Falling = 2,    // push applied, simulation runs
    FallOver = 3,   // fall ended; score checked on entry
    NameEntry = 4,  // score qualified, player types a name
    Replaying = 5,  // the same push simulated again
    RoundOver = 6,  // replay ended or name entered
};

// Current state; changed only through setGameState (game/Round.h). Main thread.
extern GameState gGameState;
