// One fall you can hold: the physics scene (an ODE world and space with the
// ground, the twelve steps and their landing, and the ragdoll built from a
// figure), the push it was given, and everything the fall changes while it
// runs (clocks, per-part damage, glow and last hit, the smoothed score, what
// the timeline and the results card show).
//
// A world is a value with one owner. Starting over is building a new world:
// two worlds built from the same figure and settings and given the same push
// fall the same, bit for bit, whatever other worlds did before or in
// between (the figure they share is only read).
//
// Usage: FallWorld world(figure); world.push(push); then world.step() until
// it returns true (the fall is over). FallRound (fall/FallRound.h) adds the
// round's states on top, and FallSim.h runs whole falls. Every world of a process must be used
// from one thread: Debian's ODE keeps its collision caches per process, not
// per thread.
#pragma once

#include "fall/Push.h"

#include <ode/ode.h>

#include <cstdint>
#include <vector>

class Body;
class Model;

// Round clock (ms) of one physics step: the fall runs at 20/22 of real time.
constexpr uint32_t kStepClock = 22;

// How a world is built beyond its figure. The game keeps the defaults; the
// simulator's tuning runs may move them (--spin-threshold, --spin-damping,
// the sweep's ERP margin passes).
struct WorldSettings {
    // Spin faster than this (rad/s) is damped at the end of each physics
    // step, by this share.
    double fastSpinThreshold = 16;
    double fastSpinDamping = 0.5;
    // The world's error reduction; a negative value takes the figure's.
    double erp = -1;
    // Added to every model position when the ragdoll is built: the game's
    // puts the figure's origin over the top step, 0.025 above its top face.
    double modelOffset[3] = {-2, -2, 12.025};
};

// One damaging impact of a fall: when (round clock, and the physics step since
// the push, from 1), which part (index into the figure's parts, -1 for a body
// that is none of the 13), where that part was, the speed it hit at and the
// damage it added.
struct FallImpact {
    uint32_t clock = 0;
    int step = 0;
    int part = -1;
    double position[3] = {0, 0, 0};
    double speed = 0;
    double damage = 0;
};

// What a fall has done so far. Unsigned ms clocks; groundContactTime and
// lastDamageTime are 0 until set ("none yet").
struct FallProgress {
    uint32_t roundClock = 0;                // grows by kStepClock per physics step
    uint32_t groundContactTime = 0;         // round clock of the first ground contact
    uint32_t lastDamageTime = 0;            // round clock of the latest damaging impact
    uint32_t lastSoundTime[3] = {0, 0, 0};  // round clock of the last impact sound, per group
    // The raw damage sum over all bodies after the last step, and its
    // smoothed value whose rounding is the score.
    double totalDamage = 0;
    double displayedDamage = 0;
    // For the timeline and the results card: impacts in the order they
    // happened; the lowest step the figure's centre of mass has been over (12
    // the top, 0 the ground); the round clock of the steps in which no part
    // touched the stairs or ground.
    std::vector<FallImpact> impacts;
    int lowestStep = 12;
    uint32_t airTime = 0;
    // Physics steps since the push: the one measure of a moment of a fall.
    int steps = 0;
};

// One body of the ragdoll: the figure's body it is made from, its engine
// objects, and what the fall has done to it.
struct RagdollBody {
    const Body* model = nullptr;
    int part = -1;  // index into the figure's 13 parts; -1 for any other body
    dBodyID body = nullptr;
    dGeomID geom = nullptr;  // null for a shape the engine cannot collide
    double damage = 0;
    double hitFlash = 0;       // 0..1; drawn with colour (1, 1 - hitFlash, 1 - hitFlash)
    uint32_t lastHitTime = 0;  // round clock of its last damaging impact
};

// One static box of the staircase.
struct StaticBox {
    double size[3];      // side lengths x, y, z
    double position[3];  // centre
    dGeomID geom;
};

class FallWorld {
public:
    // Builds the scene for figure, which must outlive the world and is only
    // read. The ragdoll rests in its initial pose; nothing moves until push.
    explicit FallWorld(const Model& figure, const WorldSettings& settings = WorldSettings());
    ~FallWorld();
    FallWorld(const FallWorld&) = delete;
    FallWorld& operator=(const FallWorld&) = delete;

