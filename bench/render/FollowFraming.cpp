// follow_framing: how well the follow view keeps the figure in view and clear
// of the overlay, over the sweep's falls. For every push it runs the fall as
// the game shows it with the follow view chosen: the camera settled on the
// standing figure, then camera ticks beside the physics steps (one per step,
// as at full frame rate and in fast-forward, or more per step, as when
// frames come slower than the steps), and the figure's bodies projected to
// the picture at every step, to the end of the fall.
//
//   follow_framing [--model FILE] [--stride N] [--ticks-per-step N]
//
// Prints the smallest clearance (pixels) of any body's disc from the damage
// diagram, from the timeline with its labels and from the picture's edges,
// the share of moments with any overlap, and the falls where the worst were.
// Also prints how many of a fall's impacts the live follow view marks as
// heavy (the big-hit numbers), and how hard the falls' hardest impacts are.
// Exits 1 when a body touches the diagram or the timeline at any moment.
#include "game/GameRound.h"
#include "fall/FallSim.h"
#include "game/BigHit.h"
#include "game/Camera.h"
#include "game/Framing.h"
#include "model/ModelFile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int gTicksPerStep = 1;

struct Worst {
    double clearance = 1e9;
    size_t push = 0;
    int step = 0;
    void note(double value, size_t p, int s) {
        if (value < clearance) {
            clearance = value;
            push = p;
            step = s;
        }
    }
};

struct Tally {
    Worst diagram, timeline, edges;
    long moments = 0;
    long overlapping = 0;  // moments with a body on the diagram or timeline
    long outside = 0;      // moments with a body beyond the picture's edge
    size_t push = 0;
} gTally;

void watchStep(const FallWorld&, int step) {
    for (int i = 0; i < gTicksPerStep; ++i)
        cameraTick();
    const FollowClearance c = followClearance(cameraPose);
    gTally.diagram.note(c.diagram, gTally.push, step);
    gTally.timeline.note(c.timeline, gTally.push, step);
    gTally.edges.note(c.edges, gTally.push, step);
    ++gTally.moments;
    if (c.diagram < 0 || c.timeline < 0)
        ++gTally.overlapping;
    if (c.edges < 0)
        ++gTally.outside;
}

void describe(const char* what, const Worst& w, const std::vector<Push>& pushes) {
    const Push& p = pushes[w.push];
    std::printf("%-9s %8.1f px   (push %zu: part %d heading %.3f pitch %.2f power %.1f, step %d)\n", what, w.clearance,
                w.push, p.part, p.heading, p.pitch, p.power, w.step);
}

}  // namespace

int main(int argc, char** argv) {
    std::string model = VK_FIGURE_FILE;
    size_t stride = 1;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--model") && i + 1 < argc)
            model = argv[++i];
        else if (!std::strcmp(argv[i], "--stride") && i + 1 < argc)
            stride = size_t(std::max(1, std::atoi(argv[++i])));
        else if (!std::strcmp(argv[i], "--ticks-per-step") && i + 1 < argc)
            gTicksPerStep = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: follow_framing [--model FILE] [--stride N] [--ticks-per-step N]\n");
            return 2;
        }
    }
    const std::unique_ptr<const Model> figure(loadModel(model.c_str(), nullptr));
    startGameRound(*figure);
    manualCamera = true;  // nothing reaches the platform layer
    const std::vector<Push> pushes = sweepPushes();
    size_t falls = 0;
    std::vector<int> heavyCounts;
    std::vector<double> hardestHits;
    for (size_t i = 0; i < pushes.size(); i += stride) {
        gTally.push = i;
        // Aiming in the follow view: the camera has settled on the figure.
        setGameState(Aiming);
        startInFollowView();
        fallRound().setStepObserver(watchStep);
        simulateFall(fallRound(), pushes[i]);
        fallRound().setStepObserver(nullptr);
        ++falls;
        int heavy = 0;
        double hardest = 0;
        for (const FallImpact& impact : fallRound().progress().impacts) {
            heavy += impact.damage >= kHeavyImpact;
            hardest = std::max(hardest, impact.damage);
        }
        heavyCounts.push_back(heavy);
        hardestHits.push_back(hardest);
    }
    std::printf("falls %zu, moments %ld, camera ticks per step %d\n", falls, gTally.moments, gTicksPerStep);
    std::printf("smallest clearance:\n");
    describe("diagram", gTally.diagram, pushes);
    describe("timeline", gTally.timeline, pushes);
    describe("edges", gTally.edges, pushes);
    std::printf("moments with a body on the diagram or timeline: %ld (%.3f%%)\n", gTally.overlapping,
                100.0 * double(gTally.overlapping) / double(std::max(1L, gTally.moments)));
    std::printf("moments with a body beyond the picture's edge: %ld (%.3f%%)\n", gTally.outside,
                100.0 * double(gTally.outside) / double(std::max(1L, gTally.moments)));
    auto median = [](auto values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : double(values[values.size() / 2]);
    };
    std::sort(heavyCounts.begin(), heavyCounts.end());
    std::printf("heavy impacts (>= %.0f damage) a fall: median %.0f, 90th percentile %d, none in %ld falls\n",
                kHeavyImpact, median(heavyCounts), heavyCounts.empty() ? 0 : heavyCounts[heavyCounts.size() * 9 / 10],
                long(std::count(heavyCounts.begin(), heavyCounts.end(), 0)));
    std::printf("hardest impact of a fall: median %.0f damage\n", median(hardestHits));
    endGameRound();
    return gTally.overlapping == 0 ? 0 : 1;
}
