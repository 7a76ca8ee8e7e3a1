// The platform layer: one OpenGL window made through SDL 1.2, the frame loop
// that owns it, input dispatch, and lit, shadowed 3D shapes.
//
// Usage: fill a dsFunctions table and call dsSimulationLoop once. The layer
// opens the window, calls start, then once per frame drains the SDL event
// queue (handing events to command), clears the screen, draws the ground and
// calls step, inside which the game draws with dsSetDrawColor and the
// dsRender* calls. Escape, Ctrl-X or closing the window end the loop.
//
// Everything here runs on the main thread; the callbacks are called from the
// loop, never concurrently. The layer knows nothing of the game.
#pragma once

#include <SDL/SDL.h>

// Callback table handed to dsSimulationLoop. Any callback may be null.
struct dsFunctions {
    int version;                        // interface version; 2 or lower
    void (*start)();                    // once, after the window exists, before the first frame
    void (*step)(int pause);            // once per frame after the background; pause is 1 while paused
    void (*command)(SDL_Event* event);  // input events not kept by the layer (keys, mouse in
                                        // picture pixels, joystick); SDL_USEREVENT code 1 after
                                        // the window was re-created (all textures are gone),
                                        // code 2 when the gamepad went away, code 3 when the
                                        // display choices changed without a new window
    void (*stop)();                     // once after the loop ends, before SDL shuts down
    const char* texturePath;            // accepted and not used
};

// Opens a width x height window, runs the frame loop until the user ends it,
// closes the window and returns. Reads "-noshadow"/"-noshadows" from argv.
// A second call while the loop runs ends the process with status 1.
void dsSimulationLoop(int argc, char** argv, int width, int height, dsFunctions* functions);

// Connects to the display the window will open on, before the program does
// anything else, so a start without one ends before a file is written.
// Returns null when a window can be opened, else a sentence for the player
// that names DISPLAY (static text, valid until the next call). SDL's video
// stays up for the loop. Without SDL_VIDEODRIVER set, only X11 is tried:
// SDL 1.2 would otherwise fall back to drawing on the terminal.
const char* dsConnectDisplay();

// The picture reaches the screen at an integer scale (the window is width x
// height times scale, at most what the desktop holds) or, in desktop full
// screen, letterboxed across the desktop at its own resolution. The game
// always draws and receives mouse positions in width x height picture pixels.
// Ctrl+= / Ctrl+- change the scale and F11 the desktop full screen while the
// loop runs. Callable before the loop (the window opens that way) or during
// it (the window is re-created, as after Alt+Return).
void dsSetDisplay(int scale, int desktopFullScreen);
int dsGetScale();
int dsIsDesktopFullScreen();
// Where the picture lies in the window, in window pixels (origin top left).
void dsGetWindowPicture(int* x, int* y, int* width, int* height);

// Shadows for the next run of the loop ("-noshadow(s)" still turns them
// off); during a run, at once. dsShadowsShown tells whether they are drawn.
void dsSetShadows(int on);
int dsShadowsShown();

// The open gamepad's name, or null while none is plugged in.
const char* dsGamepadName();

// Frames come at most at the display's rate (60 a second): a frame that is
// drawn and swapped sooner waits out the rest of its period, as swap control
// would, which software OpenGL and some drivers do not do. The step callback
// may ask for a longer wait while little moves on screen: the next frame
// comes ms after this one began, or as soon as input arrives. 0 (the start
// value) asks for the display's rate.
void dsSetFrameInterval(int ms);

// Whether frames begin with the ground and sky (on at the start of a loop;
// the start callback may already turn it off for the first frame). A game
// whose next frames cover the whole picture (a title screen) turns it off:
// under software OpenGL the covered ground costs a third of such a frame.
void dsSetBackdrop(int shown);

// Pauses or resumes the simulation; setting the flag also drops a pending
// single step (Ctrl-P). The layer never changes the flag itself.
void dsSetPaused(int paused);
int dsIsPaused();

// Writes the printf-style message and a newline to standard error, flushing
// around it; the title is not printed.
void dsReport(const char* title, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Reports the message and exits with status 1.
[[noreturn]] void dsFail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Reports the message and aborts: the layer's own consistency failures.
[[noreturn]] void dsInternalFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Camera: eye position xyz in world units, heading/pitch/roll in degrees
// (kept within [-180, 180]). With all angles 0 the camera looks along +x
// with +z up. Either pointer may be null. Allowed once the loop has been
// entered (the start callback may use them); before that the process ends.
void dsSetViewpoint(const float xyz[3], const float hpr[3]);
void dsGetViewpoint(float xyz[3], float hpr[3]);

// Colour (0..1) of the following shapes. Drawing calls are allowed only from
// the first frame until the loop ends; otherwise the process ends (status 1).
void dsSetDrawColor(float r, float g, float b);

// Shapes at pos (world units) with rotation R (3 x 4 row-major, as ODE keeps
// it; the fourth entry of each row is not read), each with a flat shadow on
// the floor z = 0 unless shadows are off.
// sides: full edge lengths along the body's x, y, z.
void dsRenderBox(const double pos[3], const double R[12], const double sides[3]);
void dsRenderSphere(const double pos[3], const double R[12], float radius);
// A cylinder of the given length along the body's z axis closed by
// hemispheres: length + 2 * radius long in all.
void dsRenderCapsule(const double pos[3], const double R[12], float length, float radius);
