// Building the physics scene, contacts and damage, and the push.
#include "fall/FallRound.h"
#include "fall/FallWorld.h"
#include "model/Model.h"
#include "model/ModelFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

// What the tests reach inside a world: the clock they set, the bodies they
// hurt and the contact rule they call with chosen pairs of geoms.
struct FallWorldProbe {
    static FallProgress& progress(FallWorld& world) { return world.mProgress; }
    static RagdollBody& body(FallWorld& world, const Body* model) {
        for (RagdollBody& b : world.mBodies)
            if (b.model == model)
                return b;
        throw std::runtime_error("no such body");
    }
    static void touch(FallWorld& world, dGeomID a, dGeomID b) { world.touch(a, b); }
};

namespace {

std::vector<int> gSounds;   // groups passed to the impact sound, in order
std::vector<bool> gPauses;  // values passed to the pause hook, in order

void recordSound(int group) {
    gSounds.push_back(group);
}

void recordPause(bool paused) {
    gPauses.push_back(paused);
}

// A scene around a model given as XML bodies and joints (the 13 parts are not
// needed here), stairs included, model offset (0, 0, 0) unless set.
class Scene : public testing::Test {
protected:
    void build(const std::string& content, double offsetZ = 0) {
        std::string xml =
            "<Model FileVersion=\"1\"><Gravity>10</Gravity><ERP>0.2</ERP><CFM>0.00001</CFM>" + content + "</Model>";
        std::string error;
        mModel.reset(parseModel(xml.data(), xml.size(), error));
        ASSERT_NE(mModel, nullptr) << error;
        mModel->prepare();
        mSettings.modelOffset[0] = mSettings.modelOffset[1] = 0;
        mSettings.modelOffset[2] = offsetZ;
        FallHooks hooks;
        hooks.impactSound = recordSound;
        hooks.setPaused = recordPause;
        mRound = std::make_unique<FallRound>(*mModel, mSettings, hooks);
        gSounds.clear();
        gPauses.clear();
    }
    void TearDown() override {
        mRound.reset();
        mModel.reset();
    }
    FallWorld& world() { return mRound->world(); }
    FallProgress& fall() { return FallWorldProbe::progress(world()); }
    RagdollBody& body(uint32_t id) { return FallWorldProbe::body(world(), mModel->mBodies.at(id).get()); }
    dBodyID odeBody(uint32_t id) { return body(id).body; }
    dGeomID geom(uint32_t id) { return body(id).geom; }
    dJointID joint(size_t index) { return world().joints().at(index); }
    void nearCallback(dGeomID a, dGeomID b) { FallWorldProbe::touch(world(), a, b); }
    // Sets the body's speed: linear (v, 0, 0) plus angular (w, 0, 0).
    void setSpeed(uint32_t id, double v, double w = 0) {
        dBodySetLinearVel(odeBody(id), v, 0, 0);
        dBodySetAngularVel(odeBody(id), w, 0, 0);
    }

