// The big hit made visible: a short damage number rises from the body part
// at each heavy impact. In the live fall it shows while the follow view is
// on, for impacts of at least kHeavyImpact damage (the hardest is known only
// at the end); in replays, in any view, for the hardest impacts of the fall.
// Presentation only: it reads the fall and changes nothing of it. Main
// thread only; drawing needs the window (inside the overlay's 2D pass).
#pragma once

#include <vector>

// Damage from which an impact of the live fall counts as heavy.
constexpr double kHeavyImpact = 1000;
// How many of a replayed fall's hardest impacts are marked.
constexpr int kReplayBigHits = 3;
// How long a number rises, in physics steps of the fall (about 0.9 s).
constexpr int kBigHitSteps = 40;

// One rising number: the impact's step (since the push), the part (index
// 0..12), where the part was, its damage, and whether it is the
// hardest impact of a replayed fall.
struct BigHitMark {
    int step = 0;
    int part = -1;
    double position[3] = {0, 0, 0};
    double damage = 0;
    bool hardest = false;
};

// The numbers showing at the fall's present moment (the round's steps), oldest
// first; none outside Falling and Replaying.
std::vector<BigHitMark> bigHitMarks();

// Draws them over the scene, each rising from where its part was hit.
void drawBigHits();
