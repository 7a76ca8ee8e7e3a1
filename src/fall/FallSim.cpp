#include "fall/FallSim.h"

#include "fall/Fall.h"
#include "physics/Physics.h"

#include <algorithm>
#include <cmath>

namespace {

StepObserver stepObserver = nullptr;

bool finite3(const dReal* v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

double distance(const dVector3 a, const dVector3 b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

}  // namespace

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

namespace {

void measureStep(FallResult& r) {
    for (dBodyID body : odeBodies) {
        const dReal* p = dBodyGetPosition(body);
        const dReal* v = dBodyGetLinearVel(body);
        const dReal* w = dBodyGetAngularVel(body);
        if (!finite3(p) || !finite3(v) || !finite3(w)) {
            r.finite = false;
            continue;
        }
        r.maxSpeed = std::max(r.maxSpeed, std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
    }
    for (dJointID joint : odeJoints)
        r.maxJointDrift = std::max(r.maxJointDrift, jointGap(joint));
}

// Deepest penetration of any ragdoll geom into the ground or a stair box.
double deepestSink() {
    double deepest = 0;
    std::vector<dGeomID> scene{gGroundPlane};
    for (const auto& box : staticBoxes) {
        scene.push_back(box->geom);
    }
    dContactGeom contacts[50];
    for (dGeomID geom : odeGeoms) {
        for (dGeomID fixed : scene) {
            int n = dCollide(geom, fixed, 50, contacts, sizeof(dContactGeom));
            for (int i = 0; i < n; ++i) {
                deepest = std::max(deepest, static_cast<double>(contacts[i].depth));
            }
        }
    }
    return deepest;
}

// Runs physics steps until the round's state changes, or, when scoreLimit is
// set, until the score is sure to end above it.
FallResult runUntilStateChanges(bool measure, const uint32_t* scoreLimit = nullptr) {
    FallResult r;
    GameState running = gGameState;
    while (gGameState == running) {
        // The shown damage never falls: it moves a fifth of the way towards
        // the total damage, which only grows. Once it is a whole point above
        // the limit, the score this fall ends on (the shown damage rounded)
        // is above the limit too, whatever the floating-point rounding of
        // the remaining steps.
        if (scoreLimit && displayedDamage > *scoreLimit + 1.0) {
            r.stoppedEarly = true;
            break;
        }
        stepPhysics();
        ++r.steps;
        if (stepObserver) {
            stepObserver(r.steps);
        }
        if (measure) {
            measureStep(r);
        }
    }
    r.score = roundScore();
    r.roundClock = roundClock;
    r.groundContactTime = groundContactTime;
    r.lastDamageTime = lastDamageTime;
    for (int i = 0; i < kBodyPartCount; ++i) {
        r.damage[i] = bodyParts[i]->damage;
    }
    if (measure) {
        r.maxSink = deepestSink();
    }
    return r;
}

}  // namespace

void setStepObserver(StepObserver observer) {
    stepObserver = observer;
}

void setupSimulation(Model* model) {
    createScene();
    buildFigureScene(model);
    selectedPart = gModel->findBody("kroppa");
}

void teardownSimulation() {
    destroyScene();
    delete gModel;
    gModel = nullptr;
    selectedPart = nullptr;
    std::fill(std::begin(bodyParts), std::end(bodyParts), nullptr);
}

std::vector<Push> sweepPushes() {
    const double pitches[] = {-0.5, 0, 0.5};
    const double powers[] = {0, 0.5, 1};
    std::vector<Push> pushes;
    for (int part = 0; part < kBodyPartCount; ++part) {
        for (int h = 0; h < 8; ++h) {
            for (double pitch : pitches) {
                for (double power : powers) {
                    Push push;
                    push.part = part;
                    push.heading = h * M_PI / 4;
                    push.pitch = pitch;
                    push.power = power;
                    pushes.push_back(push);
                }
            }
        }
    }
    return pushes;
}

namespace {

void startFall(const Push& push) {
    selectedPart = bodyParts[push.part];
    aimHeading = push.heading;
    aimPitch = push.pitch;
    aimPower = push.power;
    setGameState(Aiming);
    setGameState(Falling);
}

}  // namespace

FallResult simulateFall(const Push& push, bool measure) {
    startFall(push);
    return runUntilStateChanges(measure);
}

FallResult simulateFallUpTo(const Push& push, uint32_t scoreLimit) {
    startFall(push);
    return runUntilStateChanges(false, &scoreLimit);
}

FallResult replayFall(bool measure) {
    setGameState(Replaying);
    return runUntilStateChanges(measure);
}

std::vector<double> ragdollState() {
    std::vector<double> state;
    for (dBodyID body : odeBodies) {
        const dReal* p = dBodyGetPosition(body);
        const dReal* R = dBodyGetRotation(body);
        state.insert(state.end(), p, p + 3);
        state.insert(state.end(), R, R + 12);
    }
    return state;
}

std::vector<int> verifyOrder(const int64_t* verifiedCounts) {
    std::vector<int> order;
    for (int part = 0; part < kBodyPartCount; ++part)
        if (part != kDefaultPushPart)
            order.push_back(part);
    if (verifiedCounts)
        std::stable_sort(order.begin(), order.end(),
                         [&](int a, int b) { return verifiedCounts[a] > verifiedCounts[b]; });
    order.insert(order.begin(), kDefaultPushPart);
    return order;
}

int verifyFall(double heading, double pitch, double power, uint32_t score, const std::vector<int>& order) {
    // Every part is tried once, whatever the order names, so the order
    // never changes whether a fall is verified.
    std::vector<int> tried = order.empty() ? verifyOrder() : order;
    bool seen[kBodyPartCount] = {};
    for (int part = 0; part < kBodyPartCount; ++part)
        tried.push_back(part);
    for (int part : tried) {
        if (part < 0 || part >= kBodyPartCount || seen[part])
            continue;
        seen[part] = true;
        Push push;
        push.part = part;
        push.heading = heading;
        push.pitch = pitch;
        push.power = power;
        // A trial that is sure to end above the submitted score cannot be the
        // one; misses are most of the service's work, so stop them early.
        FallResult r = simulateFallUpTo(push, score);
        if (!r.stoppedEarly && r.score == score) {
            return part;
        }
    }
    return -1;
}
