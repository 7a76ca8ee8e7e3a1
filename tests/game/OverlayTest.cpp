// The heads-up display, the score screens and the title sequence, checked
// through the images and glyphs they hand to the drawing functions. Fonts are
// made from small images written to a scratch folder, so their glyph widths
// are known; a real (virtual) window gives them textures.
#include "GameFixture.h"

#include "fall/FallCode.h"
#include "fall/FallSim.h"
#include "game/BigHit.h"
#include "game/Camera.h"
#include "game/Help.h"
#include "game/Hud.h"
#include "game/Input.h"
#include "game/Intro.h"
#include "game/Pacing.h"
#include "game/ScorePanel.h"
#include "game/Timeline.h"
#include "gui/Images.h"
#include "gui/fontsys.h"
#include "model/Model.h"
#include "scores/TopScores.h"
#include "scores/WebScores.h"
#include "Version.h"

#include <SDL/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One picture or glyph handed to a drawing function.
struct Draw {
    // Set by record only when the drawn IMAGE lies inside the gImages array; any other image
    // leaves -1.
    int image = -1;              // index into gImages, or -1
    // Set when the IMAGE lies inside one font's 256-entry glyph array. The arrays are separate
    // objects, so at most one font matches.
    const Font* font = nullptr;  // the glyph's font, or null
    // The character at the glyph's index in that font's charset, or '?' when the index runs past
    // the charset.
    char ch = 0;
    int x = 0, y = 0;
    // Kept exactly as passed. texts() compares them with == to decide where one run of glyphs ends
    // and the next begins.
    float r = 0, g = 0, b = 0, a = 0;
    bool additive = false;
};

// A run of glyphs of one font, colour and line: one drawText call.
struct Text {
    // The run's font, its text, the x and y of its first glyph, and the colour and blend that
    // every glyph of the run shares.
    const Font* font;
    std::string text;
    int x, y;
    float r, g, b, a;
    bool additive;
};

// Every call to record appends here, in drawing order. SetUp and overlay() clear it, so it holds
// one frame's drawing.
std::vector<Draw> draws;
// Filled in SetUpTestSuite with characters 32 to 126 and then six more bytes, 101 in all. A
// glyph's index in this string gives its character for the four text fonts.
std::string defaultCharset;
// Its 15 characters match the 15 cells of num.bmp. The string is passed to the numbers font's
// constructor and is used again by record to turn glyph indices back into characters.
const char* const kNumbersCharset = "0123456789:.+-'";

// Holds the addresses of the font globals, not their values, so record and TearDownTestSuite see
// the fonts assigned later in SetUpTestSuite. The reload test indexes this array 0 to 4 in the
// order listed.
const Font* const* allFonts[] = {&gFontRegular, &gFontMedium, &gFontBold, &gFontSmall, &gFontNumbers};

// Classifies a draw only by comparing the IMAGE's address with the known arrays. A draw that is
// neither a listed image nor a glyph keeps image -1 and font null. The timeline-bar and
// world-marker checks look for exactly such draws.
void record(const IMAGE& image, int x, int y, float r, float g, float b, float a, bool additive) {
    Draw d;
    d.x = x, d.y = y, d.r = r, d.g = g, d.b = b, d.a = a, d.additive = additive;
    if (&image >= gImages && &image < gImages + IMG_COUNT)
        d.image = int(&image - gImages);
    for (const Font* const* slot : allFonts) {
        const Font* font = *slot;
        if (&image >= font->glyphs && &image < font->glyphs + 256) {
            d.font = font;
            const size_t index = size_t(&image - font->glyphs);
            // The numbers font maps through kNumbersCharset and every other font through
            // defaultCharset. For example, glyph index 33 of the regular font gives character 32 +
            // 33 = 65, 'A'.
            const std::string& set = font == gFontNumbers ? std::string(kNumbersCharset) : defaultCharset;
            d.ch = index < set.size() ? set[index] : '?';
        }
    }
    draws.push_back(d);
}
// These two adapters are handed to setOverlayImageFuncs as the plain and additive drawers; they
// differ only in the flag they record.
void recordPlain(const IMAGE& i, int x, int y, float r, float g, float b, float a) {
    record(i, x, y, r, g, b, a, false);
}
void recordAdditive(const IMAGE& i, int x, int y, float r, float g, float b, float a) {
    record(i, x, y, r, g, b, a, true);
}

// Rebuilds drawText calls from single glyph draws. A run breaks at any draw that is not a glyph,
// and at any glyph whose font, y, colour, alpha or blend differs from the previous glyph. It also
// breaks when a glyph does not start exactly where the previous glyph's advance ends. Because of
// the colour rule, a shadow and its light copy come out as separate runs.
std::vector<Text> texts() {
    std::vector<Text> out;
    const Draw* prev = nullptr;
    for (const Draw& d : draws) {
        if (!d.font) {
            prev = nullptr;
            continue;
        }
        // The advance of the previous glyph is textWidth of that single character, which the
        // generated font images keep predictable. A second copy of a text drawn right after the
        // first starts back at its own x, so it opens a new run.
        const bool continues = prev && prev->font == d.font && prev->y == d.y && prev->r == d.r && prev->g == d.g &&
                               prev->b == d.b && prev->a == d.a && prev->additive == d.additive &&
                               d.x == prev->x + d.font->textWidth(std::string(1, prev->ch).c_str());
        if (continues)
            out.back().text += d.ch;
        else
            out.push_back({d.font, std::string(1, d.ch), d.x, d.y, d.r, d.g, d.b, d.a, d.additive});
        prev = &d;
    }
    return out;
}

// Matches whole runs only; a run that merely contains the text does not count.
std::vector<Text> find(const std::string& text) {
    std::vector<Text> found;
    for (const Text& t : texts())
        if (t.text == text)
            found.push_back(t);
    return found;
}

// Keeps drawing order, so index 0 is the first time the image was drawn in the frame.
std::vector<Draw> imagesOf(int image) {
    std::vector<Draw> found;
    for (const Draw& d : draws)
        if (d.image == image)
            found.push_back(d);
    return found;
}

// A font image: a column of cells w pixels square, each inked in columns 1 to
// w - 3, except the blank first cell of the default set (the space).
std::string writeFontImage(const fs::path& dir, const char* name, int w, int cells, bool blankFirst) {
    // A 32-bit surface with red, green and blue masks and no alpha mask; its cells are stacked
    // vertically, w pixels each.
    SDL_Surface* s = SDL_CreateRGBSurface(SDL_SWSURFACE, w, w * cells, 32, 0xFF, 0xFF00, 0xFF0000, 0);
    // Starts all black, so every pixel outside the inked rectangles counts as background.
    SDL_FillRect(s, nullptr, 0);
    // With blankFirst, cell 0 stays black and is the space of the default set. The numbers font
    // has no space, so all 15 of its cells are inked.
    for (int cell = blankFirst ? 1 : 0; cell < cells; ++cell) {
        // Worked example for w 16 and cell 2: the rectangle starts at x 1, y 33, and is 13 wide
        // and 14 high.
        SDL_Rect ink{1, Sint16(cell * w + 1), Uint16(w - 3), Uint16(w - 2)};
        SDL_FillRect(s, &ink, 0xFFFFFF);
    }
    // The path is returned so the caller can pass it straight to the Font constructor.
    const std::string path = (dir / name).string();
    SDL_SaveBMP(s, path.c_str());
    SDL_FreeSurface(s);
    return path;
}

void writeImage(const fs::path& path, int w, int h) {
    // Parent folders are created because names in kImageFiles may contain subfolders.
    fs::create_directories(path.parent_path());
    SDL_Surface* s = SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 32, 0xFF, 0xFF00, 0xFF0000, 0);
    // A flat grey fill; only the image's size matters to the layout.
    SDL_FillRect(s, nullptr, 0x808080);
    SDL_SaveBMP(s, path.string().c_str());
    SDL_FreeSurface(s);
}

// Width and height of the IMG_CIRCLE file. The ring's draw position subtracts half of it, 12, to
// centre the ring on a point.
constexpr int kRingSize = 24;

class OverlayTest : public ::testing::Test {
protected:
    // A scratch folder named with the process id, so runs of the suite at the same time write to
    // different folders.
    static fs::path dir;

