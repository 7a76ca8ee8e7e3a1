// Small images written by the tests themselves, and a window to make
// textures in.
#pragma once

#include <SDL/SDL.h>

#include <cstdint>
#include <string>
#include <vector>

namespace guitest {

// RGBA pixels, row by row from the top.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;

    Picture(int w, int h) : width(w), height(h), rgba(size_t(w) * h * 4, 0) {}
    void set(int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);
};

// The picture as PNG file bytes (8-bit RGBA, or RGB when withAlpha is off).
std::vector<uint8_t> encodePng(const Picture& picture, bool withAlpha = true);

// A PNG file of any layout, written byte by byte: its header fields as PNG
// defines them, the scanlines exactly as stored (each led by its filter
// byte; for an interlaced file, the passes one after the other), and an
// optional palette (PLTE) and transparency (tRNS) chunk.
struct RawPng {
    int width = 1, height = 1;
    int depth = 8;       // bits per sample
    int colourType = 6;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
    bool interlaced = false;
    std::vector<uint8_t> scanlines;
    std::vector<uint8_t> palette;       // RGB triples
    std::vector<uint8_t> transparency;  // tRNS chunk body, as stored
};
std::vector<uint8_t> encodePng(const RawPng& png);
// Writes bytes to a file in the test's temporary folder; returns its path.
std::string writeTempFile(const std::string& name, const std::vector<uint8_t>& bytes);

// Opens the 640 x 480 OpenGL window once for the whole test program.
void openWindow();

// Colour of window pixel (x, y), origin top left, of the back buffer.
struct Rgb {
    int r, g, b;
};
Rgb pixelAt(int x, int y);

}  // namespace guitest
