// The command callback: what keys, mouse and buttons do in each state.
#include "game/Input.h"

#include "game/Camera.h"
#include "game/Help.h"
#include "game/Hud.h"
#include "game/Overlay.h"
#include "game/Preferences.h"
#include "game/Pacing.h"
#include "game/Screenshot.h"
#include "game/Timeline.h"
#include "game/ScorePanel.h"
#include "gui/Images.h"
#include "gui/fontsys.h"
#include "model/Model.h"
#include "platform/ds.h"
#include "scores/TopScores.h"
#include "scores/WebScores.h"
#include "sound/Sound.h"

#include <SDL/SDL.h>

#include <climits>
#include <cstring>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRadiansPerPixel = 0.005;
constexpr int kGraphicsReloaded = 1;    // user event code sent after a context switch
constexpr int kGamepadLost = 2;         // user event code: the pad was unplugged
constexpr int kStepsPerSecond = 45;     // physics steps in about a second of a fall (Ctrl+Left/Right)
constexpr uint32_t kDoubleTabMs = 400;  // a second Tab within this runs the fall to its end

// The gamepad, as SDL numbers an Xbox-style pad: buttons A B X Y, the two
// shoulder buttons, Back and Start; axes 0 and 1 the left stick; hat 0 the
// D-pad. A pad with fewer buttons or axes works with what it has.
constexpr int kPadPush = 0;                     // A: as space
constexpr int kPadReset = 1;                    // B: aim to zero while aiming, else a new round
constexpr int kPadReplay = 2;                   // X: as r
constexpr int kPadView = 3;                     // Y: as c
constexpr int kPadFineLeft = 4;                 // LB held: finer aim
constexpr int kPadFineRight = 5;                // RB held: finer aim
constexpr int kPadHelp = 6;                     // Back: as F1
constexpr int kPadScores = 7;                   // Start: as s
constexpr int kStickDeadZone = 7000;            // of 32767: a resting stick drifts this far
constexpr double kStickRadiansPerSecond = 1.2;  // full tilt
constexpr double kFineFactor = 0.1;
constexpr uint32_t kLongestStickStep = 100;  // ms; a stalled frame does not fling the aim

constexpr unsigned kShiftMask = KMOD_LSHIFT | KMOD_RSHIFT;  // 0x0003
constexpr unsigned kCtrlMask = KMOD_LCTRL | KMOD_RCTRL;     // 0x00C0
constexpr unsigned kLeftAltMask = KMOD_LALT;                // 0x0100

struct InputState {
    unsigned mouseButtons = 0;  // bit n-1 for button n (1..5)
    int lastMouseX = 0;
    int lastMouseY = 0;
    int stickX = 0;  // left stick, -32768..32767, right and down positive
    int stickY = 0;
    unsigned fineButtons = 0;    // shoulder buttons held (bits 0 and 1)
    uint32_t lastStickTime = 0;  // frameTime of the last stick step
    bool stickTimeKnown = false;
    bool tabHeld = false;       // key repeat sends more downs while it is held
    bool tabPressed = false;    // lastTabPress is known
    uint32_t lastTabPress = 0;  // frameTime of the last Tab press
};
InputState input;

bool inState(GameState a) {
    return gameState() == a;
}
bool inState(GameState a, GameState b) {
    return gameState() == a || gameState() == b;
}

// The finished round under playerName.
Score roundEntry() {
    // The push as the fall applied it (aim in range), as the score stands for.
    const Push& push = fallWorld().pushed();
    return Score(playerName, fallRound().score(), push.heading, push.pitch, push.power);
}

// Stores the finished round in the local list and saves it. Returns the
// stored entry, or null when the score did not make the list.
Score* storeRoundScore() {
    Score* stored = gTopScores->addScore(roundEntry());
    if (stored)
        gTopScores->save();
    return stored;
}

const char* const kNotLocal = "Your score did not make the local top scores list.";

