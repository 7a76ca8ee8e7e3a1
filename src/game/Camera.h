// The game camera: glides toward one of ten fixed viewpoints, or is left to
// the player's mouse while the manual camera is on. Poses are x, y, z (world
// units, z up) and heading, pitch, roll (degrees) as dsSetViewpoint takes
// them. Main thread only.
#pragma once

#include <cstdint>

constexpr int kCameraPresetCount = 10;
extern const float cameraPresets[kCameraPresetCount][6];

extern int cameraIndex;       // the preset the camera moves toward
extern float cameraPose[6];   // the pose handed to the platform layer
extern bool manualCamera;     // while true the game leaves the viewpoint alone
extern uint32_t nextCameraTick; // frameTime (ms) of the next smoothing tick

// Preset 0 as target and pose, and applies it (start-up).
void initCamera();

// One smoothing tick: every component moves 1/15 of the way to the preset,
// angles included, without wrapping.
void cameraTick();

// Runs the ticks due at game time now (one per 22 ms), then applies the pose.
void updateCamera(uint32_t now);

// dsSetViewpoint with cameraPose unless the manual camera is on.
void applyCamera();

// Keys c and the camera button: the next preset, wrapping after 9.
void nextCameraPreset();

// Keys 0 to 9. Out-of-range values are ignored.
void setCameraPreset(int index);

// Key m down: the platform layer moves its own camera with the mouse.
void setManualCameraOn();

// Key m up: glide back to the preset from where the player left the camera.
void setManualCameraOff();
