// Draws a contact sheet of the game's images and fonts over mid-grey, so a
// reviewer sees everything at its real size in one picture. Fonts are set the
// way the game sets them: each glyph cropped to its inked columns, one pixel
// apart, in white and in black.

#include <algorithm>
#include <cmath>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ContentCommon.h"
#include "Version.h"

namespace {

// Loads the game's title tiles, images and bitmap fonts from an output directory and pastes them
// onto one 1400 x 1520 grey sheet, then adds two 640 x 480 mock-ups, the heads-up overlay and the
// title screen, built from the same loaded pixels. scan measures each font's glyphs once after
// loading; textWidth and drawText depend on those measurements, and blit does all the pixel work.
// A second mode, --zoom, enlarges a region of any PNG. The paths below are relative to the output
// directory and are also the keys mockScreen uses to look images up.
const char* const kImages[] = {
    "data/ruuk.png",         "data/ruuklogo.jpg",   "data/body.png",         "data/camera.png",
    "data/squarebutton.png", "data/slimbutton.png", "data/bigbutton.png",    "data/circle.png",
    "data/music.png",        "data/sound.png",      "data/hiscorefield.png",
};

// Glyphs are square cells stacked top to bottom, each as tall as the image is wide; chars names
// the character of each cell in order, and left and width stay empty until scan fills them.
struct Font {
    const char* file;
    std::string chars;
    content::Rgba image;
    std::vector<int> left, width;  // per glyph, as the game scans them
};

// The printable ASCII range 32 to 126 followed by six more single-byte characters, 101 in all, so
// cell 0 is the space.
std::string defaultCharset() {
    std::string set;
    for (int c = 32; c <= 126; ++c)
        set += char(c);
    return set + "\xE5\xE4\xF6\xC5\xC4\xD6";
}

// For each cell, finds the leftmost and rightmost columns holding any pixel with nonzero alpha.
// Only as many cells as both chars and the image height allow are scanned, so width can end up
// shorter than chars.
void scan(Font& font) {
    const int w = font.image.width;
    const size_t count = std::min(font.chars.size(), size_t(font.image.height / w));
    for (size_t i = 0; i < count; ++i) {
        // Starting minX past maxX marks the cell as empty until an inked pixel is found.
        int minX = w, maxX = 0;
        for (int y = int(i) * w; y < int(i + 1) * w; ++y)
            for (int x = 0; x < w; ++x)
                if (font.image.pixels[(size_t(y) * w + x) * 4 + 3]) {
                    minX = std::min(minX, x);
                    maxX = std::max(maxX, x);
                }
        font.left.push_back(maxX < minX ? 0 : minX);
        // An empty cell, such as the space, gets a third of the cell width: with 24-pixel cells, 8
        // pixels.
        font.width.push_back(maxX < minX ? w / 3 : maxX - minX + 1);
    }
}

// Multiplies the source colour by r, g and b, and its alpha by a.
struct Tint {
    float r = 1, g = 1, b = 1, a = 1;
    bool additive = false;  // blend (source alpha, one) instead of (source alpha, 1 - source alpha)
};

// Draws src's rectangle onto dst at (x, y), tinted and blended as the game's
// drawImage and drawImageAdditive do.
void blit(content::Rgba& dst, const content::Rgba& src, int sx, int sy, int sw, int sh, int x, int y,
          const Tint& tint = Tint()) {
    const float k[3] = {tint.r, tint.g, tint.b};
    for (int j = 0; j < sh; ++j)
        for (int i = 0; i < sw; ++i) {
            const int dx = x + i, dy = y + j;
            if (dx < 0 || dy < 0 || dx >= dst.width || dy >= dst.height)
                continue;
            // Only the destination is clipped; the source rectangle is read unchecked, so callers
            // must keep it inside src.
            const uint8_t* s = &src.pixels[(size_t(sy + j) * src.width + sx + i) * 4];
            uint8_t* d = &dst.pixels[(size_t(dy) * dst.width + dx) * 4];
            const float a = s[3] / 255.0f * tint.a;
            for (int c = 0; c < 3; ++c) {
                // Additive mode adds the weighted source onto the destination and so only
                // brightens; the normal mode mixes the two by the weight a.
                const float v = tint.additive ? d[c] + s[c] * k[c] * a : d[c] * (1 - a) + s[c] * k[c] * a;
                // Rounds to nearest and caps at 255; the destination's alpha byte is never
                // changed.
                d[c] = uint8_t(std::min(255.0f, v + 0.5f));
            }
        }
}

// Copies all of src with its top-left corner at (x, y).
void blit(content::Rgba& dst, const content::Rgba& src, int x, int y, const Tint& tint = Tint()) {
    blit(dst, src, 0, 0, src.width, src.height, x, y, tint);
}

// Sums each glyph's inked width plus a one-pixel gap, so the total includes a gap after the last
// glyph. A character missing from chars falls back to cell 0.
int textWidth(const Font& font, const std::string& text) {
    int width = 0;
    for (unsigned char c : text) {
        const size_t at = font.chars.find(char(c));
        const size_t i = at == std::string::npos ? 0 : at;
        width += (i < font.width.size() ? font.width[i] : 0) + 1;
    }
    return width;
}

// The game's drawText: flags 1 centre x, 2 right, 4 centre y, 8 bottom.
int drawText(content::Rgba& sheet, const Font& font, const std::string& text, int x, int y, const Tint& tint,
             int flags = 0) {
    // The cell width doubles as the line height for vertical alignment.
    const int w = font.image.width;
    // Example: flags 5 with a text width of 40 and 16-pixel cells moves the origin 20 left and 8
    // up, so (x, y) becomes the text's centre.
    if (flags & 1)
        x -= textWidth(font, text) / 2;
    else if (flags & 2)
        x -= textWidth(font, text);
    if (flags & 4)
        y -= w / 2;
    else if (flags & 8)
        y -= w;
    for (unsigned char c : text) {
        const size_t at = font.chars.find(char(c));
        const size_t i = at == std::string::npos ? 0 : at;
        // Characters whose cell lies beyond the scanned glyphs are skipped without advancing the
        // pen.
        if (i >= font.width.size())
            continue;
        // Copies only the inked columns of cell i, at full cell height.
        blit(sheet, font.image, font.left[i], int(i) * w, font.width[i], w, x, y, tint);
        x += font.width[i] + 1;
    }
    // Returns the pen position after the last gap, so a caller can carry on along the same line.
    return x;
}

// Opaque grey: 1.0 draws white and 0.0 draws black.
int drawText(content::Rgba& sheet, const Font& font, const std::string& text, int x, int y, float grey) {
    return drawText(sheet, font, text, x, y, Tint{grey, grey, grey, 1, false});
}

// The game's 640 x 480 overlay in the Aiming state, laid out and tinted as the
// heads-up display draws it, over a plain stand-in for the 3D scene: to judge
// the images and fonts where the player sees them.
content::Rgba mockScreen(std::map<std::string, content::Rgba>& im, const Font* fonts) {
    // The fonts must come in main's order: small, regular, medium, bold, numbers.
    const Font &small = fonts[0], &regular = fonts[1], &medium = fonts[2], &bold = fonts[3], &numbers = fonts[4];
    content::Rgba s;
    s.width = 640;
    s.height = 480;
    s.pixels.resize(640 * 480 * 4);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            uint8_t* p = &s.pixels[(size_t(y) * 640 + x) * 4];
            // The integer division makes a staircase whose edge drops 10 rows every 12 columns; at
            // x = 324, for example, the step begins below y = 220.
            const bool floor = y > 330, step = x > 300 && x < 520 && y > 200 + (x - 300) / 12 * 10;
            const float v = floor ? 0.30f + 0.1f * (y - 330) / 150.0f : step ? 0.55f : 0.62f + 0.25f * y / 330.0f;
            p[0] = uint8_t(255 * v * 0.92f);
            p[1] = uint8_t(255 * v * 0.96f);
            p[2] = uint8_t(255 * v);
            p[3] = 255;
        }
    // operator[] would insert an empty image for a missing key; main stores every name in kImages
    // before calling this.
    const content::Rgba &body = im["data/body.png"], &ring = im["data/circle.png"], &camera = im["data/camera.png"];
    const content::Rgba &square = im["data/squarebutton.png"], &slim = im["data/slimbutton.png"];
    const content::Rgba &big = im["data/bigbutton.png"], &music = im["data/music.png"], &sound = im["data/sound.png"];
    const content::Rgba& logo = im["data/ruuk.png"];
    // The body diagram sits in the bottom-left corner; half is its horizontal centre, where the
    // right-aligned labels end and the values begin.
    const int top = 480 - body.height, half = body.width / 2;
    const float A = 0.8f;
    blit(s, logo, 640 - logo.width, 0, Tint{1, 1, 1, 1, true});
    blit(s, body, 0, top, Tint{1, 1, 1, 0.5f});
    // The ring is centred on point 4 of the damage list below, the one part drawn highlighted.
    blit(s, ring, 78 - ring.width / 2, top + 88 - ring.height / 2, Tint{1, 0.75f * A, 0.25f * A, 1});
    drawText(s, small, "Force: ", half, top - 55, Tint{}, 2);
    drawText(s, small, "Heading: ", half, top - 40, Tint{}, 2);
    drawText(s, small, "Pitch: ", half, top - 25, Tint{}, 2);
    drawText(s, numbers, "-12.50'", half, top - 39, Tint{1, 1, 1, 1, true});
    drawText(s, numbers, "35.00'", half, top - 24, Tint{1, 1, 1, 1, true});
    // A 15-mark power bar with marks 3 pixels apart; the first four (i below 3) are opaque and the
    // rest are at 20 percent, and green and blue fall as i grows.
    for (int i = -1; i <= 13; ++i)
        drawText(s, small, "|", half + 3 * i, top - 55,
                 Tint{1, 0.75f * (15 - i) / 15, 0.25f * (15 - i) / 15, i < 3 ? 1.0f : 0.2f});
    drawText(s, medium, "Vortenhalsko", 4, 0, Tint{});
    drawText(s, small, "Hollow Cascade", 8, 24, Tint{});
    // The buttons stack up from the bottom-right corner with 4-pixel gaps: camera in the corner,
    // the square button to its left, the big and slim buttons above that, and the music and sound
    // icons above those.
    const int camX = 636 - camera.width, camY = 476 - camera.height;
    const int topX = camX - square.width - 4, bigY = camY - big.height - 4, replayY = bigY - slim.height - 4;
    const int musicX = 632 - music.width, musicY = replayY - music.height - 4, soundY = musicY - sound.height - 4;
    blit(s, camera, camX, camY);
    blit(s, square, topX, camY);
    // Flags 5 centre each label on the button, and the two lines sit 6 pixels above and below its
    // middle.
    drawText(s, small, "Top", topX + square.width / 2, camY + square.height / 2 - 6, Tint{0, 0, 0, 1}, 5);
    drawText(s, small, "Scores", topX + square.width / 2, camY + square.height / 2 + 6, Tint{0, 0, 0, 1}, 5);
    blit(s, big, topX, bigY);
    blit(s, slim, topX, replayY, Tint{1, 1, 1, 0.25f});
    drawText(s, small, "Replay", topX + slim.width / 2 + 1, replayY + slim.height / 2 + 1, Tint{0, 0, 0, 0.25f}, 5);
    drawText(s, medium, "Dismount", topX + big.width / 2 + 1, bigY + big.height / 2 + 1, Tint{0, 0, 0, 1}, 5);
    blit(s, music, musicX, musicY, Tint{0.7f, 0.7f, 0.7f, 1});
    blit(s, sound, musicX, soundY, Tint{0, 0, 0, 1});
    const int points[13][2] = {{78, 22},  {78, 44},   {32, 74},  {124, 74},  {78, 88},  {16, 118}, {140, 118},
                               {51, 148}, {102, 148}, {47, 203}, {107, 203}, {45, 242}, {110, 242}};
    const int damage[13] = {312, 0, 18, 0, 145, 7, 0, 22, 31, 0, 3, 0, 1};
    for (int i = 0; i < 13; ++i) {
        // Only part 4 is highlighted: f = 0.9 gives the tint (1, 0.1, 0.1) at alpha 0.92, while
        // the other parts are white at alpha 0.2, all added onto the scene.
        const float f = i == 4 ? 0.9f : 0.0f;
        drawText(s, numbers, std::to_string(damage[i]), points[i][0], top + points[i][1],
                 Tint{1, 1 - f, 1 - f, 0.8f * f + 0.2f, true}, 5);
    }
    // X is 426. Each line is drawn first as a half-alpha black copy 4 pixels right and 2 down,
    // then in white on top. Flags 10 right-align the label to end at X and bottom-align it at row
    // 480; flags 8 bottom-align the score, which starts at X.
    const int X = 2 * 640 / 3;
    drawText(s, regular, "Total Damage: ", X + 4, 482, Tint{0, 0, 0, 0.5f}, 10);
    drawText(s, regular, "Total Damage: ", X, 480, Tint{}, 10);
    drawText(s, bold, "12345", X + 4, 482, Tint{0, 0, 0, 0.5f}, 8);
    drawText(s, bold, "12345", X, 480, Tint{}, 8);
    // The same shadow scheme with a 1-pixel offset, centred on the screen.
    drawText(s, small, "Game Paused.", 321, 241, Tint{0, 0, 0, 1}, 5);
    drawText(s, small, "Game Paused.", 320, 240, Tint{}, 5);
    drawText(s, small, "Press \"P\" to continue.", 320, 255, Tint{0, 1, 0, 0.5f}, 5);
    return s;
}

