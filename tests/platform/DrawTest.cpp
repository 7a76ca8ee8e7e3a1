// What the 3D layer puts on screen, read back with glReadPixels: backdrop,
// fog, shapes placed by the camera, and shadows cast along the light.

#include "LoopHarness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using namespace looptest;

namespace {

// Window 640 x 480, near-plane half-width 0.08 at 0.1: a point at lateral
// offset d and depth D appears d / D * 400 pixels from the centre.
constexpr int kCentreX = 320;
constexpr int kCentreY = 240;

// Integer colours of the design: sky (0.07, 0.08, 0.09), ground
// (0.5, 0.45, 0.4).
constexpr Rgb kSky = {18, 20, 23};
constexpr Rgb kGround = {128, 115, 102};

::testing::AssertionResult near(Rgb got, Rgb want, int tolerance) {
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.r << "," << got.g << "," << got.b << ") want (" << want.r
                                         << "," << want.g << "," << want.b << ") +-" << tolerance;
}

void setCamera(float x, float y, float z, float h, float p) {
    const float xyz[3] = {x, y, z};
    const float hpr[3] = {h, p, 0};
    dsSetViewpoint(xyz, hpr);
}

// Camera at eye height looking along +x, horizon across the middle.
void levelCamera() {
    setCamera(0, 0, 1, 0, 0);
}

TEST(Backdrop, SkyAboveHorizonGroundBelowFogBetween) {
    Rgb sky{}, ground{}, fogged{}, clear{}, foggedAgain{};
    Harness h;
    h.start = levelCamera;
    h.frame = [&](int frame, int) {
        switch (frame) {
        case 0:
            sky = pixelAt(kCentreX, 5);
            ground = pixelAt(kCentreX, 475);
            fogged = pixelAt(kCentreX, 245);  // ~70 units away on the ground
            pushKey(SDLK_f, KMOD_LCTRL);
            break;
        case 1:
            clear = pixelAt(kCentreX, 245);
            pushKey(SDLK_f, KMOD_LCTRL);
            break;
        case 2:
            foggedAgain = pixelAt(kCentreX, 245);
            pushKey(SDLK_ESCAPE);
            break;
        default:
            break;
        }
    };
    runLoop(h);
    EXPECT_TRUE(near(sky, kSky, 2));
    EXPECT_TRUE(near(ground, kGround, 3));
    EXPECT_TRUE(near(clear, kGround, 3)) << "without fog the far ground keeps its colour";
    EXPECT_LT(fogged.r, 90) << "far ground fades toward the sky";
    EXPECT_GT(fogged.r, kSky.r + 10);
    EXPECT_TRUE(near(foggedAgain, fogged, 1));
}

// A game whose first frame is covered (the title) turns the ground off from
// the start callback. The fog is the frame's state all the same: what the
// game draws over the missing ground is fogged as it would be over the ground,
// and Ctrl-f works without it.
TEST(Backdrop, OffFromTheStartItSkipsTheGroundButNotTheFog) {
    Rgb bare{}, ground{};
    bool fogFirst = false, fogToggled = true, fogBack = false;
    Harness h;
    h.start = [] {
        levelCamera();
        dsSetBackdrop(0);
    };
    h.frame = [&](int frame, int) {
        switch (frame) {
        case 0:
            bare = pixelAt(kCentreX, 475);
            fogFirst = glIsEnabled(GL_FOG);
            pushKey(SDLK_f, KMOD_LCTRL);
            break;
        case 1:
            fogToggled = glIsEnabled(GL_FOG);
            pushKey(SDLK_f, KMOD_LCTRL);
            dsSetBackdrop(1);
            break;
        case 2:
            fogBack = glIsEnabled(GL_FOG);
            ground = pixelAt(kCentreX, 475);
            pushKey(SDLK_ESCAPE);
            break;
        default:
            break;
        }
    };
    runLoop(h);
    EXPECT_TRUE(near(bare, kSky, 2)) << "no ground in the first frame";
    EXPECT_TRUE(fogFirst);
    EXPECT_FALSE(fogToggled);
    EXPECT_TRUE(fogBack);
    EXPECT_TRUE(near(ground, kGround, 3));
}

TEST(Backdrop, UpperCaseFDoesNotToggleFog) {
    Rgb before{}, after{};
    Harness h;
    h.start = levelCamera;
    h.frame = [&](int frame, int) {
        if (frame == 0) {
            before = pixelAt(kCentreX, 245);
            pushKey(SDLK_f, SDLMod(KMOD_LCTRL | KMOD_LSHIFT));
            pushKey(SDLKey('F'), KMOD_LCTRL);
        } else if (frame == 1) {
            after = pixelAt(kCentreX, 245);
            pushKey(SDLK_ESCAPE);
        }
    };
    runLoop(h);
    // Ctrl-Shift-f still arrives as symbol f and toggles; 'F' does not.
    EXPECT_GT(after.r, before.r + 20);
}

struct Probe {
    int x, y;
    int channel;  // 0 red, 1 green, 2 blue: the colour the shape was drawn in
};

bool dominated(Rgb c, int channel) {
    const int v[3] = {c.r, c.g, c.b};
    return v[channel] > 60 && v[(channel + 1) % 3] < 30 && v[(channel + 2) % 3] < 30;
}

TEST(Shapes, LandWhereTheCameraLooks) {
    // Each shape 5 units ahead: one unit left, one unit right, one unit up.
    const Probe inside[] = {
        {kCentreX - 80, kCentreY, 0},       // box at y = +1
        {kCentreX + 80, kCentreY, 1},       // sphere at y = -1
        {kCentreX, kCentreY - 80, 2},       // capsule at z = 2
        {kCentreX, kCentreY - 80 - 21, 2},  // inside its top cap (0.3 above centre = 24 px)
        {kCentreX + 20, kCentreY + 80, 0},  // lying capsule along y = -0.25 at z = 0
    };
    const Probe outside[] = {
        {kCentreX - 80 - 24, kCentreY, 0},  // box half side 0.2 = 16 px
        {kCentreX + 80 + 24, kCentreY, 1}, {kCentreX, kCentreY - 80 - 28, 2},
        {kCentreX + 16, kCentreY - 80, 2},  // radius 0.1 = 8 px
        {kCentreX, kCentreY + 80 - 20, 0},  // above the lying capsule (radius 0.1 = 8 px)
    };
    std::vector<Rgb> in, out;
    Harness h;
    h.start = levelCamera;
    h.frame = [&](int frame, int) {
        if (frame != 0)
            return;
        const double box[3] = {5, 1, 1}, sides[3] = {0.4, 0.4, 0.4};
        dsSetDrawColor(1, 0, 0);
        dsRenderBox(box, kIdentity, sides);
        const double sphere[3] = {5, -1, 1};
        dsSetDrawColor(0, 1, 0);
        dsRenderSphere(sphere, kIdentity, 0.2f);
        const double capsule[3] = {5, 0, 2};
        dsSetDrawColor(0, 0, 1);
        dsRenderCapsule(capsule, kIdentity, 0.4f, 0.1f);
        // Body z turned onto world y: the capsule lies across the view.
        const double lying[3] = {5, 0, 0};
        const double turn[12] = {1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0};
        dsSetDrawColor(1, 0, 0);
        dsRenderCapsule(lying, turn, 0.6f, 0.1f);
        for (const Probe& p : inside)
            in.push_back(pixelAt(p.x, p.y));
        for (const Probe& p : outside)
            out.push_back(pixelAt(p.x, p.y));
        pushKey(SDLK_ESCAPE);
    };
    runLoop(h, {"-noshadow"});
    ASSERT_EQ(in.size(), std::size(inside));
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_TRUE(dominated(in[i], inside[i].channel)) << "inside probe " << i;
        EXPECT_FALSE(dominated(out[i], outside[i].channel)) << "outside probe " << i;
    }
}

