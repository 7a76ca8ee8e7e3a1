// Vortenhalsko: the entry point. Opens the content archive and the score
// tables, builds the physics scene with the ragdoll on the top step, hands
// control to the frame loop and, when the player quits, releases everything
// in a fixed order and saves the local scores.

#include "app/App.h"
#include "app/Report.h"
#include "archive/Archive.h"
#include "game/GameState.h"
#include "game/Input.h"
#include "game/Round.h"
#include "model/Model.h"
#include "model/ModelFile.h"
#include "physics/Physics.h"
#include "platform/ds.h"
#include "scores/TopScores.h"
#include "scores/WebScores.h"
#include "sound/Sound.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    // A bare name: the archive is looked up in the working folder.
    char archiveName[1000];
    snprintf(archiveName, sizeof archiveName, "%s", "vortenhalsko.dat");
    gArchive = CFLArchive::open(archiveName, 0);
    if (!gArchive) {
        reportError("Vortenhalsko Initialization Error", "Cannot open data storage!");
        exit(1);
    }

    dsFunctions functions = {};
    functions.version = 2;
    functions.start = startGame;
    functions.step = mainUpdate;
    functions.command = commandCallback;
    functions.stop = nullptr;
    functions.texturePath = "textures";

    gTopScores = new TopScores(20);
    gTopScores->load();
    gWebScores = new WebScores(1000);

    // The model is read and checked before the physics library is touched:
    // a file it refuses ends the program here, with its message.
    Model* model = loadModel("data/veve.jm", gArchive);
    // World, hash space, contact group and the ground plane z = 0.
    createScene();
    buildFigureScene(model);
    setGameState(Intro);

    dsSimulationLoop(argc, argv, 640, 480, &functions);

    // The window and its OpenGL context are gone from here on.
    releaseFonts();
    destroyScene();
    shutdownSound();
    gTopScores->save();
    delete gTopScores;
    gTopScores = nullptr;
    delete gWebScores;
    gWebScores = nullptr;
    delete gArchive;
    gArchive = nullptr;
    return 0;
}
