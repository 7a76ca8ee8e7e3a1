// The command callback driven by synthesised SDL events, as the frame loop
// hands them over.
#include "GameFixture.h"

#include "game/Camera.h"
#include "game/Help.h"
#include "game/Hud.h"
#include "game/Help.h"
#include "game/Input.h"
#include "game/Pacing.h"
#include "game/ScorePanel.h"
#include "model/Model.h"
#include "platform/ds.h"
#include "scores/TopScores.h"
#include "scores/WebScores.h"

#include <SDL/SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 6.283185307179586;

void keyDown(int sym, unsigned mod = 0, uint16_t unicode = 0) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = SDLKey(sym);
    e.key.keysym.mod = SDLMod(mod);
    e.key.keysym.unicode = unicode;
    commandCallback(&e);
}

void keyUp(int sym) {
    SDL_Event e{};
    e.type = SDL_KEYUP;
    e.key.keysym.sym = SDLKey(sym);
    commandCallback(&e);
}

void button(uint8_t type, int which, int x, int y) {
    SDL_Event e{};
    e.type = type;
    e.button.button = uint8_t(which);
    e.button.x = uint16_t(x);
    e.button.y = uint16_t(y);
    commandCallback(&e);
}

void press(int which, int x, int y) {
    button(SDL_MOUSEBUTTONDOWN, which, x, y);
}
void release(int which, int x, int y) {
    button(SDL_MOUSEBUTTONUP, which, x, y);
}
void click(int x, int y) {
    press(1, x, y);
    release(1, x, y);
}
void click(const HudRect& r) {
    click(r.centreX(), r.centreY());
}

void motion(int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = uint16_t(x);
    e.motion.y = uint16_t(y);
    commandCallback(&e);
}

void type(const char* text) {
    for (const char* c = text; *c; ++c)
        keyDown(SDLK_a, 0, uint8_t(*c));
}

void waitForRequest() {
    while (!gWebScores->isReady())
        SDL_Delay(10);
}

Body* part(const char* name) {
    return gModel->findBody(name);
}

class InputTest : public ::testing::Test {
protected:
    void SetUp() override { gamefixture::setUpWorld(); }

    void enterNameEntry(double damage) {
        gamefixture::fall().displayedDamage = damage;
        setGameState(NameEntry);
    }
};

// --- Aim: keys, clamping, mouse drag ------------------------------------

