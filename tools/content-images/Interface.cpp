// The heads-up display's images: buttons, icons, the damage diagram, the
// selection ring and the name field. Faces are light (labels are black);
// icons are white with a dark rim so their tint reads over any scene.

#include <cmath>

#include "ContentCommon.h"
#include "Drawing.h"

namespace content {

namespace {

constexpr double kPi = 3.14159265358979323846;
const Colour kInk = {0.10, 0.12, 0.18};  // outlines and dark pictograms

cairo_surface_t* newSurface(int w, int h) {
    return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
}

// A light, slightly domed button face with a dark rim, filling w x h.
void drawFace(cairo_t* cr, int w, int h) {
    const double radius = 7;
    roundedRect(cr, 0.5, 0.5, w - 1, h - 1, radius);
    setColour(cr, {0.16, 0.19, 0.26});
    cairo_fill(cr);
    cairo_pattern_t* face = cairo_pattern_create_linear(0, 1.5, 0, h - 1.5);
    cairo_pattern_add_color_stop_rgb(face, 0.0, 0.99, 0.99, 1.00);
    cairo_pattern_add_color_stop_rgb(face, 0.48, 0.90, 0.92, 0.96);
    cairo_pattern_add_color_stop_rgb(face, 0.52, 0.84, 0.87, 0.93);
    cairo_pattern_add_color_stop_rgb(face, 1.0, 0.74, 0.78, 0.86);
    roundedRect(cr, 1.5, 1.5, w - 3, h - 3, radius - 1);
    cairo_set_source(cr, face);
    cairo_fill(cr);
    cairo_pattern_destroy(face);
    // A bright top edge and a warm accent line along the bottom.
    roundedRect(cr, 2, 2, w - 4, h - 4, radius - 1.5);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.8);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_move_to(cr, radius, h - 3.5);
    cairo_line_to(cr, w - radius, h - 3.5);
    cairo_set_source_rgba(cr, 0.95, 0.55, 0.15, 0.9);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
}

bool makeButton(const std::string& outDir, const char* name, int w, int h) {
    cairo_surface_t* s = newSurface(w, h);
    cairo_t* cr = cairo_create(s);
    drawFace(cr, w, h);
    cairo_destroy(cr);
    const bool ok = saveSurface(s, outDir, name);
    cairo_surface_destroy(s);
    return ok;
}

// Strokes and fills the current path white over a dark rim of rimWidth.
void inkWhite(cairo_t* cr, double rimWidth, bool fill) {
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    setColour(cr, kInk);
    cairo_set_line_width(cr, rimWidth);
    cairo_stroke_preserve(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    if (fill)
        cairo_fill(cr);
    else {
        cairo_set_line_width(cr, rimWidth - 3);
        cairo_stroke(cr);
    }
    cairo_new_path(cr);
}

void drawMusicIcon(cairo_t* cr) {
    // Two beamed eighth notes.
    for (int pass = 0; pass < 2; ++pass) {
        const bool white = pass == 1;
        const double grow = white ? 0 : 1.5;
        setColour(cr, white ? Colour{1, 1, 1} : kInk);
        for (double cx : {8.5, 20.5}) {
            cairo_save(cr);
            cairo_translate(cr, cx, cx < 10 ? 21.5 : 19.5);
            cairo_rotate(cr, -0.35);
            cairo_scale(cr, 4.2 + grow, 3.2 + grow);
            cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
            cairo_restore(cr);
            cairo_fill(cr);
        }
        cairo_set_line_width(cr, 2 + 2 * grow);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_move_to(cr, 11.8, 21);
        cairo_line_to(cr, 11.8, 6.5);
        cairo_move_to(cr, 23.8, 19);
        cairo_line_to(cr, 23.8, 4.5);
        cairo_stroke(cr);
        cairo_move_to(cr, 11.8 - grow, 6.5 - 1.2 - grow);
        cairo_line_to(cr, 23.8 + grow, 4.5 - 1.2 - grow);
        cairo_line_to(cr, 23.8 + grow, 8.8 + grow);
        cairo_line_to(cr, 11.8 - grow, 10.8 + grow);
        cairo_close_path(cr);
        cairo_fill(cr);
    }
}

void drawSoundIcon(cairo_t* cr) {
    // A speaker cone and two sound waves.
    cairo_move_to(cr, 3.5, 10.5);
    cairo_line_to(cr, 8.5, 10.5);
    cairo_line_to(cr, 14.5, 4.5);
    cairo_line_to(cr, 14.5, 23.5);
    cairo_line_to(cr, 8.5, 17.5);
    cairo_line_to(cr, 3.5, 17.5);
    cairo_close_path(cr);
    inkWhite(cr, 3, true);
    for (double radius : {5.5, 10.0}) {
        cairo_arc(cr, 13.5, 14, radius, -0.85, 0.85);
        inkWhite(cr, 5, false);
    }
}

// The pictogram as it is (on), or for its off state: faded to grey and half
// transparent, with a bold stroke across it, so "off" never looks livelier
// than "on" whatever tint the game gives it.
bool makeToggleIcon(const std::string& outDir, const char* name, void (*draw)(cairo_t*), bool off) {
    cairo_surface_t* s = newSurface(28, 28);
    cairo_t* cr = cairo_create(s);
    if (!off) {
        draw(cr);
    } else {
        cairo_push_group(cr);
        draw(cr);
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, 0.35);
        cairo_set_operator(cr, CAIRO_OPERATOR_ATOP);  // grey the white parts
        cairo_set_source_rgba(cr, 0.55, 0.57, 0.62, 0.6);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_move_to(cr, 4.5, 23.5);
        cairo_line_to(cr, 23.5, 4.5);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        setColour(cr, kInk);
        cairo_set_line_width(cr, 5.5);
        cairo_stroke_preserve(cr);
        cairo_set_source_rgb(cr, 0.80, 0.26, 0.18);
        cairo_set_line_width(cr, 2.5);
        cairo_stroke(cr);
    }
    cairo_destroy(cr);
    const bool ok = saveSurface(s, outDir, name);
    cairo_surface_destroy(s);
    return ok;
}

bool makeCameraButton(const std::string& outDir) {
    const int size = 44;
    cairo_surface_t* s = newSurface(size, size);
    cairo_t* cr = cairo_create(s);
    drawFace(cr, size, size);
    // A dark camera pictogram on the face.
    setColour(cr, {0.14, 0.17, 0.24});
    roundedRect(cr, 8, 14, 28, 18, 3.5);
    cairo_fill(cr);
    roundedRect(cr, 15, 10.5, 11, 5, 1.5);
    cairo_fill(cr);
    cairo_arc(cr, 22, 23, 7, 0, 2 * kPi);
    cairo_set_source_rgb(cr, 0.86, 0.89, 0.94);
    cairo_fill(cr);
    cairo_arc(cr, 22, 23, 4.6, 0, 2 * kPi);
    setColour(cr, {0.14, 0.17, 0.24});
    cairo_fill(cr);
    cairo_arc(cr, 20.6, 21.6, 1.4, 0, 2 * kPi);
    cairo_set_source_rgb(cr, 0.95, 0.6, 0.2);
    cairo_fill(cr);
    cairo_rectangle(cr, 30, 16.5, 3.5, 2.5);
    cairo_fill(cr);
    cairo_destroy(cr);
    const bool ok = saveSurface(s, outDir, "data/camera.png");
    cairo_surface_destroy(s);
    return ok;
}

bool makeRing(const std::string& outDir) {
    const int size = 44;
    cairo_surface_t* s = newSurface(size, size);
    cairo_t* cr = cairo_create(s);
    const double c = size / 2.0;
    // A soft halo, the ring, and four short ticks: a sight, tinted by the game.
    cairo_pattern_t* halo = cairo_pattern_create_radial(c, c, 12, c, c, 21.5);
    cairo_pattern_add_color_stop_rgba(halo, 0.0, 1, 1, 1, 0.0);
    cairo_pattern_add_color_stop_rgba(halo, 0.55, 1, 1, 1, 0.35);
    cairo_pattern_add_color_stop_rgba(halo, 1.0, 1, 1, 1, 0.0);
    cairo_set_source(cr, halo);
    cairo_paint(cr);
    cairo_pattern_destroy(halo);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 3);
    cairo_arc(cr, c, c, 16.5, 0, 2 * kPi);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (int i = 0; i < 4; ++i) {
        const double a = i * kPi / 2;
        cairo_move_to(cr, c + std::cos(a) * 11, c + std::sin(a) * 11);
        cairo_line_to(cr, c + std::cos(a) * 14, c + std::sin(a) * 14);
    }
    cairo_stroke(cr);
    cairo_destroy(cr);
    const bool ok = saveSurface(s, outDir, "data/circle.png");
    cairo_surface_destroy(s);
    return ok;
}

}  // namespace

