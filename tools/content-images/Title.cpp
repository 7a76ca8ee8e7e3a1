// The maker's logos, the title picture (the staircase at night with the
// figure about to be pushed off the top) and the window icon.

#include <cairo-svg.h>
#include <sys/stat.h>

#include <cmath>
#include <string>

#include "ContentCommon.h"
#include "Drawing.h"

namespace content {

namespace {

constexpr double kPi = 3.14159265358979323846;
const Colour kInk = {0.08, 0.08, 0.13};

// Text centred on x with its baseline at y, as a path.
void centredTextPath(cairo_t* cr, const char* text, double x, double y) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, text, &e);
    cairo_move_to(cr, x - e.width / 2 - e.x_bearing, y);
    cairo_text_path(cr, text);
}

// Letter-spaced text path, centred on x.
void spacedTextPath(cairo_t* cr, const char* text, double x, double y, double spacing) {
    double total = 0;
    const std::string s = text;
    for (size_t i = 0; i < s.size(); ++i) {
        cairo_text_extents_t e;
        cairo_text_extents(cr, s.substr(i, 1).c_str(), &e);
        total += e.x_advance + (i + 1 < s.size() ? spacing : 0);
    }
    double pen = x - total / 2;
    for (size_t i = 0; i < s.size(); ++i) {
        cairo_text_extents_t e;
        cairo_text_extents(cr, s.substr(i, 1).c_str(), &e);
        cairo_move_to(cr, pen, y);
        cairo_text_path(cr, s.substr(i, 1).c_str());
        pen += e.x_advance + spacing;
    }
}

// Four blocks stepping down to the left: the maker's emblem.
void emblemPath(cairo_t* cr, double x, double y, double step) {
    for (int i = 0; i < 4; ++i)
        cairo_rectangle(cr, x + i * step, y - (i + 1) * step, step - step * 0.12, (i + 1) * step);
}

void orangeGradient(cairo_t* cr, double y0, double y1) {
    cairo_pattern_t* p = cairo_pattern_create_linear(0, y0, 0, y1);
    cairo_pattern_add_color_stop_rgb(p, 0.0, 1.0, 0.86, 0.42);
    cairo_pattern_add_color_stop_rgb(p, 0.55, 0.99, 0.60, 0.16);
    cairo_pattern_add_color_stop_rgb(p, 1.0, 0.86, 0.32, 0.08);
    cairo_set_source(cr, p);
    cairo_pattern_destroy(p);
}

bool makeSmallLogo(const std::string& outDir) {
    // Drawn additively in the top right corner: dark means "nothing".
    const int w = 92, h = 30;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    emblemPath(cr, 8, 24, 4.5);
    cairo_set_source_rgba(cr, 1.0, 0.62, 0.2, 0.85);
    cairo_fill(cr);
    cairo_set_font_face(cr, loadFontFace(kFontSansBold));
    cairo_set_font_size(cr, 19);
    cairo_move_to(cr, 30, 23);
    cairo_text_path(cr, "ruuk");
    cairo_set_source_rgba(cr, 1.0, 0.70, 0.30, 0.35);
    cairo_set_line_width(cr, 3);
    cairo_stroke_preserve(cr);
    cairo_set_source_rgba(cr, 1.0, 0.88, 0.62, 0.9);
    cairo_fill(cr);
    cairo_destroy(cr);
    const bool ok = saveSurface(s, outDir, "data/ruuk.png");
    cairo_surface_destroy(s);
    return ok;
}

