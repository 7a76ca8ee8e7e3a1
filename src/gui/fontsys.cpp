// Bitmap fonts cut from a column of square glyph cells.

#include "gui/fontsys.h"

#include "report/Report.h"
#include "archive/Archive.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

Font* gFontRegular = nullptr;
Font* gFontMedium = nullptr;
Font* gFontBold = nullptr;
Font* gFontSmall = nullptr;
Font* gFontNumbers = nullptr;

namespace {

constexpr int kMaxGlyphs = 256;

// Printable ASCII, then å ä ö Å Ä Ö in Latin-1.
const char* defaultCharset() {
    static char set[96 + 6 + 1];
    if (!set[0]) {
        int n = 0;
        for (int c = ' '; c <= '~'; ++c)
            set[n++] = char(c);
        for (unsigned char c : {0xE5, 0xE4, 0xF6, 0xC5, 0xC4, 0xD6})
            set[n++] = char(c);
        set[n] = 0;
    }
    return set;
}

Uint32 readPixel(const SDL_Surface* surface, int x, int y) {
    const int bpp = surface->format->BytesPerPixel;
    const Uint8* p = static_cast<const Uint8*>(surface->pixels) + y * surface->pitch + x * bpp;
    switch (bpp) {
    case 1:
        return *p;
    case 2:
        return *reinterpret_cast<const Uint16*>(p);
    case 3:
#if SDL_BYTEORDER == SDL_LIL_ENDIAN
        return Uint32(p[0]) | Uint32(p[1]) << 8 | Uint32(p[2]) << 16;
#else
        return Uint32(p[0]) << 16 | Uint32(p[1]) << 8 | Uint32(p[2]);
#endif
    default:
        return *reinterpret_cast<const Uint32*>(p);
    }
}

}  // namespace

Font::Font(const char* name, const char* charset) {
    strncpy(fileName, name ? name : "", sizeof fileName - 1);

    const char* set = charset ? charset : defaultCharset();
    charCount = unsigned(strlen(set));
    for (int c = 0; c < 256; ++c) {
        const char* hit = static_cast<const char*>(memchr(set, c, charCount));
        const long position = hit ? hit - set : 0;
        inCharset[c] = hit != nullptr;
        // A glyph index past the last possible cell could never draw.
        charMap[c] = position < kMaxGlyphs ? static_cast<unsigned char>(position) : 0;
    }
    drawImageFunc = drawImage;
    loadGlyphs();
}

Font::~Font() {
    fileName[0] = 0;
    memset(charMap, 0, sizeof charMap);
    for (IMAGE& glyph : glyphs)
        glyph = IMAGE();
}

void Font::setDrawImageFunc(DrawImageFunc func) {
    assert(func != 0);
    // Without assertions, a null function keeps the current one rather than
    // crashing at the next drawText.
    if (func)
        drawImageFunc = func;
}

