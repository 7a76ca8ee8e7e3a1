// The round: state changes, the end-of-fall rule, pacing against a fake
// clock, score thresholds, replay and determinism, on the real figure, with
// the game's fall hooks installed as the game's main installs them.
#include "base/Bytes.h"
#include "fall/FallSim.h"
#include "game/BigHit.h"
#include "game/Camera.h"
#include "game/Pacing.h"
#include "game/Timeline.h"
#include "model/ModelFile.h"
#include "platform/ds.h"
#include "scores/TopScores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

// What the tests reach inside a round: its clocks and damage, set to the
// moment a case needs, and its state without the entry actions.
struct FallWorldProbe {
    static FallProgress& progress(FallWorld& world) { return world.mProgress; }
    static std::vector<RagdollBody>& bodies(FallWorld& world) { return world.mBodies; }
};
struct FallRoundProbe {
    static void setState(FallRound& round, GameState state) { round.mState = state; }
};

namespace {

const Model* gFigure = nullptr;

FallProgress& fall() {
    return FallWorldProbe::progress(fallRound().world());
}
double& partDamage(int part) {
    for (RagdollBody& body : FallWorldProbe::bodies(fallRound().world()))
        if (body.part == part)
            return body.damage;
    throw std::runtime_error("no such part");
}
// Puts the round in state without the state's entry actions.
void forceState(GameState state) {
    FallRoundProbe::setState(fallRound(), state);
}
void stepPhysics() {
    fallRound().step();
}
FallResult simulateFall(const Push& push, bool measure = false) {
    return ::simulateFall(fallRound(), push, measure);
}
FallResult replayFall() {
    return ::replayFall(fallRound());
}
std::vector<double> ragdollState() {
    return fallWorld().ragdollState();
}

// The local list with a fixed score to beat.
class FixedThreshold : public TopScores {
public:
    explicit FixedThreshold(uint32_t lowest) : TopScores(20, "/nonexistent/scores.dat"), mLowest(lowest) {}
    uint32_t getLowestScore() override { return mLowest; }
    uint32_t mLowest;
};

// FNV-1a over the bytes of the ragdoll's state.
uint64_t stateHash(const std::vector<double>& state) {
    return fnv1a(state.data(), state.size() * sizeof(double));
}

uint32_t gTicks = 0;
uint32_t fakeTicks() {
    return gTicks;
}

class Round : public testing::Test {
protected:
    static void SetUpTestSuite() {
        installGameFallHooks();
        gFigure = loadModel(VK_FIGURE_FILE, nullptr);
    }
    static void TearDownTestSuite() {
        endGameRound();
        setGameRoundHooks(FallHooks());
        delete gFigure;
        gFigure = nullptr;
    }
    // Every case starts from a new round of the game, as the game starts.
    void SetUp() override { startGameRound(*gFigure); }
    void TearDown() override {
        delete gTopScores;
        gTopScores = nullptr;
        setTickSource(nullptr);
        resetGameClock();
    }
    // Runs physics steps until the state leaves `state`; returns the count.
    static int stepWhile(GameState state, int limit = 2000) {
        int steps = 0;
        while (gameState() == state && steps < limit) {
            stepPhysics();
            ++steps;
        }
        return steps;
    }
};

TEST_F(Round, UntouchedFallEndsInThe911thStep) {
    std::unique_ptr<Model> floating(loadModel(VK_FIGURE_FILE, nullptr));
    floating->Gravity = 0;  // the push sends the figure straight up, into nothing
    FallRound round(*floating);
    Push up;
    up.pitch = M_PI / 2;
    ::simulateFall(round, up);
    FallResult r = ::simulateFall(round, up);
    EXPECT_EQ(r.steps, 911);
    EXPECT_EQ(r.roundClock, 20020u + 22);
    EXPECT_EQ(r.groundContactTime, 0u);
    EXPECT_EQ(r.lastDamageTime, 0u);
    EXPECT_EQ(r.score, 0u);
    EXPECT_EQ(round.state(), FallOver);
}

TEST_F(Round, GroundContactAtTheFirstStepIsNotRemembered) {
    // The figure stands on the ground beyond the stairs, feet just inside it.
    WorldSettings onTheGround;
    onTheGround.modelOffset[0] = 0;
    onTheGround.modelOffset[1] = 20;
    onTheGround.modelOffset[2] = -0.01;
    FallRound round(*gFigure, onTheGround);
    Push soft;
    soft.power = 1;
    soft.pitch = -M_PI / 2;  // straight down: it stays where it is
    FallResult r = ::simulateFall(round, soft);
    EXPECT_EQ(r.groundContactTime, 22u);  // the contact at round clock 0 was lost
    EXPECT_EQ(r.steps, 150);              // the first step tested at 3278 >= 22 + 3250
    EXPECT_EQ(r.roundClock, 22u * 150);
}

TEST_F(Round, EndOfFallRule) {
    struct Case {
        uint32_t clock, ground, damage;
        bool over;
    };
    const Case cases[] = {
        {19998, 0, 0, false}, {20020, 0, 0, true},   {3272, 22, 0, true}, {3271, 22, 0, false},
        {4100, 0, 100, true}, {4099, 0, 100, false}, {5000, 0, 0, false}, {19999, 0, 0, false},
    };
    for (const Case& c : cases) {
        fall().roundClock = c.clock;
        fall().groundContactTime = c.ground;
        fall().lastDamageTime = c.damage;
        EXPECT_EQ(fallWorld().isOver(), c.over) << c.clock << " " << c.ground << " " << c.damage;
    }
}

TEST_F(Round, ShownDamageClosesAFifthOfTheGapEachStep) {
    setGameState(Aiming);  // the figure stands still: no impact adds to the damage
    fall().roundClock = fall().groundContactTime = fall().lastDamageTime = 0;
    partDamage(0) = 6000;
    fall().displayedDamage = 1000;
    stepPhysics();
    ASSERT_EQ(fall().totalDamage, 6000);
    EXPECT_DOUBLE_EQ(fall().displayedDamage, 2000);  // (4 x 1000 + 6000) / 5
    stepPhysics();
    EXPECT_DOUBLE_EQ(fall().displayedDamage, 2800);
    partDamage(0) = 0;
}

TEST_F(Round, ScoreMustBeatTheLocalThreshold) {
    struct Case {
        double damage;
        GameState result;
    };
    const Case cases[] = {
        {14999.4, FallOver},   // rounds to 14999
        {14999.5, FallOver},   // rounds to 15000: equal does not qualify
        {15000.5, NameEntry},  // 15001
    };
    gTopScores = new FixedThreshold(15000);
    for (const Case& c : cases) {
        forceState(Falling);
        fall().displayedDamage = c.damage;
        setGameState(FallOver);
        EXPECT_EQ(gameState(), c.result) << c.damage;
    }
}

// When the 20 s limit ends a fall in the step of an impact, the step's
// smoothing is in the score that decides on name entry, as in the stored one.
TEST_F(Round, NameEntryDecisionUsesTheSmoothedScore) {
    gTopScores = new FixedThreshold(100);
    setGameState(Aiming);
    forceState(Falling);
    for (RagdollBody& body : FallWorldProbe::bodies(fallRound().world()))
        body.damage = 0;
    FallWorldProbe::bodies(fallRound().world()).front().damage = 200;
    fall().displayedDamage = 99.6;  // rounds to 100 before the step: not above 100
    fall().roundClock = 20020;
    fall().groundContactTime = fall().lastDamageTime = 0;
    stepPhysics();
    EXPECT_GT(fallRound().score(), 100u);
    EXPECT_EQ(gameState(), NameEntry);
}

// Ctrl+P steps a paused fall; the step that ends it also ends the pause.
TEST_F(Round, FallSteppedToItsEndWhilePausedIsNoLongerPaused) {
    for (GameState state : {Falling, Replaying}) {
        setGameState(Aiming);
        forceState(state);
        dsSetPaused(1);
        fall().roundClock = 20020;
        fall().groundContactTime = fall().lastDamageTime = 0;
        stepPhysics();
        EXPECT_NE(gameState(), state);
        EXPECT_EQ(dsIsPaused(), 0) << state;
    }
}

TEST_F(Round, WithoutScoreListsNothingQualifies) {
    fall().displayedDamage = 1e6;
    setGameState(FallOver);
    EXPECT_EQ(gameState(), FallOver);
}

TEST_F(Round, ReplayIsIdenticalAndNeverAsksForAName) {
    gTopScores = new FixedThreshold(0);  // every score qualifies
    Push push;
    push.part = 0;
    push.heading = 0.3;
    push.power = 0.25;
    FallResult first = simulateFall(push);
    ASSERT_GT(first.score, 0u);
    EXPECT_EQ(gameState(), NameEntry);
    std::vector<double> after = ragdollState();
    FallResult again = replayFall();
    EXPECT_EQ(gameState(), RoundOver);
    EXPECT_EQ(again.score, first.score);
    EXPECT_EQ(again.steps, first.steps);
    std::vector<double> replayed = ragdollState();
    ASSERT_EQ(after.size(), replayed.size());
    EXPECT_EQ(std::memcmp(after.data(), replayed.data(), after.size() * sizeof(double)), 0);
}

// What the game keeps beside its round (the record of the last fall, whether
// a fall just ended, the state it last heard of, the pacing's bank, the aim)
// goes with one reset, a new game round: a replay after it is a replay
// entered afresh, cut to the follow view as every first replay is.
TEST_F(Round, ANewGameRoundForgetsEverythingOfTheLastOne) {
    Push push;
    push.part = 2;
    push.heading = 1.0;
    selectedPart() = gFigure->part(push.part);
    gameAim() = push;
    setGameState(Aiming);
    setGameState(Falling);
    while (gameState() == Falling)
        stepPhysics();
    recordFall();
    setGameState(Replaying);
    gameRound().realTimeAccum = 500;
    ASSERT_TRUE(gameRound().record.known);
    ASSERT_EQ(gameRound().previous, Replaying);
    setFollowCamera(false);

    startGameRound(*gFigure);
    const GameRound& fresh = gameRound();
    EXPECT_EQ(gameState(), Intro);
    EXPECT_FALSE(fresh.record.known);
    EXPECT_TRUE(fresh.record.impacts.empty());
    EXPECT_FALSE(fresh.fallEnded);
    EXPECT_EQ(fresh.previous, Intro);
    EXPECT_EQ(fresh.realTimeAccum, 0u);
    EXPECT_EQ(fresh.selected, gFigure->part(kDefaultPushPart));
    EXPECT_EQ(fresh.aim.heading, 0);
    EXPECT_FALSE(fresh.round.world().hasPush());
    EXPECT_EQ(fresh.round.progress().steps, 0);

    setGameState(Replaying);
    EXPECT_TRUE(followCamera) << "the first replay of a new round cuts to the follow view";
    setFollowCamera(false);
}

TEST_F(Round, AimingFreezesAndResetsTheFigure) {
    Push push;
    simulateFall(push);
    setGameState(Aiming);
    EXPECT_EQ(dsIsPaused(), 1);
    EXPECT_EQ(fall().displayedDamage, 0);
    for (int i = 0; i < kBodyPartCount; ++i) {
        EXPECT_EQ(fallWorld().part(i)->damage, 0);
        const dReal* p = dBodyGetPosition(fallWorld().part(i)->body);
        EXPECT_EQ(p[2], gFigure->part(i)->Position[2] + WorldSettings().modelOffset[2]);
    }
    setGameState(Falling);
    EXPECT_EQ(dsIsPaused(), 0);
}

// The standard push, pinned: the same figure and push must give this very
// fall on every build. Update the numbers only when the figure or the physics
// change on purpose.
TEST_F(Round, GoldenStandardPush) {
    Push standard;
    FallResult a = simulateFall(standard);
    std::vector<double> first = ragdollState();
    FallResult b = simulateFall(standard);
    std::vector<double> second = ragdollState();
    EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(double)), 0);
    EXPECT_EQ(a.steps, b.steps);
    EXPECT_EQ(a.score, b.score);
    EXPECT_NE(a.groundContactTime, 0u);
    EXPECT_GE(a.score, 10000u);
    EXPECT_LE(a.score, 200000u);
    EXPECT_EQ(a.score, 13253u);
    EXPECT_EQ(a.steps, 379);
    EXPECT_EQ(stateHash(first), 7771328478860340615ull);
}