    static void SetUpTestSuite() {
        // The OpenGL window must exist before any Font or loadImages call, since both make
        // textures; the reload test checks that those texture names are nonzero.
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        ASSERT_NE(SDL_SetVideoMode(640, 480, 0, SDL_OPENGL), nullptr) << SDL_GetError();

        // 95 printable characters plus the six bytes after them make the 101 characters that match
        // the 101 cells of the four text font images.
        for (int c = 32; c < 127; ++c)
            defaultCharset += char(c);
        defaultCharset += "\xE5\xE4\xF6\xC5\xC4\xD6";

        gamefixture::setUpWorld();
        dir = fs::temp_directory_path() / ("vk-overlay-test-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        gFontRegular = new Font(writeFontImage(dir, "reg.bmp", 16, 101, true).c_str());
        gFontMedium = new Font(writeFontImage(dir, "med.bmp", 12, 101, true).c_str());
        gFontBold = new Font(writeFontImage(dir, "bold.bmp", 14, 101, true).c_str());
        gFontSmall = new Font(writeFontImage(dir, "small.bmp", 10, 101, true).c_str());
        // The numbers font gets 15 cells, one for each character of kNumbersCharset, and no blank
        // first cell.
        gFontNumbers = new Font(writeFontImage(dir, "num.bmp", 9, 15, false).c_str(), kNumbersCharset);

        // The image files the game reads, at the fixture's sizes, for the
        // layout and for the reload after a full-screen switch.
        const HudImageSizes s = gamefixture::imageSizes();
        // Sizes for the images the layout reads, taken from the fixture, so that computeHudLayout
        // and layoutFromSizes can agree.
        const struct {
            int index, w, h;
        } sizes[] = {
            {IMG_LOGO_SMALL, 64, 32},
            {IMG_LOGO, 256, 128},
            {IMG_BODY, s.bodyW, s.bodyH},
            {IMG_CAMERA, s.cameraW, s.cameraH},
            {IMG_SQUAREBUTTON, s.squareW, s.squareH},
            {IMG_SLIMBUTTON, s.slimW, s.slimH},
            {IMG_BIGBUTTON, s.bigW, s.bigH},
            {IMG_CIRCLE, kRingSize, kRingSize},
            {IMG_MUSIC, s.musicW, s.musicH},
            {IMG_SOUND, s.soundW, s.soundH},
            {IMG_HISCOREFIELD, 240, 40},
        };
        // Every image file is first written at 256 by 256 so that loadImages finds them all. The
        // listed ones are then overwritten at their own sizes.
        for (int i = 0; i < IMG_COUNT; ++i)
            writeImage(dir / kImageFiles[i], 256, 256);
        for (const auto& size : sizes)
            writeImage(dir / kImageFiles[size.index], size.w, size.h);
        // loadImages runs from inside the scratch folder, where the files were just written under
        // their relative names from kImageFiles.
        ASSERT_EQ(::chdir(dir.c_str()), 0);
        loadImages();
        // Builds the layout from the loaded images. SetUp replaces it with layoutFromSizes before
        // each test, and LayoutFollowsTheImageSizes recomputes it to compare.
        computeHudLayout();
    }

    static void TearDownTestSuite() {
        // Deletes through the slots, then nulls the globals so nothing holds a dangling font. It
        // also clears the overlay's image functions before SDL shuts down.
        for (const Font* const* slot : allFonts)
            delete *slot;
        gFontRegular = gFontMedium = gFontBold = gFontSmall = gFontNumbers = nullptr;
        setOverlayImageFuncs(nullptr, nullptr);
        SDL_Quit();
        fs::remove_all(dir);
    }

    // Runs before each test: it rebuilds the layout from the fixture's sizes and points both the
    // overlay and every font at the recording functions. A test that switched a font's drawer
    // therefore cannot affect the next one.
    void SetUp() override {
        gamefixture::setUpWorld();
        gHudLayout = layoutFromSizes(gamefixture::imageSizes());
        setOverlayImageFuncs(recordPlain, recordAdditive);
        for (const Font* const* slot : allFonts)
            const_cast<Font*>(*slot)->setDrawImageFunc(recordPlain);
        // A fixed clock, so the pulsing and blinking values in the tests can be computed from it.
        frameTime = 1000;
        draws.clear();
    }

    // Clears draws first, so after the call they hold only this frame. pause is passed straight to
    // drawOverlay.
    void overlay(int pause = 0) {
        draws.clear();
        drawOverlay(pause);
    }

    int diagramTop() const { return gHudLayout.diagramArea.top; }
    // Half the diagram's width: 80 for the 160-wide diagram in the fixture. The aim readout's
    // labels end here and its numbers start here.
    int readoutX() const { return gHudLayout.diagramArea.width / 2; }

    // Where drawText puts the first glyph for these flags.
    static int startX(const Font* f, const std::string& text, int x, int flags) {
        if (flags & FONT_CENTER_X)
            return x - f->textWidth(text.c_str()) / 2;
        if (flags & FONT_RIGHT)
            return x - f->textWidth(text.c_str());
        return x;
    }
    // Vertical counterpart: FONT_CENTER_Y moves the text up by half the font's height, and
    // FONT_BOTTOM by all of it.
    static int startY(const Font* f, int y, int flags) {
        if (flags & FONT_CENTER_Y)
            return y - f->height / 2;
        if (flags & FONT_BOTTOM)
            return y - f->height;
        return y;
    }

    // Asserts that text was drawn once with this font, place and colour.
    static void expectText(const std::string& text, const Font* font, int x, int y, int flags, float r, float g,
                           float b, float a) {
        // Shadowed texts are drawn twice; the colour tells the copies apart.
        std::vector<Text> found;
        // Collects the colour of every copy found, so a failure message shows what was drawn
        // instead.
        std::string seen;
        for (const Text& t : find(text)) {
            seen += " (" + std::to_string(t.r) + "," + std::to_string(t.g) + "," + std::to_string(t.b) + "," +
                    std::to_string(t.a) + ")";
            // Red, green and blue must match exactly. Alpha gets a small tolerance, since some
            // alphas come out of float products.
            if (t.font == font && t.r == r && t.g == g && t.b == b && std::fabs(t.a - a) < 1e-6f)
                found.push_back(t);
        }
        // ASSERT stops the test here, before found[0] is read from an empty or ambiguous result.
        ASSERT_EQ(found.size(), 1u) << "\"" << text << "\" drawn in" << seen;
        EXPECT_EQ(found[0].x, startX(font, text, x, flags)) << text;
        EXPECT_EQ(found[0].y, startY(font, y, flags)) << text;
    }
};
fs::path OverlayTest::dir;

// --- Layout -------------------------------------------------------------------

TEST_F(OverlayTest, LayoutFollowsTheImageSizes) {
    // Recomputes from the loaded image files, not from the fixture's numbers, so both routes must
    // give these rectangles.
    computeHudLayout();
    const HudLayout& l = gHudLayout;
    struct Case {
        const char* name;
        HudRect r;
        int left, top, w, h;
    };
    // Buttons on the right keep a 4-pixel margin: the camera button at 588 + 48 ends at 636, and
    // its bottom 428 + 48 = 476. The diagram's bottom is 224 + 256 = 480, the screen's edge.
    const Case cases[] = {
        {"diagram", l.diagramArea, 0, 224, 160, 256},
        {"camera", l.cameraButton, 588, 428, 48, 48},
        {"top scores", l.topScoresButton, 536, 428, 48, 48},
        {"dismount", l.dismountButton, 536, 384, 100, 40},
        {"replay", l.replayButton, 536, 356, 96, 24},
        {"music", l.musicButton, 600, 320, 32, 32},
        {"sound", l.soundButton, 600, 284, 32, 32},
        {"toggle", l.scoresToggleButton, 272, 380, 96, 24},
        {"update", l.updateScoresButton, 172, 380, 96, 24},
        {"submit best", l.submitBestButton, 372, 380, 96, 24},
        {"ok", l.okButton, 320, 340, 96, 24},
        {"submit online", l.submitOnlineButton, 168, 340, 96, 24},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.r.left, c.left) << c.name;
        EXPECT_EQ(c.r.top, c.top) << c.name;
        EXPECT_EQ(c.r.width, c.w) << c.name;
        EXPECT_EQ(c.r.height, c.h) << c.name;
    }
}

