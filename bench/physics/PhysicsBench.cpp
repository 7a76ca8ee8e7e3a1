// The cost of falls: one whole fall through FallWorld, the simulator's full
// sweep, and one physics step of ours against the bare engine step of the
// same scene.
//
//   build-*/bin/physics_bench [--benchmark_filter=Step]
//
// Goals: a whole fall costs no more than 1.05 x what it cost before falls
// became values (BM_WholeFall: 24.4 ms of CPU at df461c2 on the 2-core
// build machine, see the README); our step within 1.2 x the bare engine
// scene (BM_BareOdeStep: the same bodies, joints, stairs and contacts built
// and stepped with nothing of ours: no damage, no clocks, no record).
#include "fall/FallRound.h"
#include "fall/FallSim.h"
#include "fall/FallWorld.h"
#include "Sweep.h"
#include "model/Model.h"
#include "model/ModelFile.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kStepsPerRun = 200;  // the standard push tumbles for about 300 steps

const Model& figure() {
    static const std::unique_ptr<const Model> model(loadModel(VK_FIGURE_FILE, nullptr));
    return *model;
}

// The figure without gravity: a copy of its own, so the shared one stays as read.
const Model& floatingFigure() {
    static const std::unique_ptr<const Model> model([] {
        Model* m = loadModel(VK_FIGURE_FILE, nullptr);
        m->Gravity = 0;
        return m;
    }());
    return *model;
}

// The same scene with bare ODE: the ground, the twelve steps and the landing,
// and the figure's bodies and joints as FallWorld builds them, in the same
// order, pushed as the standard push pushes; contacts for touching geoms of
// bodies not joined to each other, then the world step.
struct BareScene {
    dWorldID world;
    dSpaceID space;
    dJointGroupID contacts;
    std::vector<dBodyID> bodies;

    explicit BareScene(const Model& m) {
        dInitODE();
        world = dWorldCreate();
        space = dHashSpaceCreate(nullptr);
        contacts = dJointGroupCreate(0);
        dCreatePlane(space, 0, 0, 1, 0);
        for (int i = 1; i <= 12; ++i)
            dGeomSetPosition(dCreateBox(space, 1.5 * i + 15, 1, i), 0, 10 - i, i / 2.0);
        dGeomSetPosition(dCreateBox(space, 37, 10, 12.5), 0, -7.5, 6.25);
        dWorldSetGravity(world, 0, 0, -m.Gravity);
        dWorldSetERP(world, m.ERP);
        dWorldSetCFM(world, m.CFM);
        dWorldSetAngularDamping(world, 0.5);
        dWorldSetAngularDampingThreshold(world, 16);
        const double offset[3] = {-2, -2, 12.025};
        const double k = M_PI / 180;
        std::vector<std::pair<uint32_t, dBodyID>> ids;
        for (const auto& [id, b] : m.mBodies) {
            dBodyID body = dBodyCreate(world);
            dBodySetPosition(body, b->Position[0] + offset[0], b->Position[1] + offset[1], b->Position[2] + offset[2]);
            dMatrix3 R;
            dRFromEulerAngles(R, b->Rotation[0] * k, -b->Rotation[2] * k, b->Rotation[1] * k);
            dBodySetRotation(body, R);
            dMass mass;
            dGeomID geom;
            if (b->Shape == ShapeBall) {
                dMassSetSphere(&mass, 5, b->BallDiameter);
                geom = dCreateSphere(space, b->BallDiameter);
            } else {
                dMassSetBox(&mass, 5, b->BoxDimensions[0], b->BoxDimensions[1], b->BoxDimensions[2]);
                geom = dCreateBox(space, b->BoxDimensions[0], b->BoxDimensions[1], b->BoxDimensions[2]);
            }
            dMassAdjust(&mass, b->Mass);
            dBodySetMass(body, &mass);
            dGeomSetBody(geom, body);
            bodies.push_back(body);
            ids.push_back({id, body});
        }
        auto bodyOf = [&](uint32_t id) -> dBodyID {
            for (const auto& [i, body] : ids)
                if (i == id)
                    return body;
            return nullptr;
        };
        for (const auto& [id, j] : m.mRevoluteJoints) {
            dJointID joint = dJointCreateHinge(world, nullptr);
            dJointAttach(joint, bodyOf(j->Body1), bodyOf(j->Body2));
            dJointSetHingeAnchor(joint, j->Position[0] + offset[0], j->Position[1] + offset[1],
                                 j->Position[2] + offset[2]);
            const double yaw = j->Rotation[0] * k, pitch = j->Rotation[1] * k;
            dJointSetHingeAxis(joint, -cos(yaw) * cos(pitch), sin(yaw), -cos(yaw) * sin(pitch));
            if (j->LoStopFlag)
                dJointSetHingeParam(joint, dParamLoStop, j->LoStopValue * k);
            if (j->HiStopFlag)
                dJointSetHingeParam(joint, dParamHiStop, j->HiStopValue * k);
            if (j->LoStopFlag || j->HiStopFlag) {
                dJointSetHingeParam(joint, dParamStopERP, 0.7);
                dJointSetHingeParam(joint, dParamStopCFM, 0.3);
            }
        }
        for (const auto& [id, j] : m.mSphericalJoints) {
            dJointID joint = dJointCreateBall(world, nullptr);
            dJointAttach(joint, bodyOf(j->Body1), bodyOf(j->Body2));
            dJointSetBallAnchor(joint, j->Position[0] + offset[0], j->Position[1] + offset[1],
                                j->Position[2] + offset[2]);
        }
        // The standard push: the torso, heading 0, pitch 0, full power.
        dBodyAddForce(bodyOf(m.part(kDefaultPushPart)->ID), 12288 * std::cos(M_PI / 2), 12288 * std::sin(M_PI / 2), 0);
    }
    ~BareScene() {
        dJointGroupDestroy(contacts);
        dSpaceDestroy(space);
        dWorldDestroy(world);
        dCloseODE();
    }
    BareScene(const BareScene&) = delete;
    BareScene& operator=(const BareScene&) = delete;

