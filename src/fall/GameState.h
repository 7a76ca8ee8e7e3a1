// The round's seven states, shared by the fall core, the game flow, the
// overlay and the music.
#pragma once

// The values are stored and compared as ints. A round's state is
// FallRound::state() (fall/FallRound.h), changed only through setGameState.
enum GameState : int {
    Intro = 0,      // title sequence
    Aiming = 1,     // figure frozen on the top step, player aims
    Falling = 2,    // push applied, simulation runs
    FallOver = 3,   // fall ended; score checked on entry
    NameEntry = 4,  // score qualified, player types a name
    Replaying = 5,  // the same push simulated again
    RoundOver = 6,  // replay ended or name entered
};