TEST(SmoothStepTest, EasesBetweenTheEdges) {
    struct Case {
        float a, b, x, expected;
    };
    // Below a the result is 0 and above b it is 1. In between, t = (x − a)/(b − a) gives 3t² −
    // 2t³: x 2.5 of 0 to 10 gives t 0.25, and 0.1875 − 0.03125 = 0.15625.
    const Case cases[] = {
        {0, 10, -1, 0}, {0, 10, 0, 0},  {0, 10, 5, 0.5f},   {0, 10, 2.5f, 0.15625f},
        {0, 10, 10, 1}, {0, 10, 11, 1}, {70, 90, 80, 0.5f},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(smoothStep(c.a, c.b, c.x), c.expected) << c.x;
}

// --- Overlay -----------------------------------------------------------------

TEST_F(OverlayTest, ForceBarLightsMoreGlyphsForAStrongerPush) {
    setGameState(RoundOver);  // the power is not pulsed here
    struct Case {
        double power;
        int lit;
    };
    // The cases fit 15 − 14·power, rounded, lit glyphs: power 0.3 gives 10.8, so 11; power 0.99
    // gives 1.14, so 1.
    const Case cases[] = {{1.0, 1}, {0.0, 15}, {0.5, 8}, {0.99, 1}, {0.01, 15}, {0.3, 11}};
    for (const Case& c : cases) {
        gameAim().power = c.power;
        overlay();
        int lit = 0;
        int glyphs = 0;
        int firstX = INT32_MAX;
        for (const Draw& d : draws) {
            // Only the small font's '|' glyphs on the Force line, 55 pixels above the diagram,
            // belong to the bar.
            if (d.font != gFontSmall || d.ch != '|' || d.y != diagramTop() - 55)
                continue;
            ++glyphs;
            firstX = std::min(firstX, d.x);
            // A lit glyph is drawn at full alpha and an unlit one at 0.2; there is no third level.
            if (d.a == 1.0f)
                ++lit;
            else
                EXPECT_FLOAT_EQ(d.a, 0.2f);
        }
        EXPECT_EQ(glyphs, 15) << c.power;
        EXPECT_EQ(lit, c.lit) << c.power;
        // The bar begins 3 pixels left of the readout's x, so it starts just under the end of the
        // "Force: " label.
        EXPECT_EQ(firstX, readoutX() - 3);
        EXPECT_EQ(forceBarLit(c.power), c.lit);
    }
}

// The frame's update pulses the power while aiming; the ring shows it, and
// drawing only reads it.
TEST_F(OverlayTest, RingPulsesWithThePowerTheUpdateSetsOnlyWhileAiming) {
    Body* torso = gModel->findBody("kroppa");
    const HudRect& d = gHudLayout.diagramArea;
    frameTime = 300;
    // The pulse at frameTime 300 is |sin(1.5)|, about 0.997.
    const float pulse = float(std::fabs(std::sin(300 * 0.005)));

    // The state is not set first, so updateAimPulse runs in the state SetUp leaves. The test
    // expects that state to pulse, and later calls setGameState(Aiming) as if to return to it.
    updateAimPulse();
    EXPECT_FLOAT_EQ(float(gameAim().power), pulse);
    overlay();
    std::vector<Draw> ring = imagesOf(IMG_CIRCLE);
    ASSERT_EQ(ring.size(), 1u);
    // The ring is centred on the part's diagram point: diagram corner plus diagram offset, minus
    // half the ring's size.
    EXPECT_EQ(ring[0].x, d.left + torso->diagramX - kRingSize / 2);
    EXPECT_EQ(ring[0].y, d.top + torso->diagramY - kRingSize / 2);
    EXPECT_FLOAT_EQ(ring[0].r, 1);
    // Green and blue scale with the power (0.75 and 0.25 of it), so a weak push shows a redder
    // ring.
    EXPECT_FLOAT_EQ(ring[0].g, 0.75f * pulse);
    EXPECT_FLOAT_EQ(ring[0].b, 0.25f * pulse);
    EXPECT_FLOAT_EQ(ring[0].a, 1);
    EXPECT_FLOAT_EQ(float(gameAim().power), pulse);
    // Drawing changes no power, even while aiming.
    gameAim().power = 0.7;
    overlay();
    EXPECT_EQ(gameAim().power, 0.7);
    EXPECT_FLOAT_EQ(imagesOf(IMG_CIRCLE)[0].g, 0.75f * 0.7f);

    setGameState(RoundOver);
    gameAim().power = 0.42;
    updateAimPulse();
    overlay();
    ring = imagesOf(IMG_CIRCLE);
    ASSERT_EQ(ring.size(), 1u);
    // Outside aiming the ring is black, and its alpha pulses on its own at 0.15·|sin(300·0.004)|,
    // about 0.14, with the power left at 0.42.
    EXPECT_FLOAT_EQ(ring[0].r + ring[0].g + ring[0].b, 0);
    EXPECT_FLOAT_EQ(ring[0].a, 0.15f * float(std::fabs(std::sin(300 * 0.004))));
    EXPECT_EQ(gameAim().power, 0.42);
}

TEST_F(OverlayTest, AimReadoutShowsDegreesWithPitchNegated) {
    // π/2 radians shows as 90.00'. The pitch of −0.5 radians, −28.65 degrees, shows negated as
    // 28.65'.
    gameAim().heading = M_PI / 2;
    gameAim().pitch = -0.5;
    overlay();
    const int top = diagramTop();
    // Labels end at readoutX, right-aligned, one line each 15 pixels apart. Numbers start at
    // readoutX, left-aligned, one pixel lower than their label.
    expectText("Force: ", gFontSmall, readoutX(), top - 55, FONT_RIGHT, 1, 1, 1, 1);
    expectText("Heading: ", gFontSmall, readoutX(), top - 40, FONT_RIGHT, 1, 1, 1, 1);
    expectText("Pitch: ", gFontSmall, readoutX(), top - 25, FONT_RIGHT, 1, 1, 1, 1);
    expectText("90.00'", gFontNumbers, readoutX(), top - 39, 0, 1, 1, 1, 1);
    expectText("28.65'", gFontNumbers, readoutX(), top - 24, 0, 1, 1, 1, 1);

    setGameState(FallOver);
    gameAim().heading = 0.25;
    gameAim().pitch = 0.3;
    overlay();
    // In FallOver the numbers are drawn at alpha 0.5. 0.25 radians shows as 14.32', and a pitch of
    // 0.3 shows as −17.19'.
    expectText("14.32'", gFontNumbers, readoutX(), top - 39, 0, 1, 1, 1, 0.5f);
    expectText("-17.19'", gFontNumbers, readoutX(), top - 24, 0, 1, 1, 1, 0.5f);

    // A level push reads 0.00, not -0.00.
    gameAim().pitch = 0.0;
    overlay();
    expectText("0.00'", gFontNumbers, readoutX(), top - 24, 0, 1, 1, 1, 0.5f);
}

TEST_F(OverlayTest, ButtonLabelsFollowTheState) {
    const HudLayout& l = gHudLayout;
    struct Case {
        GameState state;
        const char* dismount;
        float replayAlpha;
    };
    // The big button reads "Dismount" only while aiming. The replay button and its label are at
    // full alpha only in FallOver and RoundOver, and at 0.25 otherwise.
    const Case cases[] = {
        {Aiming, "Dismount", 0.25f}, {Falling, "Reset", 0.25f}, {FallOver, "Reset", 1},
        {Replaying, "Reset", 0.25f}, {RoundOver, "Reset", 1},
    };
    for (const Case& c : cases) {
        setGameState(c.state);
        overlay();
        // Button labels are drawn one pixel right and down of the button's centre, in black.
        expectText(c.dismount, gFontMedium, l.dismountButton.centreX() + 1, l.dismountButton.centreY() + 1,
                   FONT_CENTER_X | FONT_CENTER_Y, 0, 0, 0, 1);
        expectText("Replay", gFontSmall, l.replayButton.centreX() + 1, l.replayButton.centreY() + 1,
                   FONT_CENTER_X | FONT_CENTER_Y, 0, 0, 0, c.replayAlpha);
        const std::vector<Draw> replay = imagesOf(IMG_SLIMBUTTON);
        ASSERT_FALSE(replay.empty());
        EXPECT_FLOAT_EQ(replay[0].a, c.replayAlpha);
    }

    for (bool visible : {false, true}) {
        setGameState(Falling);  // the panel itself stays hidden
        scoresVisible = visible;
        overlay();
        const float v = visible ? 1.0f : 0.0f;
        expectText("Top", gFontSmall, l.topScoresButton.centreX(), l.topScoresButton.centreY() - 6,
                   FONT_CENTER_X | FONT_CENTER_Y, v, v, v, 1);
        expectText("Scores", gFontSmall, l.topScoresButton.centreX(), l.topScoresButton.centreY() + 6,
                   FONT_CENTER_X | FONT_CENTER_Y, v, v, v, 1);
    }
}

TEST_F(OverlayTest, DamageNumbersRedWhileFlashing) {
    Body* head = gModel->findBody("paa");
    Body* neck = gModel->findBody("kaula");
    // 12.9 shows as "12" in the diagram, so diagram numbers drop the fraction.
    gamefixture::damageOf(head) = 12.9;
    gamefixture::hitFlashOf(head) = 1;
    gamefixture::damageOf(neck) = 3.2;
    gamefixture::hitFlashOf(neck) = 0.5;
    overlay();
    // The diagram's numbers are placed from the screen's top: 480 − 256 = 224 above each part's
    // diagram point.
    const int diagramTopFromScreen = 480 - gHudLayout.diagramArea.height;
    expectText("12", gFontNumbers, head->diagramX, diagramTopFromScreen + head->diagramY, FONT_CENTER_X | FONT_CENTER_Y,
               1, 0, 0, 1);
    expectText("3", gFontNumbers, neck->diagramX, diagramTopFromScreen + neck->diagramY, FONT_CENTER_X | FONT_CENTER_Y,
               1, 0.5f, 0.5f, 0.6f);
    // Every body has its number, the extra one included.
    int zeros = 0;
    for (const Text& t : texts())
        if (t.font == gFontNumbers && t.text == "0")
            ++zeros;
    // The two damaged parts show other numbers, so every remaining body shows "0".
    EXPECT_EQ(zeros, int(gModel->mBodies.size()) - 2);
}

TEST_F(OverlayTest, TotalDamageIsTheRoundedScore) {
    // 1233.6 is shown as 1234: the total is rounded, unlike the diagram's numbers.
    gamefixture::fall().displayedDamage = 1233.6;
    overlay();
    // The label ends at x 426 and the score starts there, both resting on the screen's bottom
    // edge.
    expectText("Total Damage: ", gFontRegular, 426, 480, FONT_RIGHT | FONT_BOTTOM, 1, 1, 1, 1);
    expectText("1234", gFontBold, 426, 480, FONT_BOTTOM, 1, 1, 1, 1);
    // The shadows come first so they lie underneath.
    const std::vector<Text> all = texts();
    int shadow = -1, light = -1;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].font == gFontRegular && all[i].text == "Total Damage: ")
            (all[i].a == 0.5f ? shadow : light) = int(i);
    ASSERT_GE(shadow, 0);
    EXPECT_LT(shadow, light);
    EXPECT_EQ(all[size_t(shadow)].x, all[size_t(light)].x + 4);
}