// The figure holds together: no joint opens, nothing ends sunk into a stair,
// nothing flies off. Besides the standard push, pushes that once tore it
// apart: the head knocked aside and down, a foot driven back into the corner
// of the top step, a forearm flung up.
TEST_F(Round, FallsKeepTheFigureWhole) {
    struct Case {
        int part;
        double heading, pitch, power;
    };
    const Case cases[] = {{4, 0, 0, 0}, {0, M_PI / 4, -0.5, 0.5}, {11, M_PI, -0.5, 0}, {6, 0, 0.5, 1}};
    for (const Case& c : cases) {
        Push push;
        push.part = c.part;
        push.heading = c.heading;
        push.pitch = c.pitch;
        push.power = c.power;
        FallResult r = simulateFall(push, true);
        const char* part = kBodyPartTable[c.part].name;
        EXPECT_TRUE(r.finite) << part;
        EXPECT_LE(r.maxSpeed, 100) << part;
        EXPECT_LE(r.maxJointDrift, 0.1) << part;
        EXPECT_LE(r.maxSink, 0.1) << part;
    }
}

// The figure's hinges bend the human way: turning a limb the natural way gives
// a hinge angle inside the stops, turning it as far the wrong way one outside.
TEST_F(Round, FigureJointsBendTheHumanWay) {
    setGameState(Aiming);
    struct Case {
        const char* joint;
        const char* limb;
        double naturalTurnAboutX;  // radians, right-handed about +x
    };
    const Case cases[] = {
        {"oikeapolvi", "oikeasaari", -0.5},           // shin swings back
        {"vasenkyynarpaa", "vasenkyynarvarsi", 0.5},  // forearm swings forward
        {"oikealonkka", "oikeareisi", 0.8},           // thigh swings forward
        {"vasennilkka", "vasenjalkatera", -0.5},      // toes point down
    };
    for (const Case& c : cases) {
        dJointID joint = nullptr;
        for (dJointID j : fallWorld().joints()) {
            if (static_cast<const Joint*>(dJointGetData(j))->Name == c.joint) {
                joint = j;
            }
        }
        ASSERT_NE(joint, nullptr) << c.joint;
        const RevoluteJoint* model = static_cast<const RevoluteJoint*>(dJointGetData(joint));
        dBodyID limb = fallWorld().part(gFigure->findBody(c.limb)->partIndex)->body;
        ASSERT_EQ(dJointGetBody(joint, 0), limb) << c.joint;
        for (double sign : {1.0, -1.0}) {
            dMatrix3 R;
            dRFromAxisAndAngle(R, 1, 0, 0, sign * c.naturalTurnAboutX);
            dBodySetRotation(limb, R);
            double angle = dJointGetHingeAngle(joint) * 180 / M_PI;
            bool inside = angle >= model->LoStopValue && angle <= model->HiStopValue;
            EXPECT_EQ(inside, sign > 0) << c.joint << " at " << angle << " degrees";
        }
    }
}

