// One push: the value the player's aim becomes when the figure is pushed.
// The fall applies it, a fall code writes it down, the simulator and the
// score service's verifier run it, the score stores keep it and the score
// form carries its aim. Plain data, any thread.
#pragma once

// The part the game selects before the player picks one ("kroppa"), and the
// likeliest part of a submitted fall.
constexpr int kDefaultPushPart = 4;

struct Push {
    // The part that receives the push: an index into the figure's thirteen
    // parts. A score as submitted names no part (the verifier finds it):
    // where a push is only an aim, the part is left at its default.
    int part = kDefaultPushPart;
    // Heading in the ground plane and pitch, radians.
    double heading = 0;
    double pitch = 0;
    // 0 is the strongest push, 1 the weakest.
    double power = 0;
};