    std::unique_ptr<Model> mModel;
    WorldSettings mSettings;
    std::unique_ptr<FallRound> mRound;
};

std::string box(uint32_t id, const char* name, double x, double y, double z, double size = 0.4) {
    char text[512];
    snprintf(text, sizeof text,
             "<Body><ID>%u</ID><Name>%s</Name><Position><X>%g</X><Y>%g</Y><Z>%g</Z></Position>"
             "<BoxDimensions><X>%g</X><Y>%g</Y><Z>%g</Z></BoxDimensions><Shape>1</Shape><Mass>2</Mass></Body>",
             id, name, x, y, z, size, size, size);
    return text;
}

std::string ball(uint32_t id, const char* name, double x, double y, double z, double diameter = 0.4) {
    char text[512];
    snprintf(text, sizeof text,
             "<Body><ID>%u</ID><Name>%s</Name><Position><X>%g</X><Y>%g</Y><Z>%g</Z></Position>"
             "<BallDiameter>%g</BallDiameter><Shape>3</Shape><Mass>2</Mass></Body>",
             id, name, x, y, z, diameter);
    return text;
}

std::string hinge(uint32_t id, double yaw, double pitch, double roll, int lo, int hi) {
    char text[512];
    snprintf(text, sizeof text,
             "<RevoluteJoint><ID>%u</ID><Position><X>0</X><Y>20</Y><Z>5.2</Z></Position>"
             "<Rotation><Y>%g</Y><P>%g</P><R>%g</R></Rotation><Body1>1</Body1><Body2>2</Body2>"
             "<LoStopValue>-30</LoStopValue><HiStopValue>60</HiStopValue>"
             "<LoStopFlag>%d</LoStopFlag><HiStopFlag>%d</HiStopFlag></RevoluteJoint>",
             id, yaw, pitch, roll, lo, hi);
    return text;
}

// Two boxes in the air beyond the stairs.
const std::string kPair = box(1, "a", 0, 20, 5) + box(2, "b", 0, 20, 5.4);

TEST_F(Scene, HingeAxisFollowsYawAndPitchButNotRoll) {
    struct Case {
        double yaw, pitch, roll;
        double axis[3];
    };
    const Case cases[] = {
        {0, 0, 0, {-1, 0, 0}},  {90, 0, 0, {0, 1, 0}},  {0, 90, 0, {0, 0, -1}},
        {0, 0, 75, {-1, 0, 0}}, {180, 0, 0, {1, 0, 0}},
    };
    std::string joints = "<RevoluteJoints>";
    for (size_t i = 0; i < std::size(cases); ++i) {
        joints += hinge(i + 1, cases[i].yaw, cases[i].pitch, cases[i].roll, 0, 0);
    }
    build(kPair + joints + "</RevoluteJoints>");
    for (size_t i = 0; i < std::size(cases); ++i) {
        dVector3 axis;
        dJointGetHingeAxis(joint(i), axis);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(axis[k], cases[i].axis[k], 1e-12) << "case " << i << " component " << k;
        }
    }
}

TEST_F(Scene, HingeStopsOnlyWhereFlagged) {
    build(kPair + "<RevoluteJoints>" + hinge(1, 0, 0, 0, 0, 1) + hinge(2, 0, 0, 0, 0, 0) + "</RevoluteJoints>");
    dJointID flagged = joint(0);
    EXPECT_EQ(dJointGetHingeParam(flagged, dParamLoStop), -dInfinity);
    EXPECT_NEAR(dJointGetHingeParam(flagged, dParamHiStop), 60 * M_PI / 180, 1e-12);
    EXPECT_EQ(dJointGetHingeParam(flagged, dParamStopERP), 0.7);
    EXPECT_EQ(dJointGetHingeParam(flagged, dParamStopCFM), 0.3);
    dJointID free = joint(1);
    EXPECT_EQ(dJointGetHingeParam(free, dParamHiStop), dInfinity);
    EXPECT_NE(dJointGetHingeParam(free, dParamStopCFM), 0.3);
}

TEST_F(Scene, BodiesStandAtTheirPlaceWithTheirMassAndRoll) {
    build(box(1, "a", 1, 20, 5) +
              "<Body><ID>2</ID><Position><X>0</X><Y>20</Y><Z>8</Z></Position><Rotation><Y>10</Y><P>20</P><R>30</R>"
              "</Rotation><BoxDimensions><X>1</X><Y>2</Y><Z>3</Z></BoxDimensions><Shape>2</Shape><Mass>7</Mass></Body>",
          1.5);
    const dReal* p = dBodyGetPosition(odeBody(1));
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[1], 20);
    EXPECT_EQ(p[2], 6.5);
    dMass mass;
    dBodyGetMass(odeBody(2), &mass);
    EXPECT_NEAR(mass.mass, 7, 1e-12);
    EXPECT_EQ(dGeomGetClass(geom(2)), dBoxClass);  // a tube collides as its box
    dMatrix3 expected;
    const double k = M_PI / 180;
    dRFromEulerAngles(expected, 10 * k, -30 * k, 20 * k);  // roll enters negated, as the second angle
    const dReal* R = dBodyGetRotation(odeBody(2));
    for (int i = 0; i < 12; ++i) {
        EXPECT_NEAR(R[i], expected[i], 1e-12) << i;
    }
    ASSERT_EQ(world().bodies().size(), 2u);
    EXPECT_EQ(world().bodies()[1].model->ID, 2u);
    EXPECT_EQ(dGeomGetData(geom(1)), &body(1));
    EXPECT_EQ(dBodyGetData(odeBody(2)), &body(2));
}