// The title sequence at about 20 seconds: the picture, the version text and
// the scroll text rising over its right half, fading in green and out white.
content::Rgba mockTitle(const std::vector<content::Rgba>& tiles, const Font* fonts) {
    const Font &small = fonts[0], &medium = fonts[2];
    content::Rgba s;
    s.width = 640;
    s.height = 480;
    s.pixels.assign(640 * 480 * 4, 255);
    // tiles must hold six images in main's push order, column by column: i / 2 picks the column
    // and i % 2 the row.
    for (int i = 0; i < 6; ++i)
        blit(s, tiles[size_t(i)], (i / 2) * 256, (i % 2) * 256);
    drawText(s, medium, kVortenhalskoVersion, 632, 4, Tint{0.4f, 0.4f, 0.4f, 1}, 2);
    const char* lines[] = {"Story",
                           "",
                           "The dummy had one job: stand on the top step.",
                           "Nobody told it about the push.",
                           "",
                           "Usage",
                           "",
                           "1. Click a body part on the diagram, bottom left.",
                           "2. Hold the left button and drag to aim.",
                           "3. Click \"Dismount\" when the power bar is right.",
                           "",
                           "Credits",
                           "",
                           "Art, sound and music: made with our own tools",
                           "Fonts: DejaVu Sans",
                           "Thanks for playing!"};
    const int count = int(sizeof lines / sizeof lines[0]);
    for (int i = 0; i < count; ++i) {
        // Lines sit one small-font cell apart, starting at row 232.
        const float y = float(small.image.width * i) + 232.0f;
        const float fadeIn = std::clamp((466.0f - y) / 66.0f, 0.0f, 1.0f),
                    fadeOut = std::clamp((y - 220.0f) / 20.0f, 0.0f, 1.0f);
        const float fade = std::min(fadeIn, fadeOut);
        // Green stays at 1 while red, blue and alpha follow fade; the lines are right-aligned at x
        // 592.
        drawText(s, small, lines[i], 592, int(y), Tint{fade, 1, fade, fade}, 2);
    }
    return s;
}

}  // namespace

