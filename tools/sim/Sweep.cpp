/*
 * Runs a list of pushes through one shared FallRound and condenses their results into a
 * SweepSummary: counts, ground and damage shares, medians and percentiles, and the worst sanity
 * measures. With margin set, it reruns the whole list in fresh rounds at the world ERP shifted
 * down and then up by kErpMargin, keeping only the worst measures. runSweep fills the summary.
 * sweepChecksPass and sweepGoalsMet only read it and list each check or goal that misses, one per
 * line. printSweepSummary writes everything as '#' lines and calls both, goals first. Per-fall
 * results reach callers only through the optional observer, called right after each fall.
 */
#include "Sweep.h"

#include "model/Model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Takes values by value and sorts that copy, so the caller's vector keeps its order. It picks the
// nearest rank by rounding q*(n-1). Example: with 5 values, q 0.9 gives 3.6+0.5, which truncates
// to 4, the largest; q 0.5 gives index 2, the middle one. Empty input yields 0.
template <typename T>
double percentile(std::vector<T> values, double q) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    size_t i = static_cast<size_t>(q * (values.size() - 1) + 0.5);
    // The min keeps the index inside the vector even if q is above 1.
    return static_cast<double>(values[std::min(i, values.size() - 1)]);
}

// Keeps the largest value seen for each measure separately, so the three maxima may come from
// different falls.
void takeWorst(FallResult& worst, const FallResult& r) {
    worst.maxSpeed = std::max(worst.maxSpeed, r.maxSpeed);
    worst.maxJointDrift = std::max(worst.maxJointDrift, r.maxJointDrift);
    worst.maxSink = std::max(worst.maxSink, r.maxSink);
}

// The margin passes: the whole grid at a shifted world ERP, worst measures only.
void runAtErp(const Model& figure, WorldSettings settings, const std::vector<Push>& pushes, double erp,
              SweepSummary& s) {
    // settings arrives by value, so shifting erp here leaves the caller's settings and the main
    // pass untouched. Each margin pass also builds its own FallRound.
    settings.erp = erp;
    FallRound round(figure, settings);
    for (const Push& push : pushes) {
        FallResult r = simulateFall(round, push, true);
        takeWorst(s.marginWorst, r);
        // Only the non-finite count and the worst measures are kept from these passes; their
        // scores are not recorded.
        s.marginNonFinite += r.finite ? 0 : 1;
    }
}

}  // namespace

// Builds a separate FallWorld from the figure and, without stepping it, takes the z span of all
// geoms' bounding boxes. Bodies with no geom are skipped.
double standingFigureHeight(const Model& figure) {
    const FallWorld world(figure);
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (const RagdollBody& body : world.bodies()) {
        if (!body.geom) {
            continue;
        }
        dReal box[6];  // min x, max x, min y, max y, min z, max z
        dGeomGetAABB(body.geom, box);
        low = std::min(low, static_cast<double>(box[4]));
        high = std::max(high, static_cast<double>(box[5]));
    }
    // With no geoms, low stays at +infinity and high at -infinity, so this test returns 0 instead
    // of a negative or infinite height.
    return high > low ? high - low : 0;
}

bool aimsDownTheFlight(double heading) {
    // remainder brings any heading into -pi..pi. Example: 7.0 becomes 7.0 - 2pi, about 0.717 rad
    // or 41 degrees, which counts as down the flight.
    double h = std::remainder(heading, 2 * M_PI);  // -pi..pi, 0 straight down the flight
    // The 1e-9 slack keeps headings at exactly ±pi/4, whose stored values carry rounding, on the
    // accepted side.
    return std::fabs(h) <= M_PI / 4 + 1e-9;
}

// A stride of 1 or less returns the whole grid unchanged. Example: stride 3 on a grid of 10 keeps
// indices 0, 3, 6 and 9.
std::vector<Push> sweepGrid(int stride) {
    std::vector<Push> all = sweepPushes();
    if (stride <= 1) {
        return all;
    }
    std::vector<Push> some;
    for (size_t i = 0; i < all.size(); i += stride) {
        some.push_back(all[i]);
    }
    return some;
}

