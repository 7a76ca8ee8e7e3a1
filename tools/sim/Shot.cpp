// vortenhalsko-shot: draws the game's scene part-way through a fall, from one
// of the camera presets, in the real window, and saves it as a PNG. For
// looking at the figure: run under Xvfb or on a desktop.
//
//   vortenhalsko-shot --model FILE [--part NAME] [--heading RAD] [--pitch RAD]
//                     [--power P] [--step N] [--camera 0-9] [--out FILE.png]
//
// Step 0 shows the figure aiming, with the push arrow.
#include "PngWriter.h"

#include "fall/FallSim.h"
#include "game/Camera.h"
#include "game/Pacing.h"
#include "game/Scene.h"
#include "model/ModelFile.h"
#include "platform/ds.h"

#include <GL/gl.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

struct ShotState {
    Push push;
    int step = 40;
    int camera = 0;
    std::string out = "shot.png";
    int frame = 0;
    bool saved = false;
} gShot;

void start() {
    setCameraPreset(gShot.camera);
    for (int i = 0; i < 6; ++i) {
        cameraPose[i] = cameraPresets[gShot.camera][i];
    }
    applyCamera();
}

void step(int) {
    if (gShot.frame == 0) {
        selectedPart() = gameFigure().part(gShot.push.part);
        gameAim() = gShot.push;
        setGameState(Aiming);
        if (gShot.step > 0) {
            setGameState(Falling);
            for (int i = 0; i < gShot.step && gameState() == Falling; ++i) {
                fallRound().step();
            }
        }
    }
    drawScene(300);  // the arrow at a bright moment of its pulse
    if (gShot.frame == 1) {
        std::vector<uint8_t> pixels(kWidth * kHeight * 3);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, kWidth, kHeight, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
        std::vector<uint8_t> flipped(pixels.size());
        for (int y = 0; y < kHeight; ++y) {
            memcpy(&flipped[y * kWidth * 3], &pixels[(kHeight - 1 - y) * kWidth * 3], kWidth * 3);
        }
        gShot.saved = writePng(gShot.out.c_str(), kWidth, kHeight, flipped.data());
        SDL_Event quit;
        memset(&quit, 0, sizeof quit);
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    }
    ++gShot.frame;
}

}  // namespace

int main(int argc, char** argv) {
    const char* modelPath = "vortenhalsko-figure.jm";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        const char* value = argv[i + 1];
        if (arg == "--model") {
            modelPath = value;
        } else if (arg == "--part") {
            for (int p = 0; p < kBodyPartCount; ++p) {
                if (strcasecmp(kBodyPartTable[p].name, value) == 0) {
                    gShot.push.part = p;
                }
            }
        } else if (arg == "--heading") {
            gShot.push.heading = atof(value);
        } else if (arg == "--pitch") {
            gShot.push.pitch = atof(value);
        } else if (arg == "--power") {
            gShot.push.power = atof(value);
        } else if (arg == "--step") {
            gShot.step = atoi(value);
        } else if (arg == "--camera") {
            gShot.camera = atoi(value) % kCameraPresetCount;
        } else if (arg == "--out") {
            gShot.out = value;
        } else {
            fprintf(stderr, "vortenhalsko-shot: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const std::unique_ptr<const Model> figure(loadModel(modelPath, nullptr));
    startGameRound(*figure);
    dsFunctions functions{};
    functions.version = 2;
    functions.start = start;
    functions.step = step;
    char* loopArgs[] = {argv[0], nullptr};
    dsSimulationLoop(1, loopArgs, kWidth, kHeight, &functions);
    endGameRound();
    if (!gShot.saved) {
        fprintf(stderr, "vortenhalsko-shot: could not save %s\n", gShot.out.c_str());
        return 1;
    }
    printf("%s\n", gShot.out.c_str());
    return 0;
}
