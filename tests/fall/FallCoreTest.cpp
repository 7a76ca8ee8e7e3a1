// The fall core alone, as the simulator and the score service use it: a
// whole fall and a verification on the real figure with nothing of the game
// linked, the hooks a program adds to a fall, and the one reset of the fall's
// state (a new world).
#include "fall/FallRound.h"
#include "fall/FallSim.h"
#include "model/Model.h"
#include "model/ModelFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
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

const Model* gFigure = nullptr;

class FallCore : public testing::Test {
protected:
    static void SetUpTestSuite() { gFigure = loadModel(VK_FIGURE_FILE, nullptr); }
    static void TearDownTestSuite() {
        delete gFigure;
        gFigure = nullptr;
    }
    void SetUp() override { gRecorded = Recorded(); }

    FallRound round{*gFigure};
    void setFallHooks(const FallHooks& hooks) { round.setHooks(hooks); }
    FallResult simulateFall(const Push& push) { return ::simulateFall(round, push); }
    FallResult simulateFallUpTo(const Push& push, uint32_t limit) { return ::simulateFallUpTo(round, push, limit); }
    FallResult replayFall() { return ::replayFall(round); }
    int verifyFall(double heading, double pitch, double power, uint32_t score, const std::vector<int>& order = {}) {
        Push aim;
        aim.heading = heading;
        aim.pitch = pitch;
        aim.power = power;
        FallRound trials(*gFigure);
        return ::verifyFall(trials, aim, score, order);
    }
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
    EXPECT_EQ(round.state(), FallOver);
    EXPECT_GT(r.score, 0u);
    EXPECT_EQ(r.score, round.score());
    EXPECT_NE(r.groundContactTime, 0u);
    EXPECT_TRUE(round.world().isOver());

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
    EXPECT_EQ(round.state(), NameEntry);
    EXPECT_EQ(gRecorded.scoresAsked, std::vector<uint32_t>{r.score});
    ASSERT_FALSE(gRecorded.sounds.empty());
    for (int group : gRecorded.sounds) {
        EXPECT_TRUE(group >= 0 && group < 3) << group;
    }

    // A replay asks for no name, whatever the lists say.
    gRecorded = Recorded();
    FallResult again = replayFall();
    EXPECT_EQ(again.score, r.score);
    EXPECT_EQ(round.state(), RoundOver);
    EXPECT_TRUE(gRecorded.scoresAsked.empty());
    EXPECT_EQ(gRecorded.pauses, (std::vector<bool>{false, false}));  // the push, then the end
}

// The hooks change nothing of the fall itself.
TEST_F(FallCore, HooksLeaveTheFallAsItIs) {
    Push push;
    push.part = 6;
    push.heading = 2;
    FallResult plain = simulateFall(push);
    std::vector<double> plainState = round.world().ragdollState();

    FallHooks hooks;
    hooks.setPaused = recordPause;
    hooks.stateChanged = recordState;
    hooks.impactSound = recordSound;
    setFallHooks(hooks);
    FallResult hooked = simulateFall(push);
    EXPECT_EQ(hooked.score, plain.score);
    EXPECT_EQ(hooked.steps, plain.steps);
    EXPECT_EQ(round.world().ragdollState(), plainState);
}

TEST_F(FallCore, OneResetPutsTheWholeFallStateBack) {
    FallRound before(*gFigure);
    const std::vector<double> rest = before.world().ragdollState();
    simulateFall(Push());
    ASSERT_NE(round.progress().displayedDamage, 0);
    ASSERT_NE(round.progress().roundClock, 0u);

    // The reset is a new round (and a new world): nothing of the fall left.
    FallRound fresh(*gFigure);
    EXPECT_EQ(fresh.state(), Intro);
    EXPECT_FALSE(fresh.world().hasPush());
    const Push none;
    EXPECT_EQ(fresh.push().part, none.part);
    EXPECT_EQ(fresh.push().heading, 0);
    EXPECT_EQ(fresh.push().pitch, 0);
    EXPECT_EQ(fresh.push().power, 0);
    const FallProgress& p = fresh.progress();
    EXPECT_EQ(p.roundClock, 0u);
    EXPECT_EQ(p.groundContactTime, 0u);
    EXPECT_EQ(p.lastDamageTime, 0u);
    for (uint32_t t : p.lastSoundTime) {
        EXPECT_EQ(t, 0u);
    }
    EXPECT_EQ(p.totalDamage, 0);
    EXPECT_EQ(p.displayedDamage, 0);
    EXPECT_TRUE(p.impacts.empty());
    EXPECT_EQ(p.steps, 0);
    for (const RagdollBody& body : fresh.world().bodies()) {
        EXPECT_EQ(body.damage, 0);
        EXPECT_EQ(body.hitFlash, 0);
        EXPECT_EQ(body.lastHitTime, 0u);
    }
    EXPECT_EQ(fresh.world().ragdollState(), rest);
    // Aiming starts the round's next fall in a new world too.
    round.setGameState(Aiming);
    EXPECT_EQ(round.progress().roundClock, 0u);
    EXPECT_EQ(round.progress().displayedDamage, 0);
    EXPECT_EQ(round.world().ragdollState(), rest);
}

// Everything a moment of a replay shows and goes on from: the bodies, their
// damage and glow, the clocks and totals.
struct Moment {
    std::vector<double> bodies;
    std::vector<double> parts;  // damage and hit flash of each part
    uint32_t roundClock, groundContactTime, lastDamageTime;
    double totalDamage, displayedDamage;
    size_t impacts;

