// The scene of one fall and its physics step: building the ground, stairs
// and ragdoll, contacts and damage, the push.
#include "fall/FallWorld.h"

#include "model/Model.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>

namespace {

constexpr double kDegToRad = M_PI / 180;
constexpr double kStepSeconds = 0.02;  // physics time of one step
constexpr uint32_t kLongestFall = 19999;
constexpr uint32_t kAfterGroundContact = 3250;
constexpr uint32_t kAfterLastDamage = 4000;

constexpr int kMaxContacts = 50;
constexpr double kDamageSpeed = 10;  // below this an impact does no harm
constexpr double kSpeedCap = 25;     // faster impacts hurt no more
constexpr double kDamageScale = 500;
constexpr uint32_t kHitCooldown = 100;   // ms of round clock between hurts of one part
constexpr uint32_t kSoundSpacing = 250;  // ms of round clock between sounds of one group
constexpr double kFullTurn = 6.283185307179586;
constexpr float kHalfPi = 1.5707964f;
constexpr double kStrongestPush = 12288;

bool isAdjacent(const Body* a, const Body* b) {
    return a->adjacentIDs.count(b->ID) != 0;
}

// The step (1..12, 0 for the ground) under a point: the highest stair top
// there, in whole steps (the landing counts as the top step).
int stepUnder(const std::vector<StaticBox>& stairs, double x, double y) {
    double top = 0;
    for (const StaticBox& box : stairs) {
        if (std::fabs(x - box.position[0]) <= box.size[0] / 2 && std::fabs(y - box.position[1]) <= box.size[1] / 2) {
            top = std::max(top, box.position[2] + box.size[2] / 2);
        }
    }
    int step = static_cast<int>(top + 0.25);
    return step > 12 ? 12 : step;
}

double distance(const dVector3 a, const dVector3 b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

}  // namespace

FallWorld::FallWorld(const Model& figure, const WorldSettings& settings) : mFigure(figure), mSettings(settings) {
    // ODE counts its initialisations: every world holds one, so the engine
    // stays up while any world lives.
    dInitODE();
    mWorld = dWorldCreate();
    mSpace = dHashSpaceCreate(nullptr);
    mContacts = dJointGroupCreate(0);
    // The order of the geoms in the space decides the order of the contacts
    // and so the last bits of every fall: ground, stairs, then the ragdoll.
    mGround = dCreatePlane(mSpace, 0, 0, 1, 0);
    buildStairs();
    buildRagdoll();
    // Nothing we call should draw from ODE's generator, but a fall must not
    // depend on that staying true.
    dRandSetSeed(0);
}

FallWorld::~FallWorld() {
    dJointGroupDestroy(mContacts);
    dSpaceDestroy(mSpace);  // and every geom in it
    dWorldDestroy(mWorld);  // and every body and joint
    dCloseODE();
}

void FallWorld::buildStairs() {
    auto addBox = [this](double sx, double sy, double sz, double x, double y, double z) {
        StaticBox box{{sx, sy, sz}, {x, y, z}, dCreateBox(mSpace, sx, sy, sz)};
        dGeomSetPosition(box.geom, x, y, z);
        mStairs.push_back(box);
    };
    mStairs.reserve(13);
    for (int i = 1; i <= 12; ++i) {
        addBox(1.5 * i + 15, 1, i, 0, 10 - i, i / 2.0);
    }
    addBox(37, 10, 12.5, 0, -7.5, 6.25);
}

void FallWorld::buildRagdoll() {
    const Model& m = mFigure;
    const double erp = mSettings.erp < 0 ? m.ERP : mSettings.erp;
    dWorldSetGravity(mWorld, 0, 0, -m.Gravity);
    dWorldSetERP(mWorld, erp);
    dWorldSetCFM(mWorld, m.CFM);
    // The step moves each body's centre in a straight line while the body
    // turns, so a part spinning faster than about sixteen radians a second
    // (a rolling head, a foot or forearm flung off a step edge) pulls away
    // from its joints within one 20 ms step. Spin above that is halved at the
    // end of each step (ODE damps after it has moved the bodies, so the next
    // step starts from velocities its joints agree with); the tumble of the
    // figure as a whole turns slower and is left alone.
    dWorldSetAngularDamping(mWorld, mSettings.fastSpinDamping);
    dWorldSetAngularDampingThreshold(mWorld, mSettings.fastSpinThreshold);

    assert(!m.mBodies.empty() && "a figure has bodies");
    std::fill(std::begin(mPartBody), std::end(mPartBody), -1);
    // The engine keeps pointers to these records: no growth after this.
    mBodies.reserve(m.mBodies.size());
    for (const auto& [id, modelBody] : m.mBodies) {
        const Body* b = modelBody.get();
        mBodies.emplace_back();
        RagdollBody& r = mBodies.back();
        r.model = b;
        r.part = b->partIndex;
        r.body = dBodyCreate(mWorld);
        // The engine objects point back at their record, which holds the
        // figure's body; the contact code reads the fall's state through it.
        dBodySetData(r.body, &r);
        dBodySetPosition(r.body, b->Position[0] + mSettings.modelOffset[0], b->Position[1] + mSettings.modelOffset[1],
                         b->Position[2] + mSettings.modelOffset[2]);
        dMatrix3 R;
        dRSetIdentity(R);
        // Roll enters negated and as the second angle: the model file's
        // convention, which every existing pose relies on.
        dRFromEulerAngles(R, b->Rotation[0] * kDegToRad, -b->Rotation[2] * kDegToRad, b->Rotation[1] * kDegToRad);
        dBodySetRotation(r.body, R);

        dMass mass;
        dMassSetZero(&mass);
        switch (b->Shape) {
        case ShapeBox:
        case ShapeTube:
            dMassSetBox(&mass, 5, b->BoxDimensions[0], b->BoxDimensions[1], b->BoxDimensions[2]);
            r.geom = dCreateBox(mSpace, b->BoxDimensions[0], b->BoxDimensions[1], b->BoxDimensions[2]);
            break;
        case ShapeBall:
            dMassSetSphere(&mass, 5, b->BallDiameter);
            r.geom = dCreateSphere(mSpace, b->BallDiameter);
            break;
        default:
            break;  // loadModel refuses other shapes
        }
        if (mass.mass > 0) {
            dMassAdjust(&mass, b->Mass);
            dBodySetMass(r.body, &mass);
        }
        // Attaching a geom moves it to the front of the space's list: one
        // body after the other, as the contact order has always had it.
        if (r.geom) {
            dGeomSetData(r.geom, &r);
            dGeomSetBody(r.geom, r.body);
        }
        if (r.part >= 0 && r.part < kBodyPartCount && mPartBody[r.part] < 0) {
            mPartBody[r.part] = static_cast<int>(mBodies.size() - 1);
        }
    }

    auto bodyOf = [this](uint32_t id) -> dBodyID {
        for (const RagdollBody& r : mBodies) {
            if (r.model->ID == id) {
                return r.body;
            }
        }
        return nullptr;  // the static world
    };
    for (const auto& [id, modelJoint] : m.mRevoluteJoints) {
        const RevoluteJoint* j = modelJoint.get();
        dJointID joint = dJointCreateHinge(mWorld, nullptr);
        dJointSetData(joint, const_cast<RevoluteJoint*>(j));
        dJointAttach(joint, bodyOf(j->Body1), bodyOf(j->Body2));
        dJointSetHingeAnchor(joint, j->Position[0] + mSettings.modelOffset[0],
                             j->Position[1] + mSettings.modelOffset[1], j->Position[2] + mSettings.modelOffset[2]);
        double yaw = j->Rotation[0] * kDegToRad;
        double pitch = j->Rotation[1] * kDegToRad;
        // At zero rotation the axis is -x: its sense fixes the sign of the
        // hinge angle and so of the stops.
        dJointSetHingeAxis(joint, -cos(yaw) * cos(pitch), sin(yaw), -cos(yaw) * sin(pitch));
        if (j->LoStopFlag) {
            dJointSetHingeParam(joint, dParamLoStop, j->LoStopValue * kDegToRad);
        }
        if (j->HiStopFlag) {
            dJointSetHingeParam(joint, dParamHiStop, j->HiStopValue * kDegToRad);
        }
        if (j->LoStopFlag || j->HiStopFlag) {
            dJointSetHingeParam(joint, dParamStopERP, 0.7);
            dJointSetHingeParam(joint, dParamStopCFM, 0.3);
        }
        mJoints.push_back(joint);
    }
    for (const auto& [id, modelJoint] : m.mSphericalJoints) {
        const SphericalJoint* j = modelJoint.get();
        dJointID joint = dJointCreateBall(mWorld, nullptr);
        dJointSetData(joint, const_cast<SphericalJoint*>(j));
        dJointAttach(joint, bodyOf(j->Body1), bodyOf(j->Body2));
        dJointSetBallAnchor(joint, j->Position[0] + mSettings.modelOffset[0], j->Position[1] + mSettings.modelOffset[1],
                            j->Position[2] + mSettings.modelOffset[2]);
        mJoints.push_back(joint);
    }
}

const RagdollBody* FallWorld::part(int index) const {
    if (index < 0 || index >= kBodyPartCount || mPartBody[index] < 0) {
        return nullptr;
    }
    return &mBodies[static_cast<size_t>(mPartBody[index])];
}

void FallWorld::push(const Push& push) {
    mPush = push;
    normalizeAim(mPush);
    mPushed = true;
    const double c = std::cos(mPush.pitch);
    const double d[3] = {c * std::cos(mPush.heading + M_PI / 2), c * std::sin(mPush.heading + M_PI / 2),
                         std::sin(mPush.pitch)};
    const double force = (1 - 0.5 * mPush.power) * kStrongestPush;
    if (const RagdollBody* target = part(mPush.part)) {
        dBodyAddForce(target->body, force * d[0], force * d[1], force * d[2]);
    }
    // A push starts the fall's record afresh; the damage and glow a world
    // has before its push stay (a world is pushed once after it is built).
    mProgress.roundClock = 0;
    mProgress.groundContactTime = 0;
    mProgress.lastDamageTime = 0;
    mProgress.impacts.clear();
    mProgress.lowestStep = 12;
    mProgress.airTime = 0;
    mProgress.steps = 0;
    for (RagdollBody& r : mBodies) {
        if (r.part >= 0) {
            r.lastHitTime = 0;
        }
    }
    srand(static_cast<unsigned>(static_cast<int>(mPush.power * 12345)));
}

void FallWorld::nearCallback(void* data, dGeomID o1, dGeomID o2) {
    static_cast<FallWorld*>(data)->touch(o1, o2);
}

void FallWorld::touch(dGeomID o1, dGeomID o2) {
    auto* g1 = static_cast<RagdollBody*>(dGeomGetData(o1));
    auto* g2 = static_cast<RagdollBody*>(dGeomGetData(o2));
    if (g1 && g2 && isAdjacent(g1->model, g2->model)) {
        return;
    }

    dContact contacts[kMaxContacts];
    int n = dCollide(o1, o2, kMaxContacts, &contacts[0].geom, sizeof(dContact));
    for (int k = 0; k < n; ++k) {
        dContact& contact = contacts[k];
        dBodyID b1 = dGeomGetBody(contact.geom.g1);
        dBodyID b2 = dGeomGetBody(contact.geom.g2);
        auto* p1 = b1 ? static_cast<RagdollBody*>(dBodyGetData(b1)) : nullptr;
        auto* p2 = b2 ? static_cast<RagdollBody*>(dBodyGetData(b2)) : nullptr;
        if (p1 && p2 && isAdjacent(p1->model, p2->model)) {
            return;
        }

        contact.surface.mode = dContactBounce;
        contact.surface.mu = dInfinity;
        contact.surface.bounce = 0.5;
        contact.surface.bounce_vel = 0.1;
        dJointID joint = dJointCreateContact(mWorld, mContacts, &contact);
        dJointAttach(joint, b1, b2);

        // Only a part against the static scene can be hurt.
        if ((b1 != nullptr) == (b2 != nullptr)) {
            continue;
        }
        dBodyID b = b1 ? b1 : b2;
        RagdollBody* p = b1 ? p1 : p2;
        mTouchedScene = true;
        if (mProgress.groundContactTime == 0 && (contact.geom.g1 == mGround || contact.geom.g2 == mGround)) {
            mProgress.groundContactTime = mProgress.roundClock;
        }
        if (!p) {
            continue;
        }
        const dReal* v = dBodyGetLinearVel(b);
        const dReal* w = dBodyGetAngularVel(b);
        double s =
            std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) + std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
        applyImpact(*p, s);
    }
}