TEST_F(Scene, StairsHaveTwelveStepsAndALanding) {
    build(kPair);
    ASSERT_EQ(world().stairs().size(), 13u);
    struct Expected {
        size_t index;
        double size[3], centre[3];
    };
    const Expected boxes[] = {
        {0, {16.5, 1, 1}, {0, 9, 0.5}},
        {5, {24, 1, 6}, {0, 4, 3}},
        {11, {33, 1, 12}, {0, -2, 6}},
        {12, {37, 10, 12.5}, {0, -7.5, 6.25}},
    };
    for (const Expected& e : boxes) {
        const StaticBox& b = world().stairs()[e.index];
        dVector3 lengths;
        dGeomBoxGetLengths(b.geom, lengths);
        const dReal* centre = dGeomGetPosition(b.geom);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(b.size[k], e.size[k]) << e.index;
            EXPECT_EQ(lengths[k], e.size[k]) << e.index;
            EXPECT_EQ(b.position[k], e.centre[k]) << e.index;
            EXPECT_EQ(centre[k], e.centre[k]) << e.index;
        }
        EXPECT_EQ(dGeomGetBody(b.geom), nullptr);
    }
}

TEST_F(Scene, ResetRebuildsTheRagdollAtRestAndClearsTheRound) {
    build(kPair + "<SphericalJoints><SphericalJoint><ID>1</ID><Position><X>0</X><Y>20</Y><Z>5.2</Z></Position>"
                  "<Body1>1</Body1><Body2>2</Body2></SphericalJoint></SphericalJoints>");
    std::vector<StaticBox> stairs = world().stairs();
    dBodySetPosition(odeBody(1), 3, 3, 3);
    dBodySetLinearVel(odeBody(2), 5, 0, 0);
    body(1).damage = 100;
    body(2).hitFlash = 0.5;
    fall().displayedDamage = 42;
    fall().lastSoundTime[1] = 300;

    // The reset of a round is a new world.
    const FallWorld* old = &world();
    mRound->setGameState(Aiming);
    ASSERT_NE(&world(), old);

    EXPECT_EQ(body(1).damage, 0);
    EXPECT_EQ(body(2).hitFlash, 0);
    EXPECT_EQ(fall().displayedDamage, 0);
    EXPECT_EQ(fall().lastSoundTime[1], 0u);
    EXPECT_EQ(dBodyGetPosition(odeBody(1))[2], 5);
    EXPECT_EQ(dBodyGetLinearVel(odeBody(2))[0], 0);
    EXPECT_EQ(world().joints().size(), 1u);
    EXPECT_EQ(world().bodies().size(), 2u);
    for (const RagdollBody& b : world().bodies())
        EXPECT_NE(b.geom, nullptr);
    // The stairs stand where they stood, one box for one.
    ASSERT_EQ(world().stairs().size(), stairs.size());
    for (size_t i = 0; i < stairs.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(world().stairs()[i].size[k], stairs[i].size[k]);
            EXPECT_EQ(dGeomGetPosition(world().stairs()[i].geom)[k], stairs[i].position[k]);
        }
    }
}

TEST_F(Scene, LinkedPartsNeverCollideButOtherPartsDo) {
    // Head, neck and torso overlapping in the air: head and neck are linked,
    // head and torso are not.
    build(ball(1, "paa", 0, 20, 5) + box(2, "kaula", 0, 20, 5.1) + box(5, "kroppa", 0, 20, 5.2));
    setSpeed(1, 30);
    fall().roundClock = 500;
    nearCallback(geom(1), geom(2));
    EXPECT_EQ(dBodyGetNumJoints(odeBody(1)), 0);
    nearCallback(geom(1), geom(5));
    EXPECT_GT(dBodyGetNumJoints(odeBody(1)), 0);
    EXPECT_EQ(body(1).damage, 0);  // ragdoll against ragdoll never hurts
    EXPECT_EQ(fall().lastDamageTime, 0u);
}

