#include "app/App.h"

#include "game/Camera.h"
#include "game/Hud.h"
#include "game/Preferences.h"
#include "gui/Images.h"
#include "gui/fontsys.h"
#include "model/Model.h"
#include "fall/Fall.h"
#include "fall/FallCode.h"
#include "game/Round.h"

namespace {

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
    selectedPart = gModel->findBody("kroppa");
    if (gHaveStartFall) {
        watchFall(gStartFall);
    }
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
