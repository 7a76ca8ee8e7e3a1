// The frame step: it ties the game's modules together, so it lives with the
// start-up code rather than in any one of them.
#include "app/App.h"
#include "archive/Archive.h"
#include "game/Camera.h"
#include "game/Hud.h"
#include "game/Input.h"
#include "game/Intro.h"
#include "game/Screenshot.h"

#include <SDL/SDL.h>
#include "game/Round.h"
#include "game/Scene.h"
#include "sound/Sound.h"

#include <SDL/SDL.h>

namespace {
bool initialised = false;
}

void mainUpdate(int pause) {
    if (!initialised) {
        loadResources();
        initSound(gArchive);
        SDL_EnableUNICODE(1);
        initialised = true;
    }
    advanceClock();
    updateGamepadAim(frameTime);
    if (gGameState == Intro) {
        if (drawIntro(frameTime, false)) {
            return;  // the title picture still covers the whole frame
        }
        skipStepAfterIntro = true;
    }
    advancePhysics(pause);
    updateCamera(frameTime);
    drawScene(frameTime);
    drawOverlay(pause);
    if (const SDL_Surface* screen = SDL_GetVideoSurface())
        takeRequestedScreenshot(screen->w, screen->h);
}
