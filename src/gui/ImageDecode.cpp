// PNG and JPEG decoding into SDL surfaces, with the two libraries' error
// exits turned into a null result.
//
// Both libraries report a fatal error by never returning from their error
// callback; we longjmp back to the decoding function. Everything that must be
// freed after such a jump is a plain pointer declared volatile before setjmp,
// and no C++ object with a destructor lives between the setjmp and a call
// that can jump.

#include "gui/ImageDecode.h"

#include <jpeglib.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes R, G, B (, A) in memory, whatever the host's byte order: what the
// texture upload reads, and what a general SDL loader makes of these files.
SDL_Surface* makeSurface(unsigned long width, unsigned long height, bool alpha) {
#if SDL_BYTEORDER == SDL_LIL_ENDIAN
    const Uint32 r = 0x000000FF, g = 0x0000FF00, b = 0x00FF0000, a = alpha ? 0xFF000000 : 0;
#else
    const Uint32 r = alpha ? 0xFF000000 : 0xFF0000, g = alpha ? 0x00FF0000 : 0xFF00, b = alpha ? 0x0000FF00 : 0xFF,
                 a = alpha ? 0x000000FF : 0;
#endif
    return SDL_CreateRGBSurface(SDL_SWSURFACE, int(width), int(height), alpha ? 32 : 24, r, g, b, a);
}

bool withinLimits(unsigned long width, unsigned long height) {
    return width > 0 && height > 0 && width <= unsigned(kMaxImageSide) && height <= unsigned(kMaxImageSide) &&
           width * height <= static_cast<unsigned long>(kMaxImagePixels);
}

// --- PNG

struct MemoryReader {
    const unsigned char* bytes;
    size_t size;
    size_t offset;
};

void readPngBytes(png_structp png, png_bytep out, size_t length) {
    MemoryReader* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (length > reader->size - reader->offset)
        png_error(png, "file ends early");
    memcpy(out, reader->bytes + reader->offset, length);
    reader->offset += length;
}

void stopPng(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

// Damaged ancillary chunks and the like: the picture is still good.
void ignorePngWarning(png_structp, png_const_charp) {}

SDL_Surface* decodePng(const unsigned char* bytes, size_t size) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, stopPng, ignorePngWarning);
    if (!png)
        return nullptr;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return nullptr;
    }
    MemoryReader reader = {bytes, size, 0};
    SDL_Surface* volatile surface = nullptr;
    png_bytep* volatile rows = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        free(rows);
        SDL_FreeSurface(surface);
        png_destroy_read_struct(&png, &info, nullptr);
        return nullptr;
    }
    png_set_read_fn(png, &reader, readPngBytes);
    png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
    png_read_info(png, info);

    png_uint_32 width = 0, height = 0;
    int depth = 0, colorType = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colorType, nullptr, nullptr, nullptr);
    if (!withinLimits(width, height))
        png_error(png, "picture too large");
    const bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
    png_set_strip_16(png);
    png_set_expand(png);  // palette to RGB, grey under 8 bits to 8, tRNS to an alpha channel
    png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const int channels = alpha ? 4 : 3;
    if (png_get_channels(png, info) != channels || png_get_rowbytes(png, info) != size_t(width) * channels)
        png_error(png, "unexpected pixel layout");

    surface = makeSurface(width, height, alpha);
    rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * height));
    if (!surface || !rows)
        png_error(png, "out of memory");
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = static_cast<png_bytep>(surface->pixels) + size_t(y) * surface->pitch;
    // The chunks after the pixels are not read: the picture is whole, and a
    // file cut after its last pixel row still shows.
    png_read_image(png, rows);

    SDL_Surface* done = surface;
    free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return done;
}

// --- JPEG

struct JpegErrors {
    jpeg_error_mgr manager;
    jmp_buf jump;
};

void stopJpeg(j_common_ptr jpeg) {
    longjmp(reinterpret_cast<JpegErrors*>(jpeg->err)->jump, 1);
}

// Warnings (a file cut short is filled with grey) stay off the console.
void ignoreJpegMessage(j_common_ptr, int) {}

// A progressive file may split its pixels into any number of scans, each of
// which costs a pass over the whole picture: a damaged one could keep the
// decoder busy for minutes. Real encoders write about ten.
constexpr int kMaxJpegScans = 200;

