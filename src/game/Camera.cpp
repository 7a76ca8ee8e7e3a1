#include "game/Camera.h"

#include "game/GameRound.h"
#include "model/Model.h"
#include "platform/ds.h"

#include <algorithm>
#include <cmath>

const float cameraPresets[kCameraPresetCount][6] = {
    {-16.64f, 19.6f, 16.0f, -50.0f, -28.0f, 0.0f},           {-2.0518f, 4.0587f, 15.8203f, -88.2099f, -20.1995f, 0.0f},
    {-6.8318f, -0.1467f, 16.0f, -22.7128f, -22.1981f, 0.0f}, {-1.9208f, -3.7387f, 17.26f, 91.5f, -51.5f, 0.0f},
    {-2.1353f, -2.0093f, 18.31f, 90.0f, -80.5f, 0.0f},       {-18.8179f, 12.1378f, 6.94f, -12.0f, -20.5f, 0.0f},
    {-34.4197f, 9.5528f, 13.92f, -9.5f, -18.5f, 0.0f},       {-22.9881f, -3.4957f, 20.5f, 23.5f, -44.0f, 0.0f},
    {9.3951f, 28.0912f, 18.64f, -112.5f, -32.0f, 0.0f},      {-0.2719f, 24.4037f, 2.93f, -89.5f, 3.5f, 0.0f},
};

int cameraIndex = 0;
float cameraPose[6] = {-16.64f, 19.6f, 16.0f, -50.0f, -28.0f, 0.0f};
bool manualCamera = false;
uint32_t nextCameraTick = 0;
bool followCamera = false;
bool followChosen = false;

namespace {
constexpr uint32_t kCameraTickMs = 22;
constexpr double kPi = 3.14159265358979323846;

// Where the follow camera sits relative to the figure: on the side the light
// comes from (-x, -y), so the figure is lit rather than a dark shape against
// the sky, and beside the flight down the stairs (+y), far enough back that a
// sprawled figure fits.
constexpr double kFollowOffset[3] = {-7.5, -3.2, 3.6};
// Clearance kept above any step or the ground the camera is over.
constexpr double kStepClearance = 0.8;
// Turning the view by these angles puts the figure's centre right of and
// above the middle of the picture (about 57% across, 40% down), away from
// the damage diagram in the bottom left and the buttons in the bottom right.
constexpr double kFollowTurnDeg = 5.5;
constexpr double kFollowTiltDeg = 6.0;
// The look point closes a third of its distance to the figure per tick (so
// the figure stays where it is put at any speed); the pose glides in from the
// old view at the presets' pace and then tightens over kFollowGlideTicks.
constexpr double kLookRate = 1.0 / 3.0;
constexpr double kGlideInRate = 1.0 / 15.0;
constexpr double kFollowRate = 1.0 / 3.0;
constexpr int kFollowGlideTicks = 45;

double lookPoint[3] = {0, 0, 0};
int followTicks = 0;

double degrees(double radians) {
    return radians * 180 / kPi;
}

// The highest top of the stairs (or the ground) under (x, y), with a margin
// around each step so the near plane never grazes an edge.
double floorUnder(double x, double y) {
    double top = 0;
    for (const StaticBox& box : fallWorld().stairs()) {
        const double margin = 0.5;
        if (std::fabs(x - box.position[0]) < box.size[0] / 2 + margin &&
            std::fabs(y - box.position[1]) < box.size[1] / 2 + margin) {
            top = std::max(top, box.position[2] + box.size[2] / 2);
        }
    }
    return top;
}

void followTick() {
    double centre[3];
    fallWorld().centre(centre);
    if (followTicks == 0) {
        for (int i = 0; i < 3; ++i)
            lookPoint[i] = centre[i];
    }
    for (int i = 0; i < 3; ++i)
        lookPoint[i] += (centre[i] - lookPoint[i]) * kLookRate;
    float target[6];
    followPose(lookPoint, target);
    // The shorter way round to the target heading.
    while (target[3] - cameraPose[3] > 180)
        target[3] -= 360;
    while (target[3] - cameraPose[3] < -180)
        target[3] += 360;
    double t = std::min(1.0, double(followTicks) / kFollowGlideTicks);
    double rate = kGlideInRate + (kFollowRate - kGlideInRate) * t * t;
    for (int i = 0; i < 6; ++i)
        cameraPose[i] = float(cameraPose[i] + (target[i] - cameraPose[i]) * rate);
    ++followTicks;
}

}  // namespace