// One part resting on the ground beyond the stairs, hit at a chosen speed.
class Impact : public Scene {
protected:
    void SetUp() override {
        build(ball(1, "paa", 0, 20, 0.19) + box(12, "oikeajalkatera", 3, 20, 0.19) + box(5, "kroppa", -3, 20, 0.19));
    }
    // Touches the ground with body id at round clock t moving at speed
    // v + w (linear plus angular).
    void hit(uint32_t id, uint32_t t, double v, double w = 0) {
        fall().roundClock = t;
        setSpeed(id, v, w);
        nearCallback(geom(id), world().ground());
    }
};

TEST_F(Impact, DamageFollowsTheSpeedOverTenCappedAtTwentyFive) {
    struct Case {
        uint32_t id;
        double v, w;
        double damage, flash;
    };
    const Case cases[] = {
        {1, 10, 8, 12000, 8.0 / 15},  // head at 18: (18 - 10) x 3 x 500, linear and angular speeds add
        {1, 40, 0, 22500, 1},         // head beyond the cap
        {1, 9.99, 0, 0, 0},           // below 10 nothing at all
        {1, 10, 0, 0, 0},             // exactly 10 is an impact, though it adds nothing
        {1, 6, 4, 0, 0},              // so is 10 made of linear and angular speed
        {12, 30, 0, 1125, 1},         // foot at the cap: 15 x 0.15 x 500
    };
    for (const Case& c : cases) {
        const bool impact = c.v + c.w >= 10;
        body(c.id).damage = 0;
        body(c.id).hitFlash = 0;
        body(c.id).lastHitTime = 0;
        fall().lastDamageTime = 0;
        fall().lastSoundTime[0] = fall().lastSoundTime[1] = fall().lastSoundTime[2] = 0;
        gSounds.clear();
        hit(c.id, 1000, c.v, c.w);
        EXPECT_NEAR(body(c.id).damage, c.damage, 1e-9) << c.v;
        EXPECT_NEAR(body(c.id).hitFlash, c.flash, 1e-12) << c.v;
        EXPECT_EQ(body(c.id).lastHitTime, impact ? 1000u : 0u) << c.v;
        EXPECT_EQ(fall().lastDamageTime, impact ? 1000u : 0u) << c.v;
        EXPECT_EQ(gSounds.size(), impact ? 1u : 0u) << c.v;
    }
}

TEST_F(Impact, APartIsHurtAtMostOncePer100Ms) {
    hit(1, 200, 30);
    hit(1, 280, 30);
    EXPECT_EQ(body(1).damage, 22500);
    EXPECT_EQ(body(1).hitFlash, 1);  // two capped hits do not pass 1
    hit(1, 300, 30);
    EXPECT_EQ(body(1).damage, 45000);
    EXPECT_EQ(body(1).hitFlash, 1);
    EXPECT_EQ(body(1).lastHitTime, 300u);
    EXPECT_EQ(fall().lastDamageTime, 300u);
}

TEST_F(Impact, NoDamageInTheFirst100MsAfterThePush) {
    hit(1, 66, 30);
    EXPECT_EQ(body(1).damage, 0);
    hit(1, 110, 30);
    EXPECT_EQ(body(1).damage, 22500);
}

TEST_F(Impact, EachSoundGroupSoundsAtMostEvery250Ms) {
    hit(1, 300, 30);   // head, group 0
    hit(5, 310, 30);   // torso, group 1: another group sounds at once
    hit(1, 400, 30);   // head again 100 ms later: hurt, but silent
    hit(12, 420, 30);  // foot, group 2
    hit(1, 550, 30);   // 250 ms after the head's sound
    EXPECT_EQ(gSounds, (std::vector<int>{0, 1, 2, 0}));
    EXPECT_EQ(body(1).damage, 3 * 22500.0);
    EXPECT_EQ(fall().lastSoundTime[0], 550u);
}

