// The picture at scale 2 and in desktop full screen, read back from the X
// server as the player sees it, and mouse positions mapped back into the
// picture. Needs a screen larger than 1280 x 960 (CTest runs this under its
// own 1920 x 1080 Xvfb).

#include "LoopHarness.h"

#include "gui/Images.h"

#include "WindowGrab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace looptest;

namespace {

// The test pattern, in picture pixels: a red box, a green box touching the
// picture's bottom-right corner, a blue one at the top-left corner.
struct Box {
    int x, y, w, h;
    Rgb colour;
};
const Box kBoxes[] = {
    {100, 50, 40, 20, {255, 0, 0}},
    {600, 440, 40, 40, {0, 255, 0}},
    {0, 0, 10, 10, {0, 0, 255}},
};

void drawPattern() {
    glDisable(GL_LIGHTING);  // as the game's overlay does before its 2D pass
    begin2D();
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    for (const Box& b : kBoxes) {
        IMAGE plain;  // no texture: a flat rectangle
        plain.width = b.w;
        plain.height = b.h;
        drawImage(plain, b.x, b.y, b.colour.r / 255.0f, b.colour.g / 255.0f, b.colour.b / 255.0f, 1);
    }
    end2D();
}

bool same(Rgb a, Rgb b) {
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

// Where the centre of window pixel (wx, wy) falls in the picture, in picture
// pixels: nearest-neighbour filtering shows the picture pixel it lies in.
struct Mapping {
    int x, y, w, h;  // the picture's place in the window
    double pictureX(int wx) const { return (wx + 0.5 - x) * 640.0 / w; }
    double pictureY(int wy) const { return (wy + 0.5 - y) * 480.0 / h; }
};

// True when a coordinate lies so close to a pixel edge that rounding inside
// the GL may fall either way (only at scales that are not whole numbers).
bool onEdge(double v) {
    const double f = v - std::floor(v);
    return f < 0.01 || f > 0.99;
}

// Every window pixel shows the colour of the picture pixel it maps to: the
// boxes land at their 1x place times the scale plus the letterbox offset,
// and everything outside the picture is black.
void expectPatternLandsScaled(const WindowShot& shot, const Mapping& m) {
    ASSERT_GT(shot.width, 0) << "no window picture";
    int wrong = 0;
    for (int wy = 0; wy < shot.height; wy += 1)
        for (int wx = 0; wx < shot.width; wx += 1) {
            Rgb want = {0, 0, 0};
            const bool inside = wx >= m.x && wx < m.x + m.w && wy >= m.y && wy < m.y + m.h;
            if (inside) {
                const double fx = m.pictureX(wx), fy = m.pictureY(wy);
                if (onEdge(fx) || onEdge(fy))
                    continue;
                const int px = int(fx), py = int(fy);
                for (const Box& b : kBoxes)
                    if (px >= b.x && px < b.x + b.w && py >= b.y && py < b.y + b.h)
                        want = b.colour;
            }
            if (!same(shot.at(wx, wy), want) && ++wrong <= 5)
                ADD_FAILURE() << "window pixel (" << wx << ", " << wy << ") is " << shot.at(wx, wy).r << ","
                              << shot.at(wx, wy).g << "," << shot.at(wx, wy).b << ", want " << want.r << "," << want.g
                              << "," << want.b;
        }
    EXPECT_EQ(wrong, 0);
}

struct ScaledRun {
    WindowShot shot;
    Mapping mapping{};
    int scale = 0, desktop = 0;
    std::vector<SDL_Event> commands;
};

// Runs the loop with the display choices, pushes the given window clicks on
// the first frame, grabs the window a few frames later.
ScaledRun runWith(int scale, int desktopFullScreen, const std::vector<std::pair<int, int>>& clicks = {},
                  const std::vector<SDLKey>& ctrlKeys = {}) {
    ScaledRun run;
    dsSetDisplay(scale, desktopFullScreen);
    Harness h;
    h.frame = [&](int frame, int) {
        drawPattern();
        if (frame == 0) {
            for (auto [x, y] : clicks)
                pushButton(1, x, y, true);
            for (SDLKey key : ctrlKeys)
                pushKey(key, KMOD_LCTRL);
        }
        if (frame == 6) {
            run.shot = grabWindow();
            dsGetWindowPicture(&run.mapping.x, &run.mapping.y, &run.mapping.w, &run.mapping.h);
            run.scale = dsGetScale();
            run.desktop = dsIsDesktopFullScreen();
            pushKey(SDLK_ESCAPE);
        }
    };
    runLoop(h);
    run.commands = h.commands;
    dsSetDisplay(1, 0);
    return run;
}

std::vector<std::pair<int, int>> clicksSeen(const ScaledRun& run) {
    std::vector<std::pair<int, int>> seen;
    for (const SDL_Event& e : run.commands)
        if (e.type == SDL_MOUSEBUTTONDOWN)
            seen.emplace_back(e.button.x, e.button.y);
    return seen;
}

TEST(ScaledPicture, ScaleTwoDoublesEveryPixelAndMapsClicksBack) {
    const ScaledRun run = runWith(2, 0, {{221, 111}, {1279, 959}, {0, 0}});
    EXPECT_EQ(run.shot.width, 1280);
    EXPECT_EQ(run.shot.height, 960);
    EXPECT_EQ(run.mapping.x, 0);
    EXPECT_EQ(run.mapping.w, 1280);
    expectPatternLandsScaled(run.shot, run.mapping);
    const std::vector<std::pair<int, int>> want = {{110, 55}, {639, 479}, {0, 0}};
    EXPECT_EQ(clicksSeen(run), want);
}

TEST(ScaledPicture, DesktopFullScreenLetterboxesAtTheDesktopSize) {
    const ScaledRun run = runWith(1, 1, {{240 + 720, 540}, {100, 500}, {1900, 1070}});
    ASSERT_EQ(run.desktop, 1);
    EXPECT_EQ(run.shot.width, 1920);
    EXPECT_EQ(run.shot.height, 1080);
    // 1920 x 1080 holds a 1440 x 1080 picture of 4:3, 240 pixels of bar each side.
    EXPECT_EQ(run.mapping.x, 240);
    EXPECT_EQ(run.mapping.y, 0);
    EXPECT_EQ(run.mapping.w, 1440);
    EXPECT_EQ(run.mapping.h, 1080);
    expectPatternLandsScaled(run.shot, run.mapping);
    // Clicks on the bars land on the picture's edge, where no button is hit.
    const std::vector<std::pair<int, int>> want = {{320, 240}, {0, 222}, {639, 475}};
    EXPECT_EQ(clicksSeen(run), want);
}

TEST(ScaledPicture, ScaleIsBoundedByTheDesktopAndCtrlKeysStep) {
    // 1920 x 1080 holds scale 2 at most.
    ScaledRun run = runWith(7, 0);
    EXPECT_EQ(run.scale, 2);
    EXPECT_EQ(run.shot.width, 1280);

    run = runWith(1, 0, {}, {SDLK_EQUALS, SDLK_EQUALS});
    EXPECT_EQ(run.scale, 2);
    EXPECT_EQ(run.shot.width, 1280);
    expectPatternLandsScaled(run.shot, run.mapping);
    // Each re-created window told the game its textures are gone.
    const long reloads = std::count_if(run.commands.begin(), run.commands.end(),
                                       [](const SDL_Event& e) { return e.type == SDL_USEREVENT && e.user.code == 1; });
    EXPECT_EQ(reloads, 1);

    run = runWith(2, 0, {}, {SDLK_MINUS, SDLK_MINUS});
    EXPECT_EQ(run.scale, 1);
    EXPECT_EQ(run.shot.width, 640);
    expectPatternLandsScaled(run.shot, {0, 0, 640, 480});
}

TEST(ScaledPicture, F11SwitchesToTheDesktopAndBack) {
    ScaledRun run;
    Harness h;
    dsSetDisplay(2, 0);
    std::vector<int> widths;
    h.frame = [&](int frame, int) {
        drawPattern();
        if (frame == 1 || frame == 4)
            pushKey(SDLK_F11);
        if (frame == 3 || frame == 6)
            widths.push_back(SDL_GetVideoSurface()->w);
        if (frame == 3)
            run.shot = grabWindow();
        if (frame == 6)
            pushKey(SDLK_ESCAPE);
    };
    runLoop(h);
    const std::vector<int> want = {1920, 1280};
    EXPECT_EQ(widths, want);
    EXPECT_EQ(dsGetScale(), 2);
    EXPECT_EQ(dsIsDesktopFullScreen(), 0);
    expectPatternLandsScaled(run.shot, {240, 0, 1440, 1080});
    for (const SDL_Event& e : h.commands)
        EXPECT_FALSE(e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_F11) << "F11 belongs to the window layer";
    dsSetDisplay(1, 0);
}

}  // namespace
