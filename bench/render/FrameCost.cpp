// frame_cost: CPU cost of one frame of the game's typical load under the
// real window, split into our own work and the OpenGL driver's.
//
//   cd build/bin && xvfb-run -a -s '-screen 0 1024x768x24' ../bench/render/frame_cost
//   (or bin/frame_cost; reads the fonts from vortenhalsko.dat in the working folder)
//   bin/frame_cost vortenhalsko.dat 2        the same in a window at scale 2
//   bin/frame_cost vortenhalsko.dat 1 full   ... in desktop full screen
// (scale 2 and the desktop need a larger virtual screen: -screen 0 1920x1080x24)
//
// The load: 13 stair boxes and 13 figure shapes with shadows, 60 textured 2D
// quads and 200 glyphs. Measured:
//   total    process CPU per frame, all threads (llvmpipe rasterises in its own)
//   main     CPU of the main thread per frame: our code plus the driver's API side
//   ours     the same frames replayed with no OpenGL context current, so every
//            GL call returns at once: what our own code costs
// driver = main - ours (API side) and total - main (rasteriser threads).

#include "archive/Archive.h"
#include "gui/Images.h"
#include "gui/fontsys.h"
#include "platform/PlatformState.h"
#include "platform/ds.h"

#include "ContextSwitch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr int kWarmupFrames = 30;
constexpr int kMeasuredFrames = 300;
constexpr int kReplayFrames = 3000;

const double kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

struct Bench {
    Font* font = nullptr;
    IMAGE quad;
    int frame = 0;
    double wallStart = 0, mainStart = 0, processStart = 0;
    double wall = 0, main = 0, process = 0, ours = 0;
} gBench;

double seconds(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void drawScene() {
    // The staircase: twelve steps and the landing.
    dsSetDrawColor(0.6f, 0.55f, 0.5f);
    for (int i = 1; i <= 12; ++i) {
        const double pos[3] = {0, 10.0 - i, i / 2.0};
        const double sides[3] = {1.5 * i + 15, 1, double(i)};
        dsRenderBox(pos, kIdentity, sides);
    }
    const double landing[3] = {0, -7.5, 6.25}, landingSides[3] = {37, 10, 12.5};
    dsRenderBox(landing, kIdentity, landingSides);

    // The figure: 13 shapes on the top step.
    dsSetDrawColor(0.3f, 0.4f, 0.8f);
    for (int i = 0; i < 13; ++i) {
        const double pos[3] = {-2 + 0.2 * (i % 3), -2 + 0.1 * i, 12.5 + 0.15 * i};
        if (i == 0) {
            dsRenderSphere(pos, kIdentity, 0.2f);
        } else if (i < 4) {
            const double sides[3] = {0.3, 0.2, 0.4};
            dsRenderBox(pos, kIdentity, sides);
        } else {
            dsRenderCapsule(pos, kIdentity, 0.4f, 0.08f);
        }
    }

    // The overlay: 60 quads and 200 glyphs.
    glDisable(GL_LIGHTING);
    begin2D();
    for (int i = 0; i < 60; ++i)
        drawImage(gBench.quad, 10 + (i % 12) * 50, 10 + (i / 12) * 40, 1, 1, 1, 0.8f);
    static const char line[] = "Damage 12345 Heading 45.0 Pitch 12.5 ok";  // 40 glyphs
    for (int row = 0; row < 5; ++row)
        gBench.font->drawText(20, 260 + row * 20, 0, line, 1, 1, 1, 1);
    end2D();
}

void replayStep(int) {
    drawScene();
}

void step(int) {
    if (gBench.frame == 0) {
        gBench.font = new Font("data/fontreg.png");
        SDL_Surface* surface = SDL_CreateRGBSurface(SDL_SWSURFACE, 40, 30, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000);
        SDL_FillRect(surface, nullptr, SDL_MapRGBA(surface->format, 200, 180, 90, 255));
        gBench.quad.width = 40;
        gBench.quad.height = 30;
        gBench.quad.texture = makeTexture(surface, gBench.quad);
        SDL_FreeSurface(surface);
    }
    drawScene();

    const int frame = gBench.frame++;
    if (frame == kWarmupFrames) {
        gBench.wallStart = seconds(CLOCK_MONOTONIC);
        gBench.mainStart = seconds(CLOCK_THREAD_CPUTIME_ID);
        gBench.processStart = seconds(CLOCK_PROCESS_CPUTIME_ID);
    } else if (frame == kWarmupFrames + kMeasuredFrames) {
        gBench.wall = (seconds(CLOCK_MONOTONIC) - gBench.wallStart) / kMeasuredFrames;
        gBench.main = (seconds(CLOCK_THREAD_CPUTIME_ID) - gBench.mainStart) / kMeasuredFrames;
        gBench.process = (seconds(CLOCK_PROCESS_CPUTIME_ID) - gBench.processStart) / kMeasuredFrames;

        // Replay whole frames (set-up, ground, scene) with no context current.
        SavedContext* context = releaseContext();
        dsFunctions replay = {2, nullptr, replayStep, nullptr, nullptr, nullptr};
        const double start = seconds(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < kReplayFrames; ++i)
            platform::drawFrame(640, 480, &replay, 0);
        gBench.ours = (seconds(CLOCK_THREAD_CPUTIME_ID) - start) / kReplayFrames;
        restoreContext(context);

        SDL_Event quit;
        std::memset(&quit, 0, sizeof quit);
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    gArchive = CFLArchive::open(argc > 1 ? argv[1] : "vortenhalsko.dat");
    if (!gArchive) {
        fprintf(stderr, "frame_cost: needs vortenhalsko.dat in the working folder (or as argument)\n");
        return 1;
    }
    const int scale = argc > 2 ? atoi(argv[2]) : 1;
    const bool desktop = argc > 3 && strcmp(argv[3], "full") == 0;
    dsSetDisplay(scale, desktop ? 1 : 0);
    char name[] = "frame_cost";
    char* loopArgs[] = {name, nullptr};
    dsFunctions functions = {2, nullptr, step, nullptr, nullptr, nullptr};
    dsSimulationLoop(1, loopArgs, 640, 480, &functions);

    const double ms = 1000;
    printf("frame_cost: %d frames of 26 shapes with shadows, 60 quads, 200 glyphs, scale %d%s\n", kMeasuredFrames,
           dsGetScale(), dsIsDesktopFullScreen() ? ", desktop full screen" : "");
    printf("  wall per frame             %7.3f ms\n", gBench.wall * ms);
    printf("  CPU per frame, all threads %7.3f ms\n", gBench.process * ms);
    printf("  CPU per frame, main thread %7.3f ms\n", gBench.main * ms);
    printf("  ours (no context, %d frames) %7.3f ms   goal < 0.5 ms\n", kReplayFrames, gBench.ours * ms);
    printf("  driver, API side (main - ours)   %7.3f ms\n", (gBench.main - gBench.ours) * ms);
    printf("  driver, rasteriser threads       %7.3f ms\n", (gBench.process - gBench.main) * ms);
    delete gBench.font;
    delete gArchive;
    return 0;
}
