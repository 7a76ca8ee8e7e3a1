// The controls card: every key, mouse action and gamepad button, drawn over
// the scene while it is shown (F1 anywhere, h while aiming), and the short
// "F1: help" hint shown while aiming until the card has been opened once.
// Main thread only; drawing needs the window (inside the overlay's 2D pass).
#pragma once

#include "game/Overlay.h"

// True while the card is shown.
extern bool helpVisible;
// True once the card has been opened (remembered between runs).
extern bool helpSeen;

// Shows or hides the card; showing it marks it as seen.
void toggleHelp();

// The card, when shown, and the hint line, while aiming until the card has
// been seen. Called by the overlay at the end of its pass.
void drawHelp();

// Where the card covers the screen (window pixels): while it is shown, a
// click there reaches nothing under it.
HudRect helpCardArea();