// The figure weighs like a person: each part's share of the whole within 2x
// of an adult's (head and neck split 6.9 and 1.2 percent, the forearm with
// the hand), and the trunk the heaviest part.
TEST_F(Round, FigureMassSharesAreAPersons) {
    const double human[kBodyPartCount] = {6.9, 1.2, 2.7, 2.7, 43.5, 2.2, 2.2, 14.2, 14.2, 4.3, 4.3, 1.4, 1.4};
    double total = 0;
    for (const auto& [id, body] : gFigure->mBodies) {
        total += body->Mass;
    }
    for (int i = 0; i < kBodyPartCount; ++i) {
        const double share = 100 * gFigure->part(i)->Mass / total;
        EXPECT_GE(share, human[i] / 2) << kBodyPartTable[i].name;
        EXPECT_LE(share, human[i] * 2) << kBodyPartTable[i].name;
        if (i != 4) {
            EXPECT_LT(gFigure->part(i)->Mass, gFigure->part(4)->Mass) << kBodyPartTable[i].name;
        }
    }
}

TEST_F(Round, VerifyFindsThePartWhoseFallScoresExactly) {
    const Push aim;                                     // heading, pitch and power 0
    EXPECT_EQ(verifyFall(fallRound(), aim, 13253), 4);  // the standard push on "kroppa"
    EXPECT_EQ(verifyFall(fallRound(), aim, 13254), -1);
}

