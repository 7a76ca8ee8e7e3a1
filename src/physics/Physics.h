// The physics scene: one ODE world and hash space with the ground plane, a
// static staircase of twelve steps and a landing, and the ragdoll built from
// gModel (one body and geom per model body, hinges and ball joints).
//
// Usage: createScene, buildFigureScene(loadModel(...)); rebuildRagdoll (the
// fall core's resetRagdoll) before every round; destroyScene at the end.
// World z is up, the ground is z = 0, one step is one unit high.
// Main thread only.
#pragma once

#include <ode/ode.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class Model;

extern dWorldID gWorld;
extern dSpaceID gSpace;
extern dJointGroupID gContactGroup;  // contact joints of one step
extern dGeomID gGroundPlane;         // the plane z = 0

// Added to every model position when the ragdoll is built: puts the model's
// origin over the top step, 0.025 above its top face.
extern double modelOffset[3];

// Handle maps between the ragdoll's physics objects and model IDs.
extern std::map<dGeomID, uint32_t> geomToModelID;
extern std::map<uint32_t, dGeomID> modelIDToGeom;
extern std::map<dBodyID, uint32_t> bodyToModelID;
extern std::map<uint32_t, dBodyID> modelIDToBody;
extern std::map<dJointID, uint32_t> jointToModelID;
extern std::map<uint32_t, dJointID> modelIDToJoint;  // hinges, then ball joints

// The ragdoll's physics objects in creation order (ascending model ID).
extern std::vector<dBodyID> odeBodies;
extern std::vector<dGeomID> odeGeoms;
extern std::vector<dJointID> odeJoints;

// One static box of the staircase.
struct StaticBox {
    double size[3];      // side lengths x, y, z
    double position[3];  // centre
    dGeomID geom;
};
extern std::vector<std::unique_ptr<StaticBox>> staticBoxes;

// Spin faster than this (rad/s) is damped at the end of each physics step
// (see setupWorld). The game keeps the default; the simulator's tuning runs
// may move it (vortenhalsko-sim --spin-threshold) before the world is built.
constexpr double kDefaultFastSpinThreshold = 16;
extern double gFastSpinThreshold;
// The share of such a spin taken off at the end of each step; the simulator
// may move it too (--spin-damping).
constexpr double kDefaultFastSpinDamping = 0.5;
extern double gFastSpinDamping;

// Initialises ODE and creates gWorld, gSpace, gContactGroup and gGroundPlane.
void createScene();

// Destroys the contact group, the space (with every geom in it) and the
// world, empties the handle maps and lists, and closes ODE.
void destroyScene();

// World parameters from gModel, the ragdoll's bodies and joints, bodyParts.
void setupWorld();

// The game's figure and stairs in a scene made by createScene: takes model
// over as gModel, links its skeleton and body parts, puts its origin on the
// top step (modelOffset (-2, -2, 12.025)), then setupWorld and createStairs.
// The game and the window-free fall simulator both build through this.
void buildFigureScene(Model* model);

// One body and one geom per model body (box for shapes 1 and 2, sphere for 3).
void createBodiesToODE();

// One hinge per RevoluteJoint; axis (-cos Y cos P, sin Y, -cos Y sin P).
void createHinges();

// One ball joint per SphericalJoint.
void createBallJoints();

// The twelve steps (step i: 1.5 i + 15 by 1 by i, centred at (0, 10 - i, i/2))
// and the landing (37 by 10 by 12.5 at (0, -7.5, 6.25)).
void createStairs();

// Rebuilds the ragdoll at rest in its initial pose: clears every body's
// damage and hitFlash and reseeds ODE's own random generator, so that every
// fall from the same push starts from the same scene. resetRagdoll (fall/Fall.h)
// does this and also clears the fall's own totals and clocks.
void rebuildRagdoll();
