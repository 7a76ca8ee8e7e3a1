// The title sequence: logo, six-tile picture, version and the rising credits.
#include "game/Intro.h"

#include "game/Overlay.h"
#include "game/Pacing.h"
#include "gui/Images.h"
#include "gui/fontsys.h"
#include "Version.h"

#include <GL/gl.h>

const char* const kGameVersion = VK_VERSION;

// Right-aligned at x 592 in the small font, so lines stay short enough to fit
// on the picture's right-hand side.
// Sized by its initialiser, so a line too many or too few fails to compile
// against the declaration in the header.
const char* const kIntroLines[] = {
    "Vortenhalsko",  //  0
    "a fall in twelve steps",
    "",
    "",
    "Story",
    "",
    "High above the valley of Hollow Cascade",
    "stands a staircase that nobody climbs twice.",
    "Twelve steps of cold grey stone lead down",
    "to a yard where the echoes never stop.",
    "Every evening a figure waits on the top step,",
    "arms loose, eyes on the horizon.",
    "It does not know you are there.",
    "One push is all you get.",
    "Where it lands, and how hard,",
    "is up to you and to gravity.",
    "",
    "",
    "Usage",
    "",
    "1. Click a body part on the damage diagram",
    "at the bottom left to choose where to push.",
    "2. Hold the left mouse button and drag",
    "sideways and up and down to set the angle.",
    "3. Watch the pulsing power bar and click",
    "\"Dismount\" when it shows the force you want.",
    "",
    "Arrow keys fine-tune the angle, space pushes,",
    "r replays the fall, s shows the top scores.",
    "",
    "",
    "Credits",
    "",
    "Game design and programming",
    "The Vortenhalsko team",
    "",
    "Figure, physics and the staircase",
    "The figure crew",
    "",
    "Platform, window and fonts",
    "The platform crew",
    "",
    "Pictures, fonts and sounds",
    "made in house with our own tools",
    "",
    "Music",
    "composed by our own tone generator",
    "",
    "Online scores",
    "The scores crew",
    "",
    "",
    "Built with free software",
    "",
    "SDL 1.2",
    "Open Dynamics Engine",
    "Mesa OpenGL and GLU",
    "Expat XML parser",
    "libcurl",
    "zlib",
    "libpng and libjpeg-turbo",
    "FreeType and cairo",
    "LAME and mpg123",
    "SQLite, libpq and libmicrohttpd",
    "DejaVu fonts",
    "GCC, CMake and Ninja",
    "GoogleTest, Google Benchmark, cpp-httplib",
    "Xvfb and xdotool",
    "",
    "",
    "Testers",
    "",
    "Everybody who fell down the stairs",
    "more times than they would admit,",
    "and the night shift of the test robots.",
    "",
    "",
    "Thanks for playing,",
    "and mind the last step.",
    "",
    "",
    "See the README file for acknowledgements",
    "and the licences of the software above.",
    "",
    "",
    "",
    "Press space to start.",
    "",
    "",
    "",
    "",
    "",
    "",
    "Vortenhalsko " VK_VERSION,
};

namespace {

constexpr uint32_t kIntroEnd = 70000;       // first round starts
constexpr uint32_t kIntroCoverEnd = 69000;  // the scene shows through from here

// The six tiles of the title picture, in their screen places.
struct Tile {
    int image;
    int x;
    int y;
};
constexpr Tile kTiles[6] = {
    {IMG_SPLASH11, 0, 0},   {IMG_SPLASH21, 256, 0},   {IMG_SPLASH31, 512, 0},
    {IMG_SPLASH12, 0, 256}, {IMG_SPLASH22, 256, 256}, {IMG_SPLASH32, 512, 256},
};

}  // namespace

bool drawIntro(uint32_t t, bool overlay) {
    const float ft = float(t);
    const float logoAlpha = smoothStep(0, 1000, ft) - smoothStep(4000, 5500, ft);
    const float pictureAlpha = smoothStep(4000, 6000, ft) - smoothStep(69000, 70000, ft);

    if (t >= kIntroEnd) {
        setGameState(Aiming);
        return false;
    }
    const bool covering = t < kIntroCoverEnd;
    if (!covering && !overlay)
        return false;

    if (covering) {
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glDisable(GL_LIGHTING);
        begin2D();
    }

    // What is wholly transparent is not drawn, and the opaque picture is
    // drawn without blending: under software OpenGL these fills are most of
    // an idle frame's cost.
    const IMAGE& logo = gImages[IMG_LOGO];
    if (logoAlpha > 0)
        overlayImage(logo, 320 - logo.width / 2, 240 - logo.height / 2, 1, 1, 1, logoAlpha);

    if (pictureAlpha > 0) {
        const bool opaque = pictureAlpha >= 1;
        if (opaque)
            glDisable(GL_BLEND);
        for (const Tile& tile : kTiles)
            overlayImage(gImages[tile.image], tile.x, tile.y, 1, 1, 1, pictureAlpha);
        if (opaque)
            glEnable(GL_BLEND);
    }

    if (t > 6000) {
        const float rise = float(t - 6000) * 0.025f;
        for (int i = 0; i < kIntroLineCount; ++i) {
            const float y = float(gFontSmall->height * i) + 480.0f - rise;
            const float fade = smoothStep(220, 240, y) - smoothStep(400, 466, y);
            if (fade > 0.001f)
                gFontSmall->drawText(592, int(y), FONT_RIGHT, kIntroLines[i], fade, 1, fade, fade);
        }
    }

    if (pictureAlpha > 0)
        gFontMedium->drawText(632, 4, FONT_RIGHT, kGameVersion, 0.4f, 0.4f, 0.4f, pictureAlpha);

    if (covering) {
        end2D();
        return true;
    }
    return false;
}
