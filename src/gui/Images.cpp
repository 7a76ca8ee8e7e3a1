// Images from the archive as OpenGL textures, and the 2D drawing mode.

#include "gui/Images.h"

#include "report/Report.h"
#include "archive/Archive.h"
#include "gui/ImageDecode.h"

#include <cstdlib>
#include <cstring>
#include <vector>

// Entry i is filled by loadImages from kImageFiles[i]; until then each entry is value-initialised,
// with texture 0 and a size of 0 x 0.
IMAGE gImages[IMG_COUNT];

// Kept in ImageIndex order, because loadImages pairs each name with the gImages slot of the same
// index.
const char* const kImageFiles[IMG_COUNT] = {
    "data/ruuk.png",         "data/ruuklogo.jpg",  "data/body.png",     "data/camera.png",   "data/squarebutton.png",
    "data/slimbutton.png",   "data/bigbutton.png", "data/circle.png",   "data/music.png",    "data/sound.png",
    "data/hiscorefield.png", "data/splash11.jpg",  "data/splash21.jpg", "data/splash31.jpg", "data/splash12.jpg",
    "data/splash22.jpg",     "data/splash32.jpg",  "data/musicoff.png", "data/soundoff.png",
};

namespace {

// Reads the whole entry (or file, without an archive) and decodes it.
SDL_Surface* loadWith(const char* path, CFLArchive* archive, bool bitmapOnly) {
    int32_t size = 0;
    // The bytes come back in a buffer this function deletes with delete[] below, in both branches,
    // once the surface has been made from them.
    unsigned char* data = readEntryOrFile(archive, path, size);
    if (!data)
        return nullptr;
    SDL_Surface* surface = nullptr;
    if (!bitmapOnly) {
        // The decoder picks PNG, JPEG or BMP from the leading bytes, so the extension in path
        // plays no part.
        surface = decodeImage(data, size_t(size));
    } else if (SDL_RWops* stream = SDL_RWFromMem(data, size)) {
        // Passing 1 lets SDL close the memory stream after reading; the stream does not own data,
        // which is still deleted here.
        surface = SDL_LoadBMP_RW(stream, 1);
    }
    delete[] data;
    return surface;
}

// Smallest power of two not below n: 300 gives 512, 512 stays 512, and 0 or a negative n gives 1.
int nextPowerOfTwo(int n) {
    int p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

}  // namespace

SDL_Surface* loadSurface(const char* path, CFLArchive* archive) {
    return loadWith(path, archive, false);
}

SDL_Surface* loadBitmapSurface(const char* path, CFLArchive* archive) {
    return loadWith(path, archive, true);
}

namespace {

// Bytes red, green, blue, alpha in memory, as glTexImage2D reads them.
#if SDL_BYTEORDER == SDL_LIL_ENDIAN
constexpr Uint32 kRedMask = 0x000000FF, kGreenMask = 0x0000FF00, kBlueMask = 0x00FF0000, kAlphaMask = 0xFF000000;
#else
// On a big-endian machine red sits in the high byte of the 32-bit word, so the bytes in memory
// still run R, G, B, A.
constexpr Uint32 kRedMask = 0xFF000000, kGreenMask = 0x00FF0000, kBlueMask = 0x0000FF00, kAlphaMask = 0x000000FF;
#endif

// The bytes of a picture whose pixels are R, G, B (and A) in memory, as the
// decoder makes every PNG and JPEG: its rows are copied straight into the
// padded picture, an opaque alpha added to RGB, which is exactly what SDL's
// copy into the staging surface below makes of them (nothing keyed, nothing
// blended), without the per-pixel conversion. Others give an empty vector.
std::vector<uint8_t> copyByteOrderedPixels(const SDL_Surface* surface, const SDL_Rect& source, int pw, int ph) {
    const SDL_PixelFormat* f = surface->format;
    // A palette or a colour key needs SDL's own conversion, because keyed pixels must come out
    // transparent, so the fast path declines.
    if (f->palette || (surface->flags & SDL_SRCCOLORKEY))
        return {};
    // A four-byte pixel with exactly these masks already holds R, G, B, A in memory and can be
    // copied as it stands.
    const bool rgba = f->BytesPerPixel == 4 && f->Rmask == kRedMask && f->Gmask == kGreenMask &&
                      f->Bmask == kBlueMask && f->Amask == kAlphaMask;
#if SDL_BYTEORDER == SDL_LIL_ENDIAN
    // With red in the lowest byte of the three, a little-endian pixel reads R, G, B in memory.
    const bool rgb = f->BytesPerPixel == 3 && f->Rmask == 0x0000FF && f->Gmask == 0x00FF00 && f->Bmask == 0xFF0000 &&
                     f->Amask == 0 && !(surface->flags & SDL_SRCALPHA);
#else
    const bool rgb = f->BytesPerPixel == 3 && f->Rmask == 0xFF0000 && f->Gmask == 0x00FF00 && f->Bmask == 0x0000FF &&
                     f->Amask == 0 && !(surface->flags & SDL_SRCALPHA);
#endif
    if (!rgba && !rgb)
        return {};
    // The padded picture starts zeroed, so texels right of and below the picture are transparent
    // black; for 300 x 200, pw 512 and ph 256 give 524288 bytes.
    std::vector<uint8_t> pixels(size_t(pw) * ph * 4, 0);
    const int bpp = f->BytesPerPixel;
    for (int y = 0; y < source.h; ++y) {
        // Rows are stepped by pitch, not by width times bytes per pixel, because SDL may pad each
        // row.
        const uint8_t* from = static_cast<const uint8_t*>(surface->pixels) + size_t(source.y + y) * surface->pitch +
                              size_t(source.x) * bpp;
        // The destination rows are packed at pw * 4 bytes, which is why makeTexture uploads them
        // with a row length of 0.
        uint8_t* to = &pixels[size_t(y) * pw * 4];
        if (rgba) {
            memcpy(to, from, size_t(source.w) * 4);
        } else {
            for (int x = 0; x < source.w; ++x, from += 3, to += 4) {
                to[0] = from[0];
                to[1] = from[1];
                to[2] = from[2];
                // An RGB source has no alpha, so every texel is made opaque.
                to[3] = 0xFF;
            }
        }
    }
    return pixels;
}

// Nearest filtering makes each screen pixel take one texel of an image drawn at its own size.
GLuint uploadTexture(int pw, int ph, int rowLength, const void* pixels) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Rows of 4-byte texels are always a multiple of 4 bytes long, so an alignment of 4 adds no
    // padding.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, pw, ph, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    // The row length is reset to 0 so later uploads elsewhere read packed rows again.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    return texture;
}

}  // namespace