TEST_F(OverlayTest, PauseTextOnlyOutsideAiming) {
    frameTime = 500;
    // In the state SetUp leaves, a pause draws no pause text at all.
    overlay(1);
    EXPECT_TRUE(find("Game Paused.").empty());
    setGameState(Falling);
    overlay(0);
    EXPECT_TRUE(find("Game Paused.").empty());
    overlay(1);
    // At frameTime 500 the title's alpha is |sin(1.0)|, about 0.841, and the hint's is 0.5 −
    // 0.5·|sin(1.0)|, about 0.079, so the two blink against each other.
    const float p = float(std::fabs(std::sin(500 * 0.002)));
    const float q = 0.5f - float(std::fabs(0.5 * std::sin(500 * 0.002)));
    const std::vector<Text> paused = find("Game Paused.");
    ASSERT_EQ(paused.size(), 2u);
    EXPECT_FLOAT_EQ(paused[0].r, 0);  // the shadow first
    EXPECT_FLOAT_EQ(paused[1].r, 1);
    EXPECT_FLOAT_EQ(paused[1].a, p);
    const std::vector<Text> hint = find("Press \"P\" to continue.");
    ASSERT_EQ(hint.size(), 2u);
    EXPECT_FLOAT_EQ(hint[1].g, 1);
    EXPECT_FLOAT_EQ(hint[1].a, q);
}

TEST_F(OverlayTest, ReplayIndicatorOnlyWhileReplaying) {
    overlay();
    EXPECT_TRUE(find("R").empty());
    setGameState(Replaying);
    frameTime = 200;
    overlay();
    const std::vector<Text> r = find("R");
    ASSERT_EQ(r.size(), 2u);
    // The indicator's letter is drawn twice: a plain copy and an additive copy on top. The
    // additive copy's alpha is |sin(200·0.006)|, about 0.932 at frameTime 200.
    EXPECT_FALSE(r[0].additive);
    EXPECT_TRUE(r[1].additive);
    const float c = float(std::fabs(std::sin(200 * 0.006)));
    EXPECT_FLOAT_EQ(r[1].a, c);
    const std::vector<Draw> rings = imagesOf(IMG_CIRCLE);
    // The first ring is the selected part's. The indicator's ring is centred on x 31, so it is
    // drawn at 31 − 12 = 19, and its second copy is additive.
    ASSERT_EQ(rings.size(), 3u);  // selection ring, then the indicator's two
    EXPECT_EQ(rings[1].x, 31 - kRingSize / 2);
    EXPECT_TRUE(rings[2].additive);
    // The bold font draws normally again afterwards.
    EXPECT_EQ(gFontBold->drawImageFunc, &recordPlain);
}

TEST_F(OverlayTest, HelpHintUntilTheCardWasSeenAndTheCardOnTop) {
    // The help flags are plain globals, so the test sets them itself and puts helpSeen back at the
    // end.
    helpVisible = false;
    helpSeen = false;
    overlay();
    ASSERT_EQ(find("F1: help").size(), 1u);
    // The hint is drawn only while aiming; the falling, round-over and name-entry states all hide
    // it.
    for (GameState s : {Falling, RoundOver, NameEntry}) {
        setGameState(s);
        overlay();
        EXPECT_TRUE(find("F1: help").empty()) << "state " << s;
    }

    setGameState(Aiming);
    toggleHelp();
    overlay();
    EXPECT_TRUE(find("F1: help").empty());
    ASSERT_EQ(find("Controls").size(), 1u);
    EXPECT_EQ(find("Keyboard and mouse").size(), 1u);
    EXPECT_EQ(find("Gamepad").size(), 1u);
    // One "Dismount" is the big button's label and the other is the card's line, so the card does
    // not replace the button.
    EXPECT_EQ(find("Dismount").size(), 2u);  // the button's label and the card's line
    // Every key named whole, and the small ones by name.
    for (const char* key : {"Ctrl+S", "Ctrl+M", "Comma ,", "Full stop ."})
        EXPECT_EQ(find(key).size(), 1u) << key;
    // Over everything else: the card's texts come after the total damage.
    const std::vector<Text> all = texts();
    size_t total = 0, card = 0;
    // Later in draws means drawn later, and so on top. The card's title must come after the total
    // damage line.
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].text == "Total Damage: ")
            total = i;
        if (all[i].text == "Controls")
            card = i;
    }
    EXPECT_GT(card, total);

    // Closing the card marks it seen, so the F1 hint stays away for the rest of the session.
    toggleHelp();
    overlay();
    EXPECT_TRUE(find("Controls").empty());
    EXPECT_TRUE(find("F1: help").empty());  // seen for good
    helpSeen = false;
}

TEST_F(OverlayTest, FollowHintUntilTheFollowViewWasTried) {
    helpSeen = true;
    followHintSeen = false;
    overlay();
    ASSERT_EQ(find("f: follow the figure").size(), 1u);
    // The hint starts 8 pixels from the left edge.
    EXPECT_EQ(find("f: follow the figure")[0].x, 8);
    const int y = find("f: follow the figure")[0].y;
    helpSeen = false;
    overlay();
    ASSERT_EQ(find("f: follow the figure").size(), 1u);
    // With helpSeen false both hints show. The follow hint keeps its own y, at least one
    // small-font line below the help hint, so the two never overlap.
    EXPECT_EQ(find("f: follow the figure")[0].y, y) << "in its own place";
    ASSERT_EQ(find("F1: help").size(), 1u);
    EXPECT_GE(y, find("F1: help")[0].y + gFontSmall->height) << "under the help hint";
    setGameState(Falling);
    overlay();
    EXPECT_TRUE(find("f: follow the figure").empty()) << "only while aiming";
    setGameState(Aiming);
    // One press of f counts as trying the follow view and removes the hint.
    gamefixture::sendKeyDown(SDLK_f);
    overlay();
    EXPECT_TRUE(find("f: follow the figure").empty());
    gamefixture::sendKeyDown(SDLK_f);
    toggleHelp();
    overlay();
    EXPECT_EQ(find("Tab, Tab Tab").size(), 1u) << "the card names the new keys";
    EXPECT_EQ(find("slow at the big hit on / off").size(), 1u);
    toggleHelp();
    helpSeen = false;
}

