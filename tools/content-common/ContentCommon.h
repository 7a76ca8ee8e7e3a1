// Helpers shared by the content generators (tools/content-*): writing PNG,
// JPEG and BMP files byte-for-byte reproducibly, and the fonts our art uses.
// Every function reports its own failure on stderr and returns false.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <cairo.h>

namespace content {

// The DejaVu faces of Debian's fonts-dejavu-core, the only fonts we draw with.
extern const char* const kFontSans;
extern const char* const kFontSansBold;

// An 8-bit RGBA picture, not premultiplied, rows top to bottom.
struct Rgba {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4
};

// Copies a cairo ARGB32 surface (premultiplied) into straight RGBA.
Rgba fromCairo(cairo_surface_t* surface);

// Writes an RGBA PNG with no time or text chunks, so equal pixels give
// equal files.
bool writePng(const std::string& path, const Rgba& image);
// Writes a baseline JPEG (alpha ignored) at the given quality, 0..100.
bool writeJpeg(const std::string& path, const Rgba& image, int quality);
// Writes an uncompressed 24-bit BMP (alpha ignored), readable by SDL_LoadBMP.
bool writeBmp(const std::string& path, const Rgba& image);

// Reads a PNG (any colour type) as straight RGBA; false when unreadable.
bool readPng(const std::string& path, Rgba& image);
// Reads a JPEG as RGBA with opaque alpha; false when unreadable.
bool readJpeg(const std::string& path, Rgba& image);

// A cairo font face for one of the TTF files above; null on failure. The face
// lives until the program ends.
cairo_font_face_t* loadFontFace(const char* ttfPath);

}  // namespace content