    const Model& figure() const { return mFigure; }
    const WorldSettings& settings() const { return mSettings; }

    // Applies push: brings its aim into range (normalizeAim), pushes its part
    // with force (1 - power / 2) x 12288 along the aim, clears the fall's
    // clocks and record and seeds rand() with int(power x 12345). A part that
    // is not one of the figure's receives nothing.
    void push(const Push& push);
    // The push as applied (aim in range); the default push before any.
    const Push& pushed() const { return mPush; }
    bool hasPush() const { return mPushed; }

    // One physics step: hit flash decay, collisions with their damage, a
    // 0.02 s engine step, the damage sum and its smoothing, the end test
    // (isOver), then the round clock moves on by kStepClock. True when the
    // end test found the fall over: the score that decides is the one after
    // this step's smoothing. Impact sounds go to the hook set with
    // setImpactSound.
    bool step();

    // True when the fall is over at this round clock: past 19999 ms, 3250
    // ms after the first ground contact, or 4000 ms after the last damaging
    // impact.
    bool isOver() const;

    // The score: the smoothed damage rounded half up.
    uint32_t score() const;

    const FallProgress& progress() const { return mProgress; }

    // A damaging impact of a part of sound group 0 (head), 1 (trunk) or 2
    // (limbs), at most one per group every 250 ms of round clock. Null: none.
    using ImpactSound = void (*)(int group);
    void setImpactSound(ImpactSound sound) { mImpactSound = sound; }
    ImpactSound impactSound() const { return mImpactSound; }

    // The ragdoll in creation order (ascending body ID of the figure).
    const std::vector<RagdollBody>& bodies() const { return mBodies; }
    // The body of part 0..12, or null.
    const RagdollBody* part(int index) const;
    // The ragdoll's hinges then ball joints, each kind in ascending ID.
    const std::vector<dJointID>& joints() const { return mJoints; }
    // The twelve steps (step i: 1.5 i + 15 by 1 by i, centred at
    // (0, 10 - i, i/2)) then the landing (37 by 10 by 12.5 at (0, -7.5, 6.25)).
    const std::vector<StaticBox>& stairs() const { return mStairs; }
    dGeomID ground() const { return mGround; }  // the plane z = 0

    // The engine's own handles, for measures and the bare-engine benchmark.
    dWorldID odeWorld() const { return mWorld; }
    dSpaceID space() const { return mSpace; }
    dJointGroupID contactGroup() const { return mContacts; }

    // The figure's centre of mass (mass-weighted centre of its bodies with a
    // finite position), world units; the figure's start point when none.
    void centre(double out[3]) const;

    // Position (3) and rotation (12) of every ragdoll body, in creation order:
    // the state two identical falls must agree on bit for bit.
    std::vector<double> ragdollState() const;

private:
    friend struct FallWorldProbe;  // the tests' way to the contact rule

    void buildRagdoll();
    void buildStairs();
    static void nearCallback(void* data, dGeomID o1, dGeomID o2);
    void touch(dGeomID o1, dGeomID o2);
    void applyImpact(RagdollBody& part, double speed);

    const Model& mFigure;
    WorldSettings mSettings;
    dWorldID mWorld = nullptr;
    dSpaceID mSpace = nullptr;
    dJointGroupID mContacts = nullptr;
    dGeomID mGround = nullptr;
    std::vector<StaticBox> mStairs;
    std::vector<RagdollBody> mBodies;
    std::vector<dJointID> mJoints;
    int mPartBody[13];  // index into mBodies of each part, -1 when missing

    Push mPush;
    bool mPushed = false;
    FallProgress mProgress;
    bool mTouchedScene = false;  // during the current step
    ImpactSound mImpactSound = nullptr;
};

// Brings an aim into range: pitch limited to +-pi/2 in single precision (the
// float result is stored back), heading wrapped into [0, 2 pi) by whole turns,
// power limited to [0, 1].
void normalizeAim(double& heading, double& pitch, double& power);
void normalizeAim(Push& push);

// Distance between the two bodies' anchor points of a ragdoll hinge or ball
// joint, in world units: how far the joint has come apart.
double jointGap(dJointID joint);
