// Screenshots of the X display for the end-to-end run. Kept apart from the
// game's headers: X11 names a type Font, as the game does.
#pragma once

#include <cstdint>
#include <vector>

struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3, rows top to bottom
};

// Grabs a region of the root window of $DISPLAY; w or h of 0 means the rest
// of the screen. False (with a message) when the display or region fails.
bool grab(int x, int y, int w, int h, Pixels& out);

// Writes the pixels as an RGB PNG file.
bool writePng(const char* path, const Pixels& pixels);