GLuint makeTexture(SDL_Surface* surface, IMAGE& image, const SDL_Rect* rect) {
    const int w = rect ? rect->w : surface->w;
    const int h = rect ? rect->h : surface->h;
    const int pw = nextPowerOfTwo(w);
    const int ph = nextPowerOfTwo(h);
    image.u0 = 0;
    image.v0 = 0;
    // A 300-pixel width in a 512-wide texture gives u1 = 300 / 512 = 0.5859, the part of the
    // texture the picture covers.
    image.u1 = float(w) / float(pw);
    image.v1 = float(h) / float(ph);

    SDL_Rect source = rect ? *rect : SDL_Rect{0, 0, Uint16(w), Uint16(h)};
    // The direct copy is taken only when the rectangle lies wholly inside the surface; otherwise
    // the blit below clips it.
    if (source.x >= 0 && source.y >= 0 && source.x + w <= surface->w && source.y + h <= surface->h) {
        const std::vector<uint8_t> pixels = copyByteOrderedPixels(surface, source, pw, ph);
        if (!pixels.empty())
            return uploadTexture(pw, ph, 0, pixels.data());
    }

    SDL_Surface* staging =
        SDL_CreateRGBSurface(SDL_HWSURFACE | SDL_SRCALPHA, pw, ph, 32, kRedMask, kGreenMask, kBlueMask, kAlphaMask);
    if (!staging)
        return 0;

    // With source alpha on, SDL would blend onto the transparent staging
    // pixels; switched off, it copies them, alpha included.
    const Uint32 savedFlags = (surface->flags & SDL_SRCALPHA) | ((surface->flags & SDL_RLEACCELOK) ? SDL_RLEACCEL : 0);
    // The flags and surface alpha are put back after the blit, with RLE acceleration requested
    // again when the surface allowed it.
    const Uint8 savedAlpha = surface->format->alpha;
    const bool hadAlpha = surface->flags & SDL_SRCALPHA;
    if (hadAlpha)
        SDL_SetAlpha(surface, 0, 0);

    SDL_Rect target = {0, 0, 0, 0};
    // Target (0, 0) puts the picture in the staging image's top-left corner, where u0 and v0
    // point.
    SDL_BlitSurface(surface, &source, staging, &target);

    if (hadAlpha)
        SDL_SetAlpha(surface, savedFlags, savedAlpha);

    // The lock makes the staging pixels addressable before OpenGL reads them.
    SDL_LockSurface(staging);
    // Pitch divided by 4 is the row length in texels, in case SDL padded the staging rows beyond
    // pw.
    const GLuint texture = uploadTexture(pw, ph, staging->pitch / 4, staging->pixels);
    SDL_UnlockSurface(staging);
    // glTexImage2D has copied the texels by now, so the staging surface can go.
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
        // Width and height are set here because makeTexture fills only the texture coordinates.
        image.width = surface->w;
        image.height = surface->h;
        image.texture = makeTexture(surface, image);
        SDL_FreeSurface(surface);
    }
}

