/*
 * Builds one shared game world per test program: a scratch folder removed at exit, a figure of
 * boxes plus one ball, a fixed layout and the fall hooks. Every setUpWorld call then replaces both
 * score lists and resets the round to aiming. The accessors reach into the current fall world
 * through FallWorldProbe, matching each ragdoll entry to its model body by pointer. setUpWorld
 * must run before any other function here, since they read gModel, scratchDir and the round it
 * starts.
 */
#include "GameFixture.h"

#include "game/Camera.h"
#include "game/Input.h"
#include "game/Pacing.h"
#include "game/ScorePanel.h"
#include "model/Model.h"
#include "scores/TopScores.h"
#include "scores/WebScores.h"

#include <SDL/SDL.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

Model* gModel = nullptr;

namespace gamefixture {

namespace {

// Guards the once-only part of setUpWorld; extra points into the model's body map, which owns it.
bool built = false;
Body* extra = nullptr;
std::string scratchDir;

void buildModel() {
    auto* model = new Model();
    model->Gravity = 9.81;
    model->ERP = 0.2;
    model->CFM = 1e-5;
    for (int i = 0; i < kBodyPartCount; ++i) {
        auto body = std::make_unique<Body>();
        body->ID = uint32_t(i + 1);
        body->Name = kBodyPartTable[i].name;
        body->Shape = ShapeBox;
        body->BoxDimensions[0] = body->BoxDimensions[1] = body->BoxDimensions[2] = 0.3;
        body->Mass = 1;
        // Parts sit on a grid four wide, 0.4 apart and lifted 0.5; for example i = 5 gives x 0.4,
        // z 0.9.
        body->Position[0] = 0.4 * (i % 4);
        body->Position[2] = 0.4 * (i / 4) + 0.5;
        model->mBodies[body->ID] = std::move(body);
    }
    auto body = std::make_unique<Body>();
    body->ID = 100;
    body->Name = "extra";
    body->Shape = ShapeBall;
    body->BallDiameter = 0.1;
    body->Mass = 1;
    body->Position[2] = 3;
    // Taken before the move; the map's unique_ptr keeps the same Body, so the pointer stays valid.
    extra = body.get();
    model->mBodies[body->ID] = std::move(body);
    gModel = model;
    gModel->prepare();
}

void removeScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(scratchDir, ignored);
}

}  // namespace

HudImageSizes imageSizes() {
    HudImageSizes s{};
    s.bodyW = 160, s.bodyH = 256;
    s.cameraW = 48, s.cameraH = 48;
    s.squareW = 48, s.squareH = 48;
    s.slimW = 96, s.slimH = 24;
    s.bigW = 100, s.bigH = 40;
    s.musicW = 32, s.musicH = 32;
    s.soundW = 32, s.soundH = 32;
    return s;
}

void setUpWorld() {
    if (!built) {
        built = true;
        // The process id in the folder name keeps concurrent test programs from sharing a scores
        // file.
        scratchDir = (std::filesystem::temp_directory_path() / ("vk-game-test-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(scratchDir);
        std::atexit(removeScratch);
        buildModel();
        gHudLayout = layoutFromSizes(imageSizes());
        installGameFallHooks();
    }
    // Removing the file too makes the new list start empty instead of loading the last test's
    // entries.
    delete gTopScores;
    std::filesystem::remove(scoresFile());
    gTopScores = new TopScores(20, scoresFile().c_str());
    // Waits until the old service reports ready before deleting it, so no request is in flight.
    if (gWebScores) {
        while (!gWebScores->isReady())
            SDL_Delay(10);
        delete gWebScores;
    }
    gWebScores = new WebScores(1000);
    // Port 1 on loopback answers nothing, so every request ends with a status message.
    gWebScores->setLocation("http://127.0.0.1:1/score0101.txt");
    gWebScores->setTimeouts(500, 1000);

    // The one reset of the game's round: a new one.
    startGameRound(*gModel);
    selectedPart() = gModel->findBody("kroppa");
    setGameState(Aiming);
    playerName[0] = 0;
    setRoundNotice(nullptr, false);
    scoresVisible = false;
    worldScoresShown = false;
    scrollStart = 0;
    notePointer(-1, -1);
    skipNextStep = false;
    resetInput();
}

Body* extraBody() {
    return extra;
}

FallProgress& fall() {
    return FallWorldProbe::progress(fallRound().world());
}

namespace {

RagdollBody& ragdollOf(const Body* body) {
    for (RagdollBody& b : FallWorldProbe::bodies(fallRound().world()))
        if (b.model == body)
            return b;
    // Thrown when the current fall world has no ragdoll built from that body.
    throw std::runtime_error("no such body");
}

}  // namespace

// Returned by reference so a test can set the damage before it checks the result.
double& damageOf(const Body* body) {
    return ragdollOf(body).damage;
}

double& hitFlashOf(const Body* body) {
    return ragdollOf(body).hitFlash;
}

std::string scoresFile() {
    return scratchDir + "/scores.dat";
}

void addOnlineScore(const char* name, unsigned score) {
    gWebScores->addScore(Score(name, score, 0, 0, 0));
}

void sendKeyDown(int sym, unsigned mod, uint16_t unicode) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = SDLKey(sym);
    e.key.keysym.mod = SDLMod(mod);
    e.key.keysym.unicode = unicode;
    commandCallback(&e);
}

}  // namespace gamefixture
