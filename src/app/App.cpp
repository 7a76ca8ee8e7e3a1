/*
 * Keeps the fall the game opens with and runs the start callback, which replays that fall when
 * setStartFall came first; it also makes the five fonts after the interface images and frees them
 * again. The fonts are globals made with new, so releaseFonts must run once, after loadResources,
 * and leaves each pointer null.
 */
#include "app/App.h"

#include "game/Camera.h"
#include "game/Hud.h"
#include "game/Preferences.h"
#include "gui/Images.h"
#include "gui/fontsys.h"
#include "model/Model.h"
#include "game/GameRound.h"
#include "fall/FallCode.h"
#include "game/Pacing.h"
#include "platform/ds.h"

namespace {

// Set only by setStartFall; while false, startGame leaves the game in whatever state it opens in.
bool gHaveStartFall = false;
Push gStartFall;

}  // namespace

void setStartFall(const Push& code) {
    gStartFall = code;
    gHaveStartFall = true;
}

void startGame() {
    initCamera();
    applyPreferredView();
    selectedPart() = gameFigure().part(kDefaultPushPart);
    // The camera and the selected part are set first, so the replay starts with the same view and
    // part a normal round would have.
    if (gHaveStartFall) {
        watchFall(gStartFall);
    }
    // The title covers the whole first frame: the ground under it would be
    // drawn for nothing, and would hold back the first picture.
    if (gameState() == Intro)
        dsSetBackdrop(0);
}

void loadResources() {
    loadImages();
    gFontRegular = new Font("data/fontreg.png");
    gFontMedium = new Font("data/fontmed.png");
    gFontBold = new Font("data/fontbold.png");
    gFontSmall = new Font("data/fontsmall.png");
    gFontNumbers = new Font("data/fontsnum.png", "0123456789:.+-'");
    gFontNumbers->setDrawImageFunc(drawImageAdditive);
    computeHudLayout();
}

void releaseFonts() {
    for (Font** font : {&gFontRegular, &gFontMedium, &gFontBold, &gFontNumbers, &gFontSmall}) {
        delete *font;
        *font = nullptr;
    }
}