// Frames driven by a fake clock: the game's pacing.
class Pacing : public Round {
protected:
    void SetUp() override {
        Round::SetUp();
        setTickSource(fakeTicks);
        resetGameClock();
        gTicks = 1000;
        advanceClock();  // the first frame takes the start
        Push push;
        selectedPart() = gFigure->part(push.part);
        gameAim() = Push();
        setGameState(Aiming);
        setGameState(Falling);
    }
    // Runs frames every `ms` of real time for `duration` ms; returns the
    // physics steps taken.
    int frames(uint32_t ms, uint32_t duration, int pause = 0) {
        int steps = 0;
        for (uint32_t t = 0; t < duration; t += ms) {
            gTicks += ms;
            uint32_t before = fall().roundClock;
            advanceClock();
            advancePhysics(pause);
            uint32_t after = fall().roundClock;
            steps += (after - before) / 22 > 0 ? 1 : 0;
            EXPECT_LE(after - before, 22u);  // never two steps in a frame
        }
        return steps;
    }
};

TEST_F(Pacing, FastFramesRunAtTwentyTwentySecondsOfRealTime) {
    int steps = frames(5, 2200);
    EXPECT_GE(steps, 98);
    EXPECT_LE(steps, 101);
}

// Slow motion stretches a replay's real time by its slowdown and nothing
// else: the first fall keeps its pace, and a slow replay ends exactly where a
// replay at full speed does.
TEST_F(Pacing, SlowMotionStretchesReplaysOnly) {
    setReplaySlowdown(4);
    int falling = frames(5, 2200);
    EXPECT_GE(falling, 98);
    EXPECT_LE(falling, 101);
    const struct {
        int slowdown;
        int steps;
    } cases[] = {{1, 100}, {2, 50}, {4, 25}, {8, 12}};
    for (const auto& c : cases) {
        setReplaySlowdown(c.slowdown);
        setGameState(Replaying);
        int steps = frames(5, 2200);
        EXPECT_GE(steps, c.steps - 2) << "1/" << c.slowdown;
        EXPECT_LE(steps, c.steps + 1) << "1/" << c.slowdown;
    }
    // , and . step through 1/8 .. 1 and stop at the ends.
    setReplaySlowdown(1);
    fasterReplay();
    EXPECT_EQ(replaySlowdown(), 1);
    for (int expected : {2, 4, 8, 8}) {
        slowerReplay();
        EXPECT_EQ(replaySlowdown(), expected);
    }
    setReplaySlowdown(3);
    EXPECT_EQ(replaySlowdown(), 8);

    setGameState(Replaying);
    while (gameState() == Replaying) {
        frames(7, 7);
    }
    const std::vector<double> slow = ragdollState();
    const uint32_t slowScore = fallRound().score();
    setReplaySlowdown(1);
    setGameState(Replaying);
    while (gameState() == Replaying) {
        frames(7, 7);
    }
    EXPECT_EQ(fallRound().score(), slowScore);
    EXPECT_TRUE(ragdollState() == slow);
}

