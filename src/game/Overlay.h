// The overlay's shared ground: the screen layout (buttons and areas in
// window pixels) and the helpers every 2D screen draws with. The heads-up
// display, the score panel, the name entry screen, the title sequence and the
// command callback's hit tests all use it; it uses none of them. Main thread
// only; drawing calls need the window.
#pragma once

#include "gui/fontsys.h"

#include <string>
#include <vector>

// A button or area in window pixels (origin top left, y down).
struct HudRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;

    // True when (x, y) lies strictly inside: a click on the edge misses.
    bool contains(int x, int y) const { return left < x && x < left + width && top < y && y < top + height; }
    int centreX() const { return left + width / 2; }
    int centreY() const { return top + height / 2; }
};

// Where everything sits on the 640 x 480 screen; fixed once the images are
// known.
struct HudLayout {
    HudRect diagramArea;
    HudRect cameraButton;
    HudRect topScoresButton;
    HudRect dismountButton;
    HudRect replayButton;
    HudRect musicButton;
    HudRect soundButton;
    HudRect scoresToggleButton;
    HudRect updateScoresButton;
    HudRect submitBestButton;
    HudRect okButton;
    HudRect submitOnlineButton;
};

extern HudLayout gHudLayout;

// Computes gHudLayout from the sizes of the loaded images (gImages). Called
// once by loadResources after loadImages; a later graphics reload keeps it.
void computeHudLayout();

// The same computation from explicit image sizes (width, height in pixels),
// for callers without a window.
struct HudImageSizes {
    int bodyW, bodyH, cameraW, cameraH, squareW, squareH, slimW, slimH;
    int bigW, bigH, musicW, musicH, soundW, soundH;
};
HudLayout layoutFromSizes(const HudImageSizes& sizes);

// Where the overlay, the score screens and the title sequence send their
// images: drawImage and drawImageAdditive unless replaced (tests record the
// calls). Null restores the default.
void setOverlayImageFuncs(DrawImageFunc normal, DrawImageFunc additive);
void overlayImage(const IMAGE& image, int x, int y, float r, float g, float b, float a);
void overlayImageAdditive(const IMAGE& image, int x, int y, float r, float g, float b, float a);
// The additive image function in use, for fonts drawn additively.
DrawImageFunc overlayAdditiveFunc();

// 0 when a > x, 1 when x >= b, else the cubic ease t*t*(3 - 2t) with
// t = (x - a) / (b - a). Single precision.
float smoothStep(float a, float b, float x);

// Breaks text between words into lines no wider than maxWidth in font, as evenly
// as it can; a single word wider than that stands on a line of its own.
std::vector<std::string> wrapText(const Font& font, const std::string& text, int maxWidth);

// Damage as the overlay shows it, in whole points: truncated, as the damage
// diagram has always shown each part's damage, so every number on screen
// agrees with it.
inline int shownDamage(double damage) {
    return int(damage);
}
