// Drawing helpers and the image makers of content-images. Every maker draws
// with cairo into a new surface and writes it under outDir; false on failure.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <string>

namespace content {

struct Colour {
    double r, g, b, a = 1.0;
};

// A fixed-seed generator, so the art is the same on every build.
class Random {
public:
    explicit Random(uint32_t seed) : mState(seed * 2654435761u + 0x9E3779B9u) {}
    double next() {  // uniform in [0, 1)
        mState ^= mState << 13;
        mState ^= mState >> 17;
        mState ^= mState << 5;
        return (mState >> 8) * (1.0 / 16777216.0);
    }

private:
    uint32_t mState;
};

void setColour(cairo_t* cr, const Colour& c);
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double radius);
// A line segment with round caps, filled and outlined (the diagram's limbs).
void capsulePath(cairo_t* cr, double x0, double y0, double x1, double y1, double radius);
// Writes the surface as PNG (or JPEG when the name ends in ".jpg").
bool saveSurface(cairo_surface_t* surface, const std::string& outDir, const char* name);

bool makeButtons(const std::string& outDir);
bool makeIcons(const std::string& outDir);
bool makeBodyDiagram(const std::string& outDir);
bool makeNameField(const std::string& outDir);
bool makeLogos(const std::string& outDir);
bool makeTitle(const std::string& outDir);
bool makeWindowIcon(const std::string& outDir);
// The same art as the window icon, as OUTDIR/icons/vortenhalsko-{32,64,128,256}.png
// with transparent rounded corners, for the desktop menu.
bool makeDesktopIcons(const std::string& outDir);

}  // namespace content
