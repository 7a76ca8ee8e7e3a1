// viewcheck: opens the game's window, draws a fixed scene through the
// platform layer (stairs of boxes, a figure of capsules and spheres, all with
// shadows, an image and lines of text in the game's fonts) and saves the
// second frame as a PNG, then exits. For looking at what the drawing code
// does, under Xvfb or on a desktop.
//
//   viewcheck [archive [screenshot.png]] [-noshadow]
//
// The archive defaults to "vortenhalsko.dat" in the working folder, the
// screenshot to "viewcheck.png". Exit status 0 when the screenshot was saved.

#include "PngWriter.h"

#include "archive/Archive.h"
#include "gui/Images.h"
#include "gui/fontsys.h"
#include "platform/ds.h"

#include <GL/gl.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

struct ViewCheck {
    const char* screenshot = "viewcheck.png";
    Font* regular = nullptr;
    Font* bold = nullptr;
    Font* numbers = nullptr;
    int frame = 0;
    bool saved = false;
} gCheck;

// Rotation by angle (radians) about x, in ODE's 3 x 4 layout.
void rotationX(double angle, double R[12]) {
    const double c = std::cos(angle), s = std::sin(angle);
    const double m[12] = {1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0};
    std::memcpy(R, m, sizeof m);
}

// Rotation about y.
void rotationY(double angle, double R[12]) {
    const double c = std::cos(angle), s = std::sin(angle);
    const double m[12] = {c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0};
    std::memcpy(R, m, sizeof m);
}

const double kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

void start() {
    // From the front left, above the lowest step, looking up the stairs.
    const float xyz[3] = {8.5f, -6.5f, 4.2f};
    const float hpr[3] = {140, -17, 0};
    dsSetViewpoint(xyz, hpr);
}

void drawStairs() {
    dsSetDrawColor(0.62f, 0.58f, 0.52f);
    for (int i = 0; i < 6; ++i) {
        const double height = (6 - i) * 0.5;
        const double pos[3] = {double(i), 0, height / 2};
        const double sides[3] = {1, 3, height};
        dsRenderBox(pos, kIdentity, sides);
    }
}

void drawFigure() {
    double R[12];
    // Standing on the top step (its top at z = 3).
    dsSetDrawColor(0.85f, 0.65f, 0.5f);
    const double head[3] = {0, 0, 4.55};
    dsRenderSphere(head, kIdentity, 0.22f);
    dsSetDrawColor(0.2f, 0.35f, 0.75f);
    const double torso[3] = {0, 0, 3.95};
    dsRenderCapsule(torso, kIdentity, 0.45f, 0.24f);
    dsSetDrawColor(0.25f, 0.25f, 0.3f);
    for (int side : {-1, 1}) {
        const double leg[3] = {0, side * 0.13, 3.32};
        dsRenderCapsule(leg, kIdentity, 0.45f, 0.09f);
        rotationX(side * 0.5, R);
        const double arm[3] = {0, side * 0.42, 3.95};
        dsSetDrawColor(0.2f, 0.35f, 0.75f);
        dsRenderCapsule(arm, R, 0.5f, 0.08f);
        dsSetDrawColor(0.25f, 0.25f, 0.3f);
    }
    // Things on the ground: a ball and a lying capsule.
    dsSetDrawColor(0.8f, 0.2f, 0.15f);
    const double ball[3] = {5.2, 2.2, 0.5};
    dsRenderSphere(ball, kIdentity, 0.5f);
    dsSetDrawColor(0.3f, 0.7f, 0.3f);
    rotationY(M_PI / 2, R);
    const double log[3] = {4.2, -1.8, 0.25};
    dsRenderCapsule(log, R, 1.2f, 0.25f);
    // A tilted box in the air, to show a shadow cast from a height.
    dsSetDrawColor(0.9f, 0.8f, 0.2f);
    rotationX(0.6, R);
    const double crate[3] = {3.0, 1.0, 3.2};
    const double crateSides[3] = {0.6, 0.6, 0.6};
    dsRenderBox(crate, R, crateSides);
}

void drawOverlay() {
    glDisable(GL_LIGHTING);
    begin2D();
    const IMAGE& logo = gImages[IMG_LOGO_SMALL];
    drawImage(logo, 10, 10, 1, 1, 1, 1);
    drawImage(gImages[IMG_BODY], kWidth - gImages[IMG_BODY].width - 10, 60, 1, 1, 1, 0.9f);
    gCheck.bold->drawText(kWidth / 2, 24, FONT_CENTER_X, "Vortenhalsko", 1, 1, 1, 1);
    gCheck.numbers->drawText(kWidth - 12, 12, FONT_RIGHT, "12345.6", 1, 0.8f, 0.3f, 1);
    gCheck.regular->drawText(kWidth / 2, kHeight - 30, FONT_CENTER_X | FONT_BOTTOM,
                             "The quick brown fox jumps over the lazy dog", 1, 1, 1, 1);
    gCheck.regular->drawText(kWidth / 2, kHeight - 10, FONT_CENTER_X | FONT_BOTTOM,
                             "Bl\xe5"
                             "b\xe4"
                             "r och \xf6"
                             "l: \xc5\xc4\xd6 0123456789",
                             0.9f, 0.9f, 0.6f, 1);
    end2D();
}

void saveScreenshot() {
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kWidth, kHeight, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    std::vector<uint8_t> flipped(pixels.size());
    for (int y = 0; y < kHeight; ++y)
        std::memcpy(&flipped[size_t(y) * kWidth * 3], &pixels[size_t(kHeight - 1 - y) * kWidth * 3],
                    size_t(kWidth) * 3);
    gCheck.saved = writePng(gCheck.screenshot, kWidth, kHeight, flipped.data());
    if (!gCheck.saved)
        fprintf(stderr, "Cannot write %s\n", gCheck.screenshot);
}

void step(int /*pause*/) {
    if (gCheck.frame == 0) {
        loadImages();
        gCheck.regular = new Font("data/fontreg.png");
        gCheck.bold = new Font("data/fontbold.png");
        gCheck.numbers = new Font("data/fontsnum.png", "0123456789:.+-'");
        gCheck.numbers->setDrawImageFunc(drawImageAdditive);
    }
    drawStairs();
    drawFigure();
    drawOverlay();
    if (gCheck.frame == 1) {
        saveScreenshot();
        SDL_Event quit;
        std::memset(&quit, 0, sizeof quit);
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    }
    ++gCheck.frame;
}

}  // namespace

int main(int argc, char** argv) {
    const char* archivePath = "vortenhalsko.dat";
    std::vector<char*> loopArgs = {argv[0]};
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            loopArgs.push_back(argv[i]);
        } else if (positional++ == 0) {
            archivePath = argv[i];
        } else {
            gCheck.screenshot = argv[i];
        }
    }
    gArchive = CFLArchive::open(archivePath);
    if (!gArchive) {
        fprintf(stderr, "Cannot open %s\n", archivePath);
        return 1;
    }
    dsFunctions functions = {2, start, step, nullptr, nullptr, "textures"};
    dsSimulationLoop(int(loopArgs.size()), loopArgs.data(), kWidth, kHeight, &functions);
    delete gCheck.regular;
    delete gCheck.bold;
    delete gCheck.numbers;
    delete gArchive;
    gArchive = nullptr;
    return gCheck.saved ? 0 : 1;
}