SweepSummary runSweep(const Model& figure, const WorldSettings& settings, const std::vector<Push>& pushes, bool margin,
                      SweepFallObserver each) {
    SweepSummary s;
    std::vector<double> drifts, speeds;
    std::vector<uint32_t> fullPower, halfPower, groundTimes, roundLengths;
    s.figureHeight = standingFigureHeight(figure);
    // Free-fall time from h = g t²/2, so t = sqrt(2h/g). Example: a figure 1.8 tall under gravity
    // 9.81 takes about 0.61 s. Zero or negative gravity gives 0.
    s.ownHeightFallTime = figure.Gravity > 0 ? std::sqrt(2 * s.figureHeight / figure.Gravity) : 0;
    // One round serves every push of the main pass and also the final standard push.
    FallRound round(figure, settings);
    for (const Push& push : pushes) {
        FallResult r = simulateFall(round, push, true);
        if (each) {
            each(push, r);
        }
        ++s.falls;
        // Scores are collected unsorted here and sorted once after the loop.
        s.sortedScores.push_back(r.score);
        s.mean += r.score;
        s.above40000 += r.score > 40000 ? 1 : 0;
        // A groundContactTime of 0 means the fall never touched the ground. Only nonzero times
        // enter the median ground time.
        bool ground = r.groundContactTime != 0;
        s.groundFalls += ground ? 1 : 0;
        if (ground) {
            groundTimes.push_back(r.groundContactTime);
        }
        roundLengths.push_back(r.roundClock);
        bool hurt = false;
        // A fall counts as undamaged only when no part's damage is above zero.
        for (double d : r.damage) {
            hurt = hurt || d > 0;
        }
        s.noDamage += hurt ? 0 : 1;
        if (aimsDownTheFlight(push.heading)) {
            ++s.downFalls;
            s.downGround += ground ? 1 : 0;
            // Power 0 is the strongest push and 1 the weakest, as --power describes. Pushes at any
            // other power are left out of the ratio.
            if (push.power == 0) {
                fullPower.push_back(r.score);
            } else if (push.power == 1) {
                halfPower.push_back(r.score);
            }
        }
        drifts.push_back(r.maxJointDrift);
        speeds.push_back(r.maxSpeed);
        takeWorst(s.worst, r);
        s.nonFinite += r.finite ? 0 : 1;
        s.driftOver += r.maxJointDrift >= kMaxJointDrift ? 1 : 0;
        // Strict > keeps the first push that reaches the top score when several tie. The push is
        // stored as text, so the summary needs no Push of its own.
        if (r.score > s.best) {
            s.best = r.score;
            char text[160];
            snprintf(text, sizeof text, "%s heading %.4f pitch %.2f power %.2f", kBodyPartTable[push.part].name,
                     push.heading, push.pitch, push.power);
            s.bestPush = text;
        }
    }
    std::sort(s.sortedScores.begin(), s.sortedScores.end());
    // With no falls, mean stays 0 rather than being divided by zero.
    if (s.falls > 0) {
        s.mean /= s.falls;
    }
    s.median = percentile(s.sortedScores, 0.5);
    double full = percentile(fullPower, 0.5), half = percentile(halfPower, 0.5);
    // Example: medians of 30000 at full power and 20000 at half give 1.5. When the half-power
    // median is 0, a positive full-power median makes the ratio infinite, and zero for both gives
    // 0.
    s.powerRatio = half > 0 ? full / half : (full > 0 ? std::numeric_limits<double>::infinity() : 0);
    s.driftMedian = percentile(drifts, 0.5);
    s.driftP90 = percentile(drifts, 0.9);
    s.speedMedian = percentile(speeds, 0.5);
    s.speedP90 = percentile(speeds, 0.9);
    s.medianGroundTime = percentile(groundTimes, 0.5);
    s.medianRoundLength = percentile(roundLengths, 0.5);
    if (margin) {
        s.marginRun = true;
        // A negative erp in settings selects the model's own ERP. The passes then run at that
        // value ±kErpMargin; for 0.2 they run at 0.19 and 0.21.
        const double erp = settings.erp < 0 ? figure.ERP : settings.erp;
        runAtErp(figure, settings, pushes, erp - kErpMargin, s);
        runAtErp(figure, settings, pushes, erp + kErpMargin, s);
    }
    // The standard push is a default-constructed Push, run last on the shared round, after any
    // margin passes.
    s.standard = simulateFall(round, Push(), true);
    return s;
}