namespace {
// Zero means no size was set; screenSize2D then falls back to the video surface or the viewport.
int gScreenW2D = 0;
int gScreenH2D = 0;
}  // namespace

void setScreenSize2D(int width, int height) {
    // A zero or negative side is stored as 0 and so counts as unset.
    gScreenW2D = width > 0 ? width : 0;
    gScreenH2D = height > 0 ? height : 0;
}

void screenSize2D(int* width, int* height) {
    // The set size is used only when both sides are positive.
    if (gScreenW2D > 0 && gScreenH2D > 0) {
        *width = gScreenW2D;
        *height = gScreenH2D;
    } else if (const SDL_Surface* screen = SDL_GetVideoSurface()) {
        *width = screen->w;
        *height = screen->h;
    } else {
        // With no video surface, the viewport's width and height, its third and fourth values, are
        // used.
        GLint viewport[4] = {};
        glGetIntegerv(GL_VIEWPORT, viewport);
        *width = viewport[2];
        *height = viewport[3];
    }
}

void begin2D() {
    int width = 0, height = 0;
    screenSize2D(&width, &height);

    // Saving the enable bits lets end2D's glPopAttrib restore depth test, culling, texturing and
    // blending.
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
    // The top edge is y 0 and the bottom edge is height, so y grows downward as screen pixels do.
    glOrtho(0, width, height, 0, 0, 1);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();

    // Modulate multiplies each texel by the current colour, which is how drawImage's r, g, b, a
    // tint it.
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glColor4f(1, 1, 1, 1);
}

// The matrices are popped in the reverse order of begin2D's pushes, leaving modelview as the
// current mode.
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
    // The vertex order top-left, top-right, bottom-left, bottom-right makes two triangles that
    // cover the rectangle.
    glBegin(GL_TRIANGLE_STRIP);
    glTexCoord2f(image.u0, image.v0);
    glVertex2i(x, y);
    glTexCoord2f(image.u1, image.v0);
    // The quad takes the picture's own size on screen; u1 and v1 keep the padding out of view.
    glVertex2i(x + image.width, y);
    glTexCoord2f(image.u0, image.v1);
    glVertex2i(x, y + image.height);
    glTexCoord2f(image.u1, image.v1);
    glVertex2i(x + image.width, y + image.height);
    glEnd();
}

void drawImageAdditive(const IMAGE& image, int x, int y, float r, float g, float b, float a) {
    // The blend function is saved and then replaced, so the source, scaled by its alpha, is added
    // to the screen and only brightens it.
    glPushAttrib(GL_COLOR_BUFFER_BIT);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE);
    drawImage(image, x, y, r, g, b, a);
    glPopAttrib();
}
