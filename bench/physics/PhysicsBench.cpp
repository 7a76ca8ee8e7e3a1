// The cost of falls: one whole fall, the simulator's full sweep, and one
// physics step of ours against the bare engine step of the same scene.
//
//   build-*/bin/physics_bench [--benchmark_filter=Step]
//
// Goal: our step within 1.2 x the bare dSpaceCollide + dWorldStep.
#include "fall/FallSim.h"
#include "fall/Fall.h"
#include "Sweep.h"
#include "model/ModelFile.h"
#include "physics/Physics.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

namespace {

constexpr int kStepsPerRun = 200;  // the standard push tumbles for about 300 steps

void setupOnce() {
    static bool done = false;
    if (!done) {
        setupSimulation(loadModel(VK_FIGURE_FILE, nullptr));
        done = true;
    }
}

// The figure reset and pushed as by the standard push, ready to step.
void startStandardFall() {
    selectedPart = bodyParts[4];
    aimHeading = aimPitch = aimPower = 0;
    setGameState(Aiming);
    setGameState(Falling);
}

// The least any step of this scene must do: contacts for touching geoms of
// bodies not joined to each other, then the world step.
void bareNearCallback(void*, dGeomID o1, dGeomID o2) {
    dBodyID b1 = dGeomGetBody(o1);
    dBodyID b2 = dGeomGetBody(o2);
    if (b1 && b2 && dAreConnectedExcluding(b1, b2, dJointTypeContact)) {
        return;
    }
    dContact contacts[50];
    int n = dCollide(o1, o2, 50, &contacts[0].geom, sizeof(dContact));
    for (int i = 0; i < n; ++i) {
        contacts[i].surface.mode = dContactBounce;
        contacts[i].surface.mu = dInfinity;
        contacts[i].surface.bounce = 0.5;
        contacts[i].surface.bounce_vel = 0.1;
        dJointID joint = dJointCreateContact(gWorld, gContactGroup, &contacts[i]);
        dJointAttach(joint, b1, b2);
    }
}

void BM_WholeFall(benchmark::State& state) {
    setupOnce();
    Push standard;
    int steps = 0;
    for (auto _ : state) {
        FallResult r = simulateFall(standard);
        steps = r.steps;
        benchmark::DoNotOptimize(r.score);
    }
    state.counters["steps"] = steps;
}
BENCHMARK(BM_WholeFall)->Unit(benchmark::kMillisecond);

// The longest fall there is: without gravity the pushed figure floats over
// the flight, touches nothing and runs into the 20-second limit (911 steps).
void BM_TwentySecondFall(benchmark::State& state) {
    setupOnce();
    Push floating;
    floating.pitch = 0.3;
    int steps = 0;
    for (auto _ : state) {
        double gravity = gModel->Gravity;
        gModel->Gravity = 0;
        FallResult r = simulateFall(floating);
        gModel->Gravity = gravity;
        steps = r.steps;
    }
    state.counters["steps"] = steps;
}
BENCHMARK(BM_TwentySecondFall)->Unit(benchmark::kMillisecond);

// The full sweep with the ERP margin passes, as vortenhalsko-sim --sweep runs
// it; the vital signs come out as counters and the summary on standard error,
// and a missed check marks the run as failed.
void BM_Sweep(benchmark::State& state) {
    setupOnce();
    const std::vector<Push> pushes = sweepGrid(1);
    for (auto _ : state) {
        SweepSummary s = runSweep(pushes, true);
        state.counters["downGround%"] = 100 * s.downShare();
        state.counters["allGround%"] = 100 * s.groundShare();
        state.counters["powerRatio"] = s.powerRatio;
        state.counters["maxDrift"] = s.worst.maxJointDrift;
        state.counters["marginDrift"] = s.marginWorst.maxJointDrift;
        state.counters["bestOverMedian"] = s.median > 0 ? s.best / s.median : 0;
        state.counters["ownHeightFall_s"] = s.ownHeightFallTime;
        state.counters["medianToGround_s"] = s.medianGroundTime / 1000;
        state.counters["medianRound_s"] = s.medianRoundLength / 1000;
        state.counters["noDamage%"] = 100 * s.noDamageShare();
        state.counters["above40000%"] = 100 * s.above40000Share();
        printSweepSummary(stderr, s);
        std::string failures;
        if (!sweepChecksPass(s, &failures)) {
            state.SkipWithError(("sweep checks missed: " + failures).c_str());
        }
    }
}
BENCHMARK(BM_Sweep)->Unit(benchmark::kSecond)->Iterations(1);

void BM_OurStep(benchmark::State& state) {
    setupOnce();
    for (auto _ : state) {
        state.PauseTiming();
        startStandardFall();
        state.ResumeTiming();
        for (int i = 0; i < kStepsPerRun; ++i) {
            stepPhysics();
        }
    }
    state.SetItemsProcessed(state.iterations() * kStepsPerRun);
}
BENCHMARK(BM_OurStep)->Unit(benchmark::kMillisecond);

void BM_BareEngineStep(benchmark::State& state) {
    setupOnce();
    for (auto _ : state) {
        state.PauseTiming();
        startStandardFall();
        state.ResumeTiming();
        for (int i = 0; i < kStepsPerRun; ++i) {
            dSpaceCollide(gSpace, nullptr, bareNearCallback);
            dWorldStep(gWorld, 0.02);
            dJointGroupEmpty(gContactGroup);
        }
    }
    state.SetItemsProcessed(state.iterations() * kStepsPerRun);
}
BENCHMARK(BM_BareEngineStep)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
