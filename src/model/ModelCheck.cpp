// The checks a model read from a file must pass before the physics library
// sees it. The library aborts the process on a mass or size that is not
// positive and normal, and turns a NaN or an infinity anywhere into NaNs
// everywhere; a joint to a missing body silently pins the figure to the
// world. So every number is held to a range a human figure on the stairs can
// use, and every reference is resolved.
#include "model/Model.h"
#include "model/ModelFile.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr double kMaxMagnitude = 1e4;  // any real in the file: positions, angles, stored-only fields
constexpr double kMinMass = 1e-3;      // far above the denormals that break the inertia
constexpr double kMaxMass = 1e4;
constexpr double kMinSize = 1e-3;  // box sides and ball diameter
constexpr double kMaxSize = 1e4;
constexpr double kMaxGravity = 1000;
// With no softness at all the library's solver meets a singular system once
// limbs touch and aborts. The floor is the writer's smallest step ("%f"), so
// that a model saved and read again still passes.
constexpr double kMinCFM = 1e-6;

std::string number(double v) {
    char text[32];
    snprintf(text, sizeof text, "%g", v);
    return text;
}

// Collects the first problem; later checks are skipped once there is one.
struct Checker {
    std::string problem;

    bool ok() const { return problem.empty(); }
    // NaN fails every comparison, so it is refused here too.
    void range(const std::string& what, const char* element, double v, double lo, double hi) {
        if (ok() && !(v >= lo && v <= hi)) {
            problem = what + element + " " + number(v) + " is out of range (" + number(lo) + " to " + number(hi) + ").";
        }
    }
    void finite(const std::string& what, const char* element, double v) {
        range(what, element, v, -kMaxMagnitude, kMaxMagnitude);
    }
    void vector(const std::string& what, const char* element, const double v[3], const char* const names[3]) {
        for (int i = 0; i < 3; ++i) {
            finite(what, (std::string(element) + " " + names[i]).c_str(), v[i]);
        }
    }
    void entity(const std::string& what, const PhysicsEntity& e) {
        static const char* const kXYZ[3] = {"X", "Y", "Z"};
        static const char* const kYPR[3] = {"Y", "P", "R"};
        vector(what, "Position", e.Position, kXYZ);
        vector(what, "Rotation", e.Rotation, kYPR);
    }
};

std::string describe(const char* kind, uint32_t id, const std::string& name) {
    return std::string(kind) + " " + std::to_string(id) + " (\"" + name + "\"): ";
}

void checkWorld(Checker& c, const Model& m) {
    c.range("", "Gravity", m.Gravity, 0, kMaxGravity);
    c.range("", "ERP", m.ERP, 0, 1);
    c.range("", "CFM", m.CFM, kMinCFM, 1);
    c.finite("", "Friction", m.Friction);
    c.finite("", "StandardSpeed", m.StandardSpeed);
    c.finite("", "SpeedFactor", m.SpeedFactor);
    c.finite("", "PoseDelay", m.PoseDelay);
    c.finite("", "PosePhase", m.PosePhase);
}

void checkBody(Checker& c, uint32_t id, const Body& b) {
    static const char* const kXYZ[3] = {"X", "Y", "Z"};
    std::string what = describe("body", id, b.Name);
    if (b.Shape < ShapeBox || b.Shape > ShapeBall) {
        c.problem = what + "Shape " + std::to_string(b.Shape) + " is unknown; shapes are 1 box, 2 tube, 3 ball.";
        return;
    }
    c.range(what, "Mass", b.Mass, kMinMass, kMaxMass);
    // In memory the diameters are radii; messages speak of the file's values.
    if (b.Shape == ShapeBall) {
        c.range(what, "BallDiameter", 2 * b.BallDiameter, kMinSize, kMaxSize);
    } else {
        for (int i = 0; i < 3; ++i) {
            c.range(what, (std::string("BoxDimensions ") + kXYZ[i]).c_str(), b.BoxDimensions[i], kMinSize, kMaxSize);
        }
    }
    if (b.Shape == ShapeTube) {
        c.range(what, "TubeLength", b.TubeLength, 0, kMaxSize);
        c.range(what, "TubeDiameter", 2 * b.TubeDiameter, 0, kMaxSize);
    }
    c.entity(what, b);
    c.vector(what, "BoxDimensions", b.BoxDimensions, kXYZ);
    c.finite(what, "TubeLength", b.TubeLength);
    c.finite(what, "TubeDiameter", 2 * b.TubeDiameter);
    c.finite(what, "BallDiameter", 2 * b.BallDiameter);
}

