// Renders the game's bitmap fonts: one column of square cells, cell i holding
// the glyph of the i-th character of the font's set, white on transparent so
// the game can tint it.
//
// The game crops every glyph to its inked columns and adds one pixel after it,
// which would squeeze the letters together and lose the face's own spacing.
// So each glyph also gets a nearly invisible pixel (alpha 1 of 255) at the
// start of its advance and at advance - 2: the cropped glyph plus the one pixel
// is then exactly the face's advance, and text keeps DejaVu's proportions.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ContentCommon.h"

namespace {

struct FontStyle {
    const char* file;   // archive name, below the output folder
    const char* face;   // TTF path
    int cell;           // cell size (image width), pixels
    std::string chars;  // Latin-1 character set
    bool degreeMark;    // the apostrophe cell holds a degree sign (the numbers font shows angles)
};

std::string defaultCharset() {
    std::string set;
    for (int c = 32; c <= 126; ++c)
        set += char(c);
    set += "\xE5\xE4\xF6\xC5\xC4\xD6";
    return set;
}

unsigned long codePointFor(unsigned char c, bool degreeMark) {
    if (degreeMark && c == '\'')
        return 0xB0;
    return c;  // Latin-1 bytes are their own code points
}

struct Placed {
    FT_Int left = 0, top = 0;  // bitmap offset from the pen and baseline
    int width = 0, rows = 0, advance = 0;
    std::vector<uint8_t> coverage;
};

bool renderGlyph(FT_Face face, unsigned long code, Placed& out) {
    if (FT_Load_Char(face, code, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0)
        return false;
    const FT_GlyphSlot slot = face->glyph;
    out.left = slot->bitmap_left;
    out.top = slot->bitmap_top;
    out.width = int(slot->bitmap.width);
    out.rows = int(slot->bitmap.rows);
    out.advance = int((slot->advance.x + 32) >> 6);
    out.coverage.assign(size_t(out.width) * out.rows, 0);
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.width; ++x)
            out.coverage[size_t(y) * out.width + x] = slot->bitmap.buffer[y * slot->bitmap.pitch + x];
    return true;
}

// Horizontal extent of a glyph from the pen: [min(0, ink left), max(advance - 1, ink right)).
void extent(const Placed& g, int& from, int& to) {
    from = std::min(0, g.width ? int(g.left) : 0);
    to = std::max(g.advance - 1, g.width ? int(g.left) + g.width : 0);
}

bool makeFont(const FontStyle& style, const std::string& outDir, FT_Library library) {
    FT_Face face = nullptr;
    if (FT_New_Face(library, style.face, 0, &face) != 0) {
        std::fprintf(stderr, "cannot open font %s\n", style.face);
        return false;
    }
    // The largest pixel size at which every glyph fits its cell with one
    // shared baseline.
    int chosen = 0, baseline = 0;
    std::vector<Placed> glyphs;
    for (int px = style.cell; px >= 4; --px) {
        FT_Set_Pixel_Sizes(face, 0, FT_UInt(px));
        std::vector<Placed> candidate(style.chars.size());
        int above = 0, below = 0, widest = 0;
        bool ok = true;
        for (size_t i = 0; i < style.chars.size() && ok; ++i) {
            ok = renderGlyph(face, codePointFor(uint8_t(style.chars[i]), style.degreeMark), candidate[i]);
            const Placed& g = candidate[i];
            if (g.rows > 0) {
                above = std::max(above, int(g.top));
                below = std::max(below, g.rows - int(g.top));
            }
            int from = 0, to = 0;
            extent(g, from, to);
            widest = std::max(widest, to - from);
        }
        // The face's own ascender keeps lines of different text on one baseline.
        above = std::max(above, int((face->size->metrics.ascender + 63) >> 6) - 1);
        if (ok && above + below <= style.cell && widest <= style.cell) {
            chosen = px;
            baseline = above + (style.cell - above - below) / 2;
            glyphs = std::move(candidate);
            break;
        }
    }
    FT_Done_Face(face);
    if (chosen == 0) {
        std::fprintf(stderr, "%s: no size fits a %d pixel cell\n", style.file, style.cell);
        return false;
    }
    content::Rgba image;
    image.width = style.cell;
    image.height = style.cell * int(glyphs.size());
    image.pixels.assign(size_t(image.width) * image.height * 4, 0);
    auto alphaAt = [&](int x, int y) -> uint8_t& { return image.pixels[(size_t(y) * image.width + x) * 4 + 3]; };
    for (size_t i = 0; i < glyphs.size(); ++i) {
        const Placed& g = glyphs[i];
        if (g.rows == 0)
            continue;  // the space stays a blank cell
        int from = 0, to = 0;
        extent(g, from, to);
        const int pen = -from;  // glyphs sit at the cell's left edge
        const int cellTop = int(i) * style.cell;
        for (int y = 0; y < g.rows; ++y)
            for (int x = 0; x < g.width; ++x) {
                const int cx = pen + g.left + x, cy = baseline - g.top + y;
                if (cx >= 0 && cx < style.cell && cy >= 0 && cy < style.cell)
                    alphaAt(cx, cellTop + cy) =
                        std::max(alphaAt(cx, cellTop + cy), g.coverage[size_t(y) * g.width + x]);
            }
        for (int column : {0, to - from - 1}) {
            bool inked = false;
            for (int y = 0; y < style.cell; ++y)
                inked = inked || alphaAt(column, cellTop + y) != 0;
            if (!inked)
                alphaAt(column, cellTop + baseline - 1) = 1;
        }
    }
    for (size_t p = 0; p < image.pixels.size(); p += 4)
        image.pixels[p] = image.pixels[p + 1] = image.pixels[p + 2] = 255;
    std::printf("%s: cell %d, %d px DejaVu, baseline %d\n", style.file, style.cell, chosen, baseline);
    return content::writePng(outDir + "/" + style.file, image);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: content-fonts OUTDIR\n");
        return 2;
    }
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        return 1;
    const std::string all = defaultCharset();
    const FontStyle fonts[] = {
        {"data/fontsmall.png", content::kFontSans, 14, all, false},
        {"data/fontreg.png", content::kFontSans, 22, all, false},
        {"data/fontmed.png", content::kFontSansBold, 20, all, false},
        {"data/fontbold.png", content::kFontSansBold, 32, all, false},
        {"data/fontsnum.png", content::kFontSansBold, 14, "0123456789:.+-'", true},
    };
    bool ok = true;
    for (const FontStyle& style : fonts)
        ok = makeFont(style, argv[1], library) && ok;
    FT_Done_FreeType(library);
    return ok ? 0 : 1;
}
