// The heads-up display over the 3D scene. The screen layout and the drawing
// helpers it shares with the score screens, the title sequence and the
// command callback's hit tests are in game/Overlay.h, included here. Main
// thread only; drawing calls need the window.
#pragma once

#include "game/Overlay.h"

// Draws the whole overlay of one frame over the 3D scene, in its own 2D pass
// (lighting off, begin2D ... end2D): diagram, aim read-out, force bar,
// buttons, damage numbers, replay and pause indicators, total damage, then the
// score panel or name entry screen, and the title sequence's overlay while it
// still runs. pause (non-zero while the simulation is paused) only decides
// whether the pause text shows. It only reads the round and the aim (the
// power bar's pulse is set by updateAimPulse).
void drawOverlay(int pause);

// Number of force-bar glyphs lit for a power of 0..1 (1..15: the push grows
// stronger as the power falls, and one glyph is always lit).
int forceBarLit(double power);

// True when the timeline is on screen (a fall is known and the score panel
// does not cover it): what is drawn is what takes clicks.
bool timelineShown();