// Review aid: content-sheet --zoom IN.png X Y W H SCALE OUT.png writes a
// nearest-neighbour enlargement of a region, to judge pixels one by one.
int zoom(char** argv) {
    // Reads the arguments at argv[2] to argv[8]; main checks their count.
    content::Rgba in, out;
    if (!content::readPng(argv[2], in))
        return 1;
    const int x0 = std::atoi(argv[3]), y0 = std::atoi(argv[4]), w = std::atoi(argv[5]), h = std::atoi(argv[6]);
    // A scale below 1 is raised to 1.
    const int scale = std::max(1, std::atoi(argv[7]));
    out.width = w * scale;
    out.height = h * scale;
    // The output starts as transparent black, so any part of the region outside the input stays
    // that way.
    out.pixels.assign(size_t(out.width) * out.height * 4, 0);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            // Each output pixel maps back to one input pixel; with scale 4, output columns 0 to 3
            // all read column x0.
            const int sx = x0 + x / scale, sy = y0 + y / scale;
            if (sx < 0 || sy < 0 || sx >= in.width || sy >= in.height)
                continue;
            for (int c = 0; c < 4; ++c)
                out.pixels[(size_t(y) * out.width + x) * 4 + c] = in.pixels[(size_t(sy) * in.width + sx) * 4 + c];
        }
    return content::writePng(argv[8], out) ? 0 : 1;
}

