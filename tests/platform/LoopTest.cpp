// The frame loop, its input dispatch and its failure paths, driven through
// SDL's event queue under a real X display.

#include "LoopHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace looptest;

namespace {

bool sawKey(const Harness& h, SDLKey key) {
    return std::any_of(h.commands.begin(), h.commands.end(),
                       [&](const SDL_Event& e) { return e.type == SDL_KEYDOWN && e.key.keysym.sym == key; });
}

TEST(FrameLoop, EscapeQuitsAfterOneMoreFrameWithoutReachingTheGame) {
    Harness h;
    h.frame = [](int frame, int) {
        if (frame == 0) {
            pushKey(SDLK_a);
            pushKey(SDLK_ESCAPE);
        }
    };
    runLoop(h);
    EXPECT_EQ(h.frames, 2);  // the pass that handles Escape still draws
    EXPECT_TRUE(sawKey(h, SDLK_a));
    EXPECT_FALSE(sawKey(h, SDLK_ESCAPE));
    EXPECT_TRUE(h.stopped);
}

TEST(FrameLoop, CtrlXQuitsAfterTheGameSawTheKey) {
    Harness h;
    h.frame = [](int frame, int) {
        if (frame == 0)
            pushKey(SDLK_x, KMOD_LCTRL);
    };
    runLoop(h);
    EXPECT_EQ(h.frames, 2);
    EXPECT_TRUE(sawKey(h, SDLK_x));
}

// The pad search every two seconds clears what it sets itself, never an
// error set earlier in the same pass, which the loop reports after the frame.
TEST(FrameLoop, PadSearchKeepsAnSdlErrorForTheReport) {
    Harness h;
    h.frame = [](int frame, int) {
        if (frame == 0) {
            SDL_Delay(2200);  // the next pass looks for pads again
            pushKey(SDLK_a);
        }
        if (frame == 1)
            pushKey(SDLK_ESCAPE);
    };
    h.command = [](const SDL_Event& event) {
        if (event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_a)
            SDL_SetError("planted error %d", 7);
    };
    testing::internal::CaptureStderr();
    runLoop(h);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("planted error 7"), std::string::npos) << errors;
}

TEST(FrameLoop, WindowCloseQuits) {
    Harness h;
    h.frame = [](int frame, int) {
        if (frame == 1)
            pushQuit();
    };
    runLoop(h);
    EXPECT_EQ(h.frames, 3);
    for (const SDL_Event& e : h.commands)
        EXPECT_NE(e.type, SDL_QUIT);
}

// Under software OpenGL a swap returns at once: the loop itself holds frames
// to the display's 60 a second, waits longer while the game asks it to, and
// ends such a long wait as soon as input arrives.
TEST(FrameLoop, FramesArePacedAndInputEndsALongWait) {
    Harness h;
    std::vector<Uint32> at;  // SDL_GetTicks of every frame
    h.frame = [&](int frame, int) {
        at.push_back(SDL_GetTicks());
        if (frame == 30)
            dsSetFrameInterval(100);
        if (frame == 40)
            dsSetFrameInterval(600);
        if (frame == 41)
            pushKey(SDLK_a);
        if (frame == 42)
            pushQuit();
    };
    runLoop(h);
    ASSERT_EQ(at.size(), 44u);
    // A frame that starts late keeps the rhythm: the next one starts early
    // by as much. So a stretch of frames lasts its periods less one period
    // and less the time a busy machine takes from a frame's start to the
    // game's callback (allowed here: kBusy). Unpaced frames would take a few
    // milliseconds each; paced at 60 a second, 9 of them take 150 ms.
    constexpr Uint32 kBusy = 100;
    // From frame 5: the first frames are slow (shaders are made).
    EXPECT_GE(at[30] - at[5], 24 * 1000 / 60 - kBusy) << "more than 60 frames a second";
    EXPECT_GE(at[40] - at[31], 8 * 100 - kBusy) << "the game's longer interval";
    EXPECT_LT(at[42] - at[41], 450u) << "a key waited out the 600 ms";
    EXPECT_TRUE(sawKey(h, SDLK_a));
}