// OK and Return: the name goes with the score into the local list, when the
// score made it (it may have qualified for the world list only).
void finishNameEntry() {
    Score* stored = storeRoundScore();
    setGameState(RoundOver);
    if (!stored)
        setRoundNotice(kNotLocal, false);
}

// "Submit Online": stores the score locally when it made the local list and
// sends it to the world list either way.
void submitFromNameEntry() {
    const Score entry = roundEntry();
    Score* stored = storeRoundScore();
    if (stored)
        gWebScores->submitScore(*stored);
    else
        gWebScores->submitUnlistedScore(entry);
    setGameState(RoundOver);
    setRoundNotice(stored ? "Stored in your local list and sent to the world list."
                          : "Not in your local list; sent to the world list.",
                   true);
}

void handleNameEntryKey(const SDL_keysym& key) {
    const size_t len = std::strlen(playerName);
    if (key.sym == SDLK_BACKSPACE) {
        if (len >= 1)
            playerName[len - 1] = 0;
        return;
    }
    if (key.sym == SDLK_RETURN || key.sym == SDLK_KP_ENTER) {
        finishNameEntry();
        return;
    }
    // Only characters the name's font can draw: names are bytes of that
    // font's character set, so anything beyond it would be lost or misread.
    if (len > 30 || !fontCanDraw(gFontSmall, key.unicode))
        return;
    playerName[len] = char(key.unicode);
    playerName[len + 1] = 0;
}

void toggleMusic() {
    setMusicPlaying(!musicPlaying());
    updateMusicForState(gameState());
}

void toggleEffects() {
    setEffectsEnabled(!effectsEnabled());
    updateMusicForState(gameState());
}

// Space, and the Dismount/Reset button: push while aiming, otherwise start
// a new round.
void pushOrReset() {
    setRoundNotice(nullptr, false);
    setGameState(inState(Aiming) ? Falling : Aiming);
}

void replay() {
    setRoundNotice(nullptr, false);
    setGameState(Replaying);
}

// Tab held fast-forwards a fall or replay; pressed twice quickly it runs the
// fall to its end.
void tabDown() {
    if (input.tabHeld)
        return;  // key repeat
    input.tabHeld = true;
    const bool twice = input.tabPressed && frameTime - input.lastTabPress < kDoubleTabMs;
    input.tabPressed = true;
    input.lastTabPress = frameTime;
    setFastForward(true);
    if (twice && inState(Falling, Replaying)) {
        input.tabPressed = false;  // a third press starts counting afresh
        runFallToEnd();
    }
}

void tabUp() {
    input.tabHeld = false;
    setFastForward(false);
}

void turnAim(double dHeading, double dPitch) {
    gameAim().heading += dHeading;
    gameAim().pitch += dPitch;
    clampAim();
}