    static Moment of(const FallWorld& world) {
        Moment m;
        m.bodies = world.ragdollState();
        for (int i = 0; i < kBodyPartCount; ++i) {
            m.parts.push_back(world.part(i)->damage);
            m.parts.push_back(world.part(i)->hitFlash);
        }
        const FallProgress& fall = world.progress();
        m.roundClock = fall.roundClock;
        m.groundContactTime = fall.groundContactTime;
        m.lastDamageTime = fall.lastDamageTime;
        m.totalDamage = fall.totalDamage;
        m.displayedDamage = fall.displayedDamage;
        m.impacts = fall.impacts.size();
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

// Jumping to a moment of a replay (running the fall again from the push on a
// scratch world) shows bit for bit what playing the replay shows at that
// moment, whatever was on screen before the jump, forwards or backwards, and
// sounds nothing; the world on screen is not touched while the jump runs.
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
    round.setGameState(Replaying);
    for (int step = 1; step <= fall.steps - 1; ++step) {
        round.step();
        for (int m : moments) {
            if (m == step) {
                played.push_back(Moment::of(round.world()));
            }
        }
    }
    ASSERT_EQ(played.size(), std::size(moments));
    ASSERT_EQ(round.state(), Replaying);
    const size_t soundsWhilePlaying = gRecorded.sounds.size();
    EXPECT_GT(soundsWhilePlaying, 0u);

    // Backwards from the end, then forwards from the start.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t k = 0; k < played.size(); ++k) {
            size_t i = pass == 0 ? played.size() - 1 - k : k;
            const FallWorld* shown = &round.world();
            round.replayFrom(moments[i]);
            EXPECT_NE(&round.world(), shown);  // a new world took its place
            EXPECT_EQ(round.state(), Replaying);
            EXPECT_TRUE(Moment::of(round.world()) == played[i]) << "moment " << moments[i] << " pass " << pass;
        }
    }
    EXPECT_EQ(gRecorded.sounds.size(), soundsWhilePlaying);

    // Going on from a jump is going on from playing: the fall ends the same.
    round.replayFrom(150);
    while (round.state() == Replaying) {
        round.step();
    }
    EXPECT_EQ(round.score(), fall.score);
    EXPECT_EQ(round.progress().roundClock, fall.roundClock);
}

// The record a fall keeps for the timeline and the results card.
TEST_F(FallCore, AFallRecordsItsImpactsLowestStepAndTimeInTheAir) {
    Push push;
    FallResult fall = simulateFall(push);
    const FallProgress& record = round.progress();
    ASSERT_FALSE(record.impacts.empty());
    double sum = 0;
    uint32_t last = 0;
    for (const FallImpact& impact : record.impacts) {
        EXPECT_GE(impact.clock, last);
        last = impact.clock;
        EXPECT_GE(impact.part, 0);
        EXPECT_LT(impact.part, kBodyPartCount);
        EXPECT_GE(impact.speed, 10);
        EXPECT_GT(impact.damage, 0);
        sum += impact.damage;
    }
    EXPECT_EQ(last, fall.lastDamageTime);
    EXPECT_NEAR(sum, record.totalDamage, 1e-6 * record.totalDamage);
    EXPECT_LT(record.lowestStep, 12);
    EXPECT_GE(record.lowestStep, 0);
    EXPECT_GT(record.airTime, 0u);
    EXPECT_LT(record.airTime, fall.roundClock);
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
            int found = verifyFall(push.heading, push.pitch, push.power, score);
            EXPECT_EQ(found >= 0, everyPartToItsEnd(score) >= 0) << score;
            if (found >= 0) {
                Push trial = push;
                trial.part = found;
                EXPECT_EQ(simulateFall(trial).score, score) << "part " << found;
            }
        }
    }
}

// The order parts are tried in makes verification cheaper, never another
// verdict: a table of real, altered and clamped falls judged in the order of
// bodyParts and in the likely order (the default part, then the parts most
// often found) comes out the same, and the likely order finds a default
// push's part with its first trial.
TEST_F(FallCore, TheOrderOfTrialsNeverChangesAVerdict) {
    const Push pushes[] = {Push(), {0, 0.3, 0.2, 0.25}, {7, 5.9, -0.2, 0.7}, {11, 2.2, 1.9, 0.1}};
    int64_t counts[kBodyPartCount] = {};
    counts[11] = 40;
    counts[0] = 25;
    counts[7] = 25;
    const std::vector<int> likely = verifyOrder(counts);
    ASSERT_EQ(likely.size(), static_cast<size_t>(kBodyPartCount));
    EXPECT_EQ((std::vector<int>(likely.begin(), likely.begin() + 4)), (std::vector<int>{kDefaultPushPart, 11, 0, 7}));
    std::vector<int> byIndex;
    for (int part = 0; part < kBodyPartCount; ++part)
        byIndex.push_back(part);
    for (const Push& push : pushes) {
        SCOPED_TRACE(push.part);
        uint32_t score = simulateFall(push).score;
        ASSERT_GT(score, 1u);
        for (uint32_t claimed : {score, score - 1, score + 1, score * 2}) {
            int before = verifyFall(push.heading, push.pitch, push.power, claimed, byIndex);
            int now = verifyFall(push.heading, push.pitch, push.power, claimed, likely);
            EXPECT_EQ(before >= 0, now >= 0) << claimed;
            if (claimed == score) {
                EXPECT_GE(now, 0);
            }
        }
    }
    // A part left out of a short order is still tried.
    Push push;
    push.part = 9;
    push.heading = 1.1;
    uint32_t score = simulateFall(push).score;
    int found = verifyFall(push.heading, push.pitch, push.power, score, {2});
    ASSERT_GE(found, 0);
    Push trial = push;
    trial.part = found;
    EXPECT_EQ(simulateFall(trial).score, score);
}

}  // namespace
