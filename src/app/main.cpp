// Vortenhalsko: the entry point. Opens the content archive and the score
// tables, builds the physics scene with the ragdoll on the top step, hands
// control to the frame loop and, when the player quits, releases everything
// in a fixed order and saves the local scores.

#include "app/App.h"
#include "launch/Launch.h"
#include "launch/Options.h"
#include "report/Report.h"
#include "archive/Archive.h"
#include "fall/FallCode.h"
#include "game/Input.h"
#include "game/Preferences.h"
#include "game/Pacing.h"
#include "model/Model.h"
#include "model/ModelFile.h"
#include "game/GameRound.h"
#include "platform/ds.h"
#include "scores/TopScores.h"
#include "scores/WebScores.h"
#include "sound/Sound.h"
#include "Version.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    CommandLine commandLine = parseCommandLine(argc, argv);
    if (commandLine.help) {
        printGameHelp();
        return 0;
    }
    if (commandLine.version) {
        printVersion("vortenhalsko");
        return 0;
    }
    if (!commandLine.error.empty()) {
        std::fputs(commandLine.error.c_str(), stderr);
        return kUsageStatus;
    }
    for (const std::string& warning : commandLine.warnings)
        std::fputs(warning.c_str(), stderr);
    // The window's class is the desktop id, so a dock pairs the window with
    // its launcher (SDL 1.2 reads it when it connects to the display).
    setenv("SDL_VIDEO_X11_WMCLASS", VK_APP_ID, 0);
    // Without a display nothing else happens: no file is read or written.
    if (const char* why = dsConnectDisplay())
        fatalError("Vortenhalsko", "vortenhalsko: %s", why);

    DataFiles files = locateDataFiles(currentLaunchEnvironment());
    gArchive = files.archive.empty() ? nullptr : CFLArchive::open(files.archive.c_str(), 0);
    if (!gArchive) {
        std::string message = "Cannot open data storage!";
        for (const std::string& place : files.searched)
            message += "\n  " + place + (place == files.archive ? " (cannot be read)" : " (not found)");
        fatalError("Vortenhalsko Initialization Error", "%s", message.c_str());
    }
    if (!files.scoresProblem.empty())
        reportError("File Error", "%s", files.scoresProblem.c_str());
    dsFunctions functions = {};
    functions.version = 2;
    functions.start = startGame;
    functions.step = mainUpdate;
    functions.command = commandCallback;
    functions.stop = nullptr;
    functions.texturePath = "textures";

    // The score tables come before the scene: the local list is read (and
    // an unusable file set aside) whatever happens to the rest of start-up.
    gTopScores = new TopScores(20, files.scores.c_str());
    gTopScores->load();
    gWebScores = new WebScores(1000);

    // The model is read and checked before the physics library is touched:
    // a file it refuses ends the program here, with its message.
    const std::unique_ptr<const Model> figure(loadModel("data/veve.jm", gArchive));
    // The round on screen, with its world: the figure on the top step.
    installGameFallHooks();
    startGameRound(*figure);
    setGameState(Intro);
    if (!commandLine.fall.empty()) {
        Push code;
        std::string why;
        if (readFallCode(commandLine.fall, figurePrint(*figure), code, &why) != FallCodeError::None) {
            reportError("Vortenhalsko", "vortenhalsko: %s", why.c_str());
            exit(2);
        }
        setStartFall(code);
    }

    // Only falls this figure can replay become watchable in the world list.
    {
        const uint32_t print = figurePrint(*figure);
        gWebScores->setFallCodeCheck([print](const std::string& text) {
            Push code;
            const FallCodeError error = readFallCode(text, print, code);
            return error == FallCodeError::None ? std::string() : std::string(fallCodeMessage(error));
        });
    }

    // The player's remembered choices (name, sounds, view, window size).
    loadPreferences(commandLine.scale);
    // Which score service: --service, else the "service" setting, else the
    // built-in location file.
    {
        const bool fromCommandLine = !commandLine.service.empty();
        const std::string service = fromCommandLine ? commandLine.service : preferredService();
        if (isServiceAddress(service))
            gWebScores->setService(service);
        else if (!service.empty())
            reportError("Settings",
                        "Settings: service = %s is not an http:// or https:// address; using the "
                        "built-in score service",
                        service.substr(0, 80).c_str());
    }
    // The frame loop reads the shadow switch itself, in its old spelling.
    std::vector<char*> loopArgs(argv, argv + argc);
    char noShadows[] = "-noshadows";
    if (commandLine.noShadows)
        loopArgs.push_back(noShadows);
    loopArgs.push_back(nullptr);
    dsSimulationLoop(static_cast<int>(loopArgs.size()) - 1, loopArgs.data(), 640, 480, &functions);
    saveChoicesNow();

    // The window and its OpenGL context are gone from here on.
    releaseFonts();
    endGameRound();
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