void handleKeyDown(const SDL_keysym& key) {
    const unsigned mod = key.mod;
    const bool ctrl = (mod & kCtrlMask) != 0;
    const double degrees = (mod & kShiftMask) ? 0.01 : ctrl ? 4.0 : 0.1;
    const double step = degrees * kPi / 180.0;

    switch (key.sym) {
    case SDLK_F1:
        // From the title sequence straight to the game, with the card up.
        if (inState(Intro))
            setGameState(Aiming);
        toggleHelp();
        break;
    case SDLK_h:
        if (inState(Aiming))
            toggleHelp();
        break;
    case SDLK_SPACE:
        if (inState(Intro))
            setGameState(Aiming);
        else
            pushOrReset();
        break;
    case SDLK_b:
        setBigHitSlowMotion(!bigHitSlowMotion());
        break;
    case SDLK_c:
        nextCameraPreset();
        break;
    case SDLK_e:
        if (inState(Aiming))
            gameAim().heading = gameAim().pitch = gameAim().power = 0;
        break;
    case SDLK_F12:
        requestScreenshot();
        break;
    case SDLK_TAB:
        tabDown();
        break;
    case SDLK_COMMA:
        slowerReplay();
        break;
    case SDLK_PERIOD:
        fasterReplay();
        break;
    case SDLK_f:
        // Ctrl+F is the platform layer's fog switch.
        if (!ctrl) {
            toggleFollowCamera();
            followHintSeen = true;
        }
        break;
    case SDLK_m:
        if (ctrl)
            toggleMusic();
        else
            setManualCameraOn();
        break;
    case SDLK_p:
        if (!ctrl && inState(Falling, Replaying))
            dsSetPaused(!dsIsPaused());
        break;
    case SDLK_q:
        if (inState(Aiming))
            selectedPart() = stepBodyPart(selectedPart(), -1);
        break;
    case SDLK_r:
        if (inState(FallOver, RoundOver))
            replay();
        break;
    case SDLK_s:
        if (ctrl)
            toggleEffects();
        else
            scoresVisible = !scoresVisible;
        break;
    case SDLK_w:
        if (inState(Aiming))
            selectedPart() = stepBodyPart(selectedPart(), +1);
        break;
    case SDLK_UP:
    case SDLK_KP8:
        if (inState(Aiming))
            turnAim(0, -step);
        break;
    case SDLK_DOWN:
    case SDLK_KP2:
        if (inState(Aiming))
            turnAim(0, step);
        break;
    case SDLK_LEFT:
    case SDLK_KP4:
        if (inState(Aiming))
            turnAim(-step, 0);
        else if (inState(Replaying) && dsIsPaused())
            stepReplay(ctrl ? -kStepsPerSecond : -1);
        break;
    case SDLK_RIGHT:
    case SDLK_KP6:
        if (inState(Aiming))
            turnAim(step, 0);
        else if (inState(Replaying) && dsIsPaused())
            stepReplay(ctrl ? kStepsPerSecond : 1);
        break;
    default:
        if (key.sym >= SDLK_0 && key.sym <= SDLK_9)
            setCameraPreset(key.sym - SDLK_0);
        break;
    }
}

void handleKeyUp(const SDL_keysym& key) {
    if (key.sym == SDLK_m)
        setManualCameraOff();
    else if (key.sym == SDLK_TAB)
        tabUp();
}

void handleMotion(int x, int y) {
    notePointer(x, y);
    if (!inState(Aiming) || input.mouseButtons != 1)
        return;
    turnAim((x - input.lastMouseX) * kRadiansPerPixel, (y - input.lastMouseY) * kRadiansPerPixel);
    input.lastMouseX = x;
    input.lastMouseY = y;
}

unsigned buttonBit(int button) {
    return (button >= 1 && button <= 5) ? 1u << (button - 1) : 0u;
}

// The overlay's buttons, tested in a fixed order; several may answer one
// click and each sees what the ones before it changed.
void handleClick(int x, int y) {
    const HudLayout& hud = gHudLayout;
    const bool busy = inState(Falling, Replaying);

    notePointer(x, y);
    // The help card covers what is under it: a click there reaches nothing.
    if (helpVisible && helpCardArea().contains(x, y))
        return;
    // A fall of the world list: nothing under it takes the click as well.
    if (clickWorldList(x, y))
        return;
    if (hud.cameraButton.contains(x, y))
        nextCameraPreset();
    // The panel's buttons answer only where they are drawn: the list switch
    // while the panel shows, "Update Scores" and "Submit Best Local Score"
    // under the world list outside falls and replays, while no request runs
    // (a panel toggled on stays hidden during a fall and the name entry).
    const bool panelShown = scorePanelShown();
    const bool requestButtonsShown = panelShown && worldScoresShown && !busy && gWebScores->isReady();
    if (hud.topScoresButton.contains(x, y))
        scoresVisible = !scoresVisible;
    if (panelShown && hud.scoresToggleButton.contains(x, y)) {
        worldScoresShown = !worldScoresShown;
        if (worldScoresShown)
            scrollStart = frameTime;
    }
    if (requestButtonsShown && hud.updateScoresButton.contains(x, y)) {
        gWebScores->load();
        scrollStart = frameTime;
    }
    if (requestButtonsShown && hud.submitBestButton.contains(x, y)) {
        Score* best = bestLocalScore();
        if (best && !readSubmitted(*best))
            gWebScores->submitScore(*best);
    }
    if (inState(Aiming) && hud.diagramArea.contains(x, y)) {
        if (const Body* part = nearestBodyPart(x - hud.diagramArea.left, y - hud.diagramArea.top))
            selectedPart() = part;
    }
    if (hud.dismountButton.contains(x, y))
        pushOrReset();
    if (inState(FallOver, RoundOver) && hud.replayButton.contains(x, y))
        replay();
    if (timelineShown() && timelineArea().contains(x, y)) {
        if (!inState(Replaying))
            setRoundNotice(nullptr, false);
        jumpReplayTo(timelineStepAt(x));
    }
    if (hud.musicButton.contains(x, y))
        toggleMusic();
    if (hud.soundButton.contains(x, y))
        toggleEffects();
    if (inState(NameEntry) && hud.okButton.contains(x, y))
        finishNameEntry();
    if (inState(NameEntry) && hud.submitOnlineButton.contains(x, y) && canSubmitOnline())
        submitFromNameEntry();
}