bool makeLargeLogo(const std::string& outDir) {
    const int w = 360, h = 200;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    // The emblem, with a ball bouncing down its steps.
    emblemPath(cr, 34, 132, 20);
    orangeGradient(cr, 50, 132);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    const double ball[][2] = {{96, 40}, {80, 52}, {66, 72}};
    for (int i = 0; i < 3; ++i) {
        cairo_arc(cr, ball[i][0], ball[i][1], 6.5 - i * 1.6, 0, 2 * kPi);
        cairo_set_source_rgba(cr, 1, 1, 1, 1.0 - i * 0.35);
        cairo_fill(cr);
    }
    cairo_set_font_face(cr, loadFontFace(kFontSansBold));
    cairo_set_font_size(cr, 72);
    cairo_move_to(cr, 126, 130);
    cairo_text_path(cr, "RUUK");
    orangeGradient(cr, 78, 130);
    cairo_fill(cr);
    cairo_set_font_face(cr, loadFontFace(kFontSans));
    cairo_set_font_size(cr, 16);
    spacedTextPath(cr, "GAMES", 214, 162, 11);
    cairo_set_source_rgb(cr, 0.72, 0.74, 0.80);
    cairo_fill(cr);
    cairo_move_to(cr, 34, 142.5);
    cairo_line_to(cr, 326, 142.5);
    cairo_set_source_rgba(cr, 1, 0.6, 0.2, 0.6);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_destroy(cr);
    const bool ok = saveSurface(s, outDir, "data/ruuklogo.jpg");
    cairo_surface_destroy(s);
    return ok;
}

// The staircase of the game seen slightly from above and the side: twelve
// steps falling away to the left, the landing on top, the far wall on the right.
// The whole staircase, its far side included, stays left of x 270: the
// rising text of the title sequence (right-aligned at 592, up to some 300
// pixels wide) must run over the sky, never over the stone.
struct Stairs {
    double landingLeft = 146, landingRight = 234, top = 232;
    double rise = 18, tread = 12;
    double depthX = 34, depthY = -20;
    int steps = 12;
    double ground() const { return top + steps * rise; }
    double stepLeft(int k) const { return k == 0 ? landingLeft : landingLeft - k * tread; }
    double stepTop(int k) const { return top + k * rise; }
};

void drawSky(cairo_t* cr, int w, int h) {
    cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, h);
    cairo_pattern_add_color_stop_rgb(sky, 0.00, 0.03, 0.03, 0.10);
    cairo_pattern_add_color_stop_rgb(sky, 0.50, 0.08, 0.08, 0.22);
    cairo_pattern_add_color_stop_rgb(sky, 0.80, 0.22, 0.13, 0.30);
    cairo_pattern_add_color_stop_rgb(sky, 1.00, 0.30, 0.15, 0.26);
    cairo_set_source(cr, sky);
    cairo_paint(cr);
    cairo_pattern_destroy(sky);
    Random random(1995);
    for (int i = 0; i < 170; ++i) {
        const double x = random.next() * w, y = random.next() * 380;
        const double r = 0.4 + random.next() * random.next() * 1.1;
        cairo_arc(cr, x, y, r, 0, 2 * kPi);
        cairo_set_source_rgba(cr, 0.9, 0.92, 1.0, 0.25 + 0.6 * random.next() * (1 - y / 420));
        cairo_fill(cr);
    }
    // The moon and its halo.
    const double mx = 548, my = 176;
    cairo_pattern_t* halo = cairo_pattern_create_radial(mx, my, 30, mx, my, 170);
    cairo_pattern_add_color_stop_rgba(halo, 0, 0.75, 0.72, 0.9, 0.30);
    cairo_pattern_add_color_stop_rgba(halo, 1, 0.75, 0.72, 0.9, 0.0);
    cairo_set_source(cr, halo);
    cairo_paint(cr);
    cairo_pattern_destroy(halo);
    cairo_arc(cr, mx, my, 34, 0, 2 * kPi);
    cairo_pattern_t* disc = cairo_pattern_create_radial(mx - 10, my - 10, 4, mx, my, 34);
    cairo_pattern_add_color_stop_rgb(disc, 0, 1.0, 0.98, 0.90);
    cairo_pattern_add_color_stop_rgb(disc, 1, 0.86, 0.82, 0.74);
    cairo_set_source(cr, disc);
    cairo_fill(cr);
    cairo_pattern_destroy(disc);
    const double craters[][3] = {{-10, 6, 6}, {9, -9, 4}, {12, 12, 3.5}, {-4, -16, 2.5}};
    for (const auto& c : craters) {
        cairo_arc(cr, mx + c[0], my + c[1], c[2], 0, 2 * kPi);
        cairo_set_source_rgba(cr, 0.62, 0.58, 0.56, 0.35);
        cairo_fill(cr);
    }
    // Far hills on the horizon.
    cairo_move_to(cr, 0, 420);
    for (int x = 0; x <= w; x += 8)
        cairo_line_to(cr, x, 404 - 14 * std::sin(x * 0.011) - 9 * std::sin(x * 0.031 + 1.3));
    cairo_line_to(cr, w, h);
    cairo_line_to(cr, 0, h);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.07, 0.06, 0.14);
    cairo_fill(cr);
}