TEST_F(Pacing, SlowFramesTakeOneStepEach) {
    EXPECT_EQ(frames(50, 1000), 20);
}

TEST_F(Pacing, PauseFreezesTheFallWithoutCatchingUpLater) {
    frames(10, 500);
    uint32_t clock = fall().roundClock;
    EXPECT_EQ(frames(10, 3000, 1), 0);
    EXPECT_EQ(fall().roundClock, clock);
    int steps = frames(10, 220);
    EXPECT_LE(steps, 11);  // no burst for the paused seconds
}

TEST_F(Pacing, SkipFlagsDropOneStep) {
    frames(10, 500);
    skipNextStep = true;
    uint32_t clock = fall().roundClock;
    gTicks += 100;
    advanceClock();
    advancePhysics(0);
    EXPECT_EQ(fall().roundClock, clock);
    EXPECT_FALSE(skipNextStep);
}

TEST_F(Pacing, TheGameClockIsSmoothed) {
    resetGameClock();
    gTicks = 5000;
    advanceClock();
    EXPECT_EQ(frameTime, 0u);
    gTicks += 400;
    advanceClock();
    EXPECT_EQ(frameTime, 100u);  // (3 x 0 + 400) / 4
    gTicks += 0;
    advanceClock();
    EXPECT_EQ(frameTime, 175u);  // (3 x 100 + 400) / 4
}

// The push the fast-forward and big-hit cases watch: it tumbles to the
// ground with hits of several sizes. Its plain run, by the simulator, is what
// the game's own pacing must reproduce.
Push watchedPush() {
    Push push;
    push.part = 0;
    push.heading = 0.3;
    push.power = 0.25;
    return push;
}

struct PlainRun {
    FallResult result;
    uint64_t hash = 0;
};

PlainRun plainRun(const Push& push) {
    PlainRun plain;
    plain.result = simulateFall(push);
    plain.hash = stateHash(ragdollState());
    return plain;
}

void aimAt(const Push& push) {
    selectedPart() = gFigure->part(push.part);
    gameAim() = push;
}