// Damage, glow and sound of one ragdoll body touching the static scene at
// speed s.
void FallWorld::applyImpact(RagdollBody& p, double s) {
    const uint32_t clock = mProgress.roundClock;
    if (clock < p.lastHitTime + kHitCooldown || s < kDamageSpeed) {
        return;
    }
    p.lastHitTime = clock;
    double x = std::min(s, kSpeedCap) - kDamageSpeed;
    const double added = x * p.model->damageFactor * kDamageScale;
    p.damage += added;
    FallImpact impact;
    impact.clock = clock;
    impact.step = mProgress.steps;
    impact.part = p.part;
    const dReal* at = dBodyGetPosition(p.body);
    for (int i = 0; i < 3; ++i)
        impact.position[i] = at[i];
    impact.speed = s;
    impact.damage = added;
    mProgress.impacts.push_back(impact);
    p.hitFlash = std::min(1.0, std::max(0.0, p.hitFlash + x / 15));
    mProgress.lastDamageTime = clock;
    int g = p.model->soundGroup;
    if (g >= 0 && g < 3 && clock >= mProgress.lastSoundTime[g] + kSoundSpacing) {
        if (mImpactSound) {
            mImpactSound(g);
        }
        mProgress.lastSoundTime[g] = clock;
    }
}