void snapFollowCamera() {
    fallWorld().centre(lookPoint);
    followPose(lookPoint, cameraPose);
    followTicks = kFollowGlideTicks;
}

void followPose(const double centre[3], float pose[6]) {
    double eye[3] = {centre[0] + kFollowOffset[0], centre[1] + kFollowOffset[1], centre[2] + kFollowOffset[2]};
    eye[2] = std::max(eye[2], floorUnder(eye[0], eye[1]) + kStepClearance);
    const double d[3] = {centre[0] - eye[0], centre[1] - eye[1], centre[2] - eye[2]};
    const double heading = degrees(std::atan2(d[1], d[0])) + kFollowTurnDeg;
    const double pitch = degrees(std::atan2(d[2], std::hypot(d[0], d[1]))) - kFollowTiltDeg;
    pose[0] = float(eye[0]);
    pose[1] = float(eye[1]);
    pose[2] = float(eye[2]);
    pose[3] = float(heading > 180 ? heading - 360 : heading);
    pose[4] = float(pitch);
    pose[5] = 0;
}

bool projectPoint(const float pose[6], const double point[3], double& x, double& y) {
    // The platform's view: rotate by -heading about z, pitch about y, roll
    // about x, then turn the camera's forward (+x) into OpenGL's -z.
    double q[3] = {point[0] - pose[0], point[1] - pose[1], point[2] - pose[2]};
    auto rotate = [](double& a, double& b, double angleDeg) {
        const double c = std::cos(angleDeg * kPi / 180), s = std::sin(angleDeg * kPi / 180);
        const double na = a * c - b * s, nb = a * s + b * c;
        a = na;
        b = nb;
    };
    rotate(q[0], q[1], -pose[3]);  // about z
    rotate(q[2], q[0], pose[4]);   // about y: z' = z c - x s ... as glRotatef
    rotate(q[1], q[2], pose[5]);   // about x
    rotate(q[2], q[0], 90);
    rotate(q[0], q[1], 90);
    if (q[2] >= -0.1)  // in front of the near plane only
        return false;
    const double nearHalf = 0.08, nearDist = 0.1, aspect = 480.0 / 640.0;
    const double ndcX = nearDist * q[0] / -q[2] / nearHalf;
    const double ndcY = nearDist * q[1] / -q[2] / (nearHalf * aspect);
    x = (ndcX + 1) / 2 * 640;
    y = (1 - ndcY) / 2 * 480;
    return true;
}

void initCamera() {
    cameraIndex = 0;
    for (int i = 0; i < 6; ++i) {
        cameraPose[i] = cameraPresets[0][i];
    }
    applyCamera();
}

void cameraTick() {
    if (followCamera) {
        followTick();
        return;
    }
    const float* target = cameraPresets[cameraIndex];
    for (int i = 0; i < 6; ++i) {
        cameraPose[i] = (cameraPose[i] * 14 + target[i]) / 15;
    }
}

void updateCamera(uint32_t now) {
    // Ticks follow game time, so the glide has the same speed at any frame rate.
    while (now >= nextCameraTick) {
        cameraTick();
        nextCameraTick += kCameraTickMs;
    }
    applyCamera();
}

void applyCamera() {
    if (!manualCamera) {
        dsSetViewpoint(cameraPose, cameraPose + 3);
    }
}

void nextCameraPreset() {
    followChosen = false;
    setFollowCamera(false);
    cameraIndex = (cameraIndex + 1) % kCameraPresetCount;
}

void setCameraPreset(int index) {
    if (index >= 0 && index < kCameraPresetCount) {
        followChosen = false;
        setFollowCamera(false);
        cameraIndex = index;
    }
}

void setFollowCamera(bool on) {
    if (on && !followCamera)
        followTicks = 0;
    if (!on && followCamera) {
        // Back to the preset along the short way round, as the follow
        // camera may have left the heading a turn away from it.
        while (cameraPose[3] - cameraPresets[cameraIndex][3] > 180)
            cameraPose[3] -= 360;
        while (cameraPose[3] - cameraPresets[cameraIndex][3] < -180)
            cameraPose[3] += 360;
    }
    followCamera = on;
}

void toggleFollowCamera() {
    setFollowCamera(!followCamera);
    followChosen = followCamera;
}

void returnToChosenView() {
    setFollowCamera(followChosen);
}

void startInFollowView() {
    followChosen = true;
    setFollowCamera(true);
    snapFollowCamera();
}

void setManualCameraOn() {
    manualCamera = true;
}

void setManualCameraOff() {
    manualCamera = false;
    dsGetViewpoint(cameraPose, cameraPose + 3);
}
