// Decoding PNG and JPEG from memory: every PNG layout expanded to the bytes
// a general SDL loader makes of it, JPEG pixels pinned to the values libjpeg
// gave the game before, and damaged or hostile files refused without harm.

#include "TestImages.h"

#include "gui/ImageDecode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace guitest;

namespace {

struct SurfaceFree {
    void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};
using Surface = std::unique_ptr<SDL_Surface, SurfaceFree>;

Surface decode(const std::vector<uint8_t>& bytes) {
    return Surface(decodeImage(bytes.data(), bytes.size()));
}

// Every pixel as R, G, B, A through SDL's own reading of the surface format.
std::vector<uint8_t> rgbaOf(SDL_Surface* s) {
    std::vector<uint8_t> out;
    for (int y = 0; y < s->h; ++y)
        for (int x = 0; x < s->w; ++x) {
            const uint8_t* p = static_cast<const uint8_t*>(s->pixels) + y * s->pitch + x * s->format->BytesPerPixel;
            Uint32 value = 0;
            for (int i = s->format->BytesPerPixel - 1; i >= 0; --i)
                value = value << 8 | p[i];  // little-endian host, as the game's packages are built
            Uint8 r, g, b, a;
            SDL_GetRGBA(value, s->format, &r, &g, &b, &a);
            out.insert(out.end(), {r, g, b, a});
        }
    return out;
}

std::vector<uint8_t> readFixture(const std::string& name) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen((std::string(VK_GUI_FIXTURES) + "/" + name).c_str(), "rb");
    if (!f)
        return bytes;
    for (int c; (c = fgetc(f)) != EOF;)
        bytes.push_back(uint8_t(c));
    fclose(f);
    return bytes;
}

struct PngCase {
    const char* name;
    RawPng png;
    int bitsPerPixel;  // 24: RGB, 32: RGBA with per-pixel alpha
    std::vector<uint8_t> rgba;
};

RawPng rawPng(int w, int h, int depth, int colourType, std::vector<uint8_t> scanlines,
              std::vector<uint8_t> palette = {}, std::vector<uint8_t> transparency = {}, bool interlaced = false) {
    RawPng png;
    png.width = w;
    png.height = h;
    png.depth = depth;
    png.colourType = colourType;
    png.scanlines = std::move(scanlines);
    png.palette = std::move(palette);
    png.transparency = std::move(transparency);
    png.interlaced = interlaced;
    return png;
}