// Tab pressed twice in a fall: the fall runs to its end at once and the
// results card shows, with the score a plain run of the same push gives. A
// replay then marks its hardest impact with a rising number.
TEST_F(OverlayTest, DoubleTabShowsTheCardWithThePlainScoreAndReplaysMarkTheBigHit) {
    // Twenty entries of 10,000,000 fill the local list, so the fall's score cannot enter it and
    // the round goes to FallOver rather than to name entry.
    for (int i = 0; i < 20; ++i)
        gTopScores->addScore(Score("Best", 10000000, 0, 0, 0));  // nothing qualifies
    // The first push of the sweep that hurts the fixture's figure of boxes.
    Push push;
    FallResult plain;
    // The first push in the sweep that gives a positive score on its own, simulated apart from the
    // live round, is the one the round will repeat.
    for (const Push& candidate : sweepPushes()) {
        push = candidate;
        plain = simulateFall(fallRound(), push);
        if (plain.score > 0)
            break;
    }
    ASSERT_GT(plain.score, 0u);
    selectedPart() = gModel->part(push.part);
    gameAim().heading = push.heading;
    gameAim().pitch = push.pitch;
    gameAim().power = push.power;
    // Passing through Aiming into Falling starts the fall with the aim just copied from the push.
    setGameState(Aiming);
    setGameState(Falling);
    frameTime = 5000;
    // Each Tab press is followed by a key-up event, so the second press 200 ms later counts as a
    // new press. The pair finishes the fall at once.
    gamefixture::sendKeyDown(SDLK_TAB);
    SDL_Event up{};
    up.type = SDL_KEYUP;
    up.key.keysym.sym = SDLK_TAB;
    commandCallback(&up);
    frameTime = 5200;
    gamefixture::sendKeyDown(SDLK_TAB);
    commandCallback(&up);
    ASSERT_EQ(gameState(), FallOver);
    overlay();
    EXPECT_EQ(find("The fall").size(), 2u) << "the card's title and its shadow";
    // The skipped fall must score exactly what the separate plain simulation scored, as the total
    // and in the round's record.
    expectText(std::to_string(plain.score), gFontBold, 426, 480, FONT_BOTTOM, 1, 1, 1, 1);
    EXPECT_EQ(gameRound().record.score, plain.score);

    const FallImpact* big = biggestHit();
    ASSERT_NE(big, nullptr) << "the push hits something";
    gamefixture::sendKeyDown(SDLK_r);
    ASSERT_EQ(gameState(), Replaying);
    // Replay steps run until the biggest hit's step, so its rising number is visible in the next
    // frame.
    while (gameState() == Replaying && fallRound().progress().steps < big->step)
        fallRound().step();
    overlay();
    const std::string number = std::to_string(int(big->damage));
    std::vector<Text> shown;
    // Only the bold copy with green 0.8 is the hit marker. The diagram and total may show the same
    // digits in other fonts and colours.
    for (const Text& t : find(number))
        if (t.font == gFontBold && t.g == 0.8f)
            shown.push_back(t);
    ASSERT_EQ(shown.size(), 1u) << "the hardest hit's number, once";
    double x, y;
    ASSERT_TRUE(projectPoint(cameraPose, big->position, x, y));
    // The number's centre lies within one pixel of the impact point projected through the camera,
    // and its top is above that point.
    EXPECT_NEAR(shown[0].x + gFontBold->textWidth(number.c_str()) / 2, x, 1) << "above the part that was hit";
    EXPECT_LT(shown[0].y, y);
    // After kBigHitSteps more steps the marker has finished its rise and is no longer drawn.
    for (int i = 0; i < kBigHitSteps && gameState() == Replaying; ++i)
        fallRound().step();
    overlay();
    for (const Text& t : find(number))
        EXPECT_FALSE(t.font == gFontBold && t.g == 0.8f) << "gone after its rise";
}

// --- Score panel -------------------------------------------------------------

TEST_F(OverlayTest, PanelShowsInTheRightStates) {
    scoresVisible = true;
    struct Case {
        GameState state;
        bool panel;
        bool nameEntry;
    };
    // The panel is hidden while falling and during name entry, which shows "New Hiscore!" twice,
    // as shadow and text.
    const Case cases[] = {
        {Aiming, true, false},    {Falling, false, false},  {FallOver, true, false},
        {NameEntry, false, true}, {Replaying, true, false}, {RoundOver, true, false},
    };
    for (const Case& c : cases) {
        setGameState(c.state);
        overlay();
        EXPECT_EQ(find("Local Top Scores").size(), c.panel ? 1u : 0u) << c.state;
        EXPECT_EQ(find("New Hiscore!").size(), c.nameEntry ? 2u : 0u) << c.state;
    }
}

// A click acts only on what is on screen: the timeline answers exactly when
// its bar was drawn in the frame before, whatever the state and the panel.
TEST_F(OverlayTest, TimelineTakesClicksOnlyWhenItIsDrawn) {
    gameAim().heading = 0.4;
    gameAim().pitch = -0.2;
    fallRound().setPush(pushOfAim());
    // Records the fall ahead of time, so the timeline has a known number of steps to jump to.
    recordFallAhead();            // a known fall, run on the side
    for (int i = 0; i < 20; ++i)  // so that FallOver asks for no name
        gTopScores->addScore(Score("Top", 4000000000u, 0, 0, 0));
    ASSERT_TRUE(gameRound().record.known);
    ASSERT_GT(gameRound().record.steps, 20);
    const HudRect bar = timelineArea();
    auto barDrawn = [] {
        for (const Draw& d : draws)
            if (d.image < 0 && !d.font && d.x == 176 && d.y == 430 && d.a > 0.5f)
                return true;
        return false;
    };
    // The middle of the bar, and the bar's strip under each of the panel's
    // buttons (where the buttons' lower edges overlap it).
    std::vector<std::pair<int, int>> points = {{bar.centreX(), 434}};
    const HudLayout& hud = gHudLayout;
    for (const HudRect& button : {hud.scoresToggleButton, hud.updateScoresButton, hud.submitBestButton}) {
        // The overlap of button and bar is shrunk by one pixel on each side, so the click lands
        // strictly inside both. An empty overlap adds no point.
        const int left = std::max(button.left, bar.left) + 1;
        const int right = std::min(button.left + button.width, bar.left + bar.width) - 1;
        const int top = std::max(button.top, bar.top) + 1;
        const int bottom = std::min(button.top + button.height, bar.top + bar.height) - 1;
        if (left < right && top < bottom)
            points.push_back({(left + right) / 2, (top + bottom) / 2});
    }
    ASSERT_GT(points.size(), 1u) << "the fixture's buttons overlap the bar";
    struct Case {
        GameState state;
        bool panel;
        bool world;
    };
    const Case cases[] = {
        {RoundOver, false, false}, {RoundOver, true, false}, {RoundOver, true, true}, {Replaying, false, false},
        {Replaying, true, false},  {FallOver, false, false}, {FallOver, true, false}, {FallOver, true, true},
    };
    for (const Case& c : cases) {
        for (const auto& [x, y] : points) {
            SCOPED_TRACE(testing::Message() << "state " << c.state << " panel " << c.panel << " world " << c.world
                                            << " at " << x << "," << y);
            gWebScores->setReady(0);  // the panel's network buttons stay quiet
            setGameState(c.state);
            scoresVisible = c.panel;
            worldScoresShown = c.world;
            ASSERT_EQ(gameState(), c.state);
            overlay();
            const bool drawn = barDrawn();
            // The bar is drawn exactly when the panel is hidden, whatever the state and whichever
            // list is shown.
            EXPECT_EQ(drawn, !c.panel);
            const int stepsBefore = fallRound().progress().steps;
            const GameState stateBefore = gameState();
            SDL_Event e{};
            e.type = SDL_MOUSEBUTTONDOWN;
            e.button.button = SDL_BUTTON_LEFT;
            e.button.x = uint16_t(x);
            e.button.y = uint16_t(y);
            commandCallback(&e);
            e.type = SDL_MOUSEBUTTONUP;
            commandCallback(&e);
            // A click counts as a jump if it started a replay, or moved an existing replay to
            // another step.
            const bool jumped =
                gameState() == Replaying && (stateBefore != Replaying || fallRound().progress().steps != stepsBefore);
            EXPECT_EQ(jumped, drawn);
            gWebScores->setReady(1);
        }
    }
}

// The card's numbers agree with the damage diagram (whole points, as the
// diagram shows them) and count the steps the figure came down.
TEST_F(OverlayTest, ResultsCardAgreesWithTheDiagramAndCountsStepsDown) {
    gameRound().record = FallRecord();
    gameRound().record.known = true;
    // 300 steps of a known fall with one impact on part 0. The same damage is put into the
    // diagram, so the card and the diagram can be compared.
    gameRound().record.steps = 300;
    FallImpact hit;
    hit.clock = 2200;
    hit.part = 0;
    hit.speed = 12.04;
    hit.damage = 2488.6;
    gameRound().record.impacts = {hit};
    gameRound().record.code = "AAAAAA";
    gamefixture::damageOf(gModel->part(0)) = 2488.6;
    setGameState(RoundOver);
    const struct {
        int lowestStep;
        const char* line;
    } cases[] = {
        {12, "Lowest step reached: none, still on the top step"},
        {11, "Lowest step reached: 1 step down, of 12"},
        {7, "Lowest step reached: 5 steps down, of 12"},
        {1, "Lowest step reached: 11 steps down, of 12"},
        {0, "Lowest step reached: the ground, below all 12 steps"},
    };
    for (const auto& c : cases) {
        gameRound().record.lowestStep = c.lowestStep;
        overlay();
        EXPECT_EQ(find(c.line).size(), 2u) << c.line;  // shadow and text
    }
    // A speed of 12.04 is printed with one decimal, and 2488.6 damage as 2488, matching the
    // diagram's whole points.
    EXPECT_EQ(find("Biggest hit: head, speed 12.0, 2488 damage").size(), 2u);
    bool diagramSaysIt = false;
    for (const Text& t : texts())
        diagramSaysIt = diagramSaysIt || (t.font == gFontNumbers && t.text == "2488");
    EXPECT_TRUE(diagramSaysIt);
    gamefixture::damageOf(gModel->part(0)) = 0;
}