bool makeButtons(const std::string& outDir) {
    // Sizes fit the labels: two lines of the small font on the square and slim
    // buttons, "Dismount" in the medium font on the big one. The big and slim
    // buttons span the top scores and camera buttons below them.
    return makeButton(outDir, "data/squarebutton.png", 56, 44) && makeButton(outDir, "data/slimbutton.png", 104, 34) &&
           makeButton(outDir, "data/bigbutton.png", 104, 40) && makeCameraButton(outDir);
}

bool makeIcons(const std::string& outDir) {
    return makeToggleIcon(outDir, "data/music.png", drawMusicIcon, false) &&
           makeToggleIcon(outDir, "data/musicoff.png", drawMusicIcon, true) &&
           makeToggleIcon(outDir, "data/sound.png", drawSoundIcon, false) &&
           makeToggleIcon(outDir, "data/soundoff.png", drawSoundIcon, true) && makeRing(outDir);
}

bool makeNameField(const std::string& outDir) {
    // The name is drawn 10 px in from the left and top in the small font (a
    // 14 px cell), and up to 31 characters long.
    const int w = 240, h = 34;
    cairo_surface_t* s = newSurface(w, h);
    cairo_t* cr = cairo_create(s);
    roundedRect(cr, 0.5, 0.5, w - 1, h - 1, 6);
    cairo_set_source_rgb(cr, 0.62, 0.68, 0.80);
    cairo_fill(cr);
    cairo_pattern_t* inside = cairo_pattern_create_linear(0, 2, 0, h - 2);
    cairo_pattern_add_color_stop_rgb(inside, 0.0, 0.03, 0.04, 0.08);
    cairo_pattern_add_color_stop_rgb(inside, 1.0, 0.10, 0.13, 0.22);
    roundedRect(cr, 2, 2, w - 4, h - 4, 4.5);
    cairo_set_source(cr, inside);
    cairo_fill(cr);
    cairo_pattern_destroy(inside);
    cairo_move_to(cr, 6, h - 7.5);
    cairo_line_to(cr, w - 6, h - 7.5);
    cairo_set_source_rgba(cr, 0.95, 0.55, 0.15, 0.55);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_destroy(cr);
    const bool ok = saveSurface(s, outDir, "data/hiscorefield.png");
    cairo_surface_destroy(s);
    return ok;
}