TEST(FrameLoop, CtrlPStepsOnceOnlyWhilePaused) {
    Harness h;
    h.frame = [](int frame, int) {
        switch (frame) {
        case 0:
            pushKey(SDLK_p, KMOD_RCTRL);
            break;  // not paused: nothing to do
        case 1:
            dsSetPaused(1);
            break;
        case 3:
            pushKey(SDLK_p, KMOD_LCTRL);
            break;  // frame 4 runs unpaused
        case 6:
            pushKey(SDLK_p, KMOD_LCTRL);
            break;  // and frame 7
        case 9:
            pushKey(SDLK_ESCAPE);
            break;
        default:
            break;
        }
    };
    runLoop(h);
    const std::vector<int> expected = {0, 0, 1, 1, 0, 1, 1, 0, 1, 1, 1};
    EXPECT_EQ(h.pauses, expected);
    dsSetPaused(0);
}

TEST(FrameLoop, CameraDragNeedsTheMKey) {
    float before[3] = {}, afterPlainDrag[3] = {}, afterMDrag[3] = {};
    size_t motions = 0;
    Harness h;
    h.start = [] {
        const float hpr[3] = {10, 0, 0};
        dsSetViewpoint(nullptr, hpr);
    };
    h.frame = [&](int frame, int) {
        switch (frame) {
        case 0:
            dsGetViewpoint(nullptr, before);
            pushButton(1, 100, 100, true);
            pushMotion(110, 120);
            break;
        case 1:
            dsGetViewpoint(nullptr, afterPlainDrag);
            pushKey(SDLK_m);
            pushMotion(120, 140);  // left button still held: heading += 5, pitch += 10
            pushKey(SDLK_m, KMOD_NONE, false);
            pushMotion(200, 200);  // m released: no change
            pushButton(1, 200, 200, false);
            break;
        case 2:
            dsGetViewpoint(nullptr, afterMDrag);
            pushKey(SDLK_ESCAPE);
            break;
        default:
            break;
        }
    };
    runLoop(h);
    // The X server may add motion of its own; count the pushed moves.
    for (const SDL_Event& e : h.commands)
        motions += e.type == SDL_MOUSEMOTION && (e.motion.x == 110 || e.motion.x == 120 || e.motion.x == 200);
    EXPECT_EQ(motions, 3u);
    EXPECT_FLOAT_EQ(afterPlainDrag[0], before[0]);
    EXPECT_FLOAT_EQ(afterPlainDrag[1], before[1]);
    // The drag starts from the last stored position (110, 120 was not stored).
    EXPECT_FLOAT_EQ(afterMDrag[0], 10 + 0.5f * 20);
    EXPECT_FLOAT_EQ(afterMDrag[1], 0.5f * 40);
}

TEST(FrameLoop, RightButtonDragMovesTheCameraForward) {
    float xyz[3] = {};
    Harness h;
    h.start = [] {
        const float pos[3] = {0, 0, 1};
        const float hpr[3] = {0, 0, 0};
        dsSetViewpoint(pos, hpr);
    };
    h.frame = [&](int frame, int) {
        if (frame == 0) {
            pushKey(SDLK_m);
            pushButton(3, 50, 50, true);
            pushMotion(50, 150);  // fwd = 1 along heading 0 (+x)
        } else if (frame == 1) {
            dsGetViewpoint(xyz, nullptr);
            pushKey(SDLK_ESCAPE);
        }
    };
    runLoop(h);
    EXPECT_NEAR(xyz[0], 1, 1e-5);
    EXPECT_NEAR(xyz[1], 0, 1e-5);
    EXPECT_NEAR(xyz[2], 1, 1e-5);
}

TEST(FrameLoop, MouseButtonsReachTheGameWithPosition) {
    Harness h;
    h.frame = [](int frame, int) {
        if (frame == 0) {
            pushButton(1, 12, 34, true);
            pushButton(1, 56, 78, false);
            pushKey(SDLK_ESCAPE);
        }
    };
    runLoop(h);
    std::vector<SDL_Event> buttons;
    for (const SDL_Event& e : h.commands)
        if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP)
            buttons.push_back(e);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0].type, SDL_MOUSEBUTTONDOWN);
    EXPECT_EQ(buttons[0].button.x, 12);
    EXPECT_EQ(buttons[1].type, SDL_MOUSEBUTTONUP);
    EXPECT_EQ(buttons[1].button.y, 78);
}

TEST(FrameLoop, AltReturnSwitchesModeAndTellsTheGame) {
    Harness h;
    h.frame = [](int frame, int) {
        if (frame == 0)
            pushKey(SDLK_RETURN, KMOD_LALT);
        if (frame == 1)
            pushKey(SDLK_RETURN, KMOD_RALT);  // and back to a window
        if (frame == 2)
            pushKey(SDLK_ESCAPE);
    };
    runLoop(h);
    int userEvents = 0;
    for (const SDL_Event& e : h.commands) {
        EXPECT_NE(e.type, SDL_KEYDOWN) << "Alt-Return must not reach the game";
        if (e.type == SDL_USEREVENT) {
            EXPECT_EQ(e.user.code, 1);
            ++userEvents;
        }
    }
    EXPECT_EQ(userEvents, 2);
}