// Each failed test appends its message and a newline to missed. The messages spell out the limits'
// values, so they must change together with the constants in Sweep.h.
bool sweepChecksPass(const SweepSummary& s, std::string* failures) {
    std::string missed;
    auto check = [&missed](bool ok, const char* what) {
        if (!ok) {
            missed += what;
            missed += '\n';
        }
    };
    check(s.falls > 0, "no falls were run");
    check(s.nonFinite == 0, "a body's state went non-finite");
    check(s.worst.maxSpeed < kMaxSpeed, "a body flew at 100 units/s or more");
    check(s.worst.maxJointDrift < kMaxJointDrift, "a joint opened 0.1 or more");
    check(s.worst.maxSink <= kMaxSink, "a body ended sunk more than 0.1 into the scene");
    // The margin checks apply only when runSweep ran the margin passes; sink is not checked at the
    // shifted ERPs.
    if (s.marginRun) {
        check(s.marginNonFinite == 0, "at ERP +-0.01 a body's state went non-finite");
        check(s.marginWorst.maxSpeed < kMaxSpeed, "at ERP +-0.01 a body flew at 100 units/s or more");
        check(s.marginWorst.maxJointDrift < kMaxJointDrift, "at ERP +-0.01 a joint opened 0.1 or more");
    }
    check(s.downShare() >= kMinDownGroundShare, "under 55% of the pushes down the flight reach the ground");
    check(s.groundShare() >= kMinGroundShare, "under 35% of all falls reach the ground");
    check(s.powerRatio >= kMinPowerRatio, "full power scores less than half power down the flight (median)");
    // Example: with a median of 12000, the best fall must reach 36000.
    check(s.best >= 3 * s.median, "the best fall scores under 3x the median");
    check(s.above40000 > 0, "no fall scores over 40000");
    check(s.standard.groundContactTime != 0, "the standard push does not reach the ground");
    // The standard push must score from 10000 to 200000, both ends included.
    check(s.standard.score >= 10000 && s.standard.score <= 200000, "the standard push scores outside 10000-200000");
    if (failures) {
        *failures = missed;
    }
    return missed.empty();
}

// Uses the same one-line-per-miss form as the checks. Goals never change sweepChecksPass's result
// or the sweep's exit status.
bool sweepGoalsMet(const SweepSummary& s, std::string* missed) {
    std::string list;
    auto goal = [&list](bool met, const char* what) {
        if (!met) {
            list += what;
            list += '\n';
        }
    };
    goal(s.ownHeightFallTime <= kGoalOwnHeightFallTime, "the figure falls its own height in over 0.9 s");
    // With no ground falls the median ground time stays 0, so groundFalls > 0 is needed to keep
    // that case from counting as met.
    goal(s.groundFalls > 0 && s.medianGroundTime <= kGoalMedianGroundTime,
         "the falls that reach the ground take a median of over 7 s of round clock");
    goal(s.above40000Share() >= kGoalAbove40000Share, "under 2% of the falls score over 40000");
    if (missed) {
        *missed = list;
    }
    return list.empty();
}