bool makeBodyDiagram(const std::string& outDir) {
    // The figure faces the viewer, so its right side is on the left. Every
    // limb is a segment through the part's diagram point: the game centres
    // the selection ring and the part's damage number there.
    //   head (78,22)  neck (78,44)  torso (78,88)
    //   upper arms (32,74) (124,74)   forearms (16,118) (140,118)
    //   thighs (51,148) (102,148)    shins (47,203) (107,203)
    //   feet (45,242) (110,242)
    const int w = 156, h = 256;
    cairo_surface_t* s = newSurface(w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    auto shade = [&](double x0, double x1) {
        cairo_pattern_t* p = cairo_pattern_create_linear(x0, 0, x1, 0);
        cairo_pattern_add_color_stop_rgb(p, 0.0, 0.70, 0.75, 0.84);
        cairo_pattern_add_color_stop_rgb(p, 0.4, 0.96, 0.97, 1.00);
        cairo_pattern_add_color_stop_rgb(p, 1.0, 0.66, 0.71, 0.80);
        return p;
    };
    auto paint = [&](double x0, double x1) {
        cairo_pattern_t* p = shade(x0, x1);
        cairo_set_source(cr, p);
        cairo_fill_preserve(cr);
        cairo_pattern_destroy(p);
        setColour(cr, kInk);
        cairo_set_line_width(cr, 2);
        cairo_stroke(cr);
    };
    struct Limb {
        double x0, y0, x1, y1, radius;
    };
    const Limb limbs[] = {
        {18, 96, 14, 140, 5.5}, {138, 96, 142, 140, 5.5},  // forearms
        {46, 55, 18, 93, 7},    {110, 55, 138, 93, 7},     // upper arms
        {45, 177, 49, 229, 7},  {106, 177, 108, 229, 7},   // shins
        {58, 121, 45, 173, 9},  {98, 121, 106, 173, 9},    // thighs
    };
    for (const Limb& l : limbs) {
        capsulePath(cr, l.x0, l.y0, l.x1, l.y1, l.radius);
        paint(std::fmin(l.x0, l.x1) - l.radius, std::fmax(l.x0, l.x1) + l.radius);
    }
    // Hands and feet.
    const double hands[][2] = {{13, 148}, {143, 148}};
    for (const auto& hand : hands) {
        cairo_save(cr);
        cairo_translate(cr, hand[0], hand[1]);
        cairo_scale(cr, 5.5, 7.5);
        cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
        cairo_restore(cr);
        paint(hand[0] - 6, hand[0] + 6);
    }
    const double feet[][3] = {{45, 242, -1}, {110, 242, 1}};
    for (const auto& foot : feet) {
        cairo_save(cr);
        cairo_translate(cr, foot[0], foot[1]);
        cairo_scale(cr, 11, 6.5);
        cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
        cairo_restore(cr);
        paint(foot[0] - 11, foot[0] + 11);
    }
    // Neck, torso and head.
    roundedRect(cr, 71, 34, 14, 20, 4);
    paint(71, 85);
    cairo_move_to(cr, 56, 52);
    cairo_line_to(cr, 100, 52);
    cairo_curve_to(cr, 108, 52, 111, 56, 110, 64);
    cairo_curve_to(cr, 108, 82, 100, 92, 99, 104);
    cairo_curve_to(cr, 99, 114, 104, 120, 102, 127);
    cairo_curve_to(cr, 100, 131, 56, 131, 54, 127);
    cairo_curve_to(cr, 52, 120, 57, 114, 57, 104);
    cairo_curve_to(cr, 56, 92, 48, 82, 46, 64);
    cairo_curve_to(cr, 45, 56, 48, 52, 56, 52);
    cairo_close_path(cr);
    paint(46, 110);
    // The waist line and the collar hint at the torso's form.
    cairo_move_to(cr, 59, 104);
    cairo_curve_to(cr, 70, 108, 86, 108, 97, 104);
    cairo_move_to(cr, 70, 60);
    cairo_curve_to(cr, 74, 64, 82, 64, 86, 60);
    cairo_set_source_rgba(cr, kInk.r, kInk.g, kInk.b, 0.45);
    cairo_set_line_width(cr, 1.2);
    cairo_stroke(cr);
    cairo_save(cr);
    cairo_translate(cr, 78, 21);
    cairo_scale(cr, 14, 17);
    cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
    cairo_restore(cr);
    paint(64, 92);
    cairo_destroy(cr);
    const bool ok = saveSurface(s, outDir, "data/body.png");
    cairo_surface_destroy(s);
    return ok;
}

}  // namespace content