void handleButtonDown(int button, int x, int y) {
    input.mouseButtons |= buttonBit(button);
    input.lastMouseX = x;
    input.lastMouseY = y;
    if (inState(Intro)) {
        setGameState(Aiming);
        return;
    }
    if (button == SDL_BUTTON_LEFT)
        handleClick(x, y);
}

void handleButtonUp(int button, int x, int y) {
    input.mouseButtons &= ~buttonBit(button);
    input.lastMouseX = x;
    input.lastMouseY = y;
}

// A key as the keyboard would give it, for the pad's buttons.
void pressKey(SDLKey sym) {
    SDL_keysym key{};
    key.sym = sym;
    handleKeyDown(key);
}

void handlePadButton(int button, bool down) {
    if (button == kPadFineLeft || button == kPadFineRight) {
        const unsigned bit = button == kPadFineLeft ? 1u : 2u;
        input.fineButtons = down ? (input.fineButtons | bit) : (input.fineButtons & ~bit);
        return;
    }
    if (!down)
        return;
    if (inState(NameEntry)) {
        // The name is typed on the keyboard; A confirms it as Return does.
        if (button == kPadPush)
            finishNameEntry();
        return;
    }
    switch (button) {
    case kPadPush:
        pressKey(SDLK_SPACE);
        break;
    case kPadReset:
        if (inState(Aiming))
            pressKey(SDLK_e);
        else if (!inState(Intro))
            setGameState(Aiming);
        break;
    case kPadReplay:
        pressKey(SDLK_r);
        break;
    case kPadView:
        pressKey(SDLK_c);
        break;
    case kPadHelp:
        pressKey(SDLK_F1);
        break;
    case kPadScores:
        pressKey(SDLK_s);
        break;
    default:
        break;
    }
}

void handlePadHat(int value) {
    if (!inState(Aiming))
        return;
    if (value & (SDL_HAT_LEFT | SDL_HAT_UP))
        selectedPart() = stepBodyPart(selectedPart(), -1);
    else if (value & (SDL_HAT_RIGHT | SDL_HAT_DOWN))
        selectedPart() = stepBodyPart(selectedPart(), +1);
}

void releasePad() {
    input.stickX = input.stickY = 0;
    input.fineButtons = 0;
}

// -1..1 beyond the dead zone, squared for fine control near the middle.
double stickResponse(int value) {
    const int magnitude = value < 0 ? -value : value;
    if (magnitude <= kStickDeadZone)
        return 0;
    const double t = double(magnitude - kStickDeadZone) / double(32767 - kStickDeadZone);
    const double v = t > 1 ? 1 : t * t;
    return value < 0 ? -v : v;
}