TEST(FrameLoop, JoystickEventsReachTheGame) {
    // As a pad would send them; other event types the layer keeps to itself.
    Harness h;
    h.frame = [](int frame, int) {
        if (frame != 0)
            return;
        SDL_Event e;
        memset(&e, 0, sizeof e);
        e.type = SDL_JOYAXISMOTION;
        e.jaxis.axis = 1;
        e.jaxis.value = -20000;
        SDL_PushEvent(&e);
        memset(&e, 0, sizeof e);
        e.type = SDL_JOYHATMOTION;
        e.jhat.value = SDL_HAT_RIGHT;
        SDL_PushEvent(&e);
        memset(&e, 0, sizeof e);
        e.type = SDL_JOYBUTTONDOWN;
        e.jbutton.button = 7;
        SDL_PushEvent(&e);
        memset(&e, 0, sizeof e);
        e.type = SDL_ACTIVEEVENT;
        SDL_PushEvent(&e);
        pushKey(SDLK_ESCAPE);
    };
    runLoop(h);
    // (The pointer resting over the new window may add a motion event.)
    std::vector<SDL_Event> seen;
    for (const SDL_Event& e : h.commands)
        if (e.type != SDL_MOUSEMOTION)
            seen.push_back(e);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].type, SDL_JOYAXISMOTION);
    EXPECT_EQ(seen[0].jaxis.value, -20000);
    EXPECT_EQ(seen[1].type, SDL_JOYHATMOTION);
    EXPECT_EQ(seen[2].type, SDL_JOYBUTTONDOWN);
    EXPECT_EQ(seen[2].jbutton.button, 7);
}

TEST(FrameLoop, ArrowCursorIsBuiltFromItsPicture) {
    // Per pixel: 'X' black (data and mask set), '.' white (mask only), ' '
    // transparent; bits run from the most significant one, left to right.
    struct Pixel {
        int row, col;
        char kind;
    };
    const Pixel pixels[] = {
        {0, 15, 'X'}, {0, 14, ' '},  {0, 16, ' '},  {1, 14, 'X'},  {1, 15, '.'},  {1, 16, 'X'},
        {12, 9, 'X'}, {12, 10, '.'}, {12, 15, 'X'}, {13, 15, ' '}, {14, 11, 'X'}, {14, 12, ' '},
        {16, 9, 'X'}, {16, 10, ' '}, {16, 21, 'X'}, {17, 15, ' '}, {31, 0, ' '},
    };
    int width = 0, hotX = -1, hotY = -1;
    std::vector<char> seen;
    Harness h;
    h.frame = [&](int frame, int) {
        if (frame != 0)
            return;
        const SDL_Cursor* cursor = SDL_GetCursor();
        width = cursor->area.w;
        hotX = cursor->hot_x;
        hotY = cursor->hot_y;
        for (const Pixel& p : pixels) {
            const int byte = p.row * 4 + p.col / 8;
            const int bit = 0x80 >> (p.col % 8);
            const bool data = cursor->data[byte] & bit, mask = cursor->mask[byte] & bit;
            seen.push_back(data && mask ? 'X' : mask ? '.' : data ? '*' : ' ');
        }
        pushKey(SDLK_ESCAPE);
    };
    runLoop(h);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(hotX, 15);
    EXPECT_EQ(hotY, 0);
    ASSERT_EQ(seen.size(), std::size(pixels));
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], pixels[i].kind) << "row " << pixels[i].row << " col " << pixels[i].col;
}

TEST(Viewpoint, AnglesWrapIntoHalfTurns) {
    struct Case {
        float in[3];
        float out[3];
    };
    const Case cases[] = {
        {{190, -540, 540}, {-170, -180, 180}},
        {{180, -180, 0}, {180, -180, 0}},
        {{-181, 725, -900}, {179, 5, -180}},
        {{1e30f, 0, 0}, {0, 0, 0}},  // far outside a turn: no endless loop
    };
    std::vector<std::vector<float>> got;
    Harness h;
    h.start = [&] {
        for (const Case& c : cases) {
            dsSetViewpoint(nullptr, c.in);
            float hpr[3];
            dsGetViewpoint(nullptr, hpr);
            got.push_back({hpr[0], hpr[1], hpr[2]});
        }
    };
    h.frame = [](int, int) { pushKey(SDLK_ESCAPE); };
    runLoop(h);
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(got[i][k], cases[i].out[k], i == 3 ? 180 : 0) << "case " << i << " angle " << k;
}

