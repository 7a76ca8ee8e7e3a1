// The gamepad and the help card, driven by synthesised SDL joystick and key
// events through the command callback, as the frame loop hands them over.
#include "GameFixture.h"

#include "game/Camera.h"
#include "game/Help.h"
#include "game/Input.h"
#include "game/Pacing.h"
#include "game/ScorePanel.h"
#include "model/Model.h"
#include "scores/TopScores.h"

#include <SDL/SDL.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

using gamefixture::sendKeyDown;

enum PadButton { A = 0, B = 1, X = 2, Y = 3, LB = 4, RB = 5, Back = 6, Start = 7 };

void padButton(int button, bool down = true) {
    SDL_Event e{};
    e.type = down ? SDL_JOYBUTTONDOWN : SDL_JOYBUTTONUP;
    e.jbutton.button = uint8_t(button);
    e.jbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
    commandCallback(&e);
}

void padTap(int button) {
    padButton(button, true);
    padButton(button, false);
}

void padAxis(int axis, int value) {
    SDL_Event e{};
    e.type = SDL_JOYAXISMOTION;
    e.jaxis.axis = uint8_t(axis);
    e.jaxis.value = int16_t(value);
    commandCallback(&e);
}

void padHat(int value) {
    SDL_Event e{};
    e.type = SDL_JOYHATMOTION;
    e.jhat.hat = 0;
    e.jhat.value = uint8_t(value);
    commandCallback(&e);
}

void userEvent(int code) {
    SDL_Event e{};
    e.type = SDL_USEREVENT;
    e.user.code = code;
    commandCallback(&e);
}

class GamepadTest : public ::testing::Test {
protected:
    void SetUp() override {
        gamefixture::setUpWorld();
        userEvent(2);  // no stick or shoulder held from an earlier test
        helpVisible = false;
        helpSeen = false;
        gameAim().heading = 1.0;
        gameAim().pitch = 0.0;
    }
    void TearDown() override { userEvent(2); }

    // Runs ms of game time in 10 ms frames with the pad as it is.
    void holdFor(uint32_t ms) {
        for (uint32_t t = 0; t <= ms; t += 10)
            updateGamepadAim(clock + t);
        clock += ms;
    }
    uint32_t clock = 100000;
};

TEST_F(GamepadTest, FaceButtonsActLikeTheirKeys) {
    struct Case {
        GameState from;
        int button;
        GameState to;
    };
    const Case cases[] = {
        {Intro, A, Aiming},        {Aiming, A, Falling},   {Falling, A, Aiming},  {RoundOver, A, Aiming},
        {FallOver, B, Aiming},     {Replaying, B, Aiming}, {Intro, B, Intro},     {FallOver, X, Replaying},
        {RoundOver, X, Replaying}, {Aiming, X, Aiming},    {Falling, X, Falling},
    };
    for (const Case& c : cases) {
        setGameState(c.from);
        padTap(c.button);
        EXPECT_EQ(gameState(), c.to) << "button " << c.button << " from " << c.from;
    }
}

TEST_F(GamepadTest, BWhileAimingZeroesTheAim) {
    gameAim().heading = 2;
    gameAim().pitch = -1;
    padTap(B);
    EXPECT_EQ(gameState(), Aiming);
    EXPECT_EQ(gameAim().heading, 0);
    EXPECT_EQ(gameAim().pitch, 0);
}

TEST_F(GamepadTest, ViewScoresAndHelpButtons) {
    setCameraPreset(4);
    padTap(Y);
    EXPECT_EQ(cameraIndex, 5);
    const bool shown = scoresVisible;
    padTap(Start);
    EXPECT_NE(scoresVisible, shown);
    padTap(Back);
    EXPECT_TRUE(helpVisible);
    EXPECT_TRUE(helpSeen);
    padTap(Back);
    EXPECT_FALSE(helpVisible);
    // Releases, unknown buttons and other pads' extra buttons do nothing.
    padButton(Y, false);
    padTap(15);
    padTap(255);
    EXPECT_EQ(cameraIndex, 5);
    EXPECT_EQ(gameState(), Aiming);
}

TEST_F(GamepadTest, DPadStepsThroughTheParts) {
    selectedPart() = gModel->part(0);
    padHat(SDL_HAT_RIGHT);
    EXPECT_EQ(selectedPart(), gModel->part(1));
    padHat(SDL_HAT_CENTERED);
    EXPECT_EQ(selectedPart(), gModel->part(1));
    padHat(SDL_HAT_DOWN);
    EXPECT_EQ(selectedPart(), gModel->part(2));
    padHat(SDL_HAT_LEFT);
    padHat(SDL_HAT_UP);
    padHat(SDL_HAT_LEFTUP);
    EXPECT_EQ(selectedPart(), gModel->part(kBodyPartCount - 1));  // wraps like q

    setGameState(RoundOver);
    padHat(SDL_HAT_RIGHT);
    EXPECT_EQ(selectedPart(), gModel->part(kBodyPartCount - 1));
}

