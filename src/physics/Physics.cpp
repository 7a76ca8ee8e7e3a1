#include "physics/Physics.h"

#include "model/Model.h"

#include <cassert>
#include <cmath>

dWorldID gWorld = nullptr;
dSpaceID gSpace = nullptr;
dJointGroupID gContactGroup = nullptr;
dGeomID gGroundPlane = nullptr;

double modelOffset[3] = {0, 0, 0};
double gFastSpinThreshold = kDefaultFastSpinThreshold;
double gFastSpinDamping = kDefaultFastSpinDamping;

std::map<dGeomID, uint32_t> geomToModelID;
std::map<uint32_t, dGeomID> modelIDToGeom;
std::map<dBodyID, uint32_t> bodyToModelID;
std::map<uint32_t, dBodyID> modelIDToBody;
std::map<dJointID, uint32_t> jointToModelID;
std::map<uint32_t, dJointID> modelIDToJoint;

std::vector<dBodyID> odeBodies;
std::vector<dGeomID> odeGeoms;
std::vector<dJointID> odeJoints;

std::vector<std::unique_ptr<StaticBox>> staticBoxes;

namespace {

constexpr double kDegToRad = M_PI / 180;

// The physics body of a model body ID; null (the static world) when the ID
// names no body, without adding an entry for it.
dBodyID bodyOf(uint32_t id) {
    auto found = modelIDToBody.find(id);
    return found == modelIDToBody.end() ? nullptr : found->second;
}

void clearRagdollTables() {
    geomToModelID.clear();
    modelIDToGeom.clear();
    bodyToModelID.clear();
    modelIDToBody.clear();
    jointToModelID.clear();
    modelIDToJoint.clear();
    odeBodies.clear();
    odeGeoms.clear();
    odeJoints.clear();
}

void recordJoint(dJointID joint, uint32_t id) {
    jointToModelID[joint] = id;
    modelIDToJoint[id] = joint;
    odeJoints.push_back(joint);
}

}  // namespace

void createScene() {
    dInitODE();
    gWorld = dWorldCreate();
    gSpace = dHashSpaceCreate(nullptr);
    gContactGroup = dJointGroupCreate(0);
    gGroundPlane = dCreatePlane(gSpace, 0, 0, 1, 0);
}

void destroyScene() {
    clearRagdollTables();
    staticBoxes.clear();
    dJointGroupDestroy(gContactGroup);
    dSpaceDestroy(gSpace);
    dWorldDestroy(gWorld);
    gContactGroup = nullptr;
    gSpace = nullptr;
    gWorld = nullptr;
    gGroundPlane = nullptr;
    dCloseODE();
}

void buildFigureScene(Model* model) {
    gModel = model;
    gModel->linkSkeleton();
    gModel->setupBodyParts();
    modelOffset[0] = -2;
    modelOffset[1] = -2;
    modelOffset[2] = 12.025;
    setupWorld();
    createStairs();
}

void setupWorld() {
    dWorldSetGravity(gWorld, 0, 0, -gModel->Gravity);
    dWorldSetERP(gWorld, gModel->ERP);
    dWorldSetCFM(gWorld, gModel->CFM);
    // The step moves each body's centre in a straight line while the body
    // turns, so a part spinning faster than about sixteen radians a second
    // (a rolling head, a foot or forearm flung off a step edge) pulls away
    // from its joints within one 20 ms step. Spin above that is halved at the
    // end of each step (ODE damps after it has moved the bodies, so the next
    // step starts from velocities its joints agree with); the tumble of the
    // figure as a whole turns slower and is left alone.
    dWorldSetAngularDamping(gWorld, gFastSpinDamping);
    dWorldSetAngularDampingThreshold(gWorld, gFastSpinThreshold);
    createBodiesToODE();
    createHinges();
    createBallJoints();
    gModel->bindBodyParts();
}