void checkJpegScans(j_common_ptr jpeg) {
    if (jpeg->is_decompressor && reinterpret_cast<j_decompress_ptr>(jpeg)->input_scan_number > kMaxJpegScans)
        stopJpeg(jpeg);
}

SDL_Surface* decodeJpeg(const unsigned char* bytes, size_t size) {
    jpeg_decompress_struct jpeg;
    JpegErrors errors;
    jpeg.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = stopJpeg;
    errors.manager.emit_message = ignoreJpegMessage;
    jpeg_progress_mgr progress = {};
    progress.progress_monitor = checkJpegScans;
    SDL_Surface* volatile surface = nullptr;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&jpeg);
        SDL_FreeSurface(surface);
        return nullptr;
    }
    jpeg_create_decompress(&jpeg);
    jpeg.progress = &progress;
    jpeg_mem_src(&jpeg, const_cast<unsigned char*>(bytes), static_cast<unsigned long>(size));
    jpeg_read_header(&jpeg, TRUE);
    if (!withinLimits(jpeg.image_width, jpeg.image_height))
        stopJpeg(reinterpret_cast<j_common_ptr>(&jpeg));
    jpeg.out_color_space = JCS_RGB;
    jpeg_start_decompress(&jpeg);
    if (jpeg.output_components != 3)
        stopJpeg(reinterpret_cast<j_common_ptr>(&jpeg));

    surface = makeSurface(jpeg.output_width, jpeg.output_height, false);
    if (!surface)
        stopJpeg(reinterpret_cast<j_common_ptr>(&jpeg));
    while (jpeg.output_scanline < jpeg.output_height) {
        JSAMPROW row = static_cast<JSAMPROW>(surface->pixels) + size_t(jpeg.output_scanline) * surface->pitch;
        jpeg_read_scanlines(&jpeg, &row, 1);
    }
    jpeg_finish_decompress(&jpeg);

    SDL_Surface* done = surface;
    jpeg_destroy_decompress(&jpeg);
    return done;
}

// --- BMP, which SDL reads itself; its reader takes any size a header
// claims, so the size is checked here first.

long long readLittleEndian(const unsigned char* p, int bytes) {
    unsigned long long v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return bytes == 4 ? static_cast<long long>(static_cast<int32_t>(v)) : static_cast<long long>(v);
}

SDL_Surface* decodeBmp(const unsigned char* bytes, size_t size) {
    // File header (14 bytes), then the info header: its size, then width and
    // height, 16 bits each in the old 12-byte form, else 32 bits (a negative
    // height is a picture stored top down).
    if (size < 26 || size > size_t(0x7FFFFFFF))
        return nullptr;
    const bool old = readLittleEndian(bytes + 14, 4) == 12;
    long long width = readLittleEndian(bytes + 18, old ? 2 : 4);
    long long height = readLittleEndian(bytes + 18 + (old ? 2 : 4), old ? 2 : 4);
    if (height < 0)
        height = -height;
    if (width <= 0 || !withinLimits(static_cast<unsigned long>(width), static_cast<unsigned long>(height)))
        return nullptr;
    SDL_RWops* stream = SDL_RWFromConstMem(bytes, int(size));
    SDL_Surface* surface = stream ? SDL_LoadBMP_RW(stream, 1) : nullptr;
    // A header with an unknown bit depth gets a surface of no bytes per pixel.
    if (surface &&
        (!withinLimits(surface->w > 0 ? surface->w : 0, surface->h > 0 ? surface->h : 0) ||
         surface->format->BytesPerPixel < 1 || surface->pitch < surface->w * surface->format->BytesPerPixel)) {
        SDL_FreeSurface(surface);
        return nullptr;
    }
    return surface;
}

bool startsWith(const unsigned char* bytes, size_t size, const char* magic, size_t length) {
    return size >= length && memcmp(bytes, magic, length) == 0;
}

}  // namespace

SDL_Surface* decodeImage(const unsigned char* bytes, size_t size) {
    if (!bytes)
        return nullptr;
    if (startsWith(bytes, size, "\x89PNG\r\n\x1a\n", 8))
        return decodePng(bytes, size);
    if (startsWith(bytes, size, "\xFF\xD8\xFF", 3))
        return decodeJpeg(bytes, size);
    if (startsWith(bytes, size, "BM", 2))
        return decodeBmp(bytes, size);
    return nullptr;
}
