// The fall core alone, as the simulator and the score service use it: a
// whole fall and a verification on the real figure with nothing of the game
// linked, the hooks a program adds to a fall, and the one reset of the fall's
// state.
#include "fall/Fall.h"
#include "fall/FallSim.h"
#include "model/Model.h"
#include "model/ModelFile.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Recorded {
    std::vector<bool> pauses;
    std::vector<GameState> states;
    std::vector<int> sounds;
    std::vector<uint32_t> scoresAsked;
} gRecorded;

void recordPause(bool paused) { gRecorded.pauses.push_back(paused); }
void recordState(GameState state) { gRecorded.states.push_back(state); }
void recordSound(int group) { gRecorded.sounds.push_back(group); }
bool everyScoreQualifies(uint32_t score) {
    gRecorded.scoresAsked.push_back(score);
    return true;
}

class FallCore : public testing::Test {
protected:
    static void SetUpTestSuite() { setupSimulation(loadModel(VK_FIGURE_FILE, nullptr)); }
    static void TearDownTestSuite() { teardownSimulation(); }
    void SetUp() override {
        setFallHooks(FallHooks());
        gRecorded = Recorded();
    }
    void TearDown() override { setFallHooks(FallHooks()); }
};

// Without hooks a fall runs to its end and nothing qualifies; its score is
// one the verifier then finds again for the same part and aim.
TEST_F(FallCore, AFallWithoutHooksIsVerifiedForItsPart) {
    Push push;
    push.part = 0;
    push.heading = 0.3;
    push.pitch = 0.2;
    push.power = 0.25;
    FallResult r = simulateFall(push);
    EXPECT_EQ(gGameState, FallOver);
    EXPECT_GT(r.score, 0u);
    EXPECT_EQ(r.score, roundScore());
    EXPECT_NE(r.groundContactTime, 0u);
    EXPECT_TRUE(fallIsOver());

    int part = verifyFall(push.heading, push.pitch, push.power, r.score);
    ASSERT_GE(part, 0);
    EXPECT_LE(part, push.part); // the first part whose fall scores exactly that
    EXPECT_EQ(verifyFall(push.heading, push.pitch, push.power, r.score + 1), -1);
}

TEST_F(FallCore, HooksSeeThePauseTheStatesTheImpactsAndTheScore) {
    FallHooks hooks;
    hooks.setPaused = recordPause;
    hooks.stateChanged = recordState;
    hooks.impactSound = recordSound;
    hooks.scoreQualifies = everyScoreQualifies;
    setFallHooks(hooks);

    FallResult r = simulateFall(Push());
    // Aiming freezes, the push releases, and the end of the fall releases
    // again (a fall stepped to its end while paused must not stay paused).
    EXPECT_EQ(gRecorded.pauses, (std::vector<bool>{true, false, false}));
    // FallOver goes on to NameEntry; both report the state the round ended in.
    EXPECT_EQ(gRecorded.states, (std::vector<GameState>{Aiming, Falling, NameEntry, NameEntry}));
    EXPECT_EQ(gGameState, NameEntry);
    EXPECT_EQ(gRecorded.scoresAsked, std::vector<uint32_t>{r.score});
    ASSERT_FALSE(gRecorded.sounds.empty());
    for (int group : gRecorded.sounds) {
        EXPECT_TRUE(group >= 0 && group < 3) << group;
    }

    // A replay asks for no name, whatever the lists say.
    gRecorded = Recorded();
    FallResult again = replayFall();
    EXPECT_EQ(again.score, r.score);
    EXPECT_EQ(gGameState, RoundOver);
    EXPECT_TRUE(gRecorded.scoresAsked.empty());
    EXPECT_EQ(gRecorded.pauses, (std::vector<bool>{false, false})); // the push, then the end
}

// The hooks change nothing of the fall itself.
TEST_F(FallCore, HooksLeaveTheFallAsItIs) {
    Push push;
    push.part = 6;
    push.heading = 2;
    FallResult plain = simulateFall(push);
    std::vector<double> plainState = ragdollState();

    FallHooks hooks;
    hooks.setPaused = recordPause;
    hooks.stateChanged = recordState;
    hooks.impactSound = recordSound;
    setFallHooks(hooks);
    FallResult hooked = simulateFall(push);
    EXPECT_EQ(hooked.score, plain.score);
    EXPECT_EQ(hooked.steps, plain.steps);
    EXPECT_EQ(ragdollState(), plainState);
}

TEST_F(FallCore, OneResetPutsTheWholeFallStateBack) {
    simulateFall(Push());
    ASSERT_NE(displayedDamage, 0);
    ASSERT_NE(roundClock, 0u);
    aimHeading = 1;
    aimPitch = 0.5;
    aimPower = 0.25;
    realTimeAccum = 77;
    lastSoundTime[1] = 5;

    resetFallState();
    EXPECT_EQ(gGameState, Intro);
    EXPECT_EQ(selectedPart, nullptr);
    EXPECT_EQ(aimHeading, 0);
    EXPECT_EQ(aimPitch, 0);
    EXPECT_EQ(aimPower, 0);
    EXPECT_EQ(roundClock, 0u);
    EXPECT_EQ(groundContactTime, 0u);
    EXPECT_EQ(lastDamageTime, 0u);
    EXPECT_EQ(realTimeAccum, 0u);
    for (uint32_t t : lastSoundTime) {
        EXPECT_EQ(t, 0u);
    }
    EXPECT_EQ(totalDamage, 0);
    EXPECT_EQ(displayedDamage, 0);
    // The names are the struct's fields, not copies.
    roundClock = 44;
    EXPECT_EQ(gFall.roundClock, 44u);
    gFall.aimPower = 0.5;
    EXPECT_EQ(aimPower, 0.5);
    resetFallState();
}

} // namespace
