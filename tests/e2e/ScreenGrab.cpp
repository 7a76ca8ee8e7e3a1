/*
 * Captures a rectangle of the X root window into a packed RGB buffer, and writes such a buffer as
 * an 8-bit RGB PNG. grab opens its own display connection and closes it before returning, so calls
 * do not depend on one another. writePng steps through rows with a stride of width * 3 bytes, the
 * same layout grab fills.
 */
#include "ScreenGrab.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <cstdio>

// Grabs a region of the root window of $DISPLAY; w or h of 0 means the rest
// of the screen.
bool grab(int x, int y, int w, int h, Pixels& out) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "vk-e2e: cannot open the X display\n");
        return false;
    }
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    // A non-positive size stretches to the screen's right or bottom edge from x or y; e.g. x = 100
    // on a 1920-wide screen gives w = 1820.
    if (w <= 0)
        w = attributes.width - x;
    if (h <= 0)
        h = attributes.height - y;
    XImage* image = XGetImage(display, root, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (!image) {
        std::fprintf(stderr, "vk-e2e: cannot read %dx%d+%d+%d\n", w, h, x, y);
        XCloseDisplay(display);
        return false;
    }
    out.width = w;
    out.height = h;
    out.rgb.resize(size_t(w) * size_t(h) * 3);
    for (int row = 0; row < h; ++row)
        for (int col = 0; col < w; ++col) {
            // XGetPixel returns the pixel in the image's own format, so each channel is masked and
            // shifted down by its mask's trailing zero count; a 0xFF0000 red mask gives a shift of
            // 16.
            const unsigned long p = XGetPixel(image, col, row);
            uint8_t* d = &out.rgb[(size_t(row) * size_t(w) + size_t(col)) * 3];
            d[0] = uint8_t((p & image->red_mask) >> __builtin_ctzl(image->red_mask));
            d[1] = uint8_t((p & image->green_mask) >> __builtin_ctzl(image->green_mask));
            d[2] = uint8_t((p & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
        }
    XDestroyImage(image);
    XCloseDisplay(display);
    return true;
}

bool writePng(const char* path, const Pixels& pixels) {
    FILE* file = std::fopen(path, "wb");
    if (!file)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, where the structs and the file are released and
    // false is returned.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(pixels.width), png_uint_32(pixels.height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int row = 0; row < pixels.height; ++row)
        png_write_row(png, &pixels.rgb[size_t(row) * size_t(pixels.width) * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // The result of fclose is returned because buffered bytes may only fail to reach the file when
    // it is closed.
    return std::fclose(file) == 0;
}
