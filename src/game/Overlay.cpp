// The screen layout and the overlay's drawing helpers.
#include "game/Overlay.h"

#include "gui/Images.h"

HudLayout gHudLayout;

namespace {

DrawImageFunc imageFunc = drawImage;
DrawImageFunc additiveFunc = drawImageAdditive;

HudRect place(int left, int top, int width, int height) {
    HudRect r;
    r.left = left;
    r.top = top;
    r.width = width;
    r.height = height;
    return r;
}

}  // namespace

void setOverlayImageFuncs(DrawImageFunc normal, DrawImageFunc additive) {
    imageFunc = normal ? normal : drawImage;
    additiveFunc = additive ? additive : drawImageAdditive;
}

void overlayImage(const IMAGE& image, int x, int y, float r, float g, float b, float a) {
    imageFunc(image, x, y, r, g, b, a);
}

void overlayImageAdditive(const IMAGE& image, int x, int y, float r, float g, float b, float a) {
    additiveFunc(image, x, y, r, g, b, a);
}

DrawImageFunc overlayAdditiveFunc() {
    return additiveFunc;
}

float smoothStep(float a, float b, float x) {
    if (a > x)
        return 0;
    if (x >= b)
        return 1;
    const float t = (x - a) / (b - a);
    return t * t * (3 - 2 * t);
}

HudLayout layoutFromSizes(const HudImageSizes& s) {
    HudLayout l;
    l.diagramArea = place(0, 480 - s.bodyH, s.bodyW, s.bodyH);
    l.cameraButton = place(636 - s.cameraW, 476 - s.cameraH, s.cameraW, s.cameraH);
    l.topScoresButton = place(l.cameraButton.left - s.squareW - 4, l.cameraButton.top, s.squareW, s.squareH);
    l.dismountButton = place(l.topScoresButton.left, l.topScoresButton.top - s.bigH - 4, s.bigW, s.bigH);
    l.replayButton = place(l.topScoresButton.left, l.dismountButton.top - s.slimH - 4, s.slimW, s.slimH);
    l.musicButton = place(632 - s.musicW, l.replayButton.top - s.musicH - 4, s.musicW, s.musicH);
    l.soundButton = place(l.musicButton.left, l.musicButton.top - s.soundH - 4, s.soundW, s.soundH);
    l.scoresToggleButton = place(320 - s.slimW / 2, 380, s.slimW, s.slimH);
    l.updateScoresButton = place(l.scoresToggleButton.left - s.slimW - 4, 380, s.slimW, s.slimH);
    l.submitBestButton = place(l.scoresToggleButton.left + s.slimW + 4, 380, s.slimW, s.slimH);
    l.okButton = place(320, 340, s.slimW, s.slimH);
    l.submitOnlineButton = place(320 - s.slimW - s.squareW - 8, 340, s.slimW, s.slimH);
    return l;
}

void computeHudLayout() {
    auto w = [](int image) { return gImages[image].width; };
    auto h = [](int image) { return gImages[image].height; };
    HudImageSizes s{};
    s.bodyW = w(IMG_BODY), s.bodyH = h(IMG_BODY);
    s.cameraW = w(IMG_CAMERA), s.cameraH = h(IMG_CAMERA);
    s.squareW = w(IMG_SQUAREBUTTON), s.squareH = h(IMG_SQUAREBUTTON);
    s.slimW = w(IMG_SLIMBUTTON), s.slimH = h(IMG_SLIMBUTTON);
    s.bigW = w(IMG_BIGBUTTON), s.bigH = h(IMG_BIGBUTTON);
    s.musicW = w(IMG_MUSIC), s.musicH = h(IMG_MUSIC);
    s.soundW = w(IMG_SOUND), s.soundH = h(IMG_SOUND);
    gHudLayout = layoutFromSizes(s);
}