bool FallWorld::step() {
    for (RagdollBody& r : mBodies) {
        r.hitFlash -= 0.03;
        if (r.hitFlash < 0) {
            r.hitFlash = 0;
        }
    }
    mTouchedScene = false;
    ++mProgress.steps;
    dSpaceCollide(mSpace, this, nearCallback);
    if (!mTouchedScene) {
        mProgress.airTime += kStepClock;
    }
    dWorldStep(mWorld, kStepSeconds);
    double c[3];
    centre(c);
    mProgress.lowestStep = std::min(mProgress.lowestStep, stepUnder(mStairs, c[0], c[1]));
    dJointGroupEmpty(mContacts);
    double sum = 0;
    for (const RagdollBody& r : mBodies) {
        sum += r.damage;
    }
    mProgress.totalDamage = sum;
    mProgress.displayedDamage = (4 * mProgress.displayedDamage + mProgress.totalDamage) / 5;
    // The end test comes after the smoothing, so the score that decides on
    // name entry is the one stored and shown.
    const bool over = isOver();
    mProgress.roundClock += kStepClock;
    return over;
}

bool FallWorld::isOver() const {
    const FallProgress& p = mProgress;
    return p.roundClock > kLongestFall ||
           (p.groundContactTime != 0 && p.roundClock >= p.groundContactTime + kAfterGroundContact) ||
           (p.lastDamageTime != 0 && p.roundClock >= p.lastDamageTime + kAfterLastDamage);
}

