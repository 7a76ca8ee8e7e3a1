// Decoding the game's pictures from memory: PNG through libpng, JPEG through
// libjpeg and BMP through SDL's own reader, told apart by their first bytes
// (a name proves nothing). Only those two libraries are linked for it, so the
// game starts without the dozen image libraries a general loader brings.
//
// The surfaces are the ones a general SDL loader makes of the same files:
// 8-bit RGBA (bytes R, G, B, A in memory, per-pixel alpha) for a picture with
// any transparency, 8-bit RGB otherwise; 16-bit samples are cut to their high
// byte, palettes and grey levels are expanded, no gamma is applied. Pure
// computation: any thread, no window needed.
#pragma once

#include <SDL/SDL.h>

#include <cstddef>

// The largest side accepted, in pixels, and the most pixels in all: what SDL
// 1.2's 16-bit row pitch can hold, and a bound on what a damaged or hostile
// file can make us allocate.
constexpr int kMaxImageSide = 8192;
constexpr long kMaxImagePixels = 16L * 1024 * 1024;

// Decodes a whole PNG, JPEG or BMP file held in bytes. Returns a new surface
// (the caller frees it with SDL_FreeSurface), or null when the bytes are no
// such file, are damaged, or describe a picture beyond the limits above.
SDL_Surface* decodeImage(const unsigned char* bytes, size_t size);
