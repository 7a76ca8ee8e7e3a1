// Images from the archive as OpenGL textures, and the 2D drawing mode.

#include "gui/Images.h"

#include "report/Report.h"
#include "archive/Archive.h"

#include <SDL/SDL_image.h>

#include <cstdlib>

IMAGE gImages[IMG_COUNT];

const char* const kImageFiles[IMG_COUNT] = {
    "data/ruuk.png",         "data/ruuklogo.jpg",  "data/body.png",     "data/camera.png",   "data/squarebutton.png",
    "data/slimbutton.png",   "data/bigbutton.png", "data/circle.png",   "data/music.png",    "data/sound.png",
    "data/hiscorefield.png", "data/splash11.jpg",  "data/splash21.jpg", "data/splash31.jpg", "data/splash12.jpg",
    "data/splash22.jpg",     "data/splash32.jpg",  "data/musicoff.png", "data/soundoff.png",
};

namespace {

using Decoder = SDL_Surface* (*)(SDL_RWops* stream);

SDL_Surface* decodeImage(SDL_RWops* stream) {
    return IMG_Load_RW(stream, 1);
}
SDL_Surface* decodeBitmap(SDL_RWops* stream) {
    return SDL_LoadBMP_RW(stream, 1);
}

// Reads the whole entry (or file, without an archive) and hands it to decode
// as a memory stream the decoder closes.
SDL_Surface* loadWith(const char* path, CFLArchive* archive, Decoder decode) {
    int32_t size = 0;
    unsigned char* data = readEntryOrFile(archive, path, size);
    if (!data)
        return nullptr;
    SDL_Surface* surface = nullptr;
    if (SDL_RWops* stream = SDL_RWFromMem(data, size))
        surface = decode(stream);
    delete[] data;
    return surface;
}

int nextPowerOfTwo(int n) {
    int p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

}  // namespace

SDL_Surface* loadSurface(const char* path, CFLArchive* archive) {
    return loadWith(path, archive, decodeImage);
}

SDL_Surface* loadBitmapSurface(const char* path, CFLArchive* archive) {
    return loadWith(path, archive, decodeBitmap);
}

GLuint makeTexture(SDL_Surface* surface, IMAGE& image, const SDL_Rect* rect) {
    const int w = rect ? rect->w : surface->w;
    const int h = rect ? rect->h : surface->h;
    const int pw = nextPowerOfTwo(w);
    const int ph = nextPowerOfTwo(h);
    image.u0 = 0;
    image.v0 = 0;
    image.u1 = float(w) / float(pw);
    image.v1 = float(h) / float(ph);

    // Bytes red, green, blue, alpha in memory, as glTexImage2D reads them.
#if SDL_BYTEORDER == SDL_LIL_ENDIAN
    const Uint32 rMask = 0x000000FF, gMask = 0x0000FF00, bMask = 0x00FF0000, aMask = 0xFF000000;
#else
    const Uint32 rMask = 0xFF000000, gMask = 0x00FF0000, bMask = 0x0000FF00, aMask = 0x000000FF;
#endif
    SDL_Surface* staging = SDL_CreateRGBSurface(SDL_HWSURFACE | SDL_SRCALPHA, pw, ph, 32, rMask, gMask, bMask, aMask);
    if (!staging)
        return 0;

    // With source alpha on, SDL would blend onto the transparent staging
    // pixels; switched off, it copies them, alpha included.
    const Uint32 savedFlags = (surface->flags & SDL_SRCALPHA) | ((surface->flags & SDL_RLEACCELOK) ? SDL_RLEACCEL : 0);
    const Uint8 savedAlpha = surface->format->alpha;
    const bool hadAlpha = surface->flags & SDL_SRCALPHA;
    if (hadAlpha)
        SDL_SetAlpha(surface, 0, 0);

    SDL_Rect source = rect ? *rect : SDL_Rect{0, 0, Uint16(w), Uint16(h)};
    SDL_Rect target = {0, 0, 0, 0};
    SDL_BlitSurface(surface, &source, staging, &target);

    if (hadAlpha)
        SDL_SetAlpha(surface, savedFlags, savedAlpha);

    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    SDL_LockSurface(staging);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, staging->pitch / 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, pw, ph, 0, GL_RGBA, GL_UNSIGNED_BYTE, staging->pixels);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    SDL_UnlockSurface(staging);
    SDL_FreeSurface(staging);
    return texture;
}

void loadImages() {
    for (int i = 0; i < IMG_COUNT; ++i) {
        SDL_Surface* surface = loadSurface(kImageFiles[i], gArchive);
        if (!surface) {
            fatalError("Error", "Cannot load image: %s", kImageFiles[i]);
        }
        IMAGE& image = gImages[i];
        image.width = surface->w;
        image.height = surface->h;
        image.texture = makeTexture(surface, image);
        SDL_FreeSurface(surface);
    }
}

namespace {
int gScreenW2D = 0;
int gScreenH2D = 0;
}  // namespace

void setScreenSize2D(int width, int height) {
    gScreenW2D = width > 0 ? width : 0;
    gScreenH2D = height > 0 ? height : 0;
}

void screenSize2D(int* width, int* height) {
    if (gScreenW2D > 0 && gScreenH2D > 0) {
        *width = gScreenW2D;
        *height = gScreenH2D;
    } else if (const SDL_Surface* screen = SDL_GetVideoSurface()) {
        *width = screen->w;
        *height = screen->h;
    } else {
        GLint viewport[4] = {};
        glGetIntegerv(GL_VIEWPORT, viewport);
        *width = viewport[2];
        *height = viewport[3];
    }
}

void begin2D() {
    int width = 0, height = 0;
    screenSize2D(&width, &height);

    glPushAttrib(GL_ENABLE_BIT);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glOrtho(0, width, height, 0, 0, 1);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();

    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glColor4f(1, 1, 1, 1);
}

void end2D() {
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopAttrib();
}

void drawImage(const IMAGE& image, int x, int y, float r, float g, float b, float a) {
    glColor4f(r, g, b, a);
    glBindTexture(GL_TEXTURE_2D, image.texture);
    glBegin(GL_TRIANGLE_STRIP);
    glTexCoord2f(image.u0, image.v0);
    glVertex2i(x, y);
    glTexCoord2f(image.u1, image.v0);
    glVertex2i(x + image.width, y);
    glTexCoord2f(image.u0, image.v1);
    glVertex2i(x, y + image.height);
    glTexCoord2f(image.u1, image.v1);
    glVertex2i(x + image.width, y + image.height);
    glEnd();
}

void drawImageAdditive(const IMAGE& image, int x, int y, float r, float g, float b, float a) {
    glPushAttrib(GL_COLOR_BUFFER_BIT);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE);
    drawImage(image, x, y, r, g, b, a);
    glPopAttrib();
}
