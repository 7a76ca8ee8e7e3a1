// The game camera: glides toward one of ten fixed viewpoints, or is left to
// the player's mouse while the manual camera is on. Poses are x, y, z (world
// units, z up) and heading, pitch, roll (degrees) as dsSetViewpoint takes
// them. Main thread only.
#pragma once

#include <cstdint>

constexpr int kCameraPresetCount = 10;
extern const float cameraPresets[kCameraPresetCount][6];

extern int cameraIndex;          // the preset the camera moves toward
extern float cameraPose[6];      // the pose handed to the platform layer
extern bool manualCamera;        // while true the game leaves the viewpoint alone
extern uint32_t nextCameraTick;  // frameTime (ms) of the next smoothing tick

// Preset 0 as target and pose, and applies it (start-up).
void initCamera();

// One smoothing tick: every component moves 1/15 of the way to the preset,
// angles included, without wrapping.
void cameraTick();

// Runs the ticks due at game time now (one per 22 ms), then applies the pose.
void updateCamera(uint32_t now);

// dsSetViewpoint with cameraPose unless the manual camera is on.
void applyCamera();

// Keys c and the camera button: the next preset, wrapping after 9 (and the
// follow camera off).
void nextCameraPreset();

// Keys 0 to 9 (and the follow camera off). Out-of-range values are ignored.
void setCameraPreset(int index);

// The follow camera: instead of a preset, the camera looks at the figure's
// centre of mass from beside its flight (from the lit side, a little behind
// and above), places it right of and above the middle of the picture, clear
// of the damage diagram in the bottom left, and never goes inside a step.
// It glides in from wherever the camera was, then tracks the figure closely.
// The presets and their keys are untouched; choosing one leaves the follow
// camera.
extern bool followCamera;

// The view the player chose last: the follow camera (key f) or a preset (c,
// 0 to 9, the camera button). Replays switch the follow camera on without
// changing the choice; a new round goes back to it. Remembered between runs.
extern bool followChosen;

// Key f: switches the follow camera on, or back to the preset, and makes
// that the chosen view.
void toggleFollowCamera();
// The follow camera on or off for now, the choice unchanged.
void setFollowCamera(bool on);
// Back to the chosen view (a new round).
void returnToChosenView();
// Start-up with the follow view remembered: chosen, on, and on the figure.
void startInFollowView();

// The pose the follow camera aims for when it looks at centre (world units).
// Heading is in (-180, 180].
void followPose(const double centre[3], float pose[6]);

// Where point (world units) appears in a 640 x 480 picture seen from pose:
// x to the right and y down in pixels, the platform layer's projection.
// Returns false when the point is behind the camera.
bool projectPoint(const float pose[6], const double point[3], double& x, double& y);

// Puts the follow camera straight onto the figure, without gliding: after
// a jump in a replay, where a glide would sweep across the stairs.
void snapFollowCamera();

// Key m down: the platform layer moves its own camera with the mouse.
void setManualCameraOn();

// Key m up: glide back to the preset from where the player left the camera.
void setManualCameraOff();
