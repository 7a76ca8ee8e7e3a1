// The content archive holds every picture, font, icon and model entry the
// game reads, each decodable and shaped for the 640 x 480 layout built on it.

#include <SDL/SDL.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "ArchiveFixture.h"
#include "gui/ImageDecode.h"
#include "model/Model.h"

namespace {

using contenttest::readEntry;

struct SurfaceFree {
    void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
using Surface = std::unique_ptr<SDL_Surface, SurfaceFree>;

// Decodes an entry the way the game does: its own decoder from memory, or
// SDL's BMP reader for the icon.
Surface decode(const std::string& name, bool bitmap = false) {
    std::vector<unsigned char> bytes = readEntry(name);
    if (bytes.empty())
        return nullptr;
    if (bitmap)
        return Surface(SDL_LoadBMP_RW(SDL_RWFromMem(bytes.data(), int(bytes.size())), 1));
    return Surface(decodeImage(bytes.data(), bytes.size()));
}

struct Rgba {
    Uint8 r, g, b, a;
};

Rgba pixelAt(SDL_Surface* s, int x, int y) {
    const Uint8* p = static_cast<const Uint8*>(s->pixels) + y * s->pitch + x * s->format->BytesPerPixel;
    Uint32 value = 0;
    switch (s->format->BytesPerPixel) {
    case 1:
        value = *p;
        break;
    case 2:
        value = *reinterpret_cast<const Uint16*>(p);
        break;
    case 3:
        value = Uint32(p[0]) | Uint32(p[1]) << 8 | Uint32(p[2]) << 16;
        break;
    default:
        value = *reinterpret_cast<const Uint32*>(p);
        break;
    }
    Rgba c;
    SDL_GetRGBA(value, s->format, &c.r, &c.g, &c.b, &c.a);
    return c;
}

// A bitmap font read as the game reads it: glyph i is cell i of the column,
// cropped to the columns holding a non-zero alpha; a blank cell is w / 3 wide.
class ScannedFont {
public:
    ScannedFont(const std::string& name, const std::string& chars) : mChars(chars), mSurface(decode(name)) {
        if (!mSurface)
            return;
        mCell = mSurface->w;
        const int count = std::min<int>(int(chars.size()), mSurface->h / mCell);
        for (int i = 0; i < count; ++i) {
            int minX = mCell, maxX = 0;
            for (int y = i * mCell; y < (i + 1) * mCell; ++y)
                for (int x = 0; x < mCell; ++x)
                    if (pixelAt(mSurface.get(), x, y).a) {
                        minX = std::min(minX, x);
                        maxX = std::max(maxX, x);
                    }
            mWidths.push_back(maxX < minX ? mCell / 3 : maxX - minX + 1);
        }
    }
    bool loaded() const { return mSurface != nullptr; }
    int height() const { return mCell; }
    int textWidth(const std::string& text) const {
        int width = 0;
        for (char c : text) {
            const size_t at = mChars.find(c);
            const size_t i = at == std::string::npos ? 0 : at;
            width += (i < mWidths.size() ? mWidths[i] : 0) + 1;
        }
        return width;
    }

private:
    std::string mChars;
    Surface mSurface;
    int mCell = 0;
    std::vector<int> mWidths;
};

std::string defaultCharset() {
    std::string set;
    for (int c = 32; c <= 126; ++c)
        set += char(c);
    return set + "\xE5\xE4\xF6\xC5\xC4\xD6";
}
const char* const kNumbersCharset = "0123456789:.+-'";

TEST(ContentArchive, HoldsEveryEntryTheGameReads) {
    ASSERT_NE(contenttest::contentArchive(), nullptr) << "bin/vortenhalsko.dat missing: build the content target";
    std::vector<std::string> names = {"data/veve.jm", "data/icon.bmp", contenttest::kMusicName};
    for (const auto* list : {&contenttest::kImageNames, &contenttest::kFontNames, &contenttest::kSampleNames})
        names.insert(names.end(), list->begin(), list->end());
    for (const std::string& name : names)
        EXPECT_GT(contenttest::contentArchive()->getFileSize(name.c_str()), 0) << name;
}

TEST(ContentArchive, PacksTheFiguresModelFileUnchanged) {
    std::ifstream source(VK_CONTENT_MODEL_SOURCE, std::ios::binary);
    ASSERT_TRUE(source) << VK_CONTENT_MODEL_SOURCE;
    const std::vector<unsigned char> expected((std::istreambuf_iterator<char>(source)),
                                              std::istreambuf_iterator<char>());
    EXPECT_EQ(readEntry("data/veve.jm"), expected);
}

TEST(ContentImages, DecodeAtTheSizesTheLayoutIsBuiltOn) {
    const struct {
        const char* name;
        int width, height;
    } cases[] = {
        {"data/ruuk.png", 92, 30},       {"data/ruuklogo.jpg", 360, 200},    {"data/body.png", 156, 256},
        {"data/camera.png", 44, 44},     {"data/squarebutton.png", 56, 44},  {"data/slimbutton.png", 104, 34},
        {"data/bigbutton.png", 104, 40}, {"data/circle.png", 44, 44},        {"data/music.png", 28, 28},
        {"data/sound.png", 28, 28},      {"data/hiscorefield.png", 240, 34}, {"data/splash11.jpg", 256, 256},
        {"data/splash21.jpg", 256, 256}, {"data/splash31.jpg", 256, 256},    {"data/splash12.jpg", 256, 256},
        {"data/splash22.jpg", 256, 256}, {"data/splash32.jpg", 256, 256},    {"data/musicoff.png", 28, 28},
        {"data/soundoff.png", 28, 28},
    };
    EXPECT_EQ(std::size(cases), contenttest::kImageNames.size());
    for (const auto& c : cases) {
        Surface s = decode(c.name);
        ASSERT_NE(s, nullptr) << c.name;
        EXPECT_EQ(s->w, c.width) << c.name;
        EXPECT_EQ(s->h, c.height) << c.name;
    }
    Surface icon = decode("data/icon.bmp", true);
    ASSERT_NE(icon, nullptr) << SDL_GetError();
    EXPECT_EQ(icon->w, 32);
    EXPECT_EQ(icon->h, 32);
}

// Every picture and font exactly as the game has shown it since its art was
// made: the checksum of all its pixels as R, G, B, A rows, taken when the
// game still decoded them with a general-purpose loader. A change here is a
// change players see; if the art was changed on purpose, look at it, then
// update the value.
TEST(ContentImages, DecodeToThePixelsTheGameAlwaysShowed) {
    const struct {
        const char* name;
        uint32_t crc;
    } cases[] = {
        {"data/ruuk.png", 0x0171bacd},      {"data/ruuklogo.jpg", 0x50039bfe},     {"data/body.png", 0x331f2287},
        {"data/camera.png", 0xfb500d9b},    {"data/squarebutton.png", 0x767c5dc7}, {"data/slimbutton.png", 0x82e865c8},
        {"data/bigbutton.png", 0x5980cf0e}, {"data/circle.png", 0x66b98427},       {"data/music.png", 0xf4402784},
        {"data/sound.png", 0x764cd12e},     {"data/hiscorefield.png", 0xea8d37d0}, {"data/splash11.jpg", 0x72459960},
        {"data/splash21.jpg", 0xedba07b4},  {"data/splash31.jpg", 0x5992f0e0},     {"data/splash12.jpg", 0x895b4172},
        {"data/splash22.jpg", 0x11228479},  {"data/splash32.jpg", 0x0f08ce5e},     {"data/musicoff.png", 0xf2176757},
        {"data/soundoff.png", 0x7ca3ef86},  {"data/fontreg.png", 0x45b06a5c},      {"data/fontmed.png", 0x7e14982a},
        {"data/fontbold.png", 0x700eda8d},  {"data/fontsmall.png", 0x960baa0e},    {"data/fontsnum.png", 0x66e11ed7},
    };
    EXPECT_EQ(std::size(cases), contenttest::kImageNames.size() + contenttest::kFontNames.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Surface s = decode(c.name);
        ASSERT_NE(s, nullptr);
        std::vector<Uint8> rgba;
        for (int y = 0; y < s->h; ++y)
            for (int x = 0; x < s->w; ++x) {
                const Rgba p = pixelAt(s.get(), x, y);
                rgba.insert(rgba.end(), {p.r, p.g, p.b, p.a});
            }
        EXPECT_EQ(crc32(0, rgba.data(), uInt(rgba.size())), c.crc);
    }
}

TEST(ContentImages, EveryDiagramPointFallsOnTheFigure) {
    Surface body = decode("data/body.png");
    ASSERT_NE(body, nullptr);
    for (const BodyPartInfo& part : kBodyPartTable) {
        ASSERT_LT(part.diagramX, body->w) << part.name;
        ASSERT_LT(part.diagramY, body->h) << part.name;
        EXPECT_GE(pixelAt(body.get(), part.diagramX, part.diagramY).a, 200) << part.name;
    }
    // Between the figure's parts the diagram is see-through.
    EXPECT_EQ(pixelAt(body.get(), 78, 200).a, 0) << "between the legs";
    EXPECT_EQ(pixelAt(body.get(), 2, 2).a, 0) << "corner";
}

TEST(ContentImages, TitlePictureIsAnIllustrationNotAFill) {
    std::set<Uint32> colours;
    for (const std::string& name : contenttest::kImageNames) {
        if (name.rfind("data/splash", 0) != 0)
            continue;
        Surface tile = decode(name);
        ASSERT_NE(tile, nullptr);
        for (int y = 0; y < tile->h; y += 2)
            for (int x = 0; x < tile->w; x += 2) {
                const Rgba c = pixelAt(tile.get(), x, y);
                colours.insert(Uint32(c.r >> 3) << 10 | Uint32(c.g >> 3) << 5 | Uint32(c.b >> 3));
            }
    }
    // A flat fill or a gradient has a few dozen colours at 5 bits per channel.
    EXPECT_GT(colours.size(), 400u);
}

// A switched-off toggle must look off next to its live picture as the game
// draws them (on tinted 0.7, off as it is): clearly dimmer overall, and
// crossed by a stroke from corner to corner where the live one is clear.
TEST(ContentImages, OffTogglesReadAsOff) {
    for (const char* base : {"music", "sound"}) {
        SCOPED_TRACE(base);
        Surface on = decode(std::string("data/") + base + ".png");
        Surface off = decode(std::string("data/") + base + "off.png");
        ASSERT_NE(on, nullptr);
        ASSERT_NE(off, nullptr);
        auto light = [](SDL_Surface* s, double tint) {
            double sum = 0;
            for (int y = 0; y < s->h; ++y)
                for (int x = 0; x < s->w; ++x) {
                    const Rgba c = pixelAt(s, x, y);
                    sum += tint * (c.r + c.g + c.b) / 3.0 * c.a / 255.0;
                }
            return sum;
        };
        EXPECT_LT(light(off.get(), 1.0), 0.8 * light(on.get(), 0.7));
        int struck = 0, clearOn = 0;
        for (int i = 6; i <= 21; ++i) {
            struck += pixelAt(off.get(), i, 27 - i).a > 200;
            clearOn += pixelAt(on.get(), i, 27 - i).a < 200;
        }
        EXPECT_GE(struck, 15) << "the stroke runs across the whole picture";
        EXPECT_GE(clearOn, 3) << "the live picture has no such stroke";
    }
}

TEST(ContentFonts, HoldOneWholeWhiteCellPerCharacter) {
    for (const std::string& name : contenttest::kFontNames) {
        const std::string chars = name == "data/fontsnum.png" ? kNumbersCharset : defaultCharset();
        Surface s = decode(name);
        ASSERT_NE(s, nullptr) << name;
        EXPECT_TRUE(s->flags & SDL_SRCALPHA) << name << " needs per-pixel alpha";
        const int w = s->w;
        EXPECT_EQ(s->h % w, 0) << name << ": a partial cell";
        EXPECT_EQ(size_t(s->h / w), chars.size()) << name;
        SDL_LockSurface(s.get());
        for (size_t i = 0; i < chars.size() && int(i + 1) * w <= s->h; ++i) {
            int inked = 0, coloured = 0;
            for (int y = int(i) * w; y < int(i + 1) * w; ++y)
                for (int x = 0; x < w; ++x) {
                    const Rgba c = pixelAt(s.get(), x, y);
                    if (c.a > 32)
                        ++inked;
                    if (c.a && (c.r != 255 || c.g != 255 || c.b != 255))
                        ++coloured;
                }
            if (chars[i] == ' ') {
                EXPECT_EQ(inked, 0) << name << ": the space cell is not blank";
            } else {
                EXPECT_GT(inked, 0) << name << ": no glyph for '" << chars[i] << "' (cell " << i << ")";
            }
            EXPECT_EQ(coloured, 0) << name << ": cell " << i << " is not white, so tints would be off";
        }
        SDL_UnlockSurface(s.get());
    }
}

TEST(ContentLayout, LabelsFitTheirButtonsAndTheScreen) {
    const ScannedFont small("data/fontsmall.png", defaultCharset()), medium("data/fontmed.png", defaultCharset());
    const ScannedFont regular("data/fontreg.png", defaultCharset()), bold("data/fontbold.png", defaultCharset());
    ASSERT_TRUE(small.loaded() && medium.loaded() && regular.loaded() && bold.loaded());
    Surface square = decode("data/squarebutton.png"), slim = decode("data/slimbutton.png");
    Surface big = decode("data/bigbutton.png"), camera = decode("data/camera.png");
    Surface field = decode("data/hiscorefield.png");
    ASSERT_TRUE(square && slim && big && camera && field);

    // Two lines of the small font, 6 px above and below the centre.
    for (SDL_Surface* button : {square.get(), slim.get()})
        EXPECT_LE(12 + small.height(), button->h - 4);
    for (const char* label : {"Top", "Scores"})
        EXPECT_LE(small.textWidth(label), square->w - 8) << label;
    for (const char* label : {"Replay", "Update Scores", "Submit Best", "Local Score", "Local Scores", "Online Scores",
                              "Submit Online", "OK"})
        EXPECT_LE(small.textWidth(label), slim->w - 8) << label;
    for (const char* label : {"Dismount", "Reset"})
        EXPECT_LE(medium.textWidth(label), big->w - 8) << label;
    EXPECT_LE(medium.height(), big->h - 8);
    EXPECT_LE(10 + small.height() + 4, field->h) << "the name must sit inside its field";
    EXPECT_LE(medium.textWidth("Please enter your name for the top scores list:"), 620);

    // The bottom-right stack, placed as the overlay places it.
    const int cameraLeft = 636 - camera->w, scoresLeft = cameraLeft - square->w - 4;
    EXPECT_LE(scoresLeft + big->w, 640) << "the Dismount button runs off the screen";
    EXPECT_LE(scoresLeft + slim->w, 640) << "the Replay button runs off the screen";
    // The total damage reads "Total Damage: " to the left of x = 426 and the
    // number to its right; a five-digit score must clear the buttons.
    const int totalX = 2 * 640 / 3;
    EXPECT_LE(regular.textWidth("Total Damage: "), totalX);
    EXPECT_LT(totalX + bold.textWidth("99999"), scoresLeft);
    EXPECT_LE(bold.height(), 44);
    // The title lines at the top left must not overlap.
    EXPECT_LE(medium.height(), 24);
}

}  // namespace
