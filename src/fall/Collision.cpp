// Contacts, damage and the push that starts a fall.
#include "fall/Fall.h"

#include "model/Model.h"
#include "physics/Physics.h"

#include <cmath>
#include <cstdlib>

namespace {

// dCollide is asked for at most this many contact points per pair of geoms, which is the size of
// the stack array in nearCallback.
constexpr int kMaxContacts = 50;
constexpr double kDamageSpeed = 10;  // below this an impact does no harm
constexpr double kSpeedCap = 25;     // faster impacts hurt no more
// Damage per unit of speed above kDamageSpeed, before the part's damageFactor: a hit at 20 gives
// (20 - 10) x 500 = 5000 x damageFactor.
constexpr double kDamageScale = 500;
constexpr uint32_t kHitCooldown = 100;   // ms of round clock between hurts of one part
constexpr uint32_t kSoundSpacing = 250;  // ms of round clock between sounds of one group
constexpr double kFullTurn = 6.283185307179586;
// pi/2 as a float, because normalizeAim clamps pitch in single precision and the bound must
// compare in that precision.
constexpr float kHalfPi = 1.5707964f;
// The force at power 0. Power 1 halves it to 6144.
constexpr double kStrongestPush = 12288;

// Looks only in a's adjacentIDs, so the test is only as symmetric as the bodies' lists are.
bool isAdjacent(const Body* a, const Body* b) {
    return a->adjacentIDs.count(b->ID) != 0;
}

// Damage, glow and sound of one ragdoll part p (physics body b) touching the
// static scene at speed s.
void applyImpact(Body* p, dBodyID b, double s) {
    // applyPush sets lastHitTime to 0, so contacts while roundClock is 0 to 99 do no harm. At 22
    // ms a step, these are the steps at 0, 22, 44, 66 and 88.
    if (roundClock < p->lastHitTime + kHitCooldown || s < kDamageSpeed) {
        return;
    }
    p->lastHitTime = roundClock;
    // Speed above the threshold, capped: s = 30 gives min(30, 25) - 10 = 15.
    double x = std::min(s, kSpeedCap) - kDamageSpeed;
    // With s = 30 and damageFactor 1, this adds 15 x 500 = 7500.
    const double added = x * p->damageFactor * kDamageScale;
    p->damage += added;
    // Each damaging impact is recorded in order. step counts physics steps since the push, not
    // clock time.
    FallImpact impact;
    impact.clock = roundClock;
    impact.step = gFall.steps;
    impact.part = p->partIndex;
    const dReal* at = dBodyGetPosition(b);
    for (int i = 0; i < 3; ++i)
        impact.position[i] = at[i];
    impact.speed = s;
    impact.damage = added;
    gFall.impacts.push_back(impact);
    // The glow rises by x / 15 and is clamped to [0, 1], so one capped hit (x = 15) sets it to
    // full.
    p->hitFlash = std::min(1.0, std::max(0.0, p->hitFlash + x / 15));
    lastDamageTime = roundClock;
    int g = p->soundGroup;
    // Groups outside 0..2 make no sound. lastSoundTime advances even with no hook installed, so
    // the 250 ms spacing holds either way.
    if (g >= 0 && g < 3 && roundClock >= lastSoundTime[g] + kSoundSpacing) {
        if (fallHooks().impactSound) {
            fallHooks().impactSound(g);
        }
        lastSoundTime[g] = roundClock;
    }
}

}  // namespace

void normalizeAim(double& heading, double& pitch, double& power) {
    // Pitch goes through a float first. readFallCode relies on this rounding to accept only
    // pitches already stored as floats.
    float p = static_cast<float>(pitch);
    if (std::isnan(p)) {
        p = 0;
    }
    p = p < -kHalfPi ? -kHalfPi : (p > kHalfPi ? kHalfPi : p);
    // Widening back to double keeps the float value: 0.1 becomes 0.100000001490116119384765625.
    pitch = p;

    // NaN and infinities become 0. Beyond 1000 turns, fmod leaves a magnitude below one turn, so
    // each loop below runs at most once.
    if (!std::isfinite(heading)) {
        heading = 0;
    } else if (std::fabs(heading) > 1000 * kFullTurn) {
        heading = std::fmod(heading, kFullTurn);  // far out of range: skip the long walk
    }
    // Negative headings come up by whole turns: -1 becomes about 5.2832.
    while (heading < 0) {
        heading += kFullTurn;
    }
    while (heading >= kFullTurn) {
        heading -= kFullTurn;
    }

    // Every comparison with NaN is false, so the negated test catches NaN together with negatives.
    if (!(power >= 0)) {
        power = 0;  // also NaN
    } else if (power > 1) {
        power = 1;
    }
}

