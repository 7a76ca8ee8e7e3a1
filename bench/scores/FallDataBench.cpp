// Fall data for the web pages against a plain run of the same falls: for
// every 13th push of the tuning grid (72 falls of all parts, headings,
// pitches and powers), the time of simulateFall and of what the service's
// fall process does for a page (recordFallData, then gzip), and the
// compressed size. Run from build/bin (it reads vortenhalsko.dat there).
// Goals: a typical fall's data at most 150 kB compressed; producing it at
// most 1.3 times a plain run.
#include "FallData.h"
#include "FallVerifier.h"
#include "fall/Fall.h"
#include "fall/FallCode.h"
#include "fall/FallSim.h"
#include "model/Model.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const char* archive = argc > 1 ? argv[1] : "vortenhalsko.dat";
    std::string hash, error;
    std::unique_ptr<Model> model = readFigure(archive, hash, error);
    if (!model) {
        std::fprintf(stderr, "fall_data_bench: %s\n", error.c_str());
        return 1;
    }
    const uint32_t figure = figurePrint(*model);
    setupSimulation(model.release());
    using Clock = std::chrono::steady_clock;
    std::vector<size_t> sizes;
    std::vector<int> steps;
    double plainSeconds = 0, dataSeconds = 0;
    const std::vector<Push> grid = sweepPushes();
    for (size_t i = 0; i < grid.size(); i += 13) {
        const Push& push = grid[i];
        Push code;
        code.part = push.part;
        code.heading = push.heading;
        code.pitch = push.pitch;
        code.power = push.power;
        normalizeAim(code.heading, code.pitch, code.power);
        // Each measured twice, in both orders, so caches favour neither.
        for (int round = 0; round < 2; ++round) {
            auto t0 = Clock::now();
            FallResult plain = simulateFall(push);
            auto t1 = Clock::now();
            std::string data = gzipBytes(recordFallData(code, figure));
            auto t2 = Clock::now();
            plainSeconds += std::chrono::duration<double>(t1 - t0).count();
            dataSeconds += std::chrono::duration<double>(t2 - t1).count();
            if (round == 0) {
                sizes.push_back(data.size());
                steps.push_back(plain.steps);
            }
        }
    }
    teardownSimulation();
    std::vector<size_t> sorted = sizes;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> sortedSteps = steps;
    std::sort(sortedSteps.begin(), sortedSteps.end());
    std::printf("falls: %zu, steps median %d, longest %d\n", sizes.size(), sortedSteps[sortedSteps.size() / 2],
                sortedSteps.back());
    std::printf("fall data, gzip: median %.1f kB, 90th percentile %.1f kB, largest %.1f kB (goal: typical <= 150)\n",
                sorted[sorted.size() / 2] / 1000.0, sorted[sorted.size() * 9 / 10] / 1000.0, sorted.back() / 1000.0);
    std::printf("time: plain runs %.3f s, fall data %.3f s: %.2fx a plain run (goal: <= 1.3x)\n", plainSeconds,
                dataSeconds, dataSeconds / plainSeconds);
    return 0;
}
