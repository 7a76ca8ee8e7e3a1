// The simulator's sweep: a grid of pushes run through the fall runner, and the
// figures that say whether the figure tumbles well (the game's vital signs).
// Used by vortenhalsko-sim --sweep, its CTest check and the physics benchmark.
#pragma once

#include "fall/FallSim.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct SweepSummary {
    int falls = 0;
    std::vector<uint32_t> sortedScores;
    uint32_t best = 0;
    std::string bestPush;
    long above40000 = 0;
    double mean = 0;
    double median = 0;
    // Share of falls whose figure touched the ground below the flight: of the
    // pushes aimed within 45 degrees of straight down the flight, and of all.
    int downFalls = 0, downGround = 0, groundFalls = 0;
    // Median score of the down-the-flight pushes at full power (phase 0) over
    // the median at half power (phase 1): does a harder push count?
    double powerRatio = 0;
    FallResult worst;  // largest of each sanity measure at the model's ERP
    int nonFinite = 0;
    int driftOver = 0;  // falls whose widest joint gap passed the limit
    double driftMedian = 0, driftP90 = 0, speedMedian = 0, speedP90 = 0;
    // The same sanity measures with the joints' ERP moved down and up by
    // kErpMargin: the figure must hold with room, not at one lucky value.
    bool marginRun = false;
    FallResult marginWorst;
    int marginNonFinite = 0;
    FallResult standard;  // torso, heading 0, pitch 0, full power
    // The pace of the fall: the standing figure's height (lowest to highest
    // point of its bodies) and the time a free fall of that height takes
    // under the model's gravity; the median round clock, in ms, at the first
    // ground contact of the falls that reach the ground and at the end of
    // every round; the falls that do no damage at all.
    double figureHeight = 0;
    double ownHeightFallTime = 0;
    double medianGroundTime = 0;
    double medianRoundLength = 0;
    int noDamage = 0;

    double downShare() const { return downFalls ? double(downGround) / downFalls : 0; }
    double groundShare() const { return falls ? double(groundFalls) / falls : 0; }
    double noDamageShare() const { return falls ? double(noDamage) / falls : 0; }
    double above40000Share() const { return falls ? double(above40000) / falls : 0; }
};

constexpr double kErpMargin = 0.01;
constexpr double kMinDownGroundShare = 0.55;
constexpr double kMinGroundShare = 0.35;
constexpr double kMinPowerRatio = 1.0;  // a harder push never scores less, on median
constexpr double kMaxJointDrift = 0.1;
constexpr double kMaxSpeed = 100;
constexpr double kMaxSink = 0.1;

// Height of the figure standing in its initial pose, from its lowest to its
// highest point, in world units, measured in a world of its own.
double standingFigureHeight(const Model& figure);

// Where the fall's pace should get to, reported beside the checks but not
// failing them: a figure that falls its own height in 0.9 s (a person takes
// about 0.6), reaches the ground within 7 s of round clock on median, and
// beats the default local list's top entry in 2% of the pushes.
constexpr double kGoalOwnHeightFallTime = 0.9;  // s
constexpr double kGoalMedianGroundTime = 7000;  // ms of round clock
constexpr double kGoalAbove40000Share = 0.02;

// True for a heading within 45 degrees of straight down the flight.
bool aimsDownTheFlight(double heading);

// Every stride-th push of the full grid, starting with the first.
std::vector<Push> sweepGrid(int stride);

// Runs every push on figure with settings (calling each, when set, after its
// fall), then with margin set the whole grid again at ERP - kErpMargin and
// ERP + kErpMargin, and the standard push.
using SweepFallObserver = void (*)(const Push& push, const FallResult& result);
SweepSummary runSweep(const Model& figure, const WorldSettings& settings, const std::vector<Push>& pushes, bool margin,
                      SweepFallObserver each = nullptr);

// The checks of the summary; failures lists, one per line, each that misses.
bool sweepChecksPass(const SweepSummary& s, std::string* failures = nullptr);

// The goals; missed lists, one per line, each that is not reached.
bool sweepGoalsMet(const SweepSummary& s, std::string* missed = nullptr);

// The summary as '#' lines, ending with "# checks=pass" or "# checks=fail".
void printSweepSummary(FILE* out, const SweepSummary& s);
