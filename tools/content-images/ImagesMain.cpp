// content-images OUTDIR: draws every interface image, the maker's logos, the
// title picture's six tiles and the window icon into OUTDIR/data, plus
// OUTDIR/icon-preview.png for the contact sheet and the desktop icons in
// OUTDIR/icons. Same sources, same bytes.

#include <cmath>
#include <cstdio>
#include <string>

#include "ContentCommon.h"
#include "Drawing.h"

namespace content {

void setColour(cairo_t* cr, const Colour& c) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double radius) {
    const double pi = 3.14159265358979323846;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - radius, y + radius, radius, -pi / 2, 0);
    cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, pi / 2);
    cairo_arc(cr, x + radius, y + h - radius, radius, pi / 2, pi);
    cairo_arc(cr, x + radius, y + radius, radius, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

// Cairo adds a straight line from each arc's end to the next arc's start, so the two half circles
// become one capsule; e.g. from (0,0) to (10,0) the angle is 0, the end cap covers -pi/2..pi/2
// (its right half) and the start cap pi/2..3pi/2 (its left half).
void capsulePath(cairo_t* cr, double x0, double y0, double x1, double y1, double radius) {
    const double angle = std::atan2(y1 - y0, x1 - x0);
    const double pi = 3.14159265358979323846;
    // A new sub-path keeps cairo from drawing a line from any earlier current point, so several
    // shapes can share one path.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x1, y1, radius, angle - pi / 2, angle + pi / 2);
    cairo_arc(cr, x0, y0, radius, angle + pi / 2, angle + 3 * pi / 2);
    cairo_close_path(cr);
}

bool saveSurface(cairo_surface_t* surface, const std::string& outDir, const char* name) {
    const std::string path = outDir + "/" + name;
    const Rgba image = fromCairo(surface);
    // The match is case-sensitive, and a path of four characters or fewer always goes to PNG; JPEG
    // is written at quality 92.
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".jpg") == 0)
        return writeJpeg(path, image, 92);
    return writePng(path, image);
}

}  // namespace content

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: content-images OUTDIR\n");
        return 2;
    }
    const std::string out = argv[1];
    // The && chain stops at the first maker that fails, so later images are not written and the
    // exit code is 1.
    const bool ok = content::makeButtons(out) && content::makeIcons(out) && content::makeBodyDiagram(out) &&
                    content::makeNameField(out) && content::makeLogos(out) && content::makeTitle(out) &&
                    content::makeWindowIcon(out) && content::makeDesktopIcons(out);
    return ok ? 0 : 1;
}