TEST(ImageDecode, EveryPngLayoutBecomesRgbOrRgba) {
    const std::vector<uint8_t> palette = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    const PngCase cases[] = {
        {"grey, 8 bits", rawPng(2, 1, 8, 0, {0, 0x40, 0xC8}), 24, {0x40, 0x40, 0x40, 255, 0xC8, 0xC8, 0xC8, 255}},
        {"grey, 1 bit", rawPng(3, 1, 1, 0, {0, 0xA0}), 24, {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
        {"grey, 4 bits", rawPng(2, 1, 4, 0, {0, 0x5A}), 24, {0x55, 0x55, 0x55, 255, 0xAA, 0xAA, 0xAA, 255}},
        {"grey, 16 bits: the high byte", rawPng(1, 1, 16, 0, {0, 0x12, 0xFF}), 24, {0x12, 0x12, 0x12, 255}},
        {"RGB, 16 bits", rawPng(1, 1, 16, 2, {0, 0xAB, 0xCD, 0x12, 0x34, 0xFF, 0x00}), 24, {0xAB, 0x12, 0xFF, 255}},
        {"palette, 2 bits",
         rawPng(3, 1, 2, 3, {0, 0x84}, palette),
         24,
         {70, 80, 90, 255, 10, 20, 30, 255, 40, 50, 60, 255}},
        {"palette with partial transparency",
         rawPng(2, 1, 8, 3, {0, 1, 0}, palette, {0xFF, 0x80}),
         32,
         {40, 50, 60, 0x80, 10, 20, 30, 255}},
        {"palette with one transparent entry",
         rawPng(2, 1, 8, 3, {0, 0, 1}, palette, {0x00}),
         32,
         {10, 20, 30, 0, 40, 50, 60, 255}},
        {"grey with alpha", rawPng(1, 1, 8, 4, {0, 0x30, 0x90}), 32, {0x30, 0x30, 0x30, 0x90}},
        {"RGB with a transparent colour",
         rawPng(2, 1, 8, 2, {0, 10, 20, 30, 11, 20, 30}, {}, {0, 10, 0, 20, 0, 30}),
         32,
         {10, 20, 30, 0, 11, 20, 30, 255}},
        {"grey with a transparent level", rawPng(2, 1, 8, 0, {0, 7, 8}, {}, {0, 7}), 32, {7, 7, 7, 0, 8, 8, 8, 255}},
        // Adam7 on 2 x 2: pass 1 holds (0, 0), pass 6 (1, 0), pass 7 the
        // second row.
        {"RGBA, interlaced",
         rawPng(2, 2, 8, 6, {0, 1, 2, 3, 4, 0, 5, 6, 7, 8, 0, 9, 10, 11, 12, 13, 14, 15, 16}, {}, {}, true),
         32,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    };
    for (const PngCase& c : cases) {
        SCOPED_TRACE(c.name);
        Surface s = decode(encodePng(c.png));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->w, c.png.width);
        EXPECT_EQ(s->h, c.png.height);
        EXPECT_EQ(s->format->BitsPerPixel, c.bitsPerPixel);
        EXPECT_EQ(s->format->palette, nullptr);
        // Per-pixel alpha is what the font scanner and the texture copy go by.
        EXPECT_EQ(bool(s->flags & SDL_SRCALPHA), c.bitsPerPixel == 32);
        EXPECT_FALSE(s->flags & SDL_SRCCOLORKEY);
        EXPECT_EQ(rgbaOf(s.get()), c.rgba);
    }
}

TEST(ImageDecode, JpegPixelsAreTheOnesTheGameAlwaysShowed) {
    // Written by libjpeg at quality 80 (colour: a 16 x 16 gradient with a
    // 4-pixel check in blue, chroma halved both ways, so the upsampling shows;
    // the progressive file holds the same coefficients). The values are what
    // the game's earlier loader made of them.
    struct JpegCase {
        const char* file;
        int size;
        uint32_t crc;                                                  // of all pixels as R, G, B, A rows
        std::vector<std::pair<std::pair<int, int>, uint32_t>> pixels;  // (x, y) -> 0xRRGGBBAA
    };
    const JpegCase cases[] = {
        {"colour.jpg",
         16,
         0x4329ec5c,
         {{{0, 0}, 0x01001bff},
          {{5, 0}, 0x4c00d2ff},
          {{15, 0}, 0xed0cd2ff},
          {{0, 9}, 0x099721ff},
          {{5, 9}, 0x5197dfff},
          {{15, 15}, 0xfff82cff}}},
        {"progressive.jpg", 16, 0x4329ec5c, {{{5, 9}, 0x5197dfff}}},
        {"grey.jpg", 8, 0x857582dd, {{{0, 0}, 0x000000ff}, {{1, 0}, 0x111111ff}, {{7, 7}, 0xa8a8a8ff}}},
    };
    for (const JpegCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> bytes = readFixture(c.file);
        ASSERT_FALSE(bytes.empty());
        Surface s = decode(bytes);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->w, c.size);
        EXPECT_EQ(s->h, c.size);
        EXPECT_EQ(s->format->BitsPerPixel, 24);
        EXPECT_FALSE(s->flags & SDL_SRCALPHA);
        const std::vector<uint8_t> rgba = rgbaOf(s.get());
        EXPECT_EQ(crc32(0, rgba.data(), uInt(rgba.size())), c.crc);
        for (const auto& [at, expected] : c.pixels) {
            const uint8_t* p = &rgba[(size_t(at.second) * c.size + at.first) * 4];
            EXPECT_EQ(uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3], expected)
                << "pixel (" << at.first << ", " << at.second << ")";
        }
    }
}

// A whole, sound BMP file as SDL writes it.
std::vector<uint8_t> bmpFile() {
    std::vector<uint8_t> bytes;
    SDL_Surface* picture = SDL_CreateRGBSurface(SDL_SWSURFACE, 3, 2, 24, 0xFF, 0xFF00, 0xFF0000, 0);
    const std::string path = testing::TempDir() + "vk_gui_decode.bmp";
    const bool saved = SDL_SaveBMP(picture, path.c_str()) == 0;
    SDL_FreeSurface(picture);
    if (FILE* f = saved ? fopen(path.c_str(), "rb") : nullptr) {
        for (int c; (c = fgetc(f)) != EOF;)
            bytes.push_back(uint8_t(c));
        fclose(f);
    }
    return bytes;
}

// Writes v as 4 big-endian bytes at bytes[at].
void putU32At(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = uint8_t(v >> (24 - 8 * i));
}

// A PNG whose header claims w x h (its CRC mended so only the size is wrong).
std::vector<uint8_t> pngClaiming(uint32_t w, uint32_t h) {
    std::vector<uint8_t> png = encodePng(rawPng(1, 1, 8, 6, {0, 1, 2, 3, 4}));
    putU32At(png, 16, w);
    putU32At(png, 20, h);
    putU32At(png, 29, uint32_t(crc32(0, &png[12], 17)));  // type and body of IHDR
    return png;
}