void nearCallback(void*, dGeomID o1, dGeomID o2) {
    // Two model geoms whose bodies list each other as adjacent get no contact joints at all.
    if (geomToModelID.count(o1) && geomToModelID.count(o2)) {
        auto* a = static_cast<Body*>(dGeomGetData(o1));
        auto* b = static_cast<Body*>(dGeomGetData(o2));
        if (a && b && isAdjacent(a, b)) {
            return;
        }
    }

    dContact contacts[kMaxContacts];
    // ODE writes each contact into the geom member of consecutive dContact entries, using the
    // stride sizeof(dContact).
    int n = dCollide(o1, o2, kMaxContacts, &contacts[0].geom, sizeof(dContact));
    for (int k = 0; k < n; ++k) {
        dContact& contact = contacts[k];
        dBodyID b1 = dGeomGetBody(contact.geom.g1);
        dBodyID b2 = dGeomGetBody(contact.geom.g2);
        auto* p1 = b1 ? static_cast<Body*>(dBodyGetData(b1)) : nullptr;
        auto* p2 = b2 ? static_cast<Body*>(dBodyGetData(b2)) : nullptr;
        if (p1 && p2 && isAdjacent(p1, p2)) {
            // This leaves the whole callback, so no further contact of this pair is handled.
            return;
        }

        // Infinite friction, so there is no sliding. Half the speed is kept as bounce when the
        // impact is faster than 0.1.
        contact.surface.mode = dContactBounce;
        contact.surface.mu = dInfinity;
        contact.surface.bounce = 0.5;
        contact.surface.bounce_vel = 0.1;
        dJointID joint = dJointCreateContact(gWorld, gContactGroup, &contact);
        // A null body attaches the joint to the static world.
        dJointAttach(joint, b1, b2);

        // Only a part against the static scene can be hurt.
        if ((b1 != nullptr) == (b2 != nullptr)) {
            // Both geoms have bodies, or neither does: no scene contact.
            continue;
        }
        dBodyID b = b1 ? b1 : b2;
        Body* p = b1 ? p1 : p2;
        // This is set for any body touching static geometry, even one without Body data.
        gFall.touchedScene = true;
        // 0 means "none yet". A first ground contact at roundClock 0 is stored as 0 and is
        // overwritten by the next ground contact.
        if (groundContactTime == 0 && (contact.geom.g1 == gGroundPlane || contact.geom.g2 == gGroundPlane)) {
            groundContactTime = roundClock;
        }
        if (!p) {
            continue;
        }
        const dReal* v = dBodyGetLinearVel(b);
        const dReal* w = dBodyGetAngularVel(b);
        // Linear plus angular speed: v = (3, 4, 0) and w = (0, 0, 6) give 5 + 6 = 11, just above
        // the damage threshold.
        double s =
            std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) + std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
        applyImpact(p, b, s);
    }
}

void applyPush() {
    normalizeAim(aimHeading, aimPitch, aimPower);
    // Unit direction. The +pi/2 makes heading 0 at pitch 0 point along +y: d = (0, 1, 0).
    double c = std::cos(aimPitch);
    double d[3] = {c * std::cos(aimHeading + M_PI / 2), c * std::sin(aimHeading + M_PI / 2), std::sin(aimPitch)};
    // Power 0 gives 12288, 0.5 gives 9216 and 1 gives 6144.
    double force = (1 - 0.5 * aimPower) * kStrongestPush;
    // Without a selected part, or without a physics body for it, no force is applied, but the
    // round is still reset below.
    if (selectedPart) {
        auto found = modelIDToBody.find(selectedPart->ID);
        if (found != modelIDToBody.end()) {
            dBodyAddForce(found->second, force * d[0], force * d[1], force * d[2]);
        }
    }
    if (fallHooks().setPaused) {
        fallHooks().setPaused(false);
    }
    realTimeAccum = 0;
    roundClock = 0;
    groundContactTime = 0;
    lastDamageTime = 0;
    gFall.impacts.clear();
    gFall.lowestStep = 12;
    gFall.airTime = 0;
    gFall.steps = 0;
    // The same push always gives the same rand() sequence. Power 0.5 seeds int(6172.5) = 6172.
    srand(static_cast<unsigned>(static_cast<int>(aimPower * 12345)));
    // Null entries in bodyParts are skipped. The cooldown then counts from the new round clock.
    for (Body* part : bodyParts) {
        if (part) {
            part->lastHitTime = 0;
        }
    }
}
