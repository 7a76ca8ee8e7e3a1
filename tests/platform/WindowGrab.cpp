/*
 * Captures the current SDL window as it appears on the X screen. It opens its own X connection,
 * translates the window's origin into root coordinates and reads that rectangle from the root
 * window. Anything covering the window is therefore captured too. With no surface, no WM info, no
 * display or no image it returns an empty shot of width 0.
 */
#include "WindowGrab.h"

#include <SDL/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace looptest {

WindowShot grabWindow() {
    WindowShot shot;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    const SDL_Surface* surface = SDL_GetVideoSurface();
    if (!surface || SDL_GetWMInfo(&info) != 1)
        return shot;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return shot;
    const Window root = DefaultRootWindow(display);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, info.info.x11.window, root, 0, 0, &x, &y, &child);
    // Flushes pending requests before the image is read.
    XSync(display, False);
    XImage* image = XGetImage(display, root, x, y, unsigned(surface->w), unsigned(surface->h), AllPlanes, ZPixmap);
    if (image) {
        shot.width = surface->w;
        shot.height = surface->h;
        shot.pixels.resize(size_t(shot.width) * size_t(shot.height));
        for (int row = 0; row < shot.height; ++row)
            for (int col = 0; col < shot.width; ++col) {
                const unsigned long p = XGetPixel(image, col, row);
                // Each channel is masked, then shifted down by its mask's lowest set bit: a red
                // mask of 0xff0000 gives a shift of 16.
                shot.pixels[size_t(row) * size_t(shot.width) + size_t(col)] = {
                    int((p & image->red_mask) >> __builtin_ctzl(image->red_mask)),
                    int((p & image->green_mask) >> __builtin_ctzl(image->green_mask)),
                    int((p & image->blue_mask) >> __builtin_ctzl(image->blue_mask))};
            }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return shot;
}

}  // namespace looptest
