// A fall as a value: worlds of one figure side by side, stepped in any
// interleaving, fall bit for bit alike; a world built after any fall is the
// world built before it; the figure they share is never written.
#include "fall/FallCode.h"
#include "fall/FallRound.h"
#include "fall/FallSim.h"
#include "fall/FallWorld.h"
#include "model/Model.h"
#include "model/ModelFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

const Model* gFigure = nullptr;

class FallWorldTest : public testing::Test {
protected:
    static void SetUpTestSuite() { gFigure = loadModel(VK_FIGURE_FILE, nullptr); }
    static void TearDownTestSuite() {
        delete gFigure;
        gFigure = nullptr;
    }
};

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Every value of a world a fall can change, as bits: the bodies' poses and
// velocities, each body's damage, glow and last hit, the clocks and totals,
// the record of impacts.
std::vector<double> everything(const FallWorld& world) {
    std::vector<double> v = world.ragdollState();
    for (const RagdollBody& body : world.bodies()) {
        const dReal* lin = dBodyGetLinearVel(body.body);
        const dReal* ang = dBodyGetAngularVel(body.body);
        v.insert(v.end(), lin, lin + 3);
        v.insert(v.end(), ang, ang + 3);
        v.push_back(body.damage);
        v.push_back(body.hitFlash);
        v.push_back(body.lastHitTime);
    }
    const FallProgress& p = world.progress();
    for (double x : {double(p.roundClock), double(p.groundContactTime), double(p.lastDamageTime),
                     double(p.lastSoundTime[0]), double(p.lastSoundTime[1]), double(p.lastSoundTime[2]), p.totalDamage,
                     p.displayedDamage, double(p.lowestStep), double(p.airTime), double(p.steps)}) {
        v.push_back(x);
    }
    for (const FallImpact& impact : p.impacts) {
        v.insert(v.end(), {double(impact.clock), double(impact.step), double(impact.part), impact.position[0],
                           impact.position[1], impact.position[2], impact.speed, impact.damage});
    }
    return v;
}

Push pushOf(int part, double heading, double pitch, double power) {
    Push p;
    p.part = part;
    p.heading = heading;
    p.pitch = pitch;
    p.power = power;
    return p;
}

const Push kPushes[] = {Push(), pushOf(0, 0.3, 0.2, 0.25), pushOf(9, 3.9, -0.5, 1.0), pushOf(12, 5.5, 0.4, 0.6)};

// Runs world to the end of its fall; the number of steps.
int runToEnd(FallWorld& world) {
    int steps = 1;
    while (!world.step())
        ++steps;
    return steps;
}

// Two worlds from the same push fall the same, bit for bit, whether one runs
// after the other or their steps alternate (with other worlds of other
// pushes stepping in between); and both fall as the round's own fall does.
TEST_F(FallWorldTest, TwoWorldsFromOnePushFallAlikeHoweverTheirStepsInterleave) {
    for (const Push& push : kPushes) {
        SCOPED_TRACE(push.part);
        FallRound round(*gFigure);
        const FallResult reference = simulateFall(round, push);

        FallWorld alone(*gFigure);
        alone.push(push);
        EXPECT_EQ(runToEnd(alone), reference.steps);
        EXPECT_EQ(alone.score(), reference.score);
        EXPECT_TRUE(sameBits(alone.ragdollState(), round.world().ragdollState()));

        FallWorld a(*gFigure), b(*gFigure), other(*gFigure);
        a.push(push);
        b.push(push);
        other.push(pushOf((push.part + 5) % kBodyPartCount, push.heading + 1, -push.pitch, 1 - push.power));
        bool aOver = false, bOver = false;
        int step = 0;
        // a, other, b in turn, b starting a step behind a: any order of the
        // steps of different worlds must leave each world's fall its own.
        while (!aOver || !bOver) {
            ++step;
            ASSERT_LT(step, 2000) << "a fall that never ends";
            if (!aOver)
                aOver = a.step();
            other.step();
            if (step > 1 && !bOver)
                bOver = b.step();
        }
        EXPECT_TRUE(sameBits(everything(a), everything(b)));
        EXPECT_TRUE(sameBits(everything(a), everything(alone)));
        EXPECT_EQ(a.score(), reference.score);
        EXPECT_EQ(fallCodeOf(a), fallCodeOf(round.world()));
    }
}

// Interleaved step for step, two worlds of one push agree after every step,
// not only at the end.
TEST_F(FallWorldTest, LockstepWorldsAgreeAfterEveryStep) {
    const Push push = kPushes[1];
    FallWorld a(*gFigure), b(*gFigure);
    a.push(push);
    b.push(push);
    bool over = false;
    int steps = 0;
    while (!over) {
        const bool aOver = a.step();
        const bool bOver = b.step();
        ASSERT_EQ(aOver, bOver) << steps;
        ASSERT_TRUE(sameBits(everything(a), everything(b))) << "after step " << steps + 1;
        over = aOver;
        ++steps;
    }
    EXPECT_GT(steps, 100);
}

// A world built after any falls (ended, stopped half-way, in other worlds
// still alive) is the world built before them, and so is its fall.
TEST_F(FallWorldTest, AWorldBuiltAfterAnyFallEqualsAFreshOne) {
    const FallWorld before(*gFigure);
    const std::vector<double> fresh = everything(before);
    FallWorld reference(*gFigure);
    reference.push(kPushes[2]);
    runToEnd(reference);
    const std::vector<double> referenceEnd = everything(reference);

    FallRound round(*gFigure);
    for (const Push& push : kPushes)
        simulateFall(round, push);
    FallWorld halfWay(*gFigure);
    halfWay.push(kPushes[3]);
    for (int i = 0; i < 60; ++i)
        halfWay.step();

    FallWorld after(*gFigure);
    EXPECT_TRUE(sameBits(everything(after), fresh));
    EXPECT_FALSE(after.hasPush());
    after.push(kPushes[2]);
    runToEnd(after);
    EXPECT_TRUE(sameBits(everything(after), referenceEnd));
}

// Settings are the world's own: a world with another spin threshold falls
// differently, and a default world beside it is not moved by it.
TEST_F(FallWorldTest, SettingsBelongToTheirWorld) {
    WorldSettings loose;
    loose.fastSpinThreshold = 1000;
    FallWorld damped(*gFigure), free(*gFigure, loose);
    damped.push(Push());
    free.push(Push());
    runToEnd(damped);
    runToEnd(free);
    EXPECT_FALSE(sameBits(damped.ragdollState(), free.ragdollState()));
    FallRound round(*gFigure);
    EXPECT_EQ(simulateFall(round, Push()).score, damped.score());
}

// The figure is content: a fall reads it and leaves every byte of it alone
// (the simulator, the verifier and the game share one).
TEST_F(FallWorldTest, AFallLeavesTheFigureAsItWasRead) {
    auto snapshot = [](const Model& m) {
        std::vector<double> v{m.Gravity, m.ERP, m.CFM};
        for (const auto& [id, body] : m.mBodies) {
            v.insert(v.end(), body->Position, body->Position + 3);
            v.insert(v.end(), body->Rotation, body->Rotation + 3);
            v.insert(v.end(), {body->Mass, body->damageFactor, double(body->partIndex), double(body->soundGroup),
                               double(body->adjacentIDs.size())});
        }
        return v;
    };
    const std::vector<double> read = snapshot(*gFigure);
    FallRound round(*gFigure);
    simulateFall(round, kPushes[1]);
    replayFall(round);
    EXPECT_TRUE(sameBits(snapshot(*gFigure), read));
}

}  // namespace