// Looking straight down from 20 units: screen right is world -y, screen up
// world +x, 20 pixels per unit on the ground. A point at height z casts its
// shadow at (x + 0.5 z, y + 1.2 z).
struct ShadowCase {
    const char* name;
    std::function<void()> draw;
    double x, y, z;  // the shape's centre
};

int screenX(double worldY) {
    return kCentreX - int(worldY * 20);
}
int screenY(double worldX) {
    return kCentreY - int(worldX * 20);
}

std::vector<ShadowCase> shadowCases() {
    return {
        {"box",
         [] {
             const double pos[3] = {0, 0, 3}, sides[3] = {1, 1, 1};
             dsRenderBox(pos, kIdentity, sides);
         },
         0, 0, 3},
        {"sphere",
         [] {
             const double pos[3] = {0, -5, 3};
             dsRenderSphere(pos, kIdentity, 0.5f);
         },
         0, -5, 3},
        {"capsule",
         [] {
             const double pos[3] = {0, 5, 3};
             dsRenderCapsule(pos, kIdentity, 1.0f, 0.3f);
         },
         0, 5, 3},
    };
}

struct ShadowSample {
    Rgb shadowSide;  // where the light casts the shadow
    Rgb otherSide;   // the mirror point, toward the light
};

std::vector<ShadowSample> sampleShadows(const std::vector<std::string>& args) {
    std::vector<ShadowSample> samples;
    Harness h;
    h.start = [] { setCamera(0, 0, 20, 0, -90); };
    h.frame = [&](int frame, int) {
        if (frame != 0)
            return;
        dsSetDrawColor(0.9f, 0.9f, 0.9f);
        const auto cases = shadowCases();
        for (const ShadowCase& c : cases)
            c.draw();
        for (const ShadowCase& c : cases) {
            const double sx = c.x + 0.5 * c.z, sy = c.y + 1.2 * c.z;
            const double mx = c.x - 0.5 * c.z, my = c.y - 1.2 * c.z;
            samples.push_back({pixelAt(screenX(sy), screenY(sx)), pixelAt(screenX(my), screenY(mx))});
        }
        pushKey(SDLK_ESCAPE);
    };
    runLoop(h, args);
    return samples;
}