uint32_t FallWorld::score() const {
    return static_cast<uint32_t>(static_cast<int64_t>(mProgress.displayedDamage + 0.5));
}

void FallWorld::centre(double out[3]) const {
    double sum[3] = {0, 0, 0};
    double mass = 0;
    for (const RagdollBody& r : mBodies) {
        dMass m;
        dBodyGetMass(r.body, &m);
        const dReal* p = dBodyGetPosition(r.body);
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
            continue;
        }
        for (int i = 0; i < 3; ++i) {
            sum[i] += m.mass * p[i];
        }
        mass += m.mass;
    }
    for (int i = 0; i < 3; ++i) {
        out[i] = mass > 0 ? sum[i] / mass : mSettings.modelOffset[i];
    }
}

std::vector<double> FallWorld::ragdollState() const {
    std::vector<double> state;
    state.reserve(mBodies.size() * 15);
    for (const RagdollBody& r : mBodies) {
        const dReal* p = dBodyGetPosition(r.body);
        const dReal* R = dBodyGetRotation(r.body);
        state.insert(state.end(), p, p + 3);
        state.insert(state.end(), R, R + 12);
    }
    return state;
}

void normalizeAim(double& heading, double& pitch, double& power) {
    float p = static_cast<float>(pitch);
    if (std::isnan(p)) {
        p = 0;
    }
    p = p < -kHalfPi ? -kHalfPi : (p > kHalfPi ? kHalfPi : p);
    pitch = p;

    if (!std::isfinite(heading)) {
        heading = 0;
    } else if (std::fabs(heading) > 1000 * kFullTurn) {
        heading = std::fmod(heading, kFullTurn);  // far out of range: skip the long walk
    }
    while (heading < 0) {
        heading += kFullTurn;
    }
    while (heading >= kFullTurn) {
        heading -= kFullTurn;
    }

    if (!(power >= 0)) {
        power = 0;  // also NaN
    } else if (power > 1) {
        power = 1;
    }
}

void normalizeAim(Push& push) {
    normalizeAim(push.heading, push.pitch, push.power);
}

double jointGap(dJointID joint) {
    dVector3 a, b;
    if (dJointGetType(joint) == dJointTypeHinge) {
        dJointGetHingeAnchor(joint, a);
        dJointGetHingeAnchor2(joint, b);
    } else {
        dJointGetBallAnchor(joint, a);
        dJointGetBallAnchor2(joint, b);
    }
    return distance(a, b);
}