TEST_F(GamepadTest, StickTurnsTheAimOverTimeAndShouldersMakeItFiner) {
    struct Case {
        int axis;
        int value;
        int shoulder;
        double heading, pitch;
    };
    // Full tilt turns 1.2 rad/s; a shoulder button a tenth of that; a half
    // tilt, past the rest zone, a quarter or less (the response is squared).
    const Case cases[] = {
        {0, 32767, -1, 0.6, 0},   {0, -32768, -1, -0.6, 0}, {1, 32767, -1, 0, 0.6},
        {1, -32768, -1, 0, -0.6}, {0, 32767, LB, 0.06, 0},  {0, 32767, RB, 0.06, 0},
        {0, 5000, -1, 0, 0},      {3, 32767, -1, 0, 0},     {2, -32768, -1, 0, 0},
    };
    for (const Case& c : cases) {
        gameAim().heading = 1.0;
        gameAim().pitch = 0.0;
        if (c.shoulder >= 0)
            padButton(c.shoulder);
        padAxis(c.axis, c.value);
        holdFor(500);
        padAxis(c.axis, 0);
        if (c.shoulder >= 0)
            padButton(c.shoulder, false);
        EXPECT_NEAR(gameAim().heading, 1.0 + c.heading, 0.02) << "axis " << c.axis << " value " << c.value;
        EXPECT_NEAR(gameAim().pitch, c.pitch, 0.02) << "axis " << c.axis << " value " << c.value;
    }

    gameAim().heading = 1.0;
    padAxis(0, 20000);
    holdFor(500);
    EXPECT_GT(gameAim().heading, 1.0);
    EXPECT_LT(gameAim().heading, 1.0 + 0.6 * 0.3);  // about a quarter of full tilt
}

TEST_F(GamepadTest, StickIsBoundedAndOnlyAims) {
    padAxis(0, 32767);
    updateGamepadAim(clock);
    updateGamepadAim(clock + 60000);  // a stalled frame: at most 100 ms of turning
    EXPECT_NEAR(gameAim().heading, 1.0 + 0.12, 1e-6);
    clock += 60000;

    setGameState(Falling);
    gameAim().heading = 1.0;
    holdFor(300);
    EXPECT_EQ(gameAim().heading, 1.0);

    // Pitch stops at the vertical as with the keys.
    setGameState(Aiming);
    padAxis(0, 0);
    padAxis(1, 32767);
    holdFor(3000);
    EXPECT_EQ(gameAim().pitch, double(1.5707964f));
}

TEST_F(GamepadTest, AnUnpluggedPadLetsGoOfTheStick) {
    padButton(LB);
    padAxis(0, 32767);
    userEvent(2);  // the window layer lost the pad mid-aim
    holdFor(500);
    EXPECT_EQ(gameAim().heading, 1.0);
    // A new pad starts without the old shoulder button held.
    padAxis(0, 32767);
    holdFor(500);
    EXPECT_NEAR(gameAim().heading, 1.6, 0.02);
}

TEST_F(GamepadTest, AConfirmsTheNameAndOtherButtonsLeaveNameEntryAlone) {
    gamefixture::fall().displayedDamage = 42;
    setGameState(NameEntry);
    std::strcpy(playerName, "Pad Player");
    for (int button : {B, X, Y, Start, Back})
        padTap(button);
    EXPECT_EQ(gameState(), NameEntry);
    EXPECT_STREQ(playerName, "Pad Player");
    padTap(A);
    EXPECT_EQ(gameState(), RoundOver);
    ASSERT_FALSE(gTopScores->mScores.empty());
    bool stored = false;
    for (const Score& s : gTopScores->mScores)
        stored = stored || (std::strcmp(s.name, "Pad Player") == 0 && s.score == 42);
    EXPECT_TRUE(stored);
}

TEST_F(GamepadTest, HelpKeys) {
    // F1 (or Back) on the title sequence goes straight to aiming with the card up.
    for (bool pad : {false, true}) {
        setGameState(Intro);
        helpVisible = false;
        pad ? padTap(Back) : sendKeyDown(SDLK_F1);
        EXPECT_EQ(gameState(), Aiming);
        EXPECT_TRUE(helpVisible);
    }
    helpVisible = false;
    helpSeen = false;

    sendKeyDown(SDLK_h, 0, 'h');
    EXPECT_TRUE(helpVisible);
    EXPECT_TRUE(helpSeen);
    sendKeyDown(SDLK_F1);
    EXPECT_FALSE(helpVisible);
    EXPECT_TRUE(helpSeen);  // seen for good

    // h is a letter outside aiming; F1 works everywhere.
    setGameState(RoundOver);
    sendKeyDown(SDLK_h, 0, 'h');
    EXPECT_FALSE(helpVisible);
    sendKeyDown(SDLK_F1);
    EXPECT_TRUE(helpVisible);

    setGameState(NameEntry);
    playerName[0] = 0;
    sendKeyDown(SDLK_F1);
    EXPECT_FALSE(helpVisible);
    sendKeyDown(SDLK_h, 0, 'h');
    EXPECT_STREQ(playerName, "h");  // typed, not help
    EXPECT_FALSE(helpVisible);
}

}  // namespace