// The window layer made a new OpenGL context: every texture is gone.
void reloadGraphics() {
    skipNextStep = true;
    loadImages();
    for (Font* font : {gFontRegular, gFontMedium, gFontBold, gFontNumbers, gFontSmall})
        if (font)
            font->loadGlyphs();
}

}  // namespace

float clampf(float v, float lo, float hi) {
    if (lo > v)
        return lo;
    if (v > hi)
        return hi;
    return v;
}

void clampAim() {
    // The push applies the same rule (fall/FallWorld.h), so the aim the
    // player sees is the aim that is applied.
    normalizeAim(gameAim());
}

const Body* nearestBodyPart(int px, int py) {
    if (!gameRoundStarted())
        return nullptr;
    const Body* nearest = nullptr;
    unsigned best = UINT_MAX;
    for (const auto& [id, body] : gameFigure().mBodies) {
        const int dx = body->diagramX - px;
        const int dy = body->diagramY - py;
        const unsigned distance = unsigned(dx * dx + dy * dy);
        if (distance < best || !nearest) {
            best = distance;
            nearest = body.get();
        }
    }
    return nearest;
}

const Body* stepBodyPart(const Body* current, int step) {
    const Model& figure = gameFigure();
    int i = 0;
    for (int k = 0; k < kBodyPartCount; ++k)
        if (figure.part(k) == current) {
            i = k;
            break;
        }
    return figure.part((i + step + kBodyPartCount) % kBodyPartCount);
}

unsigned heldMouseButtons() {
    return input.mouseButtons;
}

void resetInput() {
    input = InputState();
    setFastForward(false);
}

void commandCallback(SDL_Event* event) {
    if (!event)
        return;
    if (event->type == SDL_KEYDOWN && inState(NameEntry) && event->key.keysym.sym != SDLK_F1 &&
        !(event->key.keysym.mod & (kCtrlMask | kLeftAltMask))) {
        handleNameEntryKey(event->key.keysym);
        rememberChoices();
        return;
    }
    switch (event->type) {
    case SDL_KEYDOWN:
        handleKeyDown(event->key.keysym);
        break;
    case SDL_KEYUP:
        handleKeyUp(event->key.keysym);
        break;
    case SDL_MOUSEMOTION:
        handleMotion(event->motion.x, event->motion.y);
        break;
    case SDL_MOUSEBUTTONDOWN:
        handleButtonDown(event->button.button, event->button.x, event->button.y);
        break;
    case SDL_MOUSEBUTTONUP:
        handleButtonUp(event->button.button, event->button.x, event->button.y);
        break;
    case SDL_JOYAXISMOTION:
        if (event->jaxis.axis == 0)
            input.stickX = event->jaxis.value;
        else if (event->jaxis.axis == 1)
            input.stickY = event->jaxis.value;
        break;
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP:
        handlePadButton(event->jbutton.button, event->type == SDL_JOYBUTTONDOWN);
        break;
    case SDL_JOYHATMOTION:
        if (event->jhat.hat == 0)
            handlePadHat(event->jhat.value);
        break;
    case SDL_USEREVENT:
        if (event->user.code == kGraphicsReloaded)
            reloadGraphics();
        else if (event->user.code == kGamepadLost)
            releasePad();
        break;
    default:
        break;
    }
    rememberChoices();
}

void updateGamepadAim(uint32_t now) {
    const uint32_t last = input.lastStickTime;
    const bool known = input.stickTimeKnown;
    input.lastStickTime = now;
    input.stickTimeKnown = true;
    if (!known || !inState(Aiming) || now <= last)
        return;
    const double dx = stickResponse(input.stickX);
    const double dy = stickResponse(input.stickY);
    if (dx == 0 && dy == 0)
        return;
    const uint32_t ms = now - last < kLongestStickStep ? now - last : kLongestStickStep;
    const double rate = kStickRadiansPerSecond * (input.fineButtons ? kFineFactor : 1.0) * ms / 1000.0;
    turnAim(dx * rate, dy * rate);
}