// The world list holds still while the pointer is anywhere over it, not
// only on a watchable row, and scrolls on once the pointer leaves.
TEST_F(OverlayTest, WorldListHoldsStillWhileThePointerIsOverIt) {
    gamefixture::addOnlineScore("Ada", 500);
    gamefixture::addOnlineScore("Bert", 400);
    scoresVisible = true;
    worldScoresShown = true;
    setGameState(RoundOver);
    scrollStart = 0;
    // With the scroll starting at 0 and frameTime at 10000, the list has moved 200 pixels up, at
    // 0.02 pixels per millisecond.
    frameTime = 10000;
    overlay();
    auto adaY = [] {
        const std::vector<Text> ada = find("Ada");
        return ada.size() == 1 ? ada[0].y : -1;
    };
    const int y0 = adaY();
    ASSERT_GT(y0, 100);
    const int h = gFontSmall->height;
    // Over Bert's row, Ada's, and the invitation line above them: rows
    // without a fall to watch.
    for (const auto& [x, y] : {std::pair<int, int>{320, y0 + h + h / 2}, {300, y0 + 2}, {340, y0 - h + 1}}) {
        notePointer(x, y);
        frameTime += 100;
        overlay();
        EXPECT_EQ(adaY(), y0) << "pointer at " << x << "," << y;
    }
    notePointer(10, 10);
    frameTime += 100;
    overlay();
    // After 300 ms held still and 100 ms free, the list has moved only 100 · 0.02 = 2 pixels, so
    // the time under the pointer is not counted.
    EXPECT_EQ(adaY(), y0 - 2) << "the list scrolls on once the pointer leaves";
}

TEST_F(OverlayTest, LocalListWithRanksAndScores) {
    gTopScores->addScore(Score("Ann", 3000, 0, 0, 0));
    gTopScores->addScore(Score("Bo", 25, 0, 0, 0));
    scoresVisible = true;
    setGameState(RoundOver);
    overlay();
    const int nw = gFontSmall->textWidth("Ann");
    const int sw = gFontSmall->textWidth("3000");
    // Name and score are centred together on x 320. The rank ends 8 pixels left of the name, and
    // the score's right edge lies 8 pixels beyond the combined width.
    const int left = 320 - (nw + sw) / 2;
    const int h = gFontSmall->height;
    expectText("Local Top Scores", gFontMedium, 320, 40, FONT_CENTER_X, 1, 1, 1, 1);
    // Rows start at y 70 plus one font height per rank. Ranks are yellowish at alpha 0.8, names
    // white at alpha 0.8, and scores pale green at full alpha.
    expectText("1.", gFontSmall, left - 8, h + 70, FONT_RIGHT, 1, 1, 0.3f, 0.8f);
    expectText("Ann", gFontSmall, left, h + 70, 0, 1, 1, 1, 0.8f);
    expectText("3000", gFontSmall, left + nw + sw + 8, h + 70, FONT_RIGHT, 0.75f, 1, 0.75f, 1);
    expectText("2.", gFontSmall, left - 8, 2 * h + 70, FONT_RIGHT, 1, 1, 0.3f, 0.8f);
    expectText("25", gFontSmall, left + nw + sw + 8, 2 * h + 70, FONT_RIGHT, 0.75f, 1, 0.75f, 1);
    const HudRect& toggle = gHudLayout.scoresToggleButton;
    expectText("Online Scores", gFontSmall, toggle.centreX(), toggle.centreY(), FONT_CENTER_X | FONT_CENTER_Y, 0, 0, 0,
               0.75f);
}

TEST_F(OverlayTest, WorldListScrollsFadesAndRestartsRanks) {
    // The list starts with the two invitation lines; then a section, a
    // heading line and another section.
    gamefixture::addOnlineScore("Ada", 500);
    gamefixture::addOnlineScore("Bert", 400);
    gamefixture::addOnlineScore("This week", 0);
    gamefixture::addOnlineScore("Cleo", 300);
    scoresVisible = true;
    worldScoresShown = true;
    setGameState(RoundOver);
    scrollStart = 0;
    // A row n sits at 370 + h·n − 0.02·(frameTime − scrollStart). The two invitation lines take
    // rows 1 and 2, so Ada is row 3.
    frameTime = 10000;  // 200 px up: rows n at h * n + 170
    overlay();
    const int h = gFontSmall->height;
    expectText("World Top Scores", gFontMedium, 320, 40, FONT_CENTER_X, 1, 1, 1, 1);
    const std::vector<Text> ada = find("Ada");
    ASSERT_EQ(ada.size(), 1u);
    EXPECT_EQ(ada[0].y, 3 * h + 170);
    auto rankAt = [&](int y) {
        for (const Text& t : texts())
            if (t.y == y && t.text.back() == '.' && t.b == 0.3f)
                return t.text;
        return std::string();
    };
    EXPECT_EQ(rankAt(3 * h + 170), "1.");
    EXPECT_EQ(rankAt(4 * h + 170), "2.");
    EXPECT_EQ(rankAt(5 * h + 170), "");  // the heading line has no rank
    // The heading line ends the first section, and ranks start again at 1 for the row after it.
    EXPECT_EQ(rankAt(6 * h + 170), "1.");
    const std::vector<Text> heading = find("This week");
    ASSERT_EQ(heading.size(), 1u);
    EXPECT_FLOAT_EQ(heading[0].a, 1);
    // Rows are still visible at this time, so the scroll does not restart.
    EXPECT_EQ(scrollStart, 0u);
    const HudRect& toggle = gHudLayout.scoresToggleButton;
    expectText("Local Scores", gFontSmall, toggle.centreX(), toggle.centreY(), FONT_CENTER_X | FONT_CENTER_Y, 0, 0, 0,
               0.75f);

    // Fading out at the top: the row at y 80 is half faded.
    for (int n = 1; n <= 6; ++n) {
        float fade = 0;
        // Solves 370 + h·n − 0.02·t = 80 for t and rounds it to the nearest millisecond; at y 80
        // the top fade is exactly half.
        const uint32_t t = uint32_t((370 + h * n - 80) / 0.02 + 0.5);
        EXPECT_EQ(worldListRowY(n, t, 0, h, &fade), 80);
        EXPECT_FLOAT_EQ(fade, 0.5f);
    }
    frameTime = uint32_t((370 + 3 * h - 80) / 0.02 + 0.5);
    overlay();
    const std::vector<Text> fading = find("Ada");
    ASSERT_EQ(fading.size(), 1u);
    // Ada's name alpha of 0.8 times the half fade gives 0.4.
    EXPECT_FLOAT_EQ(fading[0].a, 0.4f);
    // Fading in at the bottom, and invisible beyond 370.
    float fade = 0;
    worldListRowY(1, 0, 0, h, &fade);
    // At time 0, row 1 is at 370 + h, past the bottom edge of the fade band from 350 to 370, so
    // its fade is 0 and it is not drawn.
    EXPECT_FLOAT_EQ(fade, 1 - smoothStep(350, 370, float(h + 370)));
    EXPECT_EQ(fade, 0);

    // Once every row is above y 70 the list starts again at the bottom.
    frameTime = 100000;
    overlay();
    EXPECT_TRUE(find("Ada").empty());
    EXPECT_EQ(scrollStart, 100000u);
}

TEST_F(OverlayTest, EmptyWorldListRestartsEveryFrame) {
    gWebScores->lock();
    gWebScores->mScores.clear();
    gWebScores->unlock();
    scoresVisible = true;
    worldScoresShown = true;
    setGameState(RoundOver);
    // With no rows there is nothing left to scroll, so every frame sets scrollStart to its own
    // time; 5000 and 5017 both stick.
    for (uint32_t t : {5000u, 5017u}) {
        frameTime = t;
        overlay();
        EXPECT_EQ(scrollStart, t);
    }
}

