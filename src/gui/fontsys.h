// Bitmap fonts: one image in the data archive holding a column of square
// glyph cells (each as tall as the image is wide); every glyph is cropped to
// its inked columns, and a blank cell becomes a blank glyph a third of a cell
// wide. Text is drawn with gui/Images.h's quads, between begin2D and end2D.
// Main thread only; construction and loadGlyphs need the window.
#pragma once

#include "gui/Images.h"

// drawText flags (combinable). With neither horizontal flag x is the left
// edge, with neither vertical flag y is the top edge. FONT_CENTER_X wins over
// FONT_RIGHT, FONT_CENTER_Y over FONT_BOTTOM.
enum FontFlags {
    FONT_CENTER_X = 1,  // x is the text's horizontal centre
    FONT_RIGHT = 2,     // x is the right edge
    FONT_CENTER_Y = 4,  // y is the vertical centre
    FONT_BOTTOM = 8,    // y is the bottom edge
};

// Draws one glyph at (x, y) with a colour: drawImage, drawImageAdditive or
// the caller's own.
using DrawImageFunc = void (*)(const IMAGE& image, int x, int y, float r, float g, float b, float a);

class Font {
public:
    // Builds the glyphs at once from the image fileName in gArchive (on disk
    // when gArchive is null). charset: the characters of the cells in order;
    // null means printable ASCII from space to tilde, then å ä ö Å Ä Ö in
    // Latin-1 (101 characters). Characters outside the set draw as its first
    // glyph. A missing image or one without a whole cell ends the program.
    explicit Font(const char* fileName, const char* charset = nullptr);
    // Forgets the glyphs; textures are left to die with the window.
    virtual ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    // Replaces the glyph drawing function; func must not be null.
    void setDrawImageFunc(DrawImageFunc func);
    // (Re)loads the font image and rebuilds its texture and glyphs: at
    // construction and after the OpenGL context was re-created.
    void loadGlyphs();

    // Width in pixels of text (each glyph plus the spacing); 0 for null.
    int textWidth(const char* text) const;
    // Draws text at (x, y) placed by flags, tinted by (r, g, b, a); nothing
    // for null.
    void drawText(int x, int y, int flags, const char* text, float r, float g, float b, float a) const;

    int loaded = 0;                   // 1 once the glyphs are built
    char fileName[256] = {};          // the image's name in the archive
    unsigned char charMap[256] = {};  // glyph index for every byte value
    // Slots past the glyph count stay empty. A glyph's texture is the font's
    // one texture (atlas), its coordinates its cell's rectangle there.
    IMAGE glyphs[256];
    unsigned charCount = 0;    // length of the character set
    bool inCharset[256] = {};  // the byte is one of the character set's
    int spacing = 1;           // pixels after every glyph
    int height = 0;            // cell size in pixels; the line height
    DrawImageFunc drawImageFunc = nullptr;
    // The whole font image as one texture, which every glyph draws from:
    // drawn with plain drawImage, a line of text is one draw rather than one
    // per glyph, which under software OpenGL costs more than the glyphs'
    // pixels. No texture when the image is too large for one; each glyph then
    // has a texture of its own.
    IMAGE atlas;
};

// True when a typed character (a key event's UCS-2 value) is one the font
// draws: a byte of its character set whose glyph was built. A null font
// stands for the default character set.
bool fontCanDraw(const Font* font, unsigned unicode);

// The game's five fonts, made by loadResources and deleted by main.
extern Font* gFontRegular;
extern Font* gFontMedium;
extern Font* gFontBold;
extern Font* gFontSmall;
extern Font* gFontNumbers;