std::vector<int> gSoundSteps;  // the physics step of every impact sound
void noteSound(int) {
    gSoundSteps.push_back(fall().steps);
}

// Tab held, in a fall and in a replay chosen at 1/8: the same steps as a
// plain run, several a frame, at eight times the pace of 1x (22 ms of real
// time a step), with sounds only from the last step each frame shows.
TEST_F(Pacing, FastForwardRunsTheSameStepsEightTimesAsFast) {
    const Push push = watchedPush();
    const PlainRun plain = plainRun(push);
    ASSERT_GT(plain.result.score, 0u);
    FallHooks hooks = fallRound().hooks();
    hooks.impactSound = noteSound;
    fallRound().setHooks(hooks);
    for (GameState state : {Falling, Replaying}) {
        SCOPED_TRACE(state == Falling ? "fall" : "replay at 1/8");
        aimAt(push);
        setGameState(Aiming);
        setReplaySlowdown(state == Replaying ? 8 : 1);
        setGameState(state);
        setFastForward(true);
        gSoundSteps.clear();
        std::set<int> shownSteps;  // the last step of each frame
        uint32_t wall = 0;
        int most = 0;
        while (gameState() == state && wall < 60000) {
            const int before = fall().steps;
            gTicks += 16;
            wall += 16;
            advanceClock();
            advancePhysics(0);
            most = std::max(most, fall().steps - before);
            if (fall().steps > before)
                shownSteps.insert(fall().steps);
        }
        setFastForward(false);
        EXPECT_NE(gameState(), state);
        EXPECT_EQ(fall().steps, plain.result.steps);
        EXPECT_EQ(fallRound().score(), plain.result.score);
        EXPECT_EQ(stateHash(ragdollState()), plain.hash);
        const uint32_t eightfold = uint32_t(plain.result.steps) * 22 / 8;
        EXPECT_GE(wall, eightfold - 32);
        EXPECT_LE(wall, eightfold + 160);  // the smoothed clock lags a few frames
        EXPECT_GT(most, 1);
        EXPECT_LE(most, 40);
        EXPECT_FALSE(gSoundSteps.empty());
        for (int step : gSoundSteps)
            EXPECT_TRUE(shownSteps.count(step)) << "a sound from step " << step << ", which no frame showed";
    }
    setReplaySlowdown(1);
    installGameFallHooks();
}

// Fast-forward banks no time, even when its frames come too slowly for
// their steps (the most a frame takes is 40): let go of Tab, the fall goes
// on at the chosen pace, with no lead to run down.
TEST_F(Pacing, FastForwardBanksNoTime) {
    setFastForward(true);
    const int before = fall().steps;
    for (int i = 0; i < 8; ++i) {
        gTicks += 200;
        advanceClock();
        advancePhysics(0);
        EXPECT_LE(gameRound().realTimeAccum, fall().roundClock);
    }
    setFastForward(false);
    EXPECT_GE(fall().steps - before, 100);
    EXPECT_LE(fall().steps - before, 8 * 40);
}

// Item: on a machine drawing 14 frames a second, 1x takes a step a frame and
// banks the rest of each frame's 71 ms; slow motion chosen later must slow
// the replay at once, also when chosen while paused, instead of running on
// at one step a frame until the bank is spent.
TEST_F(Pacing, SlowMotionChosenLaterSlowsAtOnce) {
    for (bool whilePaused : {false, true}) {
        for (int slowdown : {4, 8}) {
            SCOPED_TRACE(std::to_string(slowdown) + (whilePaused ? " chosen while paused" : ""));
            setReplaySlowdown(1);
            setGameState(Replaying);  // no recorded fall: no slow motion of its own
            EXPECT_EQ(frames(71, 71 * 70), 70);
            if (whilePaused)
                frames(71, 710, 1);
            setReplaySlowdown(slowdown);
            const double expected = 100 * 71.0 / slowdown / 22;
            EXPECT_NEAR(frames(71, 7100), expected, 2);
        }
    }
    setReplaySlowdown(1);
}

