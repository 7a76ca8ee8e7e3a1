#include "fall/FallSim.h"

#include <algorithm>
#include <cmath>

namespace {

bool finite3(const dReal* v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

void measureStep(const FallWorld& world, FallResult& r) {
    for (const RagdollBody& body : world.bodies()) {
        const dReal* p = dBodyGetPosition(body.body);
        const dReal* v = dBodyGetLinearVel(body.body);
        const dReal* w = dBodyGetAngularVel(body.body);
        if (!finite3(p) || !finite3(v) || !finite3(w)) {
            r.finite = false;
            continue;
        }
        r.maxSpeed = std::max(r.maxSpeed, std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
    }
    for (dJointID joint : world.joints())
        r.maxJointDrift = std::max(r.maxJointDrift, jointGap(joint));
}

// Deepest penetration of any ragdoll geom into the ground or a stair box.
double deepestSink(const FallWorld& world) {
    double deepest = 0;
    std::vector<dGeomID> scene{world.ground()};
    for (const StaticBox& box : world.stairs()) {
        scene.push_back(box.geom);
    }
    dContactGeom contacts[50];
    for (const RagdollBody& body : world.bodies()) {
        if (!body.geom) {
            continue;
        }
        for (dGeomID fixed : scene) {
            int n = dCollide(body.geom, fixed, 50, contacts, sizeof(dContactGeom));
            for (int i = 0; i < n; ++i) {
                deepest = std::max(deepest, static_cast<double>(contacts[i].depth));
            }
        }
    }
    return deepest;
}

// Runs physics steps until the round's state changes, or, when scoreLimit is
// set, until the score is sure to end above it.
FallResult runUntilStateChanges(FallRound& round, bool measure, const uint32_t* scoreLimit = nullptr) {
    FallResult r;
    const GameState running = round.state();
    while (round.state() == running) {
        // The shown damage never falls: it moves a fifth of the way towards
        // the total damage, which only grows. Once it is a whole point above
        // the limit, the score this fall ends on (the shown damage rounded)
        // is above the limit too, whatever the floating-point rounding of
        // the remaining steps.
        if (scoreLimit && round.progress().displayedDamage > *scoreLimit + 1.0) {
            r.stoppedEarly = true;
            break;
        }
        round.step();
        ++r.steps;
        if (measure) {
            measureStep(round.world(), r);
        }
    }
    const FallWorld& world = round.world();
    r.score = world.score();
    r.roundClock = world.progress().roundClock;
    r.groundContactTime = world.progress().groundContactTime;
    r.lastDamageTime = world.progress().lastDamageTime;
    for (int i = 0; i < kBodyPartCount; ++i) {
        const RagdollBody* part = world.part(i);
        r.damage[i] = part ? part->damage : 0;
    }
    if (measure) {
        r.maxSink = deepestSink(world);
    }
    return r;
}

void startFall(FallRound& round, const Push& push) {
    round.setPush(push);
    round.setGameState(Aiming);
    round.setGameState(Falling);
}

}  // namespace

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

FallResult simulateFall(FallRound& round, const Push& push, bool measure) {
    startFall(round, push);
    return runUntilStateChanges(round, measure);
}

FallResult simulateFallUpTo(FallRound& round, const Push& push, uint32_t scoreLimit) {
    startFall(round, push);
    return runUntilStateChanges(round, false, &scoreLimit);
}

FallResult replayFall(FallRound& round, bool measure) {
    round.setGameState(Replaying);
    return runUntilStateChanges(round, measure);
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

int verifyFall(FallRound& round, const Push& aim, uint32_t score, const std::vector<int>& order) {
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
        Push push = aim;
        push.part = part;
        // A trial that is sure to end above the submitted score cannot be the
        // one; misses are most of the service's work, so stop them early.
        FallResult r = simulateFallUpTo(round, push, score);
        if (!r.stoppedEarly && r.score == score) {
            return part;
        }
    }
    return -1;
}