TEST(Viewpoint, PositionAndAnglesAreSetIndependently) {
    float xyz[3], hpr[3];
    Harness h;
    h.start = [&] {
        // Each run starts from the start pose (2, 0, 1), (180, 0, 0).
        dsGetViewpoint(xyz, hpr);
        EXPECT_FLOAT_EQ(xyz[0], 2);
        EXPECT_FLOAT_EQ(hpr[0], 180);
        const float pos[3] = {1, 2, 3};
        dsSetViewpoint(pos, nullptr);
        const float angles[3] = {10, 20, 30};
        dsSetViewpoint(nullptr, angles);
        dsGetViewpoint(xyz, hpr);
        // Move the camera; the next run must not see it.
        dsSetViewpoint(angles, angles);
    };
    h.frame = [](int, int) { pushKey(SDLK_ESCAPE); };
    runLoop(h);
    EXPECT_EQ(std::vector<float>(xyz, xyz + 3), std::vector<float>({1, 2, 3}));
    EXPECT_EQ(std::vector<float>(hpr, hpr + 3), std::vector<float>({10, 20, 30}));

    Harness again;
    again.start = [&] { dsGetViewpoint(xyz, hpr); };
    again.frame = [](int, int) { pushKey(SDLK_ESCAPE); };
    runLoop(again);
    EXPECT_FLOAT_EQ(xyz[0], 2);
    EXPECT_FLOAT_EQ(hpr[0], 180);
}

TEST(FrameLoop, CtrlVPrintsTheCamera) {
    Harness h;
    h.start = [] {
        const float pos[3] = {1.5f, -2, 3};
        const float hpr[3] = {45, -30, 0};
        dsSetViewpoint(pos, hpr);
    };
    h.frame = [](int frame, int) {
        if (frame == 0)
            pushKey(SDLK_v, KMOD_LCTRL);
        if (frame == 1)
            pushKey(SDLK_ESCAPE);
    };
    testing::internal::CaptureStdout();
    runLoop(h);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Viewpoint = (1.5000,-2.0000,3.0000,45.0000,-30.0000,0.0000)\n");
}

// The failure paths end the process, so each runs in a child.
class FrameLoopDeath : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void drawBoxNow() {
    const double pos[3] = {0, 0, 0}, sides[3] = {1, 1, 1};
    dsRenderBox(pos, kIdentity, sides);
}

TEST_F(FrameLoopDeath, DrawingOutsideTheLoopExits) {
    EXPECT_EXIT(drawBoxNow(), testing::ExitedWithCode(1), "drawing function called outside simulation loop");
    EXPECT_EXIT(dsSetDrawColor(1, 0, 0), testing::ExitedWithCode(1), "drawing function called outside simulation loop");
}

TEST_F(FrameLoopDeath, DrawingFromTheStartCallbackExits) {
    EXPECT_EXIT(
        {
            Harness h;
            h.start = [] { drawBoxNow(); };
            runLoop(h);
        },
        testing::ExitedWithCode(1), "drawing function called outside simulation loop");
}

TEST_F(FrameLoopDeath, ViewpointBeforeTheLoopExits) {
    const float xyz[3] = {0, 0, 0};
    EXPECT_EXIT(dsSetViewpoint(xyz, nullptr), testing::ExitedWithCode(1),
                "dsSetViewpoint\\(\\) called before simulation started");
    float out[3];
    EXPECT_EXIT(dsGetViewpoint(out, nullptr), testing::ExitedWithCode(1),
                "dsGetViewpoint\\(\\) called before simulation started");
}

TEST_F(FrameLoopDeath, SecondLoopExitsWithStatusOne) {
    EXPECT_EXIT(
        {
            Harness h;
            h.frame = [](int, int) {
                Harness inner;
                runLoop(inner);
            };
            runLoop(h);
        },
        testing::ExitedWithCode(1), "dsSimulationLoop\\(\\) called more than once");
}

void runNewerTable() {
    char name[] = "looptest";
    char* argv[] = {name, nullptr};
    dsFunctions functions = {3, nullptr, nullptr, nullptr, nullptr, nullptr};
    dsSimulationLoop(1, argv, 640, 480, &functions);
}

TEST_F(FrameLoopDeath, NewerTableVersionAborts) {
    EXPECT_DEATH(runNewerTable(), "bad version number in dsFunctions structure");
}

}  // namespace