// A replay slows to 1/4 by itself from a quarter second of the fall before
// its hardest impact to a quarter second after, and only then; it ends where
// a plain run does. Switched off, or overruled by the speed keys, it stays
// at the speed chosen.
TEST_F(Pacing, ReplaysSlowDownAroundTheHardestImpact) {
    const Push push = watchedPush();
    const PlainRun plain = plainRun(push);
    recordFall();
    const FallImpact* big = biggestHit();
    ASSERT_NE(big, nullptr);
    const int hardestStep = big->step;
    ASSERT_GT(hardestStep, 11);

    enum { Auto, Off, KeysUsed };
    for (int mode : {Auto, Off, KeysUsed}) {
        SCOPED_TRACE(mode);
        setBigHitSlowMotion(mode != Off);
        setReplaySlowdown(1);
        setGameState(Replaying);
        if (mode == KeysUsed)
            fasterReplay();  // already at 1x: the player's choice all the same
        uint32_t wall = 0;
        while (gameState() == Replaying && wall < 60000) {
            const int next = fall().steps + 1;
            const bool near = std::abs(next - hardestStep) <= 11;
            ASSERT_EQ(currentSlowdown(), mode == Auto && near ? 4 : 1) << "before step " << next;
            ASSERT_EQ(inBigHitSlowMotion(), mode == Auto && near);
            frames(10, 10);
            wall += 10;
        }
        EXPECT_EQ(fallRound().score(), plain.result.score);
        EXPECT_EQ(stateHash(ragdollState()), plain.hash);
        const uint32_t plainWall = uint32_t(plain.result.steps) * 22;
        if (mode == Auto)
            EXPECT_NEAR(double(wall), plainWall + 23 * 22 * 3, 120);  // 23 steps at four times their time
        else
            EXPECT_NEAR(double(wall), plainWall, 60);
    }
    setBigHitSlowMotion(true);
}

// The big-hit numbers: in a replay the hardest impact's number appears in the
// very step the largest damage increment of the plain run came, from that
// part, and watching the numbers changes nothing of the fall. In the live
// fall the follow view shows the heavy impacts; other views show none.
TEST_F(Pacing, BigHitMarksTheLargestDamageIncrement) {
    static int largestStep;
    static int largestPart;
    static double largest;
    static double last[kBodyPartCount];
    largestStep = largestPart = -1;
    largest = 0;
    std::fill(std::begin(last), std::end(last), 0.0);
    fallRound().setStepObserver([](const FallWorld& world, int step) {
        for (int i = 0; i < kBodyPartCount; ++i) {
            const double increment = world.part(i)->damage - last[i];
            if (increment > largest) {
                largest = increment;
                largestStep = step;
                largestPart = i;
            }
            last[i] = world.part(i)->damage;
        }
    });
    const Push push = watchedPush();
    const PlainRun plain = plainRun(push);
    fallRound().setStepObserver(nullptr);
    ASSERT_GT(largestStep, 0);
    recordFall();

    setGameState(Replaying);
    int firstSeen = -1;
    std::set<std::pair<int, int>> marked;  // (step, part) of every number shown
    while (gameState() == Replaying) {
        frames(10, 10);
        for (const BigHitMark& mark : bigHitMarks()) {
            marked.insert({mark.step, mark.part});
            EXPECT_LT(fall().steps - mark.step, kBigHitSteps);
            if (mark.hardest && firstSeen < 0) {
                firstSeen = fall().steps;
                EXPECT_EQ(mark.step, largestStep);
                EXPECT_EQ(mark.part, largestPart);
                EXPECT_DOUBLE_EQ(mark.damage, largest);
                const dReal* at = dBodyGetPosition(fallWorld().part(largestPart)->body);
                for (int i = 0; i < 3; ++i)  // where it was when it hit, a step ago
                    EXPECT_NEAR(mark.position[i], at[i], 0.1) << "it rises from where the part is";
            }
        }
    }
    EXPECT_EQ(firstSeen, largestStep);
    EXPECT_LE(marked.size(), size_t(kReplayBigHits));
    EXPECT_EQ(fallRound().score(), plain.result.score);
    EXPECT_EQ(stateHash(ragdollState()), plain.hash);

    for (bool follow : {true, false}) {
        aimAt(push);
        setGameState(Aiming);
        setFollowCamera(follow);
        setGameState(Falling);
        size_t shown = 0;
        while (gameState() == Falling) {
            frames(10, 10);
            for (const BigHitMark& mark : bigHitMarks()) {
                EXPECT_GE(mark.damage, kHeavyImpact);
                EXPECT_FALSE(mark.hardest);
                ++shown;
            }
        }
        EXPECT_EQ(shown > 0, follow);
        EXPECT_EQ(stateHash(ragdollState()), plain.hash);
    }
    setFollowCamera(false);
}

}  // namespace