void drawStairs(cairo_t* cr, const Stairs& st, int w, int h) {
    const double g = st.ground();
    // Ground, with the staircase's shadow thrown away from the moon.
    cairo_pattern_t* ground = cairo_pattern_create_linear(0, g + st.depthY, 0, h);
    cairo_pattern_add_color_stop_rgb(ground, 0, 0.10, 0.09, 0.17);
    cairo_pattern_add_color_stop_rgb(ground, 1, 0.03, 0.03, 0.06);
    cairo_rectangle(cr, 0, g + st.depthY, w, h);
    cairo_set_source(cr, ground);
    cairo_fill(cr);
    cairo_pattern_destroy(ground);
    cairo_move_to(cr, 0, g);
    cairo_line_to(cr, st.landingRight, g);
    cairo_line_to(cr, st.landingRight - 150, h);
    cairo_line_to(cr, 0, h);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
    cairo_fill(cr);

    // Treads, lowest first, each lit along its front edge.
    for (int k = st.steps - 1; k >= 0; --k) {
        const double left = st.stepLeft(k), right = k == 0 ? st.landingRight : st.stepLeft(k - 1);
        const double y = st.stepTop(k);
        cairo_move_to(cr, left, y);
        cairo_line_to(cr, right, y);
        cairo_line_to(cr, right + st.depthX, y + st.depthY);
        cairo_line_to(cr, left + st.depthX, y + st.depthY);
        cairo_close_path(cr);
        cairo_pattern_t* top = cairo_pattern_create_linear(0, y + st.depthY, 0, y);
        cairo_pattern_add_color_stop_rgb(top, 0, 0.36, 0.35, 0.50);
        cairo_pattern_add_color_stop_rgb(top, 1, 0.58, 0.56, 0.70);
        cairo_set_source(cr, top);
        cairo_fill(cr);
        cairo_pattern_destroy(top);
    }
    // The far wall under the landing.
    cairo_move_to(cr, st.landingRight, st.top);
    cairo_line_to(cr, st.landingRight + st.depthX, st.top + st.depthY);
    cairo_line_to(cr, st.landingRight + st.depthX, g + st.depthY);
    cairo_line_to(cr, st.landingRight, g);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.25, 0.23, 0.36);
    cairo_fill(cr);
    // The near side: one sawtooth face of stone blocks.
    cairo_move_to(cr, st.landingRight, st.top);
    cairo_line_to(cr, st.landingRight, g);
    cairo_line_to(cr, st.stepLeft(st.steps - 1), g);
    for (int k = st.steps - 1; k >= 1; --k) {
        cairo_line_to(cr, st.stepLeft(k), st.stepTop(k));
        cairo_line_to(cr, st.stepLeft(k - 1), st.stepTop(k));
    }
    cairo_line_to(cr, st.landingLeft, st.top);
    cairo_close_path(cr);
    cairo_path_t* side = cairo_copy_path(cr);
    cairo_pattern_t* face = cairo_pattern_create_linear(st.stepLeft(st.steps - 1), 0, st.landingRight, 0);
    cairo_pattern_add_color_stop_rgb(face, 0, 0.16, 0.15, 0.25);
    cairo_pattern_add_color_stop_rgb(face, 1, 0.33, 0.31, 0.46);
    cairo_set_source(cr, face);
    cairo_fill(cr);
    cairo_pattern_destroy(face);
    // Mortar joints, clipped to the side face.
    cairo_save(cr);
    cairo_append_path(cr, side);
    cairo_clip(cr);
    cairo_set_source_rgba(cr, 0.05, 0.04, 0.10, 0.55);
    cairo_set_line_width(cr, 1);
    for (int row = 0; row * st.rise < g - st.top; ++row) {
        const double y = st.top + row * st.rise + 0.5;
        cairo_move_to(cr, 0, y);
        cairo_line_to(cr, st.landingRight, y);
        for (double x = (row % 2) * 17 + 4; x < st.landingRight; x += 34) {
            cairo_move_to(cr, std::floor(x) + 0.5, y);
            cairo_line_to(cr, std::floor(x) + 0.5, y + st.rise);
        }
    }
    cairo_stroke(cr);
    cairo_restore(cr);
    // Moonlight on every step's nose.
    cairo_set_line_width(cr, 1.5);
    cairo_set_source_rgba(cr, 0.95, 0.88, 0.78, 0.8);
    for (int k = 0; k < st.steps; ++k) {
        const double right = k == 0 ? st.landingRight : st.stepLeft(k - 1);
        cairo_move_to(cr, st.stepLeft(k), st.stepTop(k) + 0.75);
        cairo_line_to(cr, right, st.stepTop(k) + 0.75);
    }
    cairo_stroke(cr);
    cairo_path_destroy(side);
}