TEST_F(Impact, GroundContactTimeKeepsTheFirstContactAfterTheStart) {
    hit(1, 0, 0);  // at round clock 0: "none yet" cannot tell it apart
    EXPECT_EQ(fall().groundContactTime, 0u);
    hit(1, 44, 0);
    EXPECT_EQ(fall().groundContactTime, 44u);
    hit(12, 88, 0);
    EXPECT_EQ(fall().groundContactTime, 44u);
}

TEST_F(Impact, StairContactsCountAsImpactsButNotAsGround) {
    dBodySetPosition(odeBody(1), 0, 9, 1.19);  // on step 1
    hit(1, 500, 20);
    nearCallback(geom(1), world().stairs()[0].geom);
    EXPECT_EQ(fall().groundContactTime, 0u);
    EXPECT_EQ(body(1).damage, 15000);
}

TEST(Aim, NormalisedLikeThePlayersControls) {
    struct Case {
        double heading, pitch, power;
        double wantHeading, wantPitch, wantPower;
    };
    const double turn = 6.283185307179586;
    const Case cases[] = {
        {-0.5, 2.0, 0.5, turn - 0.5, 1.5707963705062866, 0.5},
        {turn, -2.0, -0.25, 0, -1.5707963705062866, 0},
        {13, 0.1, 1.5, 13 - turn - turn, static_cast<float>(0.1), 1},
        {1, 1.5707963705062866, 1, 1, 1.5707963705062866, 1},
        {NAN, NAN, NAN, 0, 0, 0},
        {INFINITY, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        double h = c.heading, p = c.pitch, w = c.power;
        normalizeAim(h, p, w);
        EXPECT_EQ(h, c.wantHeading) << c.heading;
        EXPECT_EQ(p, c.wantPitch) << c.pitch;
        EXPECT_EQ(w, c.wantPower) << c.power;
    }
    double h = 1e12, p = 0, w = 0;
    normalizeAim(h, p, w);
    EXPECT_GE(h, 0);
    EXPECT_LT(h, turn);
}

TEST_F(Scene, ThePushForceFollowsTheAimAndStartsTheRound) {
    build(box(1, "a", 0, 20, 5) + box(2, "kroppa", 0, 20, 5.4));
    Push push;
    push.part = 4;  // the torso, body 2
    push.heading = M_PI / 2;
    push.pitch = 0;
    push.power = 1;
    fall().roundClock = 500;
    fall().groundContactTime = 100;
    fall().lastDamageTime = 200;
    body(2).lastHitTime = 400;
    mRound->setPush(push);
    mRound->setGameState(Falling);
    const dReal* f = dBodyGetForce(odeBody(2));
    EXPECT_NEAR(f[0], -6144, 1e-9);
    EXPECT_NEAR(f[1], 0, 1e-9);
    EXPECT_NEAR(f[2], 0, 1e-9);
    EXPECT_EQ(dBodyGetForce(odeBody(1))[0], 0);
    EXPECT_EQ(gPauses, std::vector<bool>{false});  // the push unpauses
    EXPECT_EQ(fall().roundClock, 0u);
    EXPECT_EQ(fall().groundContactTime, 0u);
    EXPECT_EQ(fall().lastDamageTime, 0u);
    EXPECT_EQ(body(2).lastHitTime, 0u);
    int next = rand();
    srand(12345);
    EXPECT_EQ(next, rand());  // seeded with int(1 x 12345)

    push.heading = 0;
    push.pitch = 0.5;
    push.power = 0;
    dBodySetForce(odeBody(2), 0, 0, 0);
    world().push(push);
    f = dBodyGetForce(odeBody(2));
    EXPECT_NEAR(f[0], 0, 1e-9);
    EXPECT_NEAR(f[1], 12288 * std::cos(0.5), 1e-9);  // heading 0 is +y, down the flight
    EXPECT_NEAR(f[2], 12288 * std::sin(0.5), 1e-9);
    // A part that is none of the figure's receives nothing.
    push.part = 0;
    dBodySetForce(odeBody(2), 0, 0, 0);
    world().push(push);
    EXPECT_EQ(dBodyGetForce(odeBody(1))[1], 0);
    EXPECT_EQ(dBodyGetForce(odeBody(2))[1], 0);
}

}  // namespace
