// Writes screenshots as PNG files (8-bit RGB, zlib through the PNG chunks).
#pragma once

#include <cstdint>

// rgb: width * height * 3 bytes, rows from the top. Returns false when the
// file cannot be written.
bool writePng(const char* path, int width, int height, const uint8_t* rgb);
