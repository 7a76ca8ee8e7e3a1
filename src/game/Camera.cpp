#include "game/Camera.h"

#include "platform/ds.h"

const float cameraPresets[kCameraPresetCount][6] = {
    {-16.64f, 19.6f, 16.0f, -50.0f, -28.0f, 0.0f},
    {-2.0518f, 4.0587f, 15.8203f, -88.2099f, -20.1995f, 0.0f},
    {-6.8318f, -0.1467f, 16.0f, -22.7128f, -22.1981f, 0.0f},
    {-1.9208f, -3.7387f, 17.26f, 91.5f, -51.5f, 0.0f},
    {-2.1353f, -2.0093f, 18.31f, 90.0f, -80.5f, 0.0f},
    {-18.8179f, 12.1378f, 6.94f, -12.0f, -20.5f, 0.0f},
    {-34.4197f, 9.5528f, 13.92f, -9.5f, -18.5f, 0.0f},
    {-22.9881f, -3.4957f, 20.5f, 23.5f, -44.0f, 0.0f},
    {9.3951f, 28.0912f, 18.64f, -112.5f, -32.0f, 0.0f},
    {-0.2719f, 24.4037f, 2.93f, -89.5f, 3.5f, 0.0f},
};

int cameraIndex = 0;
float cameraPose[6] = {-16.64f, 19.6f, 16.0f, -50.0f, -28.0f, 0.0f};
bool manualCamera = false;
uint32_t nextCameraTick = 0;

namespace {
constexpr uint32_t kCameraTickMs = 22;
}

void initCamera() {
    cameraIndex = 0;
    for (int i = 0; i < 6; ++i) {
        cameraPose[i] = cameraPresets[0][i];
    }
    applyCamera();
}

void cameraTick() {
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
    cameraIndex = (cameraIndex + 1) % kCameraPresetCount;
}

void setCameraPreset(int index) {
    if (index >= 0 && index < kCameraPresetCount) {
        cameraIndex = index;
    }
}

void setManualCameraOn() {
    manualCamera = true;
}

void setManualCameraOff() {
    manualCamera = false;
    dsGetViewpoint(cameraPose, cameraPose + 3);
}
