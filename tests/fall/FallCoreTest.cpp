// The fall core alone, as the simulator and the score service use it: a
// whole fall and a verification on the real figure with nothing of the game
// linked, the hooks a program adds to a fall, and the one reset of the fall's
// state.
#include "fall/Fall.h"
#include "fall/FallSim.h"
#include "model/Model.h"
#include "model/ModelFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Recorded {
    std::vector<bool> pauses;
    std::vector<GameState> states;
    std::vector<int> sounds;
    std::vector<uint32_t> scoresAsked;
} gRecorded;

void recordPause(bool paused) {
    gRecorded.pauses.push_back(paused);
}
void recordState(GameState state) {
    gRecorded.states.push_back(state);
}
void recordSound(int group) {
    gRecorded.sounds.push_back(group);
}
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
    push.heading = 0.1;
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
    EXPECT_LE(part, push.part);  // the first part whose fall scores exactly that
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
    EXPECT_EQ(gRecorded.pauses, (std::vector<bool>{false, false}));  // the push, then the end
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

// Everything a moment of a replay shows and goes on from: the bodies, their
// damage and glow, the clocks and totals.
struct Moment {
    std::vector<double> bodies;
    std::vector<double> parts;  // damage and hit flash of each part
    uint32_t roundClock, groundContactTime, lastDamageTime, realTimeAccum;
    double totalDamage, displayedDamage;
    size_t impacts;

    static Moment now() {
        Moment m;
        m.bodies = ragdollState();
        for (Body* part : bodyParts) {
            m.parts.push_back(part->damage);
            m.parts.push_back(part->hitFlash);
        }
        m.roundClock = gFall.roundClock;
        m.groundContactTime = gFall.groundContactTime;
        m.lastDamageTime = gFall.lastDamageTime;
        m.realTimeAccum = gFall.realTimeAccum;
        m.totalDamage = gFall.totalDamage;
        m.displayedDamage = gFall.displayedDamage;
        m.impacts = gFall.impacts.size();
        return m;
    }
    bool operator==(const Moment& o) const {
        auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
            return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
        };
        return same(bodies, o.bodies) && same(parts, o.parts) && roundClock == o.roundClock &&
               groundContactTime == o.groundContactTime && lastDamageTime == o.lastDamageTime &&
               std::memcmp(&totalDamage, &o.totalDamage, sizeof totalDamage) == 0 &&
               std::memcmp(&displayedDamage, &o.displayedDamage, sizeof displayedDamage) == 0 && impacts == o.impacts;
    }
};

// Jumping to a moment of a replay (running the fall again from the push)
// shows bit for bit what playing the replay shows at that moment, whatever
// was on screen before the jump, forwards or backwards, and sounds nothing.
TEST_F(FallCore, JumpingInAReplayEqualsPlayingToThatMoment) {
    setFallHooks([] {
        FallHooks hooks;
        hooks.impactSound = recordSound;
        return hooks;
    }());
    Push push;
    push.part = 7;
    push.heading = 2.0;
    push.pitch = static_cast<double>(0.3f);
    push.power = 0.1;
    FallResult fall = simulateFall(push);
    ASSERT_GT(fall.steps, 300);

    const int moments[] = {1, 2, 37, 150, 299, fall.steps - 1};
    std::vector<Moment> played;
    setGameState(Replaying);
    for (int step = 1; step <= fall.steps - 1; ++step) {
        stepPhysics();
        for (int m : moments) {
            if (m == step) {
                played.push_back(Moment::now());
                played.back().realTimeAccum = gFall.roundClock;  // the pacing's own clock is not the fall's
            }
        }
    }
    ASSERT_EQ(played.size(), std::size(moments));
    ASSERT_EQ(gGameState, Replaying);
    const size_t soundsWhilePlaying = gRecorded.sounds.size();
    EXPECT_GT(soundsWhilePlaying, 0u);

    // Backwards from the end, then forwards from the start.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t k = 0; k < played.size(); ++k) {
            size_t i = pass == 0 ? played.size() - 1 - k : k;
            rerunFall(moments[i]);
            EXPECT_EQ(gGameState, Replaying);
            EXPECT_TRUE(Moment::now() == played[i]) << "moment " << moments[i] << " pass " << pass;
        }
    }
    EXPECT_EQ(gRecorded.sounds.size(), soundsWhilePlaying);

    // Going on from a jump is going on from playing: the fall ends the same.
    rerunFall(150);
    while (gGameState == Replaying) {
        stepPhysics();
    }
    EXPECT_EQ(roundScore(), fall.score);
    EXPECT_EQ(roundClock, fall.roundClock);
}

