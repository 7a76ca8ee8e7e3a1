// Drives dsSimulationLoop from a test: per-frame script, recorded command
// events, pixel read-back of the frame being drawn. Needs a display.
#pragma once

#include "platform/ds.h"

#include <GL/gl.h>

#include <functional>
#include <string>
#include <vector>

namespace looptest {

struct Rgb {
    int r, g, b;
};

struct Harness {
    std::function<void()> start;
    // Called from the step callback once per frame, after the background.
    std::function<void(int frame, int pause)> frame;
    // Called from the command callback for every event, after recording it.
    std::function<void(const SDL_Event&)> command;
    std::vector<SDL_Event> commands;  // everything the command callback saw
    std::vector<int> pauses;          // pause argument of every step
    int frames = 0;
    bool stopped = false;
};

// Runs the loop (640 x 480 unless given) with the harness's callbacks and the extra
// program arguments. A run that has not ended after 300 frames is ended with
// a quit event, so a broken test fails instead of hanging.
void runLoop(Harness& harness, const std::vector<std::string>& args = {}, int width = 640, int height = 480);

// Colour of window pixel (x, y), origin top left, of the frame being drawn.
Rgb pixelAt(int x, int y);

// Events as the user would make them.
void pushKey(SDLKey key, SDLMod mod = KMOD_NONE, bool down = true);
void pushButton(int button, int x, int y, bool down);
void pushMotion(int x, int y);
void pushQuit();

// A rotation matrix in ODE's 3 x 4 layout: identity.
extern const double kIdentity[12];

}  // namespace looptest