// A JPEG whose frame header claims w x h.
std::vector<uint8_t> jpegClaiming(uint16_t w, uint16_t h) {
    std::vector<uint8_t> jpeg = readFixture("grey.jpg");
    for (size_t i = 0; i + 8 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // baseline frame: length, precision, height, width
            jpeg[i + 5] = uint8_t(h >> 8), jpeg[i + 6] = uint8_t(h);
            jpeg[i + 7] = uint8_t(w >> 8), jpeg[i + 8] = uint8_t(w);
            break;
        }
    return jpeg;
}

TEST(ImageDecode, DamagedAndHostileFilesAreRefusedQuietly) {
    const std::vector<uint8_t> good = encodePng(rawPng(2, 1, 8, 0, {0, 0x40, 0xC8}));
    std::vector<uint8_t> badCrc = good;
    badCrc[29] ^= 0xFF;  // IHDR's CRC
    std::vector<uint8_t> badPixels = good;
    badPixels[good.size() - 20] ^= 0x55;  // inside the compressed pixels
    const std::vector<uint8_t> jpeg = readFixture("colour.jpg");
    ASSERT_FALSE(jpeg.empty());
    const std::vector<uint8_t> bmp = bmpFile();
    ASSERT_GT(bmp.size(), 54u);
    // SDL's BMP reader takes any size the header claims; the decoder does not.
    auto bmpClaiming = [&bmp](int32_t w, int32_t h) {
        std::vector<uint8_t> bytes = bmp;
        for (int i = 0; i < 4; ++i) {
            bytes[18 + i] = uint8_t(uint32_t(w) >> (8 * i));
            bytes[22 + i] = uint8_t(uint32_t(h) >> (8 * i));
        }
        return bytes;
    };
    auto bmpOfDepth = [&bmp](uint16_t bits) {
        std::vector<uint8_t> bytes = bmp;
        bytes[28] = uint8_t(bits), bytes[29] = uint8_t(bits >> 8);
        return bytes;
    };

    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"nothing", {}},
        {"text", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}},
        {"PNG signature alone", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
        {"PNG cut in its header", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
        {"PNG cut in its pixels", std::vector<uint8_t>(good.begin(), good.end() - 20)},
        {"PNG with a bad header checksum", badCrc},
        {"PNG with damaged pixels", badPixels},
        {"PNG of 0 x 1", pngClaiming(0, 1)},
        {"PNG wider than the limit", pngClaiming(kMaxImageSide + 1, 1)},
        {"PNG taller than the limit", pngClaiming(1, kMaxImageSide + 1)},
        {"PNG of too many pixels", pngClaiming(kMaxImageSide, kMaxImageSide)},
        {"PNG of 2^31 x 2^31", pngClaiming(0x7FFFFFFF, 0x7FFFFFFF)},
        {"JPEG start marker alone", {0xFF, 0xD8, 0xFF}},
        {"JPEG cut in its header", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 100)},
        {"JPEG wider than the limit", jpegClaiming(kMaxImageSide + 1, 8)},
        {"JPEG of too many pixels", jpegClaiming(8000, 8000)},
        {"JPEG of 0 x 8", jpegClaiming(0, 8)},
        {"BMP signature alone", {'B', 'M'}},
        {"BMP cut in its header", std::vector<uint8_t>(bmp.begin(), bmp.begin() + 20)},
        {"BMP wider than the limit", bmpClaiming(kMaxImageSide + 1, 1)},
        {"BMP of too many pixels", bmpClaiming(kMaxImageSide, -kMaxImageSide)},
        {"BMP of 0 x 2", bmpClaiming(0, 2)},
        {"BMP of 3 x -2^31", bmpClaiming(3, INT32_MIN)},
        {"BMP of 6144 bits a pixel (SDL makes a surface of 0 bytes a pixel)", bmpOfDepth(6144)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.bytes), nullptr);
    }
    EXPECT_EQ(decodeImage(nullptr, 10), nullptr);
    EXPECT_NE(decode(good), nullptr) << "the unharmed file still decodes";
    Surface fromBmp = decode(bmp);
    ASSERT_NE(fromBmp, nullptr) << "a sound BMP, as a general loader reads it, still decodes";
    EXPECT_EQ(fromBmp->w, 3);
    EXPECT_EQ(fromBmp->h, 2);
}

TEST(ImageDecode, JpegCutInItsPixelsShowsWhatArrived) {
    // libjpeg fills what is missing with grey and says so only as a warning,
    // which stays off the console: a damaged splash still shows.
    const std::vector<uint8_t> jpeg = readFixture("colour.jpg");
    ASSERT_GT(jpeg.size(), 500u);
    testing::internal::CaptureStderr();
    Surface s = decode(std::vector<uint8_t>(jpeg.begin(), jpeg.end() - 30));  // the scan starts at byte 609
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->w, 16);
}

}  // namespace