// The figure, a jointed dummy teetering over the top step, arms flailing.
void drawFigure(cairo_t* cr) {
    struct Bone {
        double x0, y0, x1, y1, radius;
    };
    const Bone bones[] = {
        {222, 131, 242, 113, 4.2}, {242, 113, 252, 92, 3.6},                               // far arm, flung back
        {234, 168, 254, 184, 6.0}, {254, 184, 262, 206, 5.0},                              // far leg, lifting off
        {262, 206, 272, 207, 4.0}, {232, 168, 220, 192, 6.2},  {220, 192, 214, 215, 5.2},  // near leg, on the edge
        {214, 215, 201, 217, 4.2}, {218, 128, 231, 164, 10.0},                             // torso, pitching forward
        {210, 117, 215, 123, 4.0},                                                         // neck
        {216, 128, 194, 125, 4.2}, {194, 125, 180, 138, 3.6},                              // near arm, reaching out
    };
    // An outline pass, then each bone shaded across its width, lit from the
    // moon's side (up and to the right), then the dummy's joint rivets.
    for (const Bone& b : bones) {
        capsulePath(cr, b.x0, b.y0, b.x1, b.y1, b.radius + 1.6);
        setColour(cr, kInk);
        cairo_fill(cr);
    }
    for (const Bone& b : bones) {
        const double length = std::hypot(b.x1 - b.x0, b.y1 - b.y0);
        double nx = -(b.y1 - b.y0) / length, ny = (b.x1 - b.x0) / length;
        if (nx * 0.7 - ny * 0.7 < 0) {  // point the normal towards the moon
            nx = -nx;
            ny = -ny;
        }
        const double cx = (b.x0 + b.x1) / 2, cy = (b.y0 + b.y1) / 2;
        cairo_pattern_t* p =
            cairo_pattern_create_linear(cx - nx * b.radius, cy - ny * b.radius, cx + nx * b.radius, cy + ny * b.radius);
        cairo_pattern_add_color_stop_rgb(p, 0.0, 0.45, 0.38, 0.28);
        cairo_pattern_add_color_stop_rgb(p, 0.6, 0.86, 0.76, 0.55);
        cairo_pattern_add_color_stop_rgb(p, 1.0, 1.00, 0.95, 0.80);
        capsulePath(cr, b.x0, b.y0, b.x1, b.y1, b.radius);
        cairo_set_source(cr, p);
        cairo_fill(cr);
        cairo_pattern_destroy(p);
    }
    cairo_set_source_rgba(cr, kInk.r, kInk.g, kInk.b, 0.45);
    for (const Bone& b : bones) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, b.x0, b.y0, 1.4, 0, 2 * kPi);
    }
    cairo_fill(cr);
    // Head, with the dummy's target mark.
    const double hx = 203, hy = 106;
    cairo_arc(cr, hx, hy, 12.5, 0, 2 * kPi);
    setColour(cr, kInk);
    cairo_fill(cr);
    cairo_arc(cr, hx, hy, 11, 0, 2 * kPi);
    cairo_pattern_t* p = cairo_pattern_create_radial(hx + 5, hy - 5, 1, hx, hy, 11);
    cairo_pattern_add_color_stop_rgb(p, 0, 1.0, 0.93, 0.72);
    cairo_pattern_add_color_stop_rgb(p, 1, 0.74, 0.65, 0.47);
    cairo_set_source(cr, p);
    cairo_fill(cr);
    cairo_pattern_destroy(p);
    cairo_arc(cr, hx, hy, 4.5, 0, 2 * kPi);
    cairo_move_to(cr, hx, hy - 7);
    cairo_line_to(cr, hx, hy + 7);
    cairo_set_source_rgba(cr, kInk.r, kInk.g, kInk.b, 0.6);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// The push: the game's aim arrow, glowing, about to strike the chest.
