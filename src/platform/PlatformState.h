// Private to the platform layer: the state its two halves (the loop in
// Loop.cpp, the drawing in Draw.cpp) share. Defined once, in Loop.cpp.
#pragma once

#include "platform/ds.h"

#include <GL/gl.h>

namespace platform {

struct Camera {
    float xyz[3];
    float hpr[3];  // degrees
};

struct State {
    int runState = 0;  // 0 outside the loop, 1 loop entered, 2 frames being drawn
    int running = 1;   // the loop goes on while set
    int paused = 0;
    int singleStep = 0;
    int shadows = 1;
    int fog = 1;
    int cameraDragKey = 0;  // the m key is held
    int mouseButtons = 0;   // bit (n - 1) for button n
    int lastX = 0, lastY = 0;

    // Window mode of the last successful mode set, reused by the full-screen toggle.
    int width = 0, height = 0, colourBits = 0, depthBits = 0;
    Uint32 videoFlags = 0;
    SDL_Surface* screen = nullptr;
    SDL_Cursor* cursor = nullptr;

    Camera camera{};
    float colour[3] = {1, 1, 1};
    // Display lists: 0 until first use; forgotten on a context change.
    GLuint sphereList = 0;
    GLuint groundList = 0;
};

extern State gState;

// Draw.cpp: the camera and the frame.
void resetCamera();
void wrapAngles();
void moveCamera(int mode, int dx, int dy);
void drawFrame(int width, int height, dsFunctions* functions, int pause);
// The new context after a full-screen switch has none of the old lists.
void forgetDisplayLists();

}  // namespace platform
