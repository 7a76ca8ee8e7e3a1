// The game's pieces that run inside the frame loop: the start callback and
// the step callback handed to dsSimulationLoop, and the resource loader the
// step callback runs on its first frame. main (main.cpp) owns everything else.
// Main thread only; both need the window's OpenGL context.
#pragma once

struct Push;

// Start callback: applies camera preset 0 and selects the torso as the part
// to push; with a fall to watch (setStartFall), starts its replay at once
// instead of the title sequence. Called once by the frame loop, after the
// window exists.
void startGame();

// The fall the game starts by replaying (vortenhalsko --fall CODE), already
// read and checked against the figure. Call before the frame loop.
void setStartFall(const Push& code);

// The step callback of the frame loop: resources on the first call, clock,
// title sequence, physics step, camera, scene and overlay.
void mainUpdate(int pause);

// Loads the 17 interface images into gImages, makes the five fonts from the
// archive and lays out the heads-up display from the image sizes. Called
// once, by the first frame's step, before anything is drawn. A missing or
// unreadable image or font ends the program with status 1.
void loadResources();

// Deletes the fonts loadResources made, in the fixed order regular, medium,
// bold, numbers, small. Touches no OpenGL (the window is gone by then).
void releaseFonts();