void drawPushArrow(cairo_t* cr) {
    const double tipX = 246, tipY = 146, tailX = 356, tailY = 170;
    const double angle = std::atan2(tipY - tailY, tipX - tailX);
    auto arrowPath = [&](double grow) {
        const double ux = std::cos(angle), uy = std::sin(angle), nx = -uy, ny = ux;
        const double head = 20 + grow, half = 10 + grow, shaft = 3.5 + grow;
        const double bx = tipX - ux * head, by = tipY - uy * head;
        cairo_move_to(cr, tipX + ux * grow, tipY + uy * grow);
        cairo_line_to(cr, bx + nx * half, by + ny * half);
        cairo_line_to(cr, bx + nx * shaft, by + ny * shaft);
        cairo_line_to(cr, tailX + nx * shaft, tailY + ny * shaft);
        cairo_line_to(cr, tailX - nx * shaft, tailY - ny * shaft);
        cairo_line_to(cr, bx - nx * shaft, by - ny * shaft);
        cairo_line_to(cr, bx - nx * half, by - ny * half);
        cairo_close_path(cr);
    };
    for (double grow = 7; grow >= 1; grow -= 2) {
        arrowPath(grow);
        cairo_set_source_rgba(cr, 1.0, 0.45, 0.1, 0.08);
        cairo_fill(cr);
    }
    arrowPath(0);
    cairo_pattern_t* p = cairo_pattern_create_linear(tailX, tailY, tipX, tipY);
    cairo_pattern_add_color_stop_rgba(p, 0, 1.0, 0.55, 0.15, 0.0);
    cairo_pattern_add_color_stop_rgba(p, 0.5, 1.0, 0.55, 0.15, 0.9);
    cairo_pattern_add_color_stop_rgb(p, 1, 1.0, 0.88, 0.5);
    cairo_set_source(cr, p);
    cairo_fill(cr);
    cairo_pattern_destroy(p);
}

// The figure and its push arrow are drawn for a landing 56 pixels further
// right; this moves them onto the landing as it is.
constexpr double kFigureShift = -56;

void drawTitleText(cairo_t* cr) {
    cairo_set_font_face(cr, loadFontFace(kFontSansBold));
    cairo_set_font_size(cr, 60);
    for (int i = 4; i >= 1; --i) {  // a soft shadow under the letters
        centredTextPath(cr, "VORTENHALSKO", 322 + i * 0.5, 80 + i * 0.8);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.18);
        cairo_set_line_width(cr, i * 2.5);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_stroke(cr);
    }
    centredTextPath(cr, "VORTENHALSKO", 320, 78);
    setColour(cr, {0.12, 0.05, 0.04});
    cairo_set_line_width(cr, 5);
    cairo_stroke_preserve(cr);
    orangeGradient(cr, 34, 78);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 1, 1, 0.9, 0.55);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_set_font_face(cr, loadFontFace(kFontSans));
    cairo_set_font_size(cr, 15);
    spacedTextPath(cr, "HOLLOW CASCADE", 470, 104, 5);
    cairo_set_source_rgb(cr, 0.76, 0.80, 0.95);
    cairo_fill(cr);
}

}  // namespace

bool makeLogos(const std::string& outDir) {
    return makeSmallLogo(outDir) && makeLargeLogo(outDir);
}