TEST(ClampfTest, LimitsBothSides) {
    struct Case {
        float v, lo, hi, expected;
    };
    const Case cases[] = {
        {0.5f, 0, 1, 0.5f}, {-2, -1, 1, -1}, {2, -1, 1, 1}, {1, -1, 1, 1}, {-1, -1, 1, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clampf(c.v, c.lo, c.hi), c.expected) << c.v;
}

TEST_F(InputTest, ArrowKeysStepTheAimByModifier) {
    struct Case {
        int key;
        unsigned mod;
        double headingDeg, pitchDeg;
    };
    const Case cases[] = {
        {SDLK_RIGHT, 0, 0.1, 0},
        {SDLK_LEFT, 0, -0.1, 0},
        {SDLK_DOWN, 0, 0, 0.1},
        {SDLK_UP, 0, 0, -0.1},
        {SDLK_KP6, 0, 0.1, 0},
        {SDLK_KP4, 0, -0.1, 0},
        {SDLK_KP2, 0, 0, 0.1},
        {SDLK_KP8, 0, 0, -0.1},
        {SDLK_RIGHT, KMOD_LSHIFT, 0.01, 0},
        {SDLK_RIGHT, KMOD_RSHIFT, 0.01, 0},
        {SDLK_RIGHT, KMOD_LCTRL, 4, 0},
        {SDLK_DOWN, KMOD_RCTRL, 0, 4},
        {SDLK_RIGHT, KMOD_LSHIFT | KMOD_RCTRL, 0.01, 0},  // Shift wins
        {SDLK_RIGHT, KMOD_LALT, 0.1, 0},
        {SDLK_RIGHT, KMOD_NUM, 0.1, 0},
    };
    for (const Case& c : cases) {
        gameAim().heading = 1.0;
        gameAim().pitch = 0.0;
        keyDown(c.key, c.mod);
        EXPECT_NEAR(gameAim().heading, 1.0 + c.headingDeg * kPi / 180, 1e-9) << c.key << " mod " << c.mod;
        // The pitch is kept in single precision.
        EXPECT_NEAR(gameAim().pitch, c.pitchDeg * kPi / 180, 1e-7) << c.key << " mod " << c.mod;
    }
}

TEST_F(InputTest, AimKeysOnlyWhileAiming) {
    setGameState(RoundOver);
    gameAim().heading = 1.0;
    gameAim().pitch = 0.5;
    for (int key : {SDLK_RIGHT, SDLK_LEFT, SDLK_UP, SDLK_DOWN, SDLK_e}) {
        keyDown(key);
    }
    EXPECT_EQ(gameAim().heading, 1.0);
    EXPECT_EQ(gameAim().pitch, 0.5);
}

TEST_F(InputTest, PitchStopsAtTheVerticalAndHeadingWraps) {
    gameAim().pitch = 1.5707;
    keyDown(SDLK_DOWN, KMOD_CTRL);
    EXPECT_EQ(gameAim().pitch, double(1.5707964f));
    gameAim().pitch = -1.5707;
    keyDown(SDLK_UP, KMOD_CTRL);
    EXPECT_EQ(gameAim().pitch, double(-1.5707964f));

    gameAim().heading = kTwoPi - 0.0001;
    keyDown(SDLK_RIGHT);  // +0.1 degree crosses 2 pi
    EXPECT_NEAR(gameAim().heading, 0.1 * kPi / 180 - 0.0001, 1e-12);
    EXPECT_GE(gameAim().heading, 0.0);
    keyDown(SDLK_LEFT, KMOD_CTRL);  // back below 0
    EXPECT_NEAR(gameAim().heading, kTwoPi + 0.1 * kPi / 180 - 0.0001 - 4 * kPi / 180, 1e-12);
    EXPECT_LT(gameAim().heading, kTwoPi);
}

TEST_F(InputTest, ClampAimKeepsPowerInRange) {
    for (double power : {-0.5, 0.0, 0.3, 1.0, 7.0}) {
        gameAim().power = power;
        clampAim();
        EXPECT_EQ(gameAim().power, std::min(1.0, std::max(0.0, power)));
    }
}

TEST_F(InputTest, KeyEResetsTheAim) {
    gameAim().heading = 2;
    gameAim().pitch = -1;
    gameAim().power = 0.6;
    keyDown(SDLK_e);
    EXPECT_EQ(gameAim().heading, 0);
    EXPECT_EQ(gameAim().pitch, 0);
    EXPECT_EQ(gameAim().power, 0);
}

TEST_F(InputTest, DraggingWithTheLeftButtonAloneTurnsTheAim) {
    gameAim().heading = 1.0;
    gameAim().pitch = 0.0;
    press(1, 300, 100);  // an empty part of the screen
    motion(320, 90);     // right 20, up 10
    EXPECT_NEAR(gameAim().heading, 1.0 + 20 * 0.005, 1e-9);
    EXPECT_NEAR(gameAim().pitch, -10 * 0.005, 1e-7);

    // A second button held: the aim stays and the position is not taken.
    press(3, 320, 90);
    motion(400, 200);
    EXPECT_NEAR(gameAim().heading, 1.0 + 20 * 0.005, 1e-9);
    release(3, 400, 200);  // a button event does take the position
    motion(410, 200);
    EXPECT_NEAR(gameAim().heading, 1.0 + 30 * 0.005, 1e-9);
    EXPECT_NEAR(gameAim().pitch, -10 * 0.005, 1e-7);
    release(1, 410, 200);
    EXPECT_EQ(heldMouseButtons(), 0u);

    // Without a button nothing moves.
    motion(500, 300);
    EXPECT_NEAR(gameAim().heading, 1.0 + 30 * 0.005, 1e-9);
}

TEST_F(InputTest, DraggingOutsideAimingChangesNothing) {
    setGameState(RoundOver);
    gameAim().heading = 1.0;
    press(1, 300, 100);
    motion(350, 150);
    release(1, 350, 150);
    EXPECT_EQ(gameAim().heading, 1.0);
    EXPECT_EQ(gameAim().pitch, 0.0);
}

TEST_F(InputTest, ButtonNumbersOutsideOneToFiveAreNotTracked) {
    press(6, 300, 100);
    press(2, 300, 100);
    EXPECT_EQ(heldMouseButtons(), 2u);
    release(2, 300, 100);
    release(6, 300, 100);
    EXPECT_EQ(heldMouseButtons(), 0u);
}

// --- Body parts -----------------------------------------------------------

TEST_F(InputTest, ClickingADiagramPointSelectsThatPart) {
    const HudRect& d = gHudLayout.diagramArea;
    for (int i = 0; i < kBodyPartCount; ++i) {
        const Body* body = gModel->part(i);
        click(d.left + body->diagramX + 1, d.top + body->diagramY);
        EXPECT_EQ(selectedPart(), body) << body->Name;
    }
    // A body outside the 13 parts has its point at (0, 0) and can be picked.
    click(d.left + 2, d.top + 2);
    EXPECT_EQ(selectedPart(), gamefixture::extraBody());
}

TEST_F(InputTest, DiagramClickOnlyWhileAiming) {
    const HudRect& d = gHudLayout.diagramArea;
    Body* head = part("paa");
    setGameState(RoundOver);
    click(d.left + head->diagramX, d.top + head->diagramY);
    EXPECT_EQ(selectedPart(), part("kroppa"));
}

TEST_F(InputTest, NearestPartTiesGoToTheLowestId) {
    Body* torso = part("kroppa");  // ID 5
    Body* head = part("paa");      // ID 1
    torso->diagramX = 50, torso->diagramY = 50;
    head->diagramX = 50, head->diagramY = 60;
    EXPECT_EQ(nearestBodyPart(50, 55), head);   // equal distance 25
    EXPECT_EQ(nearestBodyPart(50, 54), torso);  // strictly nearer
    EXPECT_EQ(nearestBodyPart(50, 56), head);
    gModel->setupBodyParts();  // restore the diagram points
}

TEST_F(InputTest, QAndWStepThroughThePartsAndWrap) {
    selectedPart() = part("paa");
    keyDown(SDLK_q);
    EXPECT_EQ(selectedPart(), part("vasenjalkatera"));  // q on the head: left foot
    keyDown(SDLK_w);
    EXPECT_EQ(selectedPart(), part("paa"));  // w on the left foot: head
    keyDown(SDLK_w);
    EXPECT_EQ(selectedPart(), part("kaula"));

    // A body that is not one of the parts counts as the first.
    selectedPart() = gamefixture::extraBody();
    keyDown(SDLK_w);
    EXPECT_EQ(selectedPart(), part("kaula"));

    setGameState(RoundOver);
    selectedPart() = part("paa");
    keyDown(SDLK_w);
    EXPECT_EQ(selectedPart(), part("paa"));
}

// --- Buttons ------------------------------------------------------------------

TEST_F(InputTest, ButtonsHitOnlyStrictlyInside) {
    const HudRect& c = gHudLayout.cameraButton;
    const int right = c.left + c.width;
    const int bottom = c.top + c.height;
    struct Case {
        int x, y;
        bool hit;
    };
    const Case cases[] = {
        {c.left, c.centreY(), false},   {c.left + 1, c.centreY(), true}, {right, c.centreY(), false},
        {right - 1, c.centreY(), true}, {c.centreX(), c.top, false},     {c.centreX(), c.top + 1, true},
        {c.centreX(), bottom, false},   {c.centreX(), bottom - 1, true},
    };
    for (const Case& k : cases) {
        setCameraPreset(2);
        click(k.x, k.y);
        EXPECT_EQ(cameraIndex, k.hit ? 3 : 2) << k.x << "," << k.y;
    }
}

TEST_F(InputTest, AnyButtonAnywhereEndsTheIntro) {
    setGameState(Intro);
    press(3, 5, 5);
    EXPECT_EQ(gameState(), Aiming);
    release(3, 5, 5);

    // The click that ends the intro does nothing else, even on a button.
    setGameState(Intro);
    setCameraPreset(0);
    click(gHudLayout.cameraButton);
    EXPECT_EQ(gameState(), Aiming);
    EXPECT_EQ(cameraIndex, 0);
}

TEST_F(InputTest, SpaceAndDismountMoveTheRound) {
    struct Case {
        GameState from;
        GameState to;
    };
    const Case cases[] = {
        {Intro, Aiming},    {Aiming, Falling},   {Falling, Aiming},
        {FallOver, Aiming}, {Replaying, Aiming}, {RoundOver, Aiming},
    };
    for (const Case& c : cases) {
        setGameState(c.from);
        keyDown(SDLK_SPACE);
        EXPECT_EQ(gameState(), c.to) << "space from " << c.from;
        if (c.from == Intro)
            continue;
        setGameState(c.from);
        click(gHudLayout.dismountButton);
        EXPECT_EQ(gameState(), c.to) << "dismount from " << c.from;
    }
}

TEST_F(InputTest, ReplayOnlyAfterAFall) {
    for (GameState s : {FallOver, RoundOver}) {
        setGameState(s);
        keyDown(SDLK_r);
        EXPECT_EQ(gameState(), Replaying);
        setGameState(s);
        click(gHudLayout.replayButton);
        EXPECT_EQ(gameState(), Replaying);
    }
    for (GameState s : {Aiming, Falling}) {
        setGameState(s);
        keyDown(SDLK_r);
        click(gHudLayout.replayButton);
        EXPECT_EQ(gameState(), s);
    }
}

TEST_F(InputTest, PPausesOnlyAMovingFigure) {
    setGameState(Falling);
    ASSERT_FALSE(dsIsPaused());
    keyDown(SDLK_p);
    EXPECT_TRUE(dsIsPaused());
    keyDown(SDLK_p, KMOD_LCTRL);  // Ctrl-P is the window layer's single step
    EXPECT_TRUE(dsIsPaused());
    keyDown(SDLK_p);
    EXPECT_FALSE(dsIsPaused());

    setGameState(RoundOver);
    dsSetPaused(0);
    keyDown(SDLK_p);
    EXPECT_FALSE(dsIsPaused());
}

TEST_F(InputTest, CameraKeys) {
    keyDown(SDLK_7);
    EXPECT_EQ(cameraIndex, 7);
    keyDown(SDLK_c);
    EXPECT_EQ(cameraIndex, 8);
    keyDown(SDLK_9);
    keyDown(SDLK_c);
    EXPECT_EQ(cameraIndex, 0);

    // m hands the camera to the window layer; its release reads the layer's
    // viewpoint back, which needs the running frame loop (end-to-end test).
    keyDown(SDLK_m);
    EXPECT_TRUE(manualCamera);
    manualCamera = false;
}

// Tab held fast-forwards; a second press within 400 ms (not the key's own
// repeat) runs the fall or replay to its end at once.
TEST_F(InputTest, TabFastForwardsAndTwiceRunsToTheEnd) {
    frameTime = 1000;
    keyDown(SDLK_TAB);
    EXPECT_TRUE(fastForward());
    keyUp(SDLK_TAB);
    EXPECT_FALSE(fastForward());

    for (GameState state : {Falling, Replaying}) {
        setGameState(Aiming);
        setGameState(state);
        frameTime += 1000;
        keyDown(SDLK_TAB);
        keyDown(SDLK_TAB);  // held: the key repeats
        frameTime += 100;
        keyDown(SDLK_TAB);
        EXPECT_EQ(gameState(), state) << "repeats are not a second press";
        keyUp(SDLK_TAB);
        frameTime += 500;
        keyDown(SDLK_TAB);
        keyUp(SDLK_TAB);
        EXPECT_EQ(gameState(), state) << "too slow for twice";
        frameTime += 300;
        keyDown(SDLK_TAB);
        EXPECT_NE(gameState(), state);
        EXPECT_NE(gameState(), Aiming);
        keyUp(SDLK_TAB);
    }
    EXPECT_FALSE(fastForward());
}

// The follow view is chosen with f (and left with a preset key); replays
// borrow it without changing the choice, and a new round goes back to it.
TEST_F(InputTest, FollowViewIsAChoiceThatReplaysOnlyBorrow) {
    followHintSeen = false;
    keyDown(SDLK_2);
    setGameState(Replaying);
    EXPECT_TRUE(followCamera);
    EXPECT_FALSE(followChosen);
    setGameState(Aiming);
    EXPECT_FALSE(followCamera);
    EXPECT_EQ(cameraIndex, 2);
    EXPECT_FALSE(followHintSeen);

    keyDown(SDLK_f);
    EXPECT_TRUE(followCamera);
    EXPECT_TRUE(followChosen);
    EXPECT_TRUE(followHintSeen);
    setGameState(Falling);
    EXPECT_TRUE(followCamera) << "the live fall is followed";
    setGameState(Replaying);
    keyDown(SDLK_f);  // leaves it during the replay: that is a choice too
    EXPECT_FALSE(followChosen);
    setGameState(Aiming);
    EXPECT_FALSE(followCamera);
    keyDown(SDLK_f);
    keyDown(SDLK_c);
    EXPECT_FALSE(followChosen);
    EXPECT_EQ(cameraIndex, 3);
    keyDown(SDLK_f, KMOD_LCTRL);  // the window layer's fog switch
    EXPECT_FALSE(followChosen);
    setCameraPreset(0);
}

TEST_F(InputTest, ScorePanelButtons) {
    keyDown(SDLK_s);
    EXPECT_TRUE(scoresVisible);
    click(gHudLayout.topScoresButton);
    EXPECT_FALSE(scoresVisible);

    // The list switch answers only while the panel shows.
    click(gHudLayout.scoresToggleButton);
    EXPECT_FALSE(worldScoresShown);
    keyDown(SDLK_s);
    frameTime = 12345;
    click(gHudLayout.scoresToggleButton);
    EXPECT_TRUE(worldScoresShown);
    EXPECT_EQ(scrollStart, 12345u);
    frameTime = 20000;
    click(gHudLayout.scoresToggleButton);
    EXPECT_FALSE(worldScoresShown);
    EXPECT_EQ(scrollStart, 12345u);  // only switching to the world list restarts it
}

// The help card covers the buttons under it: a click on the card reaches
// none of them; the parts of a button outside it still answer.
TEST_F(InputTest, TheHelpCardTakesTheClicksOnIt) {
    const HudRect card = helpCardArea();
    const HudRect& dismount = gHudLayout.dismountButton;
    ASSERT_TRUE(card.contains(dismount.left + 2, dismount.centreY())) << "the fixture's card covers Dismount's left";
    ASSERT_FALSE(card.contains(dismount.left + dismount.width - 2, dismount.centreY()));
    helpVisible = true;
    click(dismount.left + 2, dismount.centreY());
    EXPECT_EQ(gameState(), Aiming) << "under the card";
    click(dismount.left + dismount.width - 2, dismount.centreY());
    EXPECT_EQ(gameState(), Falling) << "beside the card";
    helpVisible = false;
    setGameState(Aiming);
    click(dismount.left + 2, dismount.centreY());
    EXPECT_EQ(gameState(), Falling) << "without the card";
}

// A click acts only on what is on screen: "Submit Best Local Score" and
// "Update Scores" answer under the world list, where they are drawn, and not
// over the local list, during a fall or a replay, or behind the name entry.
TEST_F(InputTest, PanelButtonsAnswerOnlyWhereTheyAreDrawn) {
    gTopScores->addScore(Score("Ann", 3000, 0, 0, 0));
    struct Case {
        bool visible;
        bool world;
        GameState state;
        bool sends;
    };
    const Case cases[] = {
        {false, true, RoundOver, false}, {true, false, RoundOver, false}, {true, true, Falling, false},
        {true, true, Replaying, false},  {true, true, NameEntry, false},  {true, true, RoundOver, true},
        {true, true, Aiming, true},
    };
    for (const HudRect& button : {gHudLayout.submitBestButton, gHudLayout.updateScoresButton}) {
        for (const Case& c : cases) {
            gWebScores->mStatus = nullptr;
            scoresVisible = c.visible;
            worldScoresShown = c.world;
            setGameState(c.state);
            click(button);
            const bool started = !gWebScores->isReady();
            waitForRequest();
            EXPECT_EQ(started || gWebScores->mStatus != nullptr, c.sends)
                << c.visible << " " << c.world << " " << c.state << " at " << button.left;
        }
    }
    // An entry already online is not sent again.
    gTopScores->mScores.front().submitted = 1;
    gWebScores->mStatus = nullptr;
    scoresVisible = worldScoresShown = true;
    setGameState(RoundOver);
    click(gHudLayout.submitBestButton);
    waitForRequest();
    EXPECT_EQ(gWebScores->mStatus, nullptr);
}

// --- Name entry ---------------------------------------------------------------

TEST_F(InputTest, NameEntryTyping) {
    struct Case {
        const char* what;
        int key;
        unsigned mod;
        uint16_t unicode;
        const char* name;
    };
    const Case cases[] = {
        {"letter", SDLK_a, 0, 'a', "Aba"},
        {"space is typed", SDLK_SPACE, 0, ' ', "Ab "},
        {"beyond Latin-1: no low byte", SDLK_a, 0, 0x0141, "Ab"},
        {"CJK", SDLK_a, 0, 0x4E2D, "Ab"},
        {"Latin-1 the font draws", SDLK_a, 0, 0x00E4, "Ab\xE4"},
        {"Latin-1 the font lacks", SDLK_e, 0, 0x00E9, "Ab"},
        {"control character", SDLK_a, 0, 0x0007, "Ab"},
        {"no unicode", SDLK_LSHIFT, KMOD_LSHIFT, 0, "Ab"},
        {"Ctrl types nothing", SDLK_a, KMOD_LCTRL, 'a', "Ab"},
        {"left Alt types nothing", SDLK_a, KMOD_LALT, 'a', "Ab"},
        {"right Alt types", SDLK_a, KMOD_RALT, 0x00E5, "Ab\xE5"},
        {"right Alt, no glyph", SDLK_e, KMOD_RALT, 0x20AC, "Ab"},
        {"Shift types", SDLK_a, KMOD_LSHIFT, 'A', "AbA"},
        {"backspace", SDLK_BACKSPACE, 0, 8, "A"},
    };
    for (const Case& c : cases) {
        enterNameEntry(100);
        std::strcpy(playerName, "Ab");
        keyDown(c.key, c.mod, c.unicode);
        EXPECT_STREQ(playerName, c.name) << c.what;
        EXPECT_EQ(gameState(), NameEntry) << c.what;
    }
}

TEST_F(InputTest, NameHoldsAtMostThirtyOneCharacters) {
    enterNameEntry(100);
    keyDown(SDLK_BACKSPACE, 0, 8);  // on an empty name: nothing
    EXPECT_STREQ(playerName, "");
    const std::string thirtyOne(31, 'x');
    type(thirtyOne.c_str());
    EXPECT_EQ(std::string(playerName), thirtyOne);
    keyDown(SDLK_y, 0, 'y');  // the 32nd is refused
    EXPECT_EQ(std::string(playerName), thirtyOne);
    EXPECT_EQ(playerName[31], 0);
}

TEST_F(InputTest, CtrlKeysStillWorkDuringNameEntry) {
    enterNameEntry(100);
    std::strcpy(playerName, "Kim");
    keyDown(SDLK_s, KMOD_LCTRL, 19);
    keyDown(SDLK_m, KMOD_RCTRL, 13);
    keyDown(SDLK_x, KMOD_LCTRL, 24);
    EXPECT_STREQ(playerName, "Kim");
    EXPECT_EQ(gameState(), NameEntry);
    EXPECT_FALSE(scoresVisible);  // Ctrl-S switches the sounds, not the panel
    EXPECT_FALSE(manualCamera);   // Ctrl-M switches the music, not the camera
}

TEST_F(InputTest, ReturnStoresTheNameAndSaves) {
    for (int key : {SDLK_RETURN, SDLK_KP_ENTER}) {
        gamefixture::setUpWorld();
        enterNameEntry(1234.4);
        type("Ilse");
        keyDown(key, 0, 13);
        EXPECT_EQ(gameState(), RoundOver);
        ASSERT_EQ(gTopScores->mScores.size(), 1u);
        EXPECT_STREQ(gTopScores->mScores.front().name, "Ilse");
        EXPECT_EQ(gTopScores->mScores.front().score, 1234u);

        TopScores reread(20, gamefixture::scoresFile().c_str());
        reread.load();
        ASSERT_FALSE(reread.mScores.empty());
        EXPECT_STREQ(reread.mScores.front().name, "Ilse");
        EXPECT_EQ(reread.mScores.front().score, 1234u);
    }
    // The name stays for the next round.
    EXPECT_STREQ(playerName, "Ilse");
}

TEST_F(InputTest, OkButtonStoresLikeReturn) {
    enterNameEntry(777.6);
    type("Bo");
    click(gHudLayout.okButton);
    EXPECT_EQ(gameState(), RoundOver);
    ASSERT_EQ(gTopScores->mScores.size(), 1u);
    EXPECT_EQ(gTopScores->mScores.front().score, 778u);
    EXPECT_STREQ(gTopScores->mScores.front().name, "Bo");
}

TEST_F(InputTest, ResetFromNameEntryStoresNothing) {
    enterNameEntry(900);
    type("Nils");
    click(gHudLayout.dismountButton);
    EXPECT_EQ(gameState(), Aiming);
    EXPECT_TRUE(gTopScores->mScores.empty());
    EXPECT_STREQ(playerName, "Nils");
}

TEST_F(InputTest, SubmitOnlineNeedsAScoreAboveTheTenthOnlineScore) {
    for (unsigned i = 0; i < 12; ++i)
        gamefixture::addOnlineScore("far", 5000 - 100 * i);  // rank 10: 4100
    ASSERT_EQ(gWebScores->getRankScore(10), 4100u);

    enterNameEntry(4100);  // equal: not above
    type("Low");
    EXPECT_FALSE(canSubmitOnline());
    click(gHudLayout.submitOnlineButton);
    EXPECT_EQ(gameState(), NameEntry);
    EXPECT_TRUE(gTopScores->mScores.empty());
    EXPECT_TRUE(gWebScores->isReady());

    gamefixture::fall().displayedDamage = 4101;
    EXPECT_TRUE(canSubmitOnline());
    click(gHudLayout.submitOnlineButton);
    EXPECT_EQ(gameState(), RoundOver);
    ASSERT_EQ(gTopScores->mScores.size(), 1u);
    EXPECT_EQ(gTopScores->mScores.front().score, 4101u);
    EXPECT_STREQ(gTopScores->mScores.front().name, "Low");
    // The stored entry went to the (unreachable) service, which says so.
    waitForRequest();
    EXPECT_NE(gWebScores->mStatus, nullptr);
}

// A score above the tenth online score but not above the lowest local one.
class WorldOnlyScoreTest : public InputTest {
protected:
    void SetUp() override {
        InputTest::SetUp();
        for (unsigned i = 0; i < 20; ++i)
            gTopScores->addScore(Score("mine", 9000 - 10 * i, 0.5, 0.1, 0.2));  // lowest 8810
        for (unsigned i = 0; i < 12; ++i)
            gamefixture::addOnlineScore("far", 5000 - 100 * i);  // rank 10: 4100
        gTopScores->save();
        enterNameEntry(4500);
        type("Wo");
        ASSERT_TRUE(canSubmitOnline());
        ASSERT_FALSE(makesLocalList());
    }
    std::vector<uint32_t> localScores() {
        std::vector<uint32_t> scores;
        for (const Score& entry : gTopScores->mScores)
            scores.push_back(entry.score);
        return scores;
    }
};

TEST_F(WorldOnlyScoreTest, SubmitOnlineSendsItWithoutALocalEntry) {
    const std::vector<uint32_t> before = localScores();
    click(gHudLayout.submitOnlineButton);
    EXPECT_EQ(gameState(), RoundOver);
    EXPECT_EQ(localScores(), before);
    // The request went out (to the unreachable service, which says so).
    waitForRequest();
    ASSERT_NE(gWebScores->mStatus, nullptr);
    EXPECT_STRNE(gWebScores->mStatus, "Previous request has not been completed yet.");
}

TEST_F(WorldOnlyScoreTest, OkStoresNothingAndSendsNothing) {
    const std::vector<uint32_t> before = localScores();
    click(gHudLayout.okButton);
    EXPECT_EQ(gameState(), RoundOver);
    EXPECT_EQ(localScores(), before);
    EXPECT_TRUE(gWebScores->isReady());
    EXPECT_EQ(gWebScores->mStatus, nullptr);
}

// The default table's placeholders are not the player's to submit; the
// player's own best entry is, even below them.
TEST_F(InputTest, SubmitBestOffersOnlyThePlayersOwnScores) {
    gTopScores->load();  // no file: the default table
    ASSERT_EQ(gTopScores->mScores.size(), 20u);
    EXPECT_EQ(bestLocalScore(), nullptr);
    scoresVisible = true;
    worldScoresShown = true;  // where the button is drawn
    setGameState(RoundOver);
    click(gHudLayout.submitBestButton);
    waitForRequest();
    EXPECT_EQ(gWebScores->mStatus, nullptr) << "nothing was sent";

    Score* own = gTopScores->addScore(Score("Kim", 3000, 0.5, 0.1, 0.2));
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(bestLocalScore(), own);
    click(gHudLayout.submitBestButton);
    waitForRequest();
    // Sent, to the unreachable service, which says so.
    EXPECT_NE(gWebScores->mStatus, nullptr) << "the player's own score is sent";
}

TEST_F(InputTest, WithoutAnOnlineListAnyPositiveScoreMaySubmit) {
    gamefixture::fall().displayedDamage = 0;
    EXPECT_FALSE(canSubmitOnline());
    gamefixture::fall().displayedDamage = 1;
    EXPECT_TRUE(canSubmitOnline());
}

// --- Other events -------------------------------------------------------------

TEST_F(InputTest, OtherUserEventCodesAreIgnored) {
    SDL_Event e{};
    e.type = SDL_USEREVENT;
    e.user.code = 2;
    commandCallback(&e);
    EXPECT_FALSE(skipNextStep);
    commandCallback(nullptr);
}

}  // namespace
