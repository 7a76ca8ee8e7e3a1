// The game's command callback: keys, mouse aiming, the overlay's buttons and
// name entry. The frame loop (platform/ds.h) calls it for every input event it
// does not keep for itself. Everything here runs on the main thread.
#pragma once

#include <cstdint>

union SDL_Event;
class Body;

// Handles one SDL event: key down/up, mouse motion, button down/up, and the
// user event with code 1 that the window layer sends after it re-created the
// OpenGL context. Changes the round only through setGameState.
void commandCallback(SDL_Event* event);

// Turns the aim by the gamepad's left stick for the game time since the last
// call (now in ms of frameTime); called once per frame. Does nothing unless
// aiming with the stick out of its rest zone.
void updateGamepadAim(uint32_t now);

// lo if lo > v, else hi if v > hi, else v (single precision).
float clampf(float v, float lo, float hi);

// Keeps the player's aim (gameAim()) in range: pitch within +-pi/2 (stored as
// a float value), heading wrapped into [0, 2 pi), power within [0, 1]. Called
// after every change of the heading or pitch.
void clampAim();

// The model body whose damage-diagram point is nearest to (px, py), a point
// relative to the diagram's top left corner. Squared distances are compared
// as unsigned integers; on a tie the lowest ID wins. Null only for an empty
// model.
const Body* nearestBodyPart(int px, int py);

// The body part after (step +1) or before (step -1) the given one in the
// table of the 13 damageable parts, wrapping round; a body that is not in the
// table counts as the first entry.
const Body* stepBodyPart(const Body* current, int step);

// The mouse buttons held now: button n (1..5) is bit n-1.
unsigned heldMouseButtons();

// Forgets the held mouse buttons and the last mouse position, as at program
// start. For tests and tools that run several sessions.
void resetInput();