bool makeTitle(const std::string& outDir) {
    // 768 x 512, of which the window shows the top-left 640 x 480. The scroll
    // text of the title sequence rises over the right half between y 220 and
    // 466, so that part stays calm and dark.
    const int w = 768, h = 512;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(s);
    drawSky(cr, w, h);
    drawStairs(cr, Stairs(), w, h);
    cairo_save(cr);
    cairo_translate(cr, kFigureShift, 0);  // the figure stands on the landing
    drawPushArrow(cr);
    drawFigure(cr);
    cairo_restore(cr);
    drawTitleText(cr);
    cairo_destroy(cr);
    bool ok = true;
    for (int col = 0; col < 3 && ok; ++col)
        for (int row = 0; row < 2 && ok; ++row) {
            cairo_surface_t* tile = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 256, 256);
            cairo_t* tc = cairo_create(tile);
            cairo_set_source_surface(tc, s, -col * 256, -row * 256);
            cairo_paint(tc);
            cairo_destroy(tc);
            const std::string name = std::string("data/splash") + char('1' + col) + char('1' + row) + ".jpg";
            ok = saveSurface(tile, outDir, name.c_str());
            cairo_surface_destroy(tile);
        }
    cairo_surface_destroy(s);
    return ok;
}

namespace {

// The emblem's steps with a figure tumbling down them, drawn on a 32 x 32
// grid; callers scale the context for larger sizes.
void drawIcon(cairo_t* cr) {
    cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, 0, 32);
    cairo_pattern_add_color_stop_rgb(bg, 0, 0.10, 0.10, 0.26);
    cairo_pattern_add_color_stop_rgb(bg, 1, 0.03, 0.03, 0.10);
    cairo_set_source(cr, bg);
    cairo_paint(cr);
    cairo_pattern_destroy(bg);
    for (int i = 0; i < 4; ++i)
        cairo_rectangle(cr, 4 + i * 7, 30 - (i + 1) * 6, 7, (i + 1) * 6 + 2);
    orangeGradient(cr, 6, 30);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_arc(cr, 12, 8, 3.2, 0, 2 * kPi);
    cairo_fill(cr);
    cairo_set_line_width(cr, 2.2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, 14, 11);
    cairo_line_to(cr, 19, 15);  // body, tipping over
    cairo_move_to(cr, 19, 15);
    cairo_line_to(cr, 24, 12);
    cairo_move_to(cr, 19, 15);
    cairo_line_to(cr, 21, 20);
    cairo_move_to(cr, 15, 12);
    cairo_line_to(cr, 12, 16);
    cairo_move_to(cr, 15, 12);
    cairo_line_to(cr, 18, 7);
    cairo_stroke(cr);
}

}  // namespace

bool makeWindowIcon(const std::string& outDir) {
    // 32 x 32, opaque (the game sets it without a mask).
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 32, 32);
    cairo_t* cr = cairo_create(s);
    drawIcon(cr);
    cairo_destroy(cr);
    const Rgba image = fromCairo(s);
    cairo_surface_destroy(s);
    return writeBmp(outDir + "/data/icon.bmp", image) && writePng(outDir + "/icon-preview.png", image);
}

bool makeDesktopIcons(const std::string& outDir) {
    // The window icon's art at the menu's sizes, drawn as vectors at each
    // size rather than scaled up from 32 pixels, with softly rounded corners
    // so it sits among other application icons.
    mkdir((outDir + "/icons").c_str(), 0755);  // callers make data/ only
    bool ok = true;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
        cairo_t* cr = cairo_create(s);
        const double scale = size / 32.0;
        roundedRect(cr, 0, 0, size, size, 3 * scale);
        cairo_clip(cr);
        cairo_scale(cr, scale, scale);
        drawIcon(cr);
        cairo_destroy(cr);
        const std::string name = "icons/vortenhalsko-" + std::to_string(size) + ".png";
        ok = ok && saveSurface(s, outDir, name.c_str());
        cairo_surface_destroy(s);
    }
    // The same vectors as a scalable icon, in pixels of the 32 x 32 grid.
    const std::string svgPath = outDir + "/icons/vortenhalsko.svg";
    cairo_surface_t* svg = cairo_svg_surface_create(svgPath.c_str(), 32, 32);
    cairo_svg_surface_set_document_unit(svg, CAIRO_SVG_UNIT_PX);
    cairo_t* cr = cairo_create(svg);
    roundedRect(cr, 0, 0, 32, 32, 3);
    cairo_clip(cr);
    drawIcon(cr);
    cairo_destroy(cr);
    cairo_surface_finish(svg);
    ok = ok && cairo_surface_status(svg) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(svg);
    return ok;
}

}  // namespace content
