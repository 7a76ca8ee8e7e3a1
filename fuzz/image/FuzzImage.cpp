// Any bytes as a picture file: decoding must not crash, leak or read past
// the bytes, and what it accepts is a surface within the size limits whose
// every pixel can be read.
#include "gui/ImageDecode.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SDL_Surface* surface = decodeImage(data, size);
    if (!surface)
        return 0;
    if (surface->w <= 0 || surface->h <= 0 || surface->w > kMaxImageSide || surface->h > kMaxImageSide)
        std::abort();
    // Touch the last byte of every row, so a short buffer shows under ASan.
    const uint8_t* pixels = static_cast<const uint8_t*>(surface->pixels);
    unsigned sum = 0;
    const int rowBytes = surface->w * surface->format->BytesPerPixel;
    for (int y = 0; y < surface->h; ++y)
        sum += pixels[size_t(y) * surface->pitch + rowBytes - 1];
    SDL_FreeSurface(surface);
    return sum == 0xFFFFFFFF;  // never true; keeps the reads
}
