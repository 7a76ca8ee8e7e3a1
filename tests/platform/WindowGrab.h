// The game's window as it is on the X server's screen, as the player sees
// it. Kept apart from the tests: X11's macros clash with GoogleTest's names.
#pragma once

#include "LoopHarness.h"

#include <vector>

namespace looptest {

struct WindowShot {
    int width = 0, height = 0;  // 0 when the grab failed
    std::vector<Rgb> pixels;    // rows top to bottom
    Rgb at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// The current SDL window's pixels on the screen (the last frame swapped).
WindowShot grabWindow();

}  // namespace looptest
