// The controls card: every key, mouse action and gamepad button, drawn over
// the scene while it is shown (F1 anywhere, h while aiming), and the short
// "F1: help" hint shown while aiming until the card has been opened once
// (and "f: follow the figure" until the follow view has been tried).
// Main thread only; drawing needs the window (inside the overlay's 2D pass).
#pragma once

#include "game/Overlay.h"

// True while the card is shown.
extern bool helpVisible;
// True once the card has been opened (remembered between runs).
extern bool helpSeen;
// True once key f has been used (remembered between runs).
extern bool followHintSeen;

// Shows or hides the card; showing it marks it as seen.
void toggleHelp();

// The card, when shown, and the hint line while aiming: what of "F1: help"
// and "f: follow the figure" has not been tried yet. Called by the overlay at the end of its pass.
void drawHelp();

// Where the card covers the screen (window pixels): while it is shown, a
// click there reaches nothing under it.
HudRect helpCardArea();