// Falls of the world list with a code the game accepts are marked and
// replay on a click; an entry without one, or whose code is for another
// figure, is not watched, and the latter says why.
TEST_F(OverlayTest, WorldFallsAreMarkedAndClickingOneWatchesIt) {
    gWebScores->mScores.clear();
    gamefixture::addOnlineScore("Verified falls", 0);
    gamefixture::addOnlineScore("Ann", 900);
    gamefixture::addOnlineScore("Bob", 800);
    gamefixture::addOnlineScore("Unverified", 0);
    gamefixture::addOnlineScore("Cid", 700);
    Push fall;
    fall.part = 7;
    fall.heading = 0.9;
    fall.pitch = 0.25;
    fall.power = 0.125;
    const uint32_t print = figurePrint(*gModel);
    // Codes line up with the list's rows. The heading rows and Cid have none, Ann's matches this
    // figure, and Bob's was made with the figure print changed in one bit.
    gWebScores->mFallCodes = {"", makeFallCode(fall, print), makeFallCode(fall, print ^ 1), "", ""};
    scoresVisible = true;
    worldScoresShown = true;
    setGameState(RoundOver);
    scrollStart = 0;
    frameTime = 10000;  // rows n at h * n + 170
    overlay();
    const int h = gFontSmall->height;
    auto rowY = [&](int n) { return h * n + 170; };
    // Counts the untextured, glyphless draws in row n's band to the right of x 320, where a row's
    // marker is drawn.
    auto markerColumns = [&](int n) {
        int columns = 0;
        for (const Draw& d : draws)
            if (d.image < 0 && !d.font && d.y >= rowY(n) && d.y < rowY(n) + h && d.x > 320)
                ++columns;
        return columns;
    };
    EXPECT_GT(markerColumns(2), 0) << "Ann can be watched";
    // Bob's row is marked just like Ann's, because the figure print is compared only when the row
    // is clicked.
    EXPECT_EQ(markerColumns(3), markerColumns(2)) << "Bob's code is checked only when clicked";
    EXPECT_EQ(markerColumns(5), 0) << "Cid is unverified";
    EXPECT_FALSE(find("Click a fall marked with an arrow to watch it.").empty());

    auto clickAt = [](int x, int y) {
        SDL_Event e{};
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.x = uint16_t(x);
        e.button.y = uint16_t(y);
        commandCallback(&e);
        e.type = SDL_MOUSEBUTTONUP;
        commandCallback(&e);
    };
    // Clicking Cid's row, which has no code, neither starts a replay nor closes the panel.
    clickAt(320, rowY(5) + h / 2);
    EXPECT_EQ(gameState(), RoundOver);
    EXPECT_TRUE(scoresVisible);
    clickAt(320, rowY(3) + h / 2);
    EXPECT_EQ(gameState(), RoundOver);
    ASSERT_NE(gWebScores->mStatus, nullptr);
    EXPECT_EQ(std::string(gWebScores->mStatus),
              "This fall cannot be watched: the fall code was made with another figure.");

    // Clicking Ann's row decodes her push into the aim and selection, starts the replay and hides
    // the panel.
    clickAt(320, rowY(2) + h / 2);
    EXPECT_EQ(gameState(), Replaying);
    EXPECT_FALSE(scoresVisible) << "the panel makes way for the replay";
    ASSERT_NE(selectedPart(), nullptr);
    EXPECT_EQ(selectedPart()->partIndex, 7);
    EXPECT_EQ(gameAim().heading, 0.9);
    EXPECT_EQ(gameAim().pitch, 0.25);
    EXPECT_EQ(gameAim().power, 0.125);
    overlay();
    EXPECT_FALSE(find("World fall: Ann, 900").empty()) << "the replay says whose fall it is";
    setGameState(Aiming);
    overlay();
    // Going back to aiming drops the world fall's caption.
    EXPECT_TRUE(find("World fall: Ann, 900").empty()) << "a new round is the player's own";
}

TEST_F(OverlayTest, WorldListButtonsAndStatus) {
    scoresVisible = true;
    worldScoresShown = true;
    gTopScores->addScore(Score("Ann", 3000, 0, 0, 0));
    gWebScores->mStatus = "Cannot reach the score service.";
    gWebScores->mStatusIsFailure = true;
    setGameState(RoundOver);
    overlay();
    EXPECT_EQ(find("Update Scores").size(), 1u);
    EXPECT_EQ(find("Submit Best").size(), 1u);
    EXPECT_EQ(find("Local Score").size(), 1u);
    // A failure status is drawn at 320, 420 in light red at alpha 0.75; a success status uses
    // light green.
    expectText("Cannot reach the score service.", gFontSmall, 320, 420, FONT_CENTER_X, 1, 0.5f, 0.5f, 0.75f);
    // Good news is not drawn as an error.
    gWebScores->mStatus = "Score received; verifying your fall.";
    gWebScores->mStatusIsFailure = false;
    overlay();
    expectText("Score received; verifying your fall.", gFontSmall, 320, 420, FONT_CENTER_X, 0.6f, 1, 0.6f, 0.75f);
    gWebScores->mStatus = "Cannot reach the score service.";
    gWebScores->mStatusIsFailure = true;

    // Nothing to submit once the best entry went online.
    gTopScores->mScores.front().submitted = 1;
    overlay();
    EXPECT_EQ(find("Update Scores").size(), 1u);
    EXPECT_TRUE(find("Submit Best").empty());

    // During a replay the list shows without its buttons or status.
    gTopScores->mScores.front().submitted = 0;
    setGameState(Replaying);
    overlay();
    EXPECT_EQ(find("World Top Scores").size(), 1u);
    EXPECT_TRUE(find("Update Scores").empty());
    EXPECT_TRUE(find("Submit Best").empty());
    EXPECT_TRUE(find("Cannot reach the score service.").empty());
    // mStatus points at a literal here and at a local string in the next test, so it is cleared
    // before those go away.
    gWebScores->mStatus = nullptr;
}

// A long answer from the service is drawn in lines that stay between the
// damage diagram and the buttons on the right, under the panel's buttons and
// above the total damage, and say the whole text.
TEST_F(OverlayTest, LongStatusWrapsBetweenTheDiagramAndTheButtons) {
    scoresVisible = true;
    worldScoresShown = true;
    const HudLayout& hud = gHudLayout;
    std::string rambling;
    // 50 repeats of "blah " make 250 characters; dropping the trailing space leaves 249.
    while (rambling.size() < 250)
        rambling += "blah ";
    rambling.pop_back();
    const std::string lengths[] = {
        "Score received; it is listed as unverified until the service has re-run the fall and found a part "
        "that scores exactly this.",
        "The score service is busy; please try again later.",
        std::string(200, 'x'),  // one word longer than the room: a line of its own
        rambling,               // more than three lines' worth: cut
    };
    for (const std::string& status : lengths) {
        SCOPED_TRACE(status);
        gWebScores->mStatus = status.c_str();
        gWebScores->mStatusIsFailure = true;
        setGameState(RoundOver);
        overlay();
        std::string said;
        int lastY = 0;
        for (const Text& t : texts()) {
            // Keeps only the failure-coloured small-font lines below the top of the update button,
            // which are the status's lines.
            if (t.font != gFontSmall || t.r != 1 || t.g != 0.5f || t.y < hud.updateScoresButton.top)
                continue;
            const int width = gFontSmall->textWidth(t.text.c_str());
            // A line with a space must fit between the diagram's right edge at 160 and the buttons
            // at 536. Centred on 320, that allows at most 320 pixels. The 200-character word has
            // no space and is allowed to overflow.
            if (t.text.find(' ') != std::string::npos) {
                EXPECT_GE(320 - width / 2, hud.diagramArea.left + hud.diagramArea.width) << t.text;
                EXPECT_LE(320 + width / 2, std::min(hud.dismountButton.left, hud.topScoresButton.left)) << t.text;
            }
            // Lines start under the panel's buttons (380 + 24 = 404) and end above the total
            // damage line, which takes one regular-font height from the bottom.
            EXPECT_GE(t.y, hud.updateScoresButton.top + hud.updateScoresButton.height) << t.text;
            EXPECT_LE(t.y + gFontSmall->height, 480 - gFontRegular->height) << t.text;
            EXPECT_GT(t.y, lastY);
            lastY = t.y;
            said += (said.empty() ? "" : " ") + t.text;
        }
        if (status == rambling) {
            // The cut status ends with "...", and what comes before it is the start of the
            // original text. Joining the lines with single spaces restores that start, because
            // lines break at spaces.
            EXPECT_EQ(said.substr(said.size() - 3), "...");
            EXPECT_EQ(status.rfind(said.substr(0, said.size() - 3), 0), 0u);
        } else {
            EXPECT_EQ(said, status);
        }
    }
    gWebScores->mStatus = nullptr;
}

// --- Name entry --------------------------------------------------------------

TEST_F(OverlayTest, NameEntryCursorBlinks) {
    std::strcpy(playerName, "Kim");
    gamefixture::fall().displayedDamage = 50;
    setGameState(NameEntry);
    struct Case {
        uint32_t t;
        const char* shown;
    };
    // The cursor blinks with a 500 ms period: a space for the first 250 ms and '|' for the next
    // 250.
    const Case cases[] = {{0, "Kim "}, {249, "Kim "}, {250, "Kim|"}, {499, "Kim|"}, {500, "Kim "}};
    for (const Case& c : cases) {
        frameTime = c.t;
        overlay();
        expectText(c.shown, gFontSmall, 213, 260, 0, 1, 1, 1, 1);
    }
    const std::vector<Draw> field = imagesOf(IMG_HISCOREFIELD);
    // The field image is drawn twice; the first copy starts at x 201, and the second is at y 250,
    // 10 pixels above the name's text.
    ASSERT_EQ(field.size(), 2u);
    EXPECT_EQ(field[0].x, 201);
    EXPECT_EQ(field[1].y, 250);
}

