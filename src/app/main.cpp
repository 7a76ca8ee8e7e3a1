// Vortenhalsko: the entry point. Opens the content archive and the score
// tables, builds the physics scene with the ragdoll on the top step, hands
// control to the frame loop and, when the player quits, releases everything
// in a fixed order and saves the local scores.

#include "app/App.h"
#include "app/Report.h"
#include "archive/Archive.h"
#include "fall/FallCode.h"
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
#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes "--fall CODE" (or "--fall=CODE") out of the command line; the rest
// goes on to the frame loop. Ends the program when the code is missing.
const char* takeFallCode(std::vector<char*>& args)
{
    const char* code = nullptr;
    for (size_t i = 1; i < args.size();) {
        if (strcmp(args[i], "--fall") == 0) {
            if (i + 1 >= args.size()) {
                reportError("Vortenhalsko", "vortenhalsko: --fall needs a fall code");
                exit(2);
            }
            code = args[i + 1];
            args.erase(args.begin() + i, args.begin() + i + 2);
        } else if (strncmp(args[i], "--fall=", 7) == 0) {
            code = args[i] + 7;
            args.erase(args.begin() + i);
        } else {
            ++i;
        }
    }
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    const char* fallText = takeFallCode(args);

    // A bare name: the archive is looked up in the working folder.
    char archiveName[1000];
    snprintf(archiveName, sizeof archiveName, "%s", "vortenhalsko.dat");
    gArchive = CFLArchive::open(archiveName, 0);
    if (!gArchive) {
        fatalError("Vortenhalsko Initialization Error", "Cannot open data storage!");
    }

    dsFunctions functions = {};
    functions.version = 2;
    functions.start = startGame;
    functions.step = mainUpdate;
    functions.command = commandCallback;
    functions.stop = nullptr;
    functions.texturePath = "textures";

    // World, hash space, contact group and the ground plane z = 0.
    createScene();
    buildFigureScene(loadModel("data/veve.jm", gArchive));
    installGameFallHooks();
    setGameState(Intro);
    if (fallText) {
        FallCode code;
        std::string why;
        if (readFallCode(fallText, figurePrint(*gModel), code, &why) != FallCodeError::None) {
            reportError("Vortenhalsko", "vortenhalsko: %s", why.c_str());
            exit(2);
        }
        setStartFall(code);
    }

    gTopScores = new TopScores(20);
    gTopScores->load();
    gWebScores = new WebScores(1000);

    args.push_back(nullptr);
    dsSimulationLoop(static_cast<int>(args.size()) - 1, args.data(), 640, 480, &functions);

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
