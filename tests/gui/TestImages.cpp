/*
 * Builds test PNG files by hand, writes them to the test's temporary folder, opens the shared
 * OpenGL window and reads pixels back from it. encodePng(Picture) turns RGBA pixels into
 * unfiltered scanlines and passes them, as a RawPng, to encodePng(RawPng). That function deflates
 * the scanlines with zlib and writes the signature, then IHDR, the optional PLTE and tRNS chunks,
 * a single IDAT chunk and IEND. Each chunk is written by putChunk as a big-endian length, then its
 * type and data, then a CRC.
 */
#include "TestImages.h"

#include <GL/gl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>

namespace guitest {

void Picture::set(int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    // Pixels are stored row-major with four bytes each; no bounds are checked, so x and y must lie
    // inside the picture.
    uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = a;
}

namespace {

// Writes most significant byte first, as PNG requires for every integer.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

void putChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    putU32(out, uint32_t(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    // The CRC covers the type and the data but not the length, so it is computed over body, which
    // holds just those bytes.
    putU32(out, uint32_t(crc32(0, body.data(), uInt(body.size()))));
}

}  // namespace

std::vector<uint8_t> encodePng(const RawPng& raw) {
    // compressBound gives the worst-case output size; compress then lowers packedSize to the bytes
    // it actually wrote, and the resize trims the buffer to that.
    uLongf packedSize = compressBound(uLong(raw.scanlines.size()));
    std::vector<uint8_t> packed(packedSize);
    compress(packed.data(), &packedSize, raw.scanlines.data(), uLong(raw.scanlines.size()));
    packed.resize(packedSize);

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    putU32(header, uint32_t(raw.width));
    putU32(header, uint32_t(raw.height));
    header.push_back(uint8_t(raw.depth));
    header.push_back(uint8_t(raw.colourType));
    // IHDR is 13 bytes: width 4, height 4, depth 1, colour type 1, then compression, filter and
    // interlace method 1 each.
    header.insert(header.end(), {0, 0, uint8_t(raw.interlaced ? 1 : 0)});  // compression, filter, interlace
    putChunk(png, "IHDR", header);
    if (!raw.palette.empty())
        putChunk(png, "PLTE", raw.palette);
    if (!raw.transparency.empty())
        putChunk(png, "tRNS", raw.transparency);
    putChunk(png, "IDAT", packed);
    putChunk(png, "IEND", {});
    return png;
}

std::vector<uint8_t> encodePng(const Picture& picture, bool withAlpha) {
    const int channels = withAlpha ? 4 : 3;
    RawPng raw;
    raw.width = picture.width;
    raw.height = picture.height;
    raw.colourType = withAlpha ? 6 : 2;
    for (int y = 0; y < picture.height; ++y) {
        // Each row is one filter byte plus width * channels samples; for example, 100 pixels of
        // RGB give 301 bytes. When alpha is off, the fourth byte of each stored pixel is skipped.
        raw.scanlines.push_back(0);  // filter: none
        for (int x = 0; x < picture.width; ++x)
            for (int c = 0; c < channels; ++c)
                raw.scanlines.push_back(picture.rgba[(size_t(y) * picture.width + x) * 4 + c]);
    }
    return encodePng(raw);
}

std::string writeTempFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = testing::TempDir() + "vk_gui_" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return path;
}

void openWindow() {
    // The early return lets the suite setup and a death-test child both call this while only one
    // window is ever opened per process.
    if (SDL_GetVideoSurface())
        return;
    // These ASSERTs sit in a void function, so on failure they end only openWindow, not the
    // calling test.
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    ASSERT_NE(SDL_SetVideoMode(640, 480, 32, SDL_OPENGL), nullptr) << SDL_GetError();
}

Rgb pixelAt(int x, int y) {
    unsigned char p[3] = {};
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // GL counts rows from the bottom of the 480-high window, so a top-origin y maps to row 479 -
    // y; for example, y = 0 reads row 479.
    glReadPixels(x, 479 - y, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, p);
    return {p[0], p[1], p[2]};
}

}  // namespace guitest
