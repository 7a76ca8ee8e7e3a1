// Images: decoding from disk and from the archive, textures padded to powers
// of two, the 17-entry table, and quads drawn in 2D mode.

#include "TestImages.h"

#include "archive/Archive.h"
#include "archive/Filters.h"
#include "gui/Images.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace guitest;

namespace {

class Images : public testing::Test {
protected:
    // The whole suite shares one OpenGL window, opened before its first test; openWindow returns
    // at once if a video surface already exists.
    static void SetUpTestSuite() { openWindow(); }
};

// Reads the whole level-0 image of a texture back as RGBA.
std::vector<uint8_t> readTexture(GLuint texture, int& w, int& h) {
    // Level 0 is the only level read, and its size is asked of GL, so w and h report the padded
    // texture size rather than the picture size.
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    std::vector<uint8_t> pixels(size_t(w) * h * 4);
    // With a pack alignment of 1, rows come back tightly packed, so the buffer of w * h * 4 bytes
    // holds them with no gaps.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

// Index into a tightly packed RGBA buffer, row-major; for example (99, 29) in a 128-wide texture
// starts at byte (29 * 128 + 99) * 4 = 15244.
const uint8_t* texel(const std::vector<uint8_t>& pixels, int w, int x, int y) {
    return &pixels[(size_t(y) * w + x) * 4];
}

TEST_F(Images, TextureIsPaddedToPowersOfTwo) {
    Picture picture(100, 30);
    picture.set(0, 0, 255, 0, 0);
    picture.set(99, 29, 0, 0, 255);
    // The PNG is encoded without alpha, so every picture pixel reads back with alpha 255, while
    // the padding added by makeTexture reads back with alpha 0.
    SDL_Surface* surface = loadSurface(writeTempFile("100x30.png", encodePng(picture, false)).c_str(), nullptr);
    ASSERT_NE(surface, nullptr);

    IMAGE image;
    image.width = 7;  // makeTexture leaves the size alone
    const GLuint texture = makeTexture(surface, image);
    SDL_FreeSurface(surface);
    ASSERT_NE(texture, 0u);
    // The texture coordinates cover only the picture part of the padded texture: 100 / 128 =
    // 0.78125 across and 30 / 32 = 0.9375 down.
    EXPECT_EQ(image.u0, 0.0f);
    EXPECT_EQ(image.v0, 0.0f);
    EXPECT_EQ(image.u1, 0.78125f);
    EXPECT_EQ(image.v1, 0.9375f);
    EXPECT_EQ(image.width, 7);

    int w = 0, h = 0;
    const auto pixels = readTexture(texture, w, h);
    // 100 rounds up to the next power of two, 128, and 30 rounds up to 32.
    ASSERT_EQ(w, 128);
    ASSERT_EQ(h, 32);
    const uint8_t* corner = texel(pixels, w, 0, 0);
    EXPECT_EQ(std::vector<int>(corner, corner + 4), std::vector<int>({255, 0, 0, 255}));
    const uint8_t* last = texel(pixels, w, 99, 29);
    EXPECT_EQ(std::vector<int>(last, last + 4), std::vector<int>({0, 0, 255, 255}));
    EXPECT_EQ(texel(pixels, w, 100, 0)[3], 0) << "padding is transparent";
    EXPECT_EQ(texel(pixels, w, 0, 30)[3], 0);
}

TEST_F(Images, AlphaIsCopiedNotBlendedAndTheSourceKeepsItsFlags) {
    Picture picture(4, 4);
    picture.set(1, 1, 200, 100, 50, 128);
    SDL_Surface* surface = loadSurface(writeTempFile("alpha.png", encodePng(picture)).c_str(), nullptr);
    ASSERT_NE(surface, nullptr);
    // A PNG with an alpha channel loads as a surface carrying SDL_SRCALPHA, which is the flag
    // makeTexture must hand back unchanged.
    ASSERT_TRUE(surface->flags & SDL_SRCALPHA);

    IMAGE image;
    const GLuint texture = makeTexture(surface, image);
    EXPECT_TRUE(surface->flags & SDL_SRCALPHA) << "source alpha restored";
    SDL_FreeSurface(surface);

    int w = 0, h = 0;
    const auto pixels = readTexture(texture, w, h);
    const uint8_t* p = texel(pixels, w, 1, 1);
    EXPECT_EQ(std::vector<int>(p, p + 4), std::vector<int>({200, 100, 50, 128}));
    // 4 x 4 is already a power of two, so nothing is padded and the texture coordinates reach the
    // full width.
    EXPECT_EQ(image.u1, 1.0f);
}

TEST_F(Images, RectangleBecomesItsOwnTexture) {
    Picture picture(16, 48);
    picture.set(3, 20, 0, 255, 0);
    SDL_Surface* surface = loadSurface(writeTempFile("rect.png", encodePng(picture)).c_str(), nullptr);
    ASSERT_NE(surface, nullptr);
    IMAGE image;
    // The rectangle is x 3, y 16, 5 wide and 16 high: its width pads to 8, giving u1 = 5 / 8, and
    // its height needs no padding, giving v1 = 1.
    SDL_Rect rect = {3, 16, 5, 16};
    const GLuint texture = makeTexture(surface, image, &rect);
    SDL_FreeSurface(surface);
    EXPECT_EQ(image.u1, 5.0f / 8.0f);
    EXPECT_EQ(image.v1, 1.0f);
    int w = 0, h = 0;
    const auto pixels = readTexture(texture, w, h);
    EXPECT_EQ(w, 8);
    // The rectangle's origin (3, 16) becomes texel (0, 0), so picture pixel (3, 20) lands 4 rows
    // down in column 0.
    EXPECT_EQ(texel(pixels, w, 0, 4)[1], 255) << "pixel (3, 20) lands at (0, 4)";
}

// Three inputs must each give a null surface from the loaders: a null path, a file that does not
// exist, and a file whose bytes are no image.
TEST_F(Images, LoadSurfaceFailsCleanly) {
    EXPECT_EQ(loadSurface(nullptr, nullptr), nullptr);
    EXPECT_EQ(loadSurface((testing::TempDir() + "vk_gui_missing.png").c_str(), nullptr), nullptr);
    const std::string junk = writeTempFile("junk.png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i'});
    EXPECT_EQ(loadSurface(junk.c_str(), nullptr), nullptr);
    EXPECT_EQ(loadBitmapSurface(junk.c_str(), nullptr), nullptr);
}

// An archive with every gImages entry (a w x h picture of a colour each),
// leaving out the names in skip.
std::string writeImageArchive(const std::string& name, const char* skip = nullptr) {
    // Entry i is (10 + i) x (20 + 2 * i) pixels, so each table entry has a different size, and
    // LoadsTheTableFromTheArchive can check which file went where.
    const std::string path = testing::TempDir() + "vk_gui_" + name;
    CFLArchiveWriter* writer = CFLArchiveWriter::create(path.c_str());
    EXPECT_NE(writer, nullptr);
    for (int i = 0; i < IMG_COUNT; ++i) {
        if (skip && std::string(skip) == kImageFiles[i])
            continue;
        Picture picture(10 + i, 20 + 2 * i);
        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x)
                picture.set(x, y, uint8_t(i * 10), 200, 100);
        // The table's JPEG names hold PNG data here: the decoder goes by content.
        const auto png = encodePng(picture);
        writer->addFile(kImageFiles[i], png.data(), uint32_t(png.size()), kFilterZlib);
    }
    // A 32 x 32, 24-bit surface has 3072 bytes of pixels, so its BMP file fits in the 4096-byte
    // buffer read back below; the resize keeps only the bytes fread returned.
    SDL_Surface* icon = SDL_CreateRGBSurface(SDL_SWSURFACE, 32, 32, 24, 0xFF, 0xFF00, 0xFF0000, 0);
    SDL_RWops* bmp = SDL_RWFromFile((path + ".bmp").c_str(), "wb");
    SDL_SaveBMP_RW(icon, bmp, 1);
    SDL_FreeSurface(icon);
    FILE* f = fopen((path + ".bmp").c_str(), "rb");
    std::vector<uint8_t> bytes(4096);
    bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
    fclose(f);
    writer->addFile("data/icon.bmp", bytes.data(), uint32_t(bytes.size()), kFilterNone);
    // finish must return 1 before the archive can be opened by path.
    EXPECT_EQ(writer->finish(kFilterZlib), 1);
    return path;
}

TEST_F(Images, LoadsTheTableFromTheArchive) {
    CFLArchive* archive = CFLArchive::open(writeImageArchive("all.dat").c_str());
    ASSERT_NE(archive, nullptr);
    // loadImages reads from the global gArchive, so gArchive must be set first. It is cleared
    // again before the archive is deleted, so no later test sees a pointer to a freed archive.
    gArchive = archive;
    loadImages();
    for (int i = 0; i < IMG_COUNT; ++i) {
        SCOPED_TRACE(kImageFiles[i]);
        EXPECT_NE(gImages[i].texture, 0u);
        EXPECT_EQ(gImages[i].width, 10 + i);
        EXPECT_EQ(gImages[i].height, 20 + 2 * i);
    }
    EXPECT_EQ(std::string(kImageFiles[IMG_LOGO]), "data/ruuklogo.jpg");
    EXPECT_EQ(std::string(kImageFiles[IMG_SPLASH32]), "data/splash32.jpg");

    SDL_Surface* icon = loadBitmapSurface("data/icon.bmp", archive);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->w, 32);
    SDL_FreeSurface(icon);
    EXPECT_EQ(loadSurface("data/absent.png", archive), nullptr);
    gArchive = nullptr;
    delete archive;
}

TEST_F(Images, MissingTableImageEndsTheProgram) {
    // The threadsafe style runs the death statement in a freshly started copy of the test program,
    // so the window and gArchive have to be set up inside the statement itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = writeImageArchive("partial.dat", "data/circle.png");
    EXPECT_EXIT(
        {
            openWindow();
            gArchive = CFLArchive::open(path.c_str());
            loadImages();
        },
        testing::ExitedWithCode(1), "Cannot load image: data/circle.png");
}

// The image is 8 x 4 and drawn at 80 x 40, so at (100, 50) it covers x 100..179 and y 50..89; its
// opaque left half spans x 100..139.
TEST_F(Images, QuadsLandOnPixelsTintedAndBlended) {
    Picture picture(8, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            picture.set(x, y, 255, 255, 255, x < 4 ? 255 : 0);  // right half transparent
    SDL_Surface* surface = loadSurface(writeTempFile("quad.png", encodePng(picture)).c_str(), nullptr);
    ASSERT_NE(surface, nullptr);
    IMAGE image;
    image.width = 80;  // drawn ten times larger
    image.height = 40;
    image.texture = makeTexture(surface, image);
    SDL_FreeSurface(surface);

    // 0.2 of 255 is 51, the background value that every see-through or outside pixel is compared
    // against.
    glClearColor(0.2f, 0.2f, 0.2f, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    begin2D();
    // The arguments after the position are read here as red, green, blue and alpha: the first quad
    // is tinted red, the second blue, and the third is white at half alpha.
    drawImage(image, 100, 50, 1, 0, 0, 1);
    drawImageAdditive(image, 300, 50, 0, 0, 1, 1);
    drawImage(image, 500, 50, 1, 1, 1, 0.5f);
    end2D();

    // (120, 70) lies in the opaque half of the red-tinted quad, so the white texel multiplied by
    // the tint gives full red and no green.
    const Rgb tinted = pixelAt(120, 70);
    EXPECT_EQ(tinted.r, 255);
    EXPECT_EQ(tinted.g, 0);
    const Rgb seeThrough = pixelAt(160, 70);  // transparent half of the image
    EXPECT_NEAR(seeThrough.r, 51, 1);
    EXPECT_NEAR(pixelAt(99, 70).r, 51, 1) << "nothing left of the image";
    EXPECT_NEAR(pixelAt(120, 49).r, 51, 1) << "nothing above it";
    const Rgb added = pixelAt(320, 70);
    EXPECT_NEAR(added.r, 51, 1);
    // With additive blending the background red of 51 stays as it is and blue is added on top,
    // saturating at 255.
    EXPECT_EQ(added.b, 255) << "additive: background plus blue";
    // At alpha 0.5, white over the background gives (255 + 51) / 2 = 153, with a tolerance of 2
    // for rounding.
    EXPECT_NEAR(pixelAt(520, 70).r, (255 + 51) / 2, 2) << "half alpha";

    // The blend function survives the additive quad.
    GLint src = 0, dst = 0;
    begin2D();
    drawImageAdditive(image, 0, 0, 1, 1, 1, 1);
    // The blend function is read while still in 2D mode, right after the additive quad, to show
    // that drawImageAdditive puts the ordinary alpha blend back on its own.
    glGetIntegerv(GL_BLEND_SRC, &src);
    glGetIntegerv(GL_BLEND_DST, &dst);
    end2D();
    EXPECT_EQ(src, GL_SRC_ALPHA);
    EXPECT_EQ(dst, GL_ONE_MINUS_SRC_ALPHA);
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D)) << "end2D restores the enables";
}

}  // namespace