// The record a fall keeps for the timeline and the results card.
TEST_F(FallCore, AFallRecordsItsImpactsLowestStepAndTimeInTheAir) {
    Push push;
    FallResult fall = simulateFall(push);
    ASSERT_FALSE(gFall.impacts.empty());
    double sum = 0;
    uint32_t last = 0;
    for (const FallImpact& impact : gFall.impacts) {
        EXPECT_GE(impact.clock, last);
        last = impact.clock;
        EXPECT_GE(impact.part, 0);
        EXPECT_LT(impact.part, kBodyPartCount);
        EXPECT_GE(impact.speed, 10);
        EXPECT_GT(impact.damage, 0);
        sum += impact.damage;
    }
    EXPECT_EQ(last, fall.lastDamageTime);
    EXPECT_NEAR(sum, totalDamage, 1e-6 * totalDamage);
    EXPECT_LT(gFall.lowestStep, 12);
    EXPECT_GE(gFall.lowestStep, 0);
    EXPECT_GT(gFall.airTime, 0u);
    EXPECT_LT(gFall.airTime, fall.roundClock);
}

// A trial given a score limit stops once the fall is sure to end above it;
// at or below the limit it is the whole fall. Verifying with it gives the
// verdict trying every part to its end gives.
TEST_F(FallCore, ATrialStopsOnlyWhenItsFallMustEndAboveTheLimit) {
    const Push pushes[] = {Push(), {1, 0.8, -0.5, 0.5}, {9, 3.9, 0.5, 1.0}, {12, -0.7, 0.1, 0.0}};
    for (const Push& push : pushes) {
        SCOPED_TRACE(push.part);
        FallResult whole = simulateFall(push);
        ASSERT_GT(whole.score, 2u);
        for (uint32_t limit : {whole.score, whole.score + 1, whole.score + 1000}) {
            FallResult r = simulateFallUpTo(push, limit);
            EXPECT_FALSE(r.stoppedEarly) << limit;
            EXPECT_EQ(r.score, whole.score) << limit;
            EXPECT_EQ(r.steps, whole.steps) << limit;
        }
        for (uint32_t limit : {0u, whole.score / 2, whole.score - 1}) {
            FallResult r = simulateFallUpTo(push, limit);
            if (r.stoppedEarly) {
                EXPECT_LT(r.steps, whole.steps) << limit;
                EXPECT_GT(r.score, limit) << limit;
            } else {
                EXPECT_EQ(r.score, whole.score) << limit;  // ran out in the last steps
            }
        }
        // Half the score is reached well before the end of any real fall.
        EXPECT_TRUE(simulateFallUpTo(push, whole.score / 2).stoppedEarly);

        auto everyPartToItsEnd = [&](uint32_t score) {
            for (int part = 0; part < kBodyPartCount; ++part) {
                Push trial = push;
                trial.part = part;
                if (simulateFall(trial).score == score) {
                    return part;
                }
            }
            return -1;
        };
        for (uint32_t score : {whole.score, whole.score - 1, whole.score + 1}) {
            EXPECT_EQ(verifyFall(push.heading, push.pitch, push.power, score), everyPartToItsEnd(score)) << score;
        }
    }
}

}  // namespace
