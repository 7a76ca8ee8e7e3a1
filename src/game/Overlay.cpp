// The screen layout and the overlay's drawing helpers.
#include "game/Overlay.h"

#include "gui/Images.h"

#include <sstream>

// Holds the screen layout and the overlay's drawing helpers. computeHudLayout reads the loaded
// image sizes from gImages and passes them to layoutFromSizes, which builds up the button column
// from the camera button in the bottom right, 4 pixels apart, and stores the result in gHudLayout.
// overlayImage and overlayImageAdditive forward to the functions last given to
// setOverlayImageFuncs. smoothStep and wrapText are pure helpers.
HudLayout gHudLayout;

namespace {

// Starting at the library's draw functions lets overlay drawing work before setOverlayImageFuncs
// is ever called.
DrawImageFunc imageFunc = drawImage;
DrawImageFunc additiveFunc = drawImageAdditive;

HudRect place(int left, int top, int width, int height) {
    return HudRect{left, top, width, height};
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
    // When a == b, x < a gives 0 and any other x gives 1, so the division below never divides by
    // zero.
    if (a > x)
        return 0;
    if (x >= b)
        return 1;
    const float t = (x - a) / (b - a);
    // Example: a=0, b=1000, x=500 gives t=0.5 and returns 0.25 * 2 = 0.5.
    return t * t * (3 - 2 * t);
}

HudLayout layoutFromSizes(const HudImageSizes& s) {
    HudLayout l;
    l.diagramArea = place(0, 480 - s.bodyH, s.bodyW, s.bodyH);
    l.cameraButton = place(636 - s.cameraW, 476 - s.cameraH, s.cameraW, s.cameraH);
    // Each rectangle is placed from the one before it. For example, a 40 x 40 camera image sits at
    // left 596, top 436, and this button ends 4 pixels left of it.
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

std::vector<std::string> wrapText(const Font& font, const std::string& text, int maxWidth) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    // Returning early on text with no words ensures fill can always start from words[0].
    if (words.empty())
        return {};
    // The fewest lines greedy filling needs, then the narrowest width that
    // still needs no more: lines of even length read better than a full
    // line and a stub.
    auto fill = [&](int width) {
        // The first word always opens a line, even when it is wider than width.
        std::vector<std::string> lines{words[0]};
        for (size_t i = 1; i < words.size(); ++i) {
            std::string longer = lines.back() + " " + words[i];
            if (font.textWidth(longer.c_str()) <= width)
                lines.back() = longer;
            else
                lines.push_back(words[i]);
        }
        return lines;
    };
    std::vector<std::string> lines = fill(maxWidth);
    // Greedy filling never needs more lines at a wider width, and maxWidth itself meets the
    // target. The binary search therefore finds the narrowest width with no more lines than
    // fill(maxWidth).
    int low = 1, high = maxWidth;
    while (low < high) {
        int mid = (low + high) / 2;
        if (fill(mid).size() <= lines.size())
            high = mid;
        else
            low = mid + 1;
    }
    // The search keeps only the width, so the lines are filled once more at that width.
    return fill(high);
}
