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
    dsFunctions* functions = nullptr;  // the running loop's table
    int frameInterval = 0;             // ms the game asked the next frame to wait; 0: the display's rate
    int backdrop = 1;                  // frames begin with the ground

    // Window mode of the last successful mode set, reused by the full-screen toggle.
    int width = 0, height = 0, colourBits = 0, depthBits = 0;
    Uint32 videoFlags = 0;
    SDL_Surface* screen = nullptr;
    SDL_Cursor* cursor = nullptr;

    // The picture: the game lays out and draws logicalW x logicalH pixels
    // (the loop's size); the window shows them scale times larger, or
    // letterboxed across the whole desktop.
    int logicalW = 0, logicalH = 0;
    int requestedShadows = 1;        // shadows unless -noshadow(s) says otherwise
    int scale = 1;                   // window size = logical size x scale
    int desktopFullScreen = 0;       // F11: the desktop's own resolution
    int modeFullScreen = 0;          // Alt+Return: a full-screen video mode of the window's size
    int desktopW = 0, desktopH = 0;  // 0 while unknown
    int pictureX = 0, pictureY = 0, pictureW = 0, pictureH = 0;  // in window pixels, top left
    // Offscreen target of a scaled picture; made on first use, forgotten with the context.
    GLuint targetFramebuffer = 0, targetTexture = 0, targetDepth = 0;
    int targetKind = 0;  // 0 none yet, 1 framebuffer object, 2 copy from the back buffer
    int targetTexW = 0, targetTexH = 0;

    // The gamepad: the first joystick SDL finds; rescanned while none is open.
    SDL_Joystick* pad = nullptr;
    Uint32 nextPadScan = 0;  // SDL_GetTicks of the next look for pads
    int inputDevices = -1;   // joystick device nodes seen at the last look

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

// Display.cpp: window size, scaling and the desktop full screen.
// Reads the desktop's size; call after SDL_Init, before the first mode set.
void queryDesktop();
// Sets the video mode for the current scale and full-screen choices; on
// failure falls back to a plain 1x window. False when nothing works.
bool openVideoMode();
// Re-creates the window after a choice changed, and tells the game that the
// OpenGL context (every texture and list) is new.
void reopenVideoMode(dsFunctions* functions);
// Ctrl+= / Ctrl+-: one step larger or smaller, within 1 and what the desktop holds.
void changeScale(dsFunctions* functions, int step);
// F11.
void toggleDesktopFullScreen(dsFunctions* functions);
// Alt+Return.
void toggleModeFullScreen(dsFunctions* functions);
// Start and end of a frame's picture: the frame is drawn into the offscreen
// target at the logical size, then shown scaled into the window.
void beginPicture();
void presentPicture();
// Window pixels to picture pixels (clamped to the picture).
void windowToPicture(int& x, int& y);

// Gamepad.cpp: the first gamepad, hot-plugged.
void openGamepad();
// Looks for a new or lost pad every couple of seconds; a lost pad is
// reported to the game as user event code 2.
void pollGamepad(dsFunctions* functions);
void closeGamepad();

}  // namespace platform