TEST(Shadows, FallAwayFromTheLight) {
    const auto samples = sampleShadows({});
    const auto cases = shadowCases();
    ASSERT_EQ(samples.size(), cases.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Fogged ground at 20 units is about 118 red; the shadow is 0.65 of it.
        EXPECT_LT(samples[i].shadowSide.r, samples[i].otherSide.r - 25);
        EXPECT_GT(samples[i].otherSide.r, 100);
        EXPECT_LT(samples[i].shadowSide.b, samples[i].shadowSide.r) << "shadow keeps the ground's hue";
    }
}

TEST(Shadows, AbsentWithNoShadowSwitch) {
    for (const char* flag : {"-noshadow", "-noshadows"}) {
        SCOPED_TRACE(flag);
        const auto samples = sampleShadows({"unrelated", flag});
        for (const ShadowSample& s : samples)
            EXPECT_TRUE(near(s.shadowSide, s.otherSide, 2));
    }
    // Only the exact switches count.
    const auto samples = sampleShadows({"-noshadowsx", "-noshadow=1"});
    for (const ShadowSample& s : samples)
        EXPECT_LT(s.shadowSide.r, s.otherSide.r - 25);
}

TEST(Shapes, SphereSurvivesTheFullScreenSwitch) {
    std::vector<Rgb> centres;
    Harness h;
    h.start = levelCamera;
    h.frame = [&](int frame, int) {
        const double pos[3] = {3, 0, 1};
        dsSetDrawColor(0, 1, 0);
        dsRenderSphere(pos, kIdentity, 0.5f);
        centres.push_back(pixelAt(kCentreX, kCentreY));
        if (frame == 0 || frame == 1)
            pushKey(SDLK_RETURN, KMOD_LALT);
        if (frame == 2)
            pushKey(SDLK_ESCAPE);
    };
    runLoop(h, {"-noshadow"});
    ASSERT_EQ(centres.size(), 4u);
    for (size_t i = 0; i < centres.size(); ++i)
        EXPECT_TRUE(dominated(centres[i], 1)) << "frame " << i;
}

TEST(Shapes, TallWindowKeepsTheVerticalExtent) {
    // In a 240 x 480 window the near plane spans +-0.08 vertically, so a
    // point 1 unit up at depth 5 sits 0.2 / 0.8 * 240 = 60 rows above the
    // centre (a wide window would put it 80 rows up).
    Rgb above{}, higher{};
    Harness h;
    h.start = levelCamera;
    h.frame = [&](int frame, int) {
        if (frame != 0)
            return;
        const double pos[3] = {5, 0, 2};
        dsSetDrawColor(0, 0, 1);
        dsRenderSphere(pos, kIdentity, 0.1f);
        above = pixelAt(120, 240 - 60);
        higher = pixelAt(120, 240 - 80);
        pushKey(SDLK_ESCAPE);
    };
    runLoop(h, {"-noshadow"}, 240, 480);
    EXPECT_TRUE(dominated(above, 2));
    EXPECT_FALSE(dominated(higher, 2));
}

}  // namespace
