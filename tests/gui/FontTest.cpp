// Bitmap fonts: glyph scanning and cropping, widths, character mapping,
// placement flags, and glyphs drawn on screen.

#include "TestImages.h"

#include "gui/fontsys.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <string>

using namespace guitest;

namespace {

constexpr int kCell = 16;
constexpr int kDefaultCount = 101;

// Inked columns [first, last] of a cell, or first > last for a blank cell.
struct Ink {
    int first, last;
};

// A font image of cells cells, 16 pixels wide. Every cell is inked across
// its rows in the columns ink gives (cells without an entry stay blank).
// With alpha the ink is opaque black on transparent white, so only alpha
// tells ink; without alpha it is grey on black.
std::string writeFont(const std::string& name, int cells, const std::vector<std::pair<int, Ink>>& ink, bool withAlpha) {
    Picture picture(kCell, kCell * cells);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < kCell; ++x)
            picture.set(x, y, withAlpha ? 255 : 0, withAlpha ? 255 : 0, withAlpha ? 255 : 0, 0);
    for (const auto& [cell, columns] : ink)
        for (int y = cell * kCell + 2; y < (cell + 1) * kCell - 2; ++y)
            for (int x = columns.first; x <= columns.last; ++x)
                picture.set(x, y, withAlpha ? 0 : 90, withAlpha ? 0 : 90, withAlpha ? 0 : 90, 255);
    return writeTempFile(name, encodePng(picture, withAlpha));
}

// The default set's cells: space blank, '!' inked in column 0 only, 'A' in
// columns 3 to 9, 'B' in 2 to 12, and every other cell in 1 to 3 so that it
// is not blank.
std::vector<std::pair<int, Ink>> defaultInk() {
    std::vector<std::pair<int, Ink>> ink;
    for (int cell = 1; cell < kDefaultCount; ++cell) {
        Ink columns{1, 3};
        if (cell == '!' - ' ')
            columns = {0, 0};
        if (cell == 'A' - ' ')
            columns = {3, 9};
        if (cell == 'B' - ' ')
            columns = {2, 12};
        ink.push_back({cell, columns});
    }
    return ink;
}

class Fonts : public testing::Test {
protected:
    static void SetUpTestSuite() { openWindow(); }
};

TEST_F(Fonts, DefaultSetGlyphsAreScannedAndCropped) {
    for (bool withAlpha : {true, false}) {
        SCOPED_TRACE(withAlpha ? "alpha image" : "image without alpha");
        const std::string path =
            writeFont(withAlpha ? "font_alpha.png" : "font_rgb.png", kDefaultCount, defaultInk(), withAlpha);
        Font font(path.c_str());
        EXPECT_EQ(font.loaded, 1);
        EXPECT_EQ(font.charCount, unsigned(kDefaultCount));
        EXPECT_EQ(font.height, 16);
        EXPECT_EQ(font.spacing, 1);
        EXPECT_EQ(font.glyphs[' ' - ' '].width, 5) << "blank cell: a third of the cell";
        EXPECT_EQ(font.glyphs['!' - ' '].width, 1);
        EXPECT_EQ(font.glyphs['A' - ' '].width, 7);
        EXPECT_EQ(font.glyphs['A' - ' '].height, 16);
        EXPECT_NE(font.glyphs[kDefaultCount - 1].texture, 0u) << "the last glyph, Ö, exists";
        EXPECT_EQ(font.glyphs[kDefaultCount].texture, 0u);
        EXPECT_EQ(font.glyphs[kDefaultCount].width, 0);
        EXPECT_EQ(font.charMap[0xD6], kDefaultCount - 1);
        EXPECT_EQ(font.charMap[0xE5], 95);
    }
}

TEST_F(Fonts, TextWidthCountsGlyphsAndSpacing) {
    const std::string path = writeFont("font_width.png", kDefaultCount, defaultInk(), true);
    Font font(path.c_str());
    EXPECT_EQ(font.textWidth("AB"), 7 + 11 + 2);
    EXPECT_EQ(font.textWidth(""), 0);
    EXPECT_EQ(font.textWidth(nullptr), 0);
    // Bytes outside the set measure as its first glyph, the space.
    EXPECT_EQ(font.textWidth("\x01\xE9"), 2 * (5 + 1));
}

TEST_F(Fonts, CellCountAndCharacterSetDisagree) {
    // Ten cells, default set: characters past the tenth have no glyph.
    Font few(writeFont("font_few.png", 10, {{1, {0, 3}}}, true).c_str());
    EXPECT_EQ(few.glyphs[9].width, 5);
    EXPECT_EQ(few.textWidth("A"), 1);
    EXPECT_EQ(few.glyphs[10].texture, 0u);

    // Ten cells for a four-character set: only four glyphs are made.
    Font many(writeFont("font_many.png", 10, {{5, {0, 15}}}, true).c_str(), "0123");
    EXPECT_EQ(many.charCount, 4u);
    EXPECT_NE(many.glyphs[3].texture, 0u);
    EXPECT_EQ(many.glyphs[4].texture, 0u);
    EXPECT_EQ(many.glyphs[5].width, 0);
}

