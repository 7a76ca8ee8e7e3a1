// A small game world for the controls and overlay tests: the 13 body parts
// as plain boxes plus one extra body, a physics scene, empty score lists
// stored in a scratch folder, and a fixed screen layout.
#pragma once

#include "game/GameRound.h"
#include "game/Hud.h"

#include <cstdint>
#include <string>

class Body;
class Model;

// What the tests reach inside the round on screen: the fall's clocks and
// totals and each body's damage and glow, set to the moment a case needs.
struct FallWorldProbe {
    static FallProgress& progress(FallWorld& world) { return world.mProgress; }
    static std::vector<RagdollBody>& bodies(FallWorld& world) { return world.mBodies; }
};

// The fixture's figure. A test may move its diagram points (and put them
// back with setupBodyParts) while no fall runs: it is the test's own.
extern Model* gModel;

namespace gamefixture {

// The progress of the fall on screen, writable.
FallProgress& fall();
// The damage and the glow of body in the world on screen.
double& damageOf(const Body* body);
double& hitFlashOf(const Body* body);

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