int main(int argc, char** argv) {
    // The zoom mode is recognised only with exactly eight arguments after the program name.
    if (argc == 9 && std::string(argv[1]) == "--zoom")
        return zoom(argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: content-sheet OUTDIR SHEET.png\n");
        return 2;
    }
    const std::string dir = argv[1];
    content::Rgba sheet;
    sheet.width = 1400;
    sheet.height = 1520;
    // Every byte starts at 128 and the loop then sets each alpha byte to 255, which gives opaque
    // mid-grey.
    sheet.pixels.assign(size_t(sheet.width) * sheet.height * 4, 128);
    for (size_t p = 3; p < sheet.pixels.size(); p += 4)
        sheet.pixels[p] = 255;

    // The title picture, assembled from its six tiles as the game places them.
    std::vector<content::Rgba> tiles;  // 11, 12, 21, 22, 31, 32
    // The tiles are 256 pixels apart, so the three columns reach x 778; the images start at 790.
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 2; ++row) {
            // The names run from splash11 to splash32: column digit first, then row digit.
            const std::string name = dir + "/data/splash" + char('1' + col) + char('1' + row) + ".jpg";
            content::Rgba tile;
            if (!content::readJpeg(name, tile)) {
                std::fprintf(stderr, "cannot read %s\n", name.c_str());
                return 1;
            }
            blit(sheet, tile, 0, 0, tile.width, tile.height, 10 + col * 256, 10 + row * 256);
            // Pushed in the order that mockTitle expects.
            tiles.push_back(tile);
        }
    std::map<std::string, content::Rgba> images;
    // Images flow left to right from x 790 and wrap to a new row when one would come within 10
    // pixels of the right edge; each row is as tall as its tallest image, plus 10.
    int x = 790, y = 10, rowHeight = 0;
    for (const char* name : kImages) {
        content::Rgba image;
        const std::string path = dir + "/" + name;
        // Any name containing .jpg is read as JPEG, and every other name as PNG.
        const bool ok = std::string(name).find(".jpg") != std::string::npos ? content::readJpeg(path, image)
                                                                            : content::readPng(path, image);
        if (!ok) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        if (x + image.width > sheet.width - 10) {
            x = 790;
            y += rowHeight + 10;
            rowHeight = 0;
        }
        blit(sheet, image, 0, 0, image.width, image.height, x, y);
        x += image.width + 10;
        // Keyed by the relative name, as mockScreen looks images up.
        images[name] = image;
        rowHeight = std::max(rowHeight, image.height);
    }
    content::Rgba icon;
    // The icon is optional: on a failed read its width is zeroed and it is skipped. Otherwise it
    // goes where the next image would, without a wrap check.
    if (!content::readPng(dir + "/icon-preview.png", icon))
        icon.width = 0;
    if (icon.width)
        blit(sheet, icon, 0, 0, icon.width, icon.height, x, y);

    // Listed in the order mockScreen expects; only the numbers font has its own short charset.
    Font fonts[] = {{"data/fontsmall.png", defaultCharset(), {}, {}, {}},
                    {"data/fontreg.png", defaultCharset(), {}, {}, {}},
                    {"data/fontmed.png", defaultCharset(), {}, {}, {}},
                    {"data/fontbold.png", defaultCharset(), {}, {}, {}},
                    {"data/fontsnum.png", "0123456789:.+-'", {}, {}, {}}};
    // The fonts start below the title tiles, which end at row 522.
    y = 560;
    for (Font& font : fonts) {
        if (!content::readPng(dir + "/" + font.file, font.image)) {
            std::fprintf(stderr, "cannot read %s\n", font.file);
            return 1;
        }
        scan(font);
        const int h = font.image.width;
        // Charsets under 20 characters fit on one line; otherwise lines hold 26 characters for
        // cells taller than 30 pixels, else 51. The 101-character default set therefore takes four
        // lines (26, 26, 26, 23) or two (51, 50).
        const size_t perLine = font.chars.size() < 20 ? font.chars.size() : (h > 30 ? 26 : 51);
        for (size_t start = 0; start < font.chars.size(); start += perLine) {
            const std::string part = font.chars.substr(start, perLine);
            // Each line is set in white, then in black 30 pixels past the end of the white copy.
            const int end = drawText(sheet, font, part, 10, y, 1.0f);
            drawText(sheet, font, part, end + 30, y, 0.0f);
            y += h + 2;
        }
        const std::string sample = font.chars.size() < 20
                                       ? "12:34.5+90.25'-7"
                                       : "Vortenhalsko: Total Damage 1234, H\xE4lsning fr\xE5n \xD6land!";
        const int end = drawText(sheet, font, sample, 10, y, 1.0f);
        drawText(sheet, font, sample, end + 30, y, 0.0f);
        // Rows are 2 pixels apart within a font, with 12 pixels after each font's sample.
        y += h + 12;
    }
    const content::Rgba screen = mockScreen(images, fonts);
    // The two mock-ups sit side by side below the fonts, spanning x 10 to 650 and 670 to 1310.
    blit(sheet, screen, 10, y + 10);
    blit(sheet, mockTitle(tiles, fonts), 670, y + 10);
    // Returns 0 only if the sheet is written; failed reads return 1 earlier, and bad arguments
    // return 2.
    return content::writePng(argv[2], sheet) ? 0 : 1;
}