void createBodiesToODE() {
    assert(gModel->mBodies.size() > 0 && "model->mBodies.size() > 0");
    for (const auto& [id, modelBody] : gModel->mBodies) {
        Body* b = modelBody.get();
        dBodyID body = dBodyCreate(gWorld);
        dBodySetData(body, b);
        dBodySetPosition(body, b->Position[0] + modelOffset[0], b->Position[1] + modelOffset[1],
                         b->Position[2] + modelOffset[2]);

        dMatrix3 R;
        dRSetIdentity(R);
        // Roll enters negated and as the second angle: the model file's
        // convention, which every existing pose relies on.
        dRFromEulerAngles(R, b->Rotation[0] * kDegToRad, -b->Rotation[2] * kDegToRad, b->Rotation[1] * kDegToRad);
        dBodySetRotation(body, R);

        dMass mass;
        dMassSetZero(&mass);
        dGeomID geom = nullptr;
        switch (b->Shape) {
        case ShapeBox:
        case ShapeTube:
            dMassSetBox(&mass, 5, b->BoxDimensions[0], b->BoxDimensions[1], b->BoxDimensions[2]);
            geom = dCreateBox(gSpace, b->BoxDimensions[0], b->BoxDimensions[1], b->BoxDimensions[2]);
            break;
        case ShapeBall:
            dMassSetSphere(&mass, 5, b->BallDiameter);
            geom = dCreateSphere(gSpace, b->BallDiameter);
            break;
        default:
            break;  // loadModel refuses other shapes
        }
        if (mass.mass > 0) {
            dMassAdjust(&mass, b->Mass);
            dBodySetMass(body, &mass);
        }
        if (geom) {
            dGeomSetData(geom, b);
            dGeomSetBody(geom, body);
            geomToModelID[geom] = id;
            modelIDToGeom[id] = geom;
            odeGeoms.push_back(geom);
        }
        bodyToModelID[body] = id;
        modelIDToBody[id] = body;
        odeBodies.push_back(body);
    }
}

void createHinges() {
    for (const auto& [id, modelJoint] : gModel->mRevoluteJoints) {
        RevoluteJoint* j = modelJoint.get();
        dJointID joint = dJointCreateHinge(gWorld, nullptr);
        dJointSetData(joint, j);
        dJointAttach(joint, bodyOf(j->Body1), bodyOf(j->Body2));
        dJointSetHingeAnchor(joint, j->Position[0] + modelOffset[0], j->Position[1] + modelOffset[1],
                             j->Position[2] + modelOffset[2]);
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
        recordJoint(joint, id);
    }
}

void createBallJoints() {
    for (const auto& [id, modelJoint] : gModel->mSphericalJoints) {
        SphericalJoint* j = modelJoint.get();
        dJointID joint = dJointCreateBall(gWorld, nullptr);
        dJointSetData(joint, j);
        dJointAttach(joint, bodyOf(j->Body1), bodyOf(j->Body2));
        dJointSetBallAnchor(joint, j->Position[0] + modelOffset[0], j->Position[1] + modelOffset[1],
                            j->Position[2] + modelOffset[2]);
        recordJoint(joint, id);
    }
}

void createStairs() {
    auto addBox = [](double sx, double sy, double sz, double x, double y, double z) {
        auto box = std::make_unique<StaticBox>();
        box->size[0] = sx;
        box->size[1] = sy;
        box->size[2] = sz;
        box->position[0] = x;
        box->position[1] = y;
        box->position[2] = z;
        box->geom = dCreateBox(gSpace, sx, sy, sz);
        dGeomSetPosition(box->geom, x, y, z);
        staticBoxes.push_back(std::move(box));
    };
    for (int i = 1; i <= 12; ++i) {
        addBox(1.5 * i + 15, 1, i, 0, 10 - i, i / 2.0);
    }
    addBox(37, 10, 12.5, 0, -7.5, 6.25);
}

void rebuildRagdoll() {
    for (dJointID joint : odeJoints) {
        dJointDestroy(joint);
    }
    for (dGeomID geom : odeGeoms) {
        dGeomDestroy(geom);
    }
    for (dBodyID body : odeBodies) {
        dBodyDestroy(body);
    }
    clearRagdollTables();
    for (auto& [id, body] : gModel->mBodies) {
        body->damage = 0;
        body->hitFlash = 0;
    }
    setupWorld();
    // Nothing we call should draw from ODE's generator, but a replay must not
    // depend on that staying true.
    dRandSetSeed(0);
}
