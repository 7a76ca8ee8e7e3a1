// The game's own 3D drawing: the figure tinted by hitFlash, the staircase in
// alternating greys and, while aiming, the pulsing push arrow. Needs the
// window; main thread only.
#pragma once

#include <cstdint>

// Figure, stairs, then the aim arrow in Aiming (last, drawn through the
// figure). t is frameTime in ms.
void drawScene(uint32_t t);

void drawFigure();
void drawStairs();

// The arrow for the player's aim at the selected part, pulsing with game
// time t.
void drawAimArrow(uint32_t t);