// Records where drawText puts each glyph.
struct Placed {
    const IMAGE* glyph;
    int x, y;
    float a;
};
std::vector<Placed> gPlaced;

void recordGlyph(const IMAGE& image, int x, int y, float, float, float, float a) {
    gPlaced.push_back({&image, x, y, a});
}

TEST_F(Fonts, FlagsPlaceTheTextAndCentringWins) {
    const std::string path = writeFont("font_flags.png", kDefaultCount, defaultInk(), true);
    Font font(path.c_str());
    font.setDrawImageFunc(recordGlyph);
    const int width = font.textWidth("AB");  // 20
    struct Case {
        int flags;
        int x, y;  // where the first glyph lands for the anchor (100, 200)
    };
    const Case cases[] = {
        {0, 100, 200},
        {FONT_CENTER_X, 100 - width / 2, 200},
        {FONT_RIGHT, 100 - width, 200},
        {FONT_CENTER_X | FONT_RIGHT, 100 - width / 2, 200},
        {FONT_CENTER_Y, 100, 200 - 8},
        {FONT_BOTTOM, 100, 200 - 16},
        {FONT_CENTER_Y | FONT_BOTTOM, 100, 200 - 8},
        {FONT_RIGHT | FONT_BOTTOM, 100 - width, 200 - 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        gPlaced.clear();
        font.drawText(100, 200, c.flags, "AB", 1, 1, 1, 0.25f);
        ASSERT_EQ(gPlaced.size(), 2u);
        EXPECT_EQ(gPlaced[0].glyph, &font.glyphs['A' - ' ']);
        EXPECT_EQ(gPlaced[0].x, c.x);
        EXPECT_EQ(gPlaced[0].y, c.y);
        EXPECT_EQ(gPlaced[1].x, c.x + 7 + 1);
        EXPECT_EQ(gPlaced[1].a, 0.25f);
    }
    gPlaced.clear();
    font.drawText(0, 0, 0, nullptr, 1, 1, 1, 1);
    EXPECT_TRUE(gPlaced.empty());
}

TEST_F(Fonts, NumbersFontDrawsUnknownCharactersAsZero) {
    std::vector<std::pair<int, Ink>> ink;
    for (int cell = 0; cell < 15; ++cell)
        ink.push_back({cell, {0, cell % 10}});
    Font numbers(writeFont("font_numbers.png", 15, ink, true).c_str(), "0123456789:.+-'");
    numbers.setDrawImageFunc(recordGlyph);
    gPlaced.clear();
    numbers.drawText(0, 0, 0, "x1-", 1, 1, 1, 1);
    ASSERT_EQ(gPlaced.size(), 3u);
    EXPECT_EQ(gPlaced[0].glyph, &numbers.glyphs[0]);
    EXPECT_EQ(gPlaced[1].glyph, &numbers.glyphs[1]);
    EXPECT_EQ(gPlaced[2].glyph, &numbers.glyphs[13]);
}

TEST_F(Fonts, GlyphsDrawCroppedOnScreenAndSurviveAReload) {
    const std::string path = writeFont("font_draw.png", kDefaultCount, defaultInk(), true);
    Font font(path.c_str());
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "first load" : "after loadGlyphs");
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        begin2D();
        // 'A' is black ink in cell columns 3..9, rows 2..13, on transparent
        // pixels: over a white backdrop the ink shows black, the rest white.
        glDisable(GL_TEXTURE_2D);
        glColor4f(1, 1, 1, 1);
        glRecti(90, 90, 140, 130);
        glEnable(GL_TEXTURE_2D);
        font.drawText(100, 100, 0, "AA", 1, 1, 1, 1);
        end2D();
        // The cropped glyph starts at x = 100 with its first inked column.
        EXPECT_EQ(pixelAt(100, 105).r, 0) << "ink of the first A";
        EXPECT_EQ(pixelAt(106, 105).r, 0);
        EXPECT_EQ(pixelAt(107, 105).r, 255) << "spacing column";
        EXPECT_EQ(pixelAt(108, 105).r, 0) << "second A right after";
        EXPECT_EQ(pixelAt(100, 101).r, 255) << "row 1 of the cell is blank";
        EXPECT_EQ(pixelAt(116, 105).r, 255) << "after the text";
        font.loadGlyphs();
    }
}

class FontsDeath : public Fonts {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FontsDeath, UnusableFontImagesEndTheProgram) {
    const std::string missing = testing::TempDir() + "vk_gui_no_font.png";
    EXPECT_EXIT(
        {
            openWindow();
            Font font(missing.c_str());
        },
        testing::ExitedWithCode(1), "Cannot load font image: .*vk_gui_no_font.png");

    Picture flat(16, 8);  // not one whole cell
    const std::string flatPath = writeTempFile("font_flat.png", encodePng(flat));
    EXPECT_EXIT(
        {
            openWindow();
            Font font(flatPath.c_str());
        },
        testing::ExitedWithCode(1), "No characters in font");

    const std::string onePath = writeFont("font_one.png", 1, {}, true);
    EXPECT_EXIT(
        {
            openWindow();
            Font font(onePath.c_str(), "");
        },
        testing::ExitedWithCode(1), "No characters in font");
}

}  // namespace