void checkJoint(Checker& c, const Model& m, const char* kind, uint32_t id, const Joint& j, const double* length) {
    std::string what = describe(kind, id, j.Name);
    for (auto [element, body] : {std::pair<const char*, uint32_t>{"Body1", j.Body1}, {"Body2", j.Body2}}) {
        if (c.ok() && !m.mBodies.count(body)) {
            c.problem = what + element + " " + std::to_string(body) + " names no body.";
        }
    }
    if (c.ok() && j.Body1 == j.Body2) {
        c.problem = what + "Body1 and Body2 are the same body " + std::to_string(j.Body1) + ".";
    }
    c.entity(what, j);
    c.range(what, "LoStopFlag", j.LoStopFlag, 0, 1);
    c.range(what, "HiStopFlag", j.HiStopFlag, 0, 1);
    c.finite(what, "LoStopValue", j.LoStopValue);
    c.finite(what, "HiStopValue", j.HiStopValue);
    c.finite(what, "Gain", j.Gain);
    c.finite(what, "MaxForce", j.MaxForce);
    c.finite(what, "Diameter", j.Diameter);
    if (length) {
        c.finite(what, "Length", *length);
    }
}

// Each of the 13 part names must name one body: a second one would be
// simulated but never found, scored or linked to its neighbours.
void checkPartNames(Checker& c, const Model& m) {
    if (const char* missing = m.missingBodyPart()) {
        c.problem = std::string("no body is named \"") + missing + "\" (the figure needs all 13 body parts).";
        return;
    }
    for (const BodyPartInfo& part : kBodyPartTable) {
        const Body* first = m.findBody(part.name);
        for (const auto& [id, body] : m.mBodies) {
            if (body.get() != first && strcasecmp(body->Name.c_str(), part.name) == 0) {
                c.problem = "bodies " + std::to_string(first->ID) + " and " + std::to_string(id) +
                            " are both named \"" + part.name + "\".";
                return;
            }
        }
    }
}

}  // namespace

std::string modelProblem(const Model& model) {
    if (model.mBodies.empty()) {
        return "it has no bodies.";
    }
    if (model.mBodies.size() > kMaxModelBodies) {
        return "it has " + std::to_string(model.mBodies.size()) + " bodies (at most " +
               std::to_string(kMaxModelBodies) + ").";
    }
    size_t joints = model.mRevoluteJoints.size() + model.mSphericalJoints.size();
    if (joints > kMaxModelJoints || !model.mPrismaticJoints.empty()) {
        return "it has " + std::to_string(joints + model.mPrismaticJoints.size()) + " joints (at most " +
               std::to_string(kMaxModelJoints) + " hinges and ball joints).";
    }
    Checker c;
    checkPartNames(c, model);
    checkWorld(c, model);
    for (const auto& [id, body] : model.mBodies) {
        if (c.ok()) {
            checkBody(c, id, *body);
        }
    }
    for (const auto& [id, joint] : model.mRevoluteJoints) {
        if (c.ok()) {
            checkJoint(c, model, "hinge", id, *joint, &joint->Length);
        }
    }
    for (const auto& [id, joint] : model.mSphericalJoints) {
        if (c.ok()) {
            checkJoint(c, model, "ball joint", id, *joint, nullptr);
        }
    }
    return c.problem;
}
