// A small game world for the controls and overlay tests: the 13 body parts
// as plain boxes plus one extra body, a physics scene, empty score lists
// stored in a scratch folder, and a fixed screen layout.
#pragma once

#include "game/Hud.h"

#include <cstdint>
#include <string>

class Body;

namespace gamefixture {

// Image sizes of the fixed layout.
HudImageSizes imageSizes();

// Builds the world once per test program (idempotent) and puts the round
// back to Aiming with a zero aim, an empty name, the panel hidden and empty
// score lists.
void setUpWorld();

// The body carrying no part of the diagram (its point stays at (0, 0)).
Body* extraBody();

// The file the local list is saved to.
std::string scoresFile();

// Hands the command callback a key-down event, as the frame loop would.
void sendKeyDown(int sym, unsigned mod = 0, uint16_t unicode = 0);

// Appends a scored entry to the online list (and text lines for score 0).
void addOnlineScore(const char* name, unsigned score);

}  // namespace gamefixture
