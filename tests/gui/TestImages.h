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