TEST_F(OverlayTest, SubmitOnlineOnlyWhenTheScoreBeatsTheTenthOnline) {
    setGameState(NameEntry);
    gamefixture::fall().displayedDamage = 50;
    overlay();
    // With no online list, any positive score is offered for online submission.
    EXPECT_EQ(find("Submit Online").size(), 1u);  // no online list: any positive score
    EXPECT_EQ(find("OK").size(), 1u);

    for (unsigned i = 0; i < 10; ++i)
        gamefixture::addOnlineScore("far", 1000 - i);
    overlay();
    EXPECT_TRUE(find("Submit Online").empty());
    EXPECT_EQ(imagesOf(IMG_SLIMBUTTON).size(), 2u);  // replay and OK
    gamefixture::fall().displayedDamage = 992;
    overlay();
    EXPECT_EQ(find("Submit Online").size(), 1u);
}

TEST_F(OverlayTest, WorldOnlyScoreIsExplainedAndItsOutcomeShown) {
    const std::string note = "This score makes the world list, not your local list.";
    for (unsigned i = 0; i < 20; ++i)
        gTopScores->addScore(Score("mine", 9000 - 10 * i, 0.5, 0.1, 0.2));  // lowest 8810
    for (unsigned i = 0; i < 12; ++i)
        gamefixture::addOnlineScore("far", 5000 - 100 * i);  // rank 10: 4100

    gamefixture::fall().displayedDamage = 9500;  // a local score: no note
    setGameState(NameEntry);
    overlay();
    EXPECT_TRUE(find(note).empty());

    // 4500 beats the tenth online score but not the lowest local one, so the note explains that
    // only the world list takes it.
    gamefixture::fall().displayedDamage = 4500;
    setGameState(NameEntry);
    overlay();
    expectText(note, gFontSmall, 320, 220, FONT_CENTER_X, 1, 1, 0.6f, 0.9f);
    EXPECT_EQ(find("Submit Online").size(), 1u);

    SDL_Event ret{};
    ret.type = SDL_KEYDOWN;
    ret.key.keysym.sym = SDLK_RETURN;
    ret.key.keysym.unicode = 13;
    // Return with character code 13 ends name entry; with no local place, the round goes to
    // RoundOver and says so.
    commandCallback(&ret);
    ASSERT_EQ(gameState(), RoundOver);
    overlay();
    expectText("Your score did not make the local top scores list.", gFontSmall, 320, 110, FONT_CENTER_X, 1, 1, 0.6f,
               1);

    // The notice goes with the round.
    SDL_Event space{};
    space.type = SDL_KEYDOWN;
    space.key.keysym.sym = SDLK_SPACE;
    // Space starts the next round, and setGameState(RoundOver) alone does not bring the notice
    // back.
    commandCallback(&space);
    setGameState(RoundOver);
    overlay();
    EXPECT_TRUE(find("Your score did not make the local top scores list.").empty());
}

TEST_F(OverlayTest, SubmitBestIsNotOfferedForPlaceholders) {
    scoresVisible = true;
    worldScoresShown = true;
    // Loading with no score file gives the default table, and none of its entries can be
    // submitted.
    gTopScores->load();  // no file: the default table
    setGameState(RoundOver);
    overlay();
    EXPECT_EQ(find("Update Scores").size(), 1u);
    EXPECT_TRUE(find("Submit Best").empty());
    gTopScores->addScore(Score("Kim", 2500, 0.5, 0.1, 0.2));
    overlay();
    EXPECT_EQ(find("Submit Best").size(), 1u);
}

// --- Title sequence ----------------------------------------------------------

TEST_F(OverlayTest, IntroCoversTheScreenUntilSixtyNineSeconds) {
    setGameState(Intro);
    draws.clear();
    // drawIntro returns true while the intro still covers the screen. At 3 s the 256-wide logo is
    // centred, at x 320 − 128, at full alpha.
    EXPECT_TRUE(drawIntro(3000, false));
    std::vector<Draw> logo = imagesOf(IMG_LOGO);
    ASSERT_EQ(logo.size(), 1u);
    EXPECT_FLOAT_EQ(logo[0].a, 1);
    EXPECT_EQ(logo[0].x, 320 - 128);
    EXPECT_TRUE(imagesOf(IMG_SPLASH22).empty()) << "the picture is not drawn while wholly transparent";
    EXPECT_TRUE(find(VK_VERSION).empty()) << "the version is not drawn while wholly transparent (before 4 s)";
    EXPECT_EQ(gameState(), Intro);

    draws.clear();
    // Near the end, a call with the second argument false draws nothing and returns false. The
    // call with true draws the fading picture at half alpha.
    EXPECT_FALSE(drawIntro(69500, false));
    EXPECT_TRUE(draws.empty());
    EXPECT_FALSE(drawIntro(69500, true));  // the overlay's pass fades it out
    const std::vector<Draw> tile = imagesOf(IMG_SPLASH32);
    ASSERT_EQ(tile.size(), 1u);
    EXPECT_EQ(tile[0].x, 512);
    EXPECT_EQ(tile[0].y, 256);
    EXPECT_FLOAT_EQ(tile[0].a, 0.5f);
    const std::vector<Text> version = find(VK_VERSION);
    ASSERT_EQ(version.size(), 1u);
    EXPECT_FLOAT_EQ(version[0].a, 0.5f);  // fading out with the picture
    EXPECT_EQ(gameState(), Intro);

    draws.clear();
    // At 70 s the intro draws nothing and hands the game to Aiming.
    EXPECT_FALSE(drawIntro(70000, true));
    EXPECT_TRUE(draws.empty());
    EXPECT_EQ(gameState(), Aiming);
}

TEST_F(OverlayTest, IntroTextRisesAndFades) {
    setGameState(Intro);
    const int h = gFontSmall->height;
    for (uint32_t t : {6000u, 16000u, 30000u, 60000u}) {
        draws.clear();
        drawIntro(t, false);
        const std::vector<Text> drawn = texts();
        for (int i = 0; i < kIntroLineCount; ++i) {
            const float y = float(h * i) + 480.0f - float(t - 6000) * 0.025f;
            const float fade = smoothStep(220, 240, y) - smoothStep(400, 466, y);
            const std::string line = kIntroLines[i];
            if (line.empty())
                continue;
            bool found = false;
            for (const Text& x : drawn)
                if (x.text == line && x.y == int(y) && x.font == gFontSmall) {
                    found = true;
                    // Lines are right-aligned to x 592. Red and alpha follow the fade, and green
                    // stays 1.
                    EXPECT_EQ(x.x, 592 - gFontSmall->textWidth(line.c_str()));
                    EXPECT_FLOAT_EQ(x.r, fade);
                    EXPECT_FLOAT_EQ(x.g, 1);
                    EXPECT_FLOAT_EQ(x.a, fade);
                }
            EXPECT_EQ(found, t > 6000 && fade > 0.001f) << "line " << i << " at " << t;
            if (t > 6000 && fade > 0.001f) {
                EXPECT_GT(y, 220);
                EXPECT_LT(y, 466);
            }
        }
    }
}

TEST_F(OverlayTest, OverlayEndsWithTheIntroWhileItRuns) {
    setGameState(Intro);
    frameTime = 69500;
    overlay();
    ASSERT_FALSE(draws.empty());
    // While the intro runs, the overlay draws it last, so its version text is the final draw.
    EXPECT_EQ(draws.back().font, gFontMedium);  // the version, drawn last
    EXPECT_EQ(imagesOf(IMG_SPLASH11).size(), 1u);
}

// --- Graphics reload ----------------------------------------------------------

TEST_F(OverlayTest, ReloadEventRebuildsImagesAndFonts) {
    const GLuint bodyBefore = gImages[IMG_BODY].texture;
    // Records glyph 1's texture of each font in allFonts order, so the rebuild can be checked font
    // by font.
    GLuint glyphBefore[5];
    for (int i = 0; i < 5; ++i)
        glyphBefore[i] = (*allFonts[i])->glyphs[1].texture;
    skipNextStep = false;
    SDL_Event e{};
    e.type = SDL_USEREVENT;
    // A user event with code 1 makes commandCallback reload every texture. It also sets
    // skipNextStep.
    e.user.code = 1;
    commandCallback(&e);
    EXPECT_TRUE(skipNextStep);
    EXPECT_NE(gImages[IMG_BODY].texture, 0u);
    EXPECT_NE(gImages[IMG_BODY].texture, bodyBefore);
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE((*allFonts[i])->glyphs[1].texture, glyphBefore[i]) << i;
        EXPECT_NE((*allFonts[i])->glyphs[1].texture, 0u) << i;
    }
    // The layout is kept.
    EXPECT_EQ(gHudLayout.cameraButton.left, 588);
}

}  // namespace