void Font::loadGlyphs() {
    SDL_Surface* surface = loadSurface(fileName, gArchive);
    if (!surface) {
        fatalError("Error", "Cannot load font image: %s", fileName);
    }
    const int w = surface->w;
    const int h = surface->h;
    unsigned count = w > 0 ? unsigned(h / w) : 0;
    if (count > charCount)
        count = charCount;
    if (count > unsigned(kMaxGlyphs))
        count = kMaxGlyphs;
    if (count == 0) {
        SDL_FreeSurface(surface);
        fatalError("Error", "No characters in font");
    }
    height = w;

    const SDL_PixelFormat* format = surface->format;
    const bool perPixelAlpha = format->Amask != 0;
    // Without a palette, a channel SDL would expand from the pixel is
    // non-zero exactly when its masked bits are: the test needs no expansion.
    const Uint32 inkMask = perPixelAlpha ? format->Amask : format->Rmask | format->Gmask | format->Bmask;
    for (unsigned i = 0; i < count; ++i) {
        SDL_LockSurface(surface);
        int minX = w, maxX = 0;
        for (int x = 0; x < w; ++x) {
            for (int y = int(i) * w; y < int(i + 1) * w; ++y) {
                const Uint32 pixel = readPixel(surface, x, y);
                bool inked = false;
                if (format->palette) {
                    Uint8 r, g, b, a;
                    SDL_GetRGBA(pixel, format, &r, &g, &b, &a);
                    inked = (perPixelAlpha ? a : r | g | b) != 0;
                } else {
                    inked = (pixel & inkMask) != 0;
                }
                if (inked) {
                    if (x > maxX)
                        maxX = x;
                    if (x < minX)
                        minX = x;
                }
            }
        }
        SDL_UnlockSurface(surface);

        int left = 0, width = w / 3;
        if (maxX >= minX) {
            left = minX;
            width = maxX - minX + 1;
        }
        IMAGE& glyph = glyphs[i];
        glyph.width = width;
        glyph.height = w;
        glyph.u0 = float(left);  // the cell's rectangle in pixels, until the texture is known
        glyph.v0 = float(int(i) * w);
        glyph.u1 = float(left + width);
        glyph.v1 = float(int(i + 1) * w);
    }
    GLint largest = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
    atlas = IMAGE();
    if (h <= largest && w <= largest)
        atlas.texture = makeTexture(surface, atlas);
    // Every glyph is its cell's rectangle of the one texture: hundreds of
    // small textures would cost more to make than the whole font's pixels.
    // Drawn with nearest-texel sampling, each screen pixel still takes
    // exactly its own texel. Only a font image too tall for one texture gets
    // a texture per glyph.
    const float padW = atlas.texture ? float(w) / atlas.u1 : 1, padH = atlas.texture ? float(h) / atlas.v1 : 1;
    for (unsigned i = 0; i < count; ++i) {
        IMAGE& glyph = glyphs[i];
        if (atlas.texture) {
            glyph.texture = atlas.texture;
            glyph.u0 /= padW;
            glyph.u1 /= padW;
            glyph.v0 /= padH;
            glyph.v1 /= padH;
        } else {
            SDL_Rect cell = {Sint16(glyph.u0), Sint16(glyph.v0), Uint16(glyph.width), Uint16(w)};
            glyph.texture = makeTexture(surface, glyph, &cell);
        }
    }
    SDL_FreeSurface(surface);
    loaded = 1;
}

bool fontCanDraw(const Font* font, unsigned unicode) {
    if (unicode == 0 || unicode > 0xFF)
        return false;
    const unsigned char c = static_cast<unsigned char>(unicode);
    if (!font)
        return memchr(defaultCharset(), c, strlen(defaultCharset())) != nullptr;
    // Glyphs past the image's last cell are never built and stay empty.
    return font->inCharset[c] && (!font->loaded || font->glyphs[font->charMap[c]].width > 0);
}

int Font::textWidth(const char* text) const {
    if (!text)
        return 0;
    int width = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        width += glyphs[charMap[*p]].width + spacing;
    return width;
}

void Font::drawText(int x, int y, int flags, const char* text, float r, float g, float b, float a) const {
    if (!text)
        return;
    if (flags & FONT_CENTER_X)
        x -= textWidth(text) / 2;
    else if (flags & FONT_RIGHT)
        x -= textWidth(text);
    if (flags & FONT_CENTER_Y)
        y -= height / 2;
    else if (flags & FONT_BOTTOM)
        y -= height;
    if (drawImageFunc == drawImage && atlas.texture) {
        // The same quads drawImage would draw, from the one texture.
        glColor4f(r, g, b, a);
        glBindTexture(GL_TEXTURE_2D, atlas.texture);
        glBegin(GL_QUADS);
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
            const IMAGE& glyph = glyphs[charMap[*p]];
            glTexCoord2f(glyph.u0, glyph.v0);
            glVertex2i(x, y);
            glTexCoord2f(glyph.u0, glyph.v1);
            glVertex2i(x, y + glyph.height);
            glTexCoord2f(glyph.u1, glyph.v1);
            glVertex2i(x + glyph.width, y + glyph.height);
            glTexCoord2f(glyph.u1, glyph.v0);
            glVertex2i(x + glyph.width, y);
            x += glyph.width + spacing;
        }
        glEnd();
        return;
    }
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        const IMAGE& glyph = glyphs[charMap[*p]];
        drawImageFunc(glyph, x, y, r, g, b, a);
        x += glyph.width + spacing;
    }
}
