// The frame step: it ties the game's modules together, so it lives with the
// start-up code rather than in any one of them.
#include "app/App.h"
#include "archive/Archive.h"
#include "game/Camera.h"
#include "game/Hud.h"
#include "game/Input.h"
#include "game/Intro.h"
#include "game/Screenshot.h"
#include "platform/ds.h"

#include <SDL/SDL.h>
#include "game/Pacing.h"
#include "game/Scene.h"
#include "sound/Sound.h"

#include <SDL/SDL.h>

namespace {
bool initialised = false;
bool soundStarted = false;
// The scene shows through the title from 69 s; its ground is drawn again a
// little before, whatever the frame rate.
constexpr uint32_t kIntroBackdropFrom = 68500;
}  // namespace

void mainUpdate(int pause) {
    if (!initialised) {
        loadResources();
        SDL_EnableUNICODE(1);
        initialised = true;
    } else if (!soundStarted) {
        // The sound starts with the second frame: opening the device and
        // decoding the samples and the music need not hold back the first
        // picture, and a frame later is too soon to hear.
        initSound(gArchive);
        soundStarted = true;
    }
    advanceClock();
    updateAimPulse();
    updateGamepadAim(frameTime);
    dsSetFrameInterval(frameInterval(pause));
    if (gameState() == Intro) {
        const bool covered = drawIntro(frameTime, false);
        // The next frame is the title's too: the ground under it is not drawn.
        dsSetBackdrop(!covered || frameTime >= kIntroBackdropFrom);
        if (covered) {
            return;  // the title picture still covers the whole frame
        }
        skipStepAfterIntro = true;
    } else {
        // A key may end the title while it still covers the frame: the ground
        // comes back with the first frame of the round.
        dsSetBackdrop(1);
    }
    advancePhysics(pause);
    updateCamera(cameraClock());
    drawScene(frameTime);
    drawOverlay(pause);
    if (const SDL_Surface* screen = SDL_GetVideoSurface())
        takeRequestedScreenshot(screen->w, screen->h);
}