    void step() {
        dSpaceCollide(space, this, nearCallback);
        dWorldStep(world, 0.02);
        dJointGroupEmpty(contacts);
    }
    static void nearCallback(void* data, dGeomID o1, dGeomID o2);
};

// The least any step of this scene must do: contacts for touching geoms of
// bodies not joined to each other, then the world step.
void BareScene::nearCallback(void* data, dGeomID o1, dGeomID o2) {
    auto* scene = static_cast<BareScene*>(data);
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
        dJointID joint = dJointCreateContact(scene->world, scene->contacts, &contacts[i]);
        dJointAttach(joint, b1, b2);
    }
}

// A whole fall as the simulator and the verifier run it: a new world, the
// push, every step to the end.
void BM_WholeFall(benchmark::State& state) {
    FallRound round(figure());
    Push standard;
    int steps = 0;
    for (auto _ : state) {
        FallResult r = simulateFall(round, standard);
        steps = r.steps;
        benchmark::DoNotOptimize(r.score);
    }
    state.counters["steps"] = steps;
}
BENCHMARK(BM_WholeFall)->Unit(benchmark::kMillisecond);

// The longest fall there is: without gravity the pushed figure floats over
// the flight, touches nothing and runs into the 20-second limit (911 steps).
void BM_TwentySecondFall(benchmark::State& state) {
    FallRound round(floatingFigure());
    Push floating;
    floating.pitch = 0.3;
    int steps = 0;
    for (auto _ : state) {
        FallResult r = simulateFall(round, floating);
        steps = r.steps;
    }
    state.counters["steps"] = steps;
}
BENCHMARK(BM_TwentySecondFall)->Unit(benchmark::kMillisecond);

// The full sweep with the ERP margin passes, as vortenhalsko-sim --sweep runs
// it; the vital signs come out as counters and the summary on standard error,
// and a missed check marks the run as failed.
void BM_Sweep(benchmark::State& state) {
    const std::vector<Push> pushes = sweepGrid(1);
    for (auto _ : state) {
        SweepSummary s = runSweep(figure(), WorldSettings(), pushes, true);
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

// kStepsPerRun steps of the standard push in a world of its own, built and
// pushed outside the timing.
void BM_OurStep(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto world = std::make_unique<FallWorld>(figure());
        world->push(Push());
        state.ResumeTiming();
        for (int i = 0; i < kStepsPerRun; ++i) {
            world->step();
        }
        state.PauseTiming();
        world.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kStepsPerRun);
}
BENCHMARK(BM_OurStep)->Unit(benchmark::kMillisecond);

// The reference: the same scene and push in bare ODE.
void BM_BareOdeStep(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto scene = std::make_unique<BareScene>(figure());
        state.ResumeTiming();
        for (int i = 0; i < kStepsPerRun; ++i) {
            scene->step();
        }
        state.PauseTiming();
        scene.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kStepsPerRun);
}
BENCHMARK(BM_BareOdeStep)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