namespace {

// Prints each newline-ended line with the prefix in front. Its callers pass text built by check or
// goal, where every line ends in '\n'. Empty text prints nothing.
void printLines(FILE* out, const char* prefix, const std::string& lines) {
    size_t start = 0;
    while (start < lines.size()) {
        size_t end = lines.find('\n', start);
        fprintf(out, "%s%s\n", prefix, lines.substr(start, end - start).c_str());
        start = end + 1;
    }
}

}  // namespace

// An empty score list prints only falls=0 and checks=fail, agreeing with the falls > 0 check;
// goals are not printed then.
void printSweepSummary(FILE* out, const SweepSummary& s) {
    const std::vector<uint32_t>& v = s.sortedScores;
    if (v.empty()) {
        fprintf(out, "# falls=0\n# checks=fail\n");
        return;
    }
    fprintf(out, "# falls=%d min=%u p10=%.0f p25=%.0f median=%.0f mean=%.0f p75=%.0f p90=%.0f max=%u\n", s.falls,
            v.front(), percentile(v, 0.1), percentile(v, 0.25), s.median, s.mean, percentile(v, 0.75),
            percentile(v, 0.9), v.back());
    // The best/median ratio prints as 0 when the median is 0, avoiding a division by zero.
    fprintf(out, "# best/median=%.2f above40000=%ld best: %s\n", s.median > 0 ? s.best / s.median : 0.0, s.above40000,
            s.bestPush.c_str());
    fprintf(out, "# ground down the flight=%.1f%% (%d of %d) all falls=%.1f%% (%d of %d)\n", 100 * s.downShare(),
            s.downGround, s.downFalls, 100 * s.groundShare(), s.groundFalls, s.falls);
    // The round-clock medians are kept in ms and divided by 1000 here to print seconds.
    fprintf(out,
            "# pace: figure %.2f tall falls its own height in %.2f s; to the ground in a median %.2f s of round clock;"
            " rounds last a median %.2f s\n",
            s.figureHeight, s.ownHeightFallTime, s.medianGroundTime / 1000, s.medianRoundLength / 1000);
    fprintf(out, "# no damage in %.1f%% (%d of %d); above 40000 in %.1f%% (%ld of %d)\n", 100 * s.noDamageShare(),
            s.noDamage, s.falls, 100 * s.above40000Share(), s.above40000, s.falls);
    fprintf(out, "# power ratio (median down the flight, full / half power)=%.2f\n", s.powerRatio);
    fprintf(out, "# standard push: score=%u groundContactTime=%u steps=%d\n", s.standard.score,
            s.standard.groundContactTime, s.standard.steps);
    fprintf(out, "# nonFinite=%d maxSpeed=%.3f maxJointDrift=%.4f maxSink=%.4f\n", s.nonFinite, s.worst.maxSpeed,
            s.worst.maxJointDrift, s.worst.maxSink);
    if (s.marginRun) {
        fprintf(out, "# at ERP +-%.2f: nonFinite=%d maxSpeed=%.3f maxJointDrift=%.4f\n", kErpMargin, s.marginNonFinite,
                s.marginWorst.maxSpeed, s.marginWorst.maxJointDrift);
    } else {
        fprintf(out, "# at ERP +-%.2f: not run\n", kErpMargin);
    }
    fprintf(out,
            "# per fall: maxJointDrift median=%.3f p90=%.3f, over 0.1 in %d falls; maxSpeed median=%.1f p90=%.1f\n",
            s.driftMedian, s.driftP90, s.driftOver, s.speedMedian, s.speedP90);
    std::string goals;
    // Goals are printed before checks, so the output ends with the "# checks=" line that Sweep.h
    // promises.
    bool met = sweepGoalsMet(s, &goals);
    printLines(out, "# goal missed: ", goals);
    fprintf(out, "# goals=%s\n", met ? "met" : "missed");
    std::string failures;
    bool ok = sweepChecksPass(s, &failures);
    printLines(out, "# missed: ", failures);
    fprintf(out, "# checks=%s\n", ok ? "pass" : "fail");
}
