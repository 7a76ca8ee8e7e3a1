// The figure as read from its model file: world parameters, rigid bodies and
// the joints between them, and what the 13 damageable parts add to their
// bodies (diagram point, damage factor, sound group, skeleton neighbours).
//
// Content, not state: loadModel (model/ModelFile.h) builds and prepares a
// Model once, and from then on any number of falls (fall/FallWorld.h) share
// it and only read it, on any thread. What a fall does to a body (damage,
// glow, last hit) is the fall's own.
//
// Units: lengths in world units (one stair step is one unit high), masses in
// the model's own units, angles in degrees, times of the round clock in ms.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

// Base of every body and joint. Copying is disabled: the physics objects
// point back at these by address.
class PhysicsEntity {
public:
    PhysicsEntity() = default;
    PhysicsEntity(const PhysicsEntity&) = delete;
    PhysicsEntity& operator=(const PhysicsEntity&) = delete;
    virtual ~PhysicsEntity();

    uint32_t ID = 0;                 // key in its map (bodies and each joint kind have their own)
    std::string Name;                // empty when the file gave none; bodies are found by it
    double Position[3] = {0, 0, 0};  // body centre or joint anchor, model coordinates
    double Rotation[3] = {0, 0, 0};  // yaw, pitch, roll in degrees
    uint32_t Twin = 0;               // stored and written only
};

enum BodyShape : uint8_t { ShapeBox = 1, ShapeTube = 2, ShapeBall = 3 };

class Body : public PhysicsEntity {
public:
    ~Body() override;

    // From the model file.
    double BoxDimensions[3] = {0, 0, 0};  // full side lengths; also a tube's collision and mass box
    double TubeLength = 0;                // cylinder part of a tube, drawing only
    double TubeDiameter = 0;              // a radius once loaded (the file holds the diameter)
    double BallDiameter = 0;              // a radius once loaded (the file holds the diameter)
    uint8_t Shape = 0;                    // BodyShape
    double Mass = 0;

    // From the part table (prepare), for the 13 parts only.
    double damageFactor = 0;
    int32_t diagramX = 0;  // point on the damage diagram, pixels from its top left
    int32_t diagramY = 0;
    int32_t soundGroup = 0;          // impact sound group 0, 1 or 2
    int32_t partIndex = -1;          // index into the parts (part()), -1 when not one of the 13
    std::set<uint32_t> adjacentIDs;  // skeleton neighbours; such pairs never collide
};

class Joint : public PhysicsEntity {
public:
    uint32_t Body1 = 0;
    uint32_t Body2 = 0;
    double Gain = 0;         // stored and written only
    double MaxForce = 0;     // stored and written only
    double LoStopValue = 0;  // degrees
    double HiStopValue = 0;  // degrees
    uint8_t LoStopFlag = 0;
    uint8_t HiStopFlag = 0;
    double Diameter = 0;  // stored and written only
};

// Built as a hinge.
class RevoluteJoint : public Joint {
public:
    double Length = 0;  // stored and written only
};

// Built as a ball-and-socket joint; rotation and stops are not used.
class SphericalJoint : public Joint {};

class Model {
public:
    Model() = default;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;
    virtual ~Model();

    double Gravity = 0;   // world gravity is (0, 0, -Gravity)
    double Friction = 0;  // stored and written; contacts use infinite friction
    double ERP = 0;
    double CFM = 0;
    double StandardSpeed = 0, SpeedFactor = 0, PoseDelay = 0, PosePhase = 0;  // stored only

    // Every walk goes in ascending ID order: it fixes the creation order of
    // the physics objects, the writer's order and the damage sum.
    std::map<uint32_t, std::unique_ptr<Body>> mBodies;
    std::map<uint32_t, std::unique_ptr<RevoluteJoint>> mRevoluteJoints;
    std::map<uint32_t, std::unique_ptr<Joint>> mPrismaticJoints;  // always empty
    std::map<uint32_t, std::unique_ptr<SphericalJoint>> mSphericalJoints;

    // The body with this name, compared without regard to case; the lowest ID
    // wins when several match. Null when none does.
    Body* findBody(const char* name) const;

    // What the file leaves to the program, done once by loadModel: links the
    // skeleton (linkSkeleton) and sets up the 13 parts (setupBodyParts).
    void prepare();

    // Fills adjacentIDs from the skeleton link list. Needs all 13 part names.
    void linkSkeleton();

    // Sets the diagram point, damage factor, sound group and partIndex of the
    // 13 parts and finds them for part().
    void setupBodyParts();

    // Part 0..12 (head, neck, ... left foot: kBodyPartTable), as set up by
    // setupBodyParts; null for an index out of range or a missing part.
    const Body* part(int index) const;

    // The first of the 13 part names that no body carries, or null when the
    // model has them all (the game cannot use a model that lacks one).
    const char* missingBodyPart() const;

private:
    const Body* mParts[13] = {};
};

constexpr int kBodyPartCount = 13;

// Fixed data of one damageable part.
struct BodyPartInfo {
    const char* name;
    int32_t diagramX, diagramY;
    double damageFactor;
    int32_t soundGroup;
};

// The 13 parts in partIndex order: head, neck, upper arms, torso, forearms,
// thighs, shins, feet (right before left).
extern const BodyPartInfo kBodyPartTable[kBodyPartCount];
