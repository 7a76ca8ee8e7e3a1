// The heads-up display: layout and the overlay drawn over every frame.
#include "game/Hud.h"

#include "game/BigHit.h"
#include "game/Help.h"
#include "game/Intro.h"
#include "game/Pacing.h"
#include "game/Screenshot.h"
#include "game/Timeline.h"
#include "game/ScorePanel.h"
#include "gui/Images.h"
#include "gui/fontsys.h"
#include "model/Model.h"
#include "sound/Sound.h"

#include <SDL/SDL.h>

#include <cmath>
#include <cstdio>

namespace {

// Turns the aim's radians into the degrees shown in the read-out.
constexpr double kPi = 3.14159265358979323846;

// The picture's size: 640 x 480 in normal use (also in a scaled window), but
// the corners follow the actual picture.
void screenSize(int* w, int* h) {
    *w = 640;
    *h = 480;
    // Before a window exists, the 640 x 480 defaults stand.
    if (SDL_GetVideoSurface())
        screenSize2D(w, h);
}

// Gives 0..1 following |sin|, with a period of pi/rate ms: rate 0.004 repeats about every 785 ms,
// and 0.002 about every 1571 ms.
float pulse(double rate) {
    return float(std::fabs(std::sin(double(frameTime) * rate)));
}

// A label on a button, centred on it and nudged by (dx, dy).
void buttonLabel(Font* font, const HudRect& button, int dx, int dy, const char* text, float r, float g, float b,
                 float a) {
    font->drawText(button.centreX() + dx, button.centreY() + dy, FONT_CENTER_X | FONT_CENTER_Y, text, r, g, b, a);
}

void drawSelectionRing(const HudRect& diagram) {
    const Body* selected = selectedBody();
    if (!selected)
        return;
    const IMAGE& ring = gImages[IMG_CIRCLE];
    // Centres the ring on the selected body's diagram point, which is relative to the diagram's
    // top-left corner.
    const int x = diagram.left + selected->diagramX - ring.width / 2;
    const int y = diagram.top + selected->diagramY - ring.height / 2;
    if (gameState() == Aiming) {
        // The pulse is the aim's power, set by the frame's update.
        const float a = float(gameAim().power);
        // While aiming, the ring's tint follows the pulsing power, so it brightens and fades with
        // the force bar.
        overlayImage(ring, x, y, 1, 0.75f * a, 0.25f * a, 1);
    } else {
        // Outside aiming, a faint pulsing ring marks the part that was pushed, with alpha at most
        // 0.15.
        overlayImage(ring, x, y, 0, 0, 0, 0.15f * pulse(0.004));
    }
}

void drawAimReadout(const HudRect& diagram) {
    const float a = gameState() == Aiming ? 1.0f : 0.5f;
    // Labels are right-aligned at this x and their values start from it, so they line up at half
    // the diagram's width.
    const int x = diagram.width / 2;
    const int top = diagram.top;
    gFontSmall->drawText(x, top - 55, FONT_RIGHT, "Force: ", 1, 1, 1, a);
    gFontSmall->drawText(x, top - 40, FONT_RIGHT, "Heading: ", 1, 1, 1, a);
    gFontSmall->drawText(x, top - 25, FONT_RIGHT, "Pitch: ", 1, 1, 1, a);

    char text[64];
    // Adding 0 turns a negative zero into "0.00" rather than "-0.00".
    const Push& aim = gameAim();
    std::snprintf(text, sizeof text, "%.2f'", double(float(aim.heading * 180.0 / kPi) + 0.0f));
    gFontNumbers->drawText(x, top - 39, 0, text, 1, 1, 1, a);
    // Pitch is negated because the Up key lowers it, so aiming up reads as positive.
    std::snprintf(text, sizeof text, "%.2f'", double(float(-aim.pitch * 180.0 / kPi) + 0.0f));
    gFontNumbers->drawText(x, top - 24, 0, text, 1, 1, 1, a);

    // Glyph i is lit while i < k: at least the first (i = -1) always is.
    const int k = int(15 - 15 * aim.power);
    for (int i = -1; i <= 13; ++i) {
        // Shade falls from 16/15 at i = -1 to 2/15 at i = 13, so the bar darkens to the right.
        const float shade = float(15 - i) / 15.0f;
        gFontSmall->drawText(x + 3 * i, top - 55, 0, "|", 1, 0.75f * shade, 0.25f * shade, i < k ? 1.0f : 0.2f);
    }
}

void drawButtons() {
    const HudLayout& hud = gHudLayout;
    overlayImage(gImages[IMG_CAMERA], hud.cameraButton.left, hud.cameraButton.top, 1, 1, 1, 1);
    overlayImage(gImages[IMG_SQUAREBUTTON], hud.topScoresButton.left, hud.topScoresButton.top, 1, 1, 1, 1);
    // The label is white while the score panel is toggled on and black while it is off.
    const float v = scoresVisible ? 1.0f : 0.0f;
    buttonLabel(gFontSmall, hud.topScoresButton, 0, -6, "Top", v, v, v, 1);
    buttonLabel(gFontSmall, hud.topScoresButton, 0, 6, "Scores", v, v, v, 1);

    overlayImage(gImages[IMG_BIGBUTTON], hud.dismountButton.left, hud.dismountButton.top, 1, 1, 1, 1);

    // Full alpha only in FallOver and RoundOver, the states in which a click on it starts a
    // replay.
    const float r = (gameState() == FallOver || gameState() == RoundOver) ? 1.0f : 0.25f;
    overlayImage(gImages[IMG_SLIMBUTTON], hud.replayButton.left, hud.replayButton.top, 1, 1, 1, r);
    buttonLabel(gFontSmall, hud.replayButton, 1, 1, "Replay", 0, 0, 0, r);

    // The same button pushes while aiming and starts a new round otherwise, so its label follows
    // the state.
    buttonLabel(gFontMedium, hud.dismountButton, 1, 1, gameState() == Aiming ? "Dismount" : "Reset", 0, 0, 0, 1);

    // Off is its own picture (greyed and struck through): tinting the "on"
    // picture black made a switched-off button look bolder than a live one.
    if (musicPlaying())
        overlayImage(gImages[IMG_MUSIC], hud.musicButton.left, hud.musicButton.top, 0.7f, 0.7f, 0.7f, 1);
    else
        overlayImage(gImages[IMG_MUSIC_OFF], hud.musicButton.left, hud.musicButton.top, 1, 1, 1, 1);
    if (effectsEnabled())
        overlayImage(gImages[IMG_SOUND], hud.soundButton.left, hud.soundButton.top, 0.7f, 0.7f, 0.7f, 1);
    else
        overlayImage(gImages[IMG_SOUND_OFF], hud.soundButton.left, hud.soundButton.top, 1, 1, 1, 1);
}

void drawDamageNumbers(const HudRect& diagram, int screenH) {
    if (!gameRoundStarted())
        return;
    char text[32];
    for (const RagdollBody& body : fallWorld().bodies()) {
        // hitFlash fades the number from red at full alpha (f = 1) to white at 0.2 alpha (f = 0).
        const float f = float(body.hitFlash);
        std::snprintf(text, sizeof text, "%d", shownDamage(body.damage));
        // y is measured up from the screen's bottom by the diagram's height, not from
        // diagramArea.top.
        gFontNumbers->drawText(diagram.left + body.model->diagramX, screenH - diagram.height + body.model->diagramY,
                               FONT_CENTER_X | FONT_CENTER_Y, text, 1, 1 - f, 1 - f, 0.8f * f + 0.2f);
    }
}

void drawReplayIndicator() {
    // The sign is drawn as a black shadow one pixel down and right, then an additive grey copy;
    // both pulse together.
    const float c = pulse(0.006);
    const IMAGE& ring = gImages[IMG_CIRCLE];
    overlayImage(ring, 31 - ring.width / 2, 71 - ring.height / 2, 0, 0, 0, c);
    gFontBold->drawText(32, 71, FONT_CENTER_X | FONT_CENTER_Y, "R", 0, 0, 0, c);
    overlayImageAdditive(ring, 30 - ring.width / 2, 70 - ring.height / 2, 0.5f, 0.5f, 0.5f, c);
    const DrawImageFunc plain = gFontBold->drawImageFunc;
    // The font's draw function is switched to additive for the second "R" and restored at once, so
    // later text draws normally.
    gFontBold->setDrawImageFunc(overlayAdditiveFunc());
    gFontBold->drawText(31, 70, FONT_CENTER_X | FONT_CENTER_Y, "R", 0.5f, 0.5f, 0.5f, c);
    gFontBold->setDrawImageFunc(plain);
}

// The replay's speed beside the replay sign, with the keys that change it.
void drawReplaySpeed() {
    char text[32];
    const int slowdown = currentSlowdown();
    // Fast forward outranks any slowdown, and the big-hit note shows only when slowing is in
    // effect.
    if (fastForward())
        std::snprintf(text, sizeof text, "Speed %dx", kFastForward);
    else if (slowdown == 1)
        std::snprintf(text, sizeof text, "Speed 1x");
    else if (inBigHitSlowMotion())
        std::snprintf(text, sizeof text, "Speed 1/%dx  big hit", slowdown);
    else
        std::snprintf(text, sizeof text, "Speed 1/%dx", slowdown);
    // Each line is a shadow one pixel right and down, then the line itself on top.
    gFontSmall->drawText(61, 62, FONT_CENTER_Y, text, 0, 0, 0, 0.8f);
    gFontSmall->drawText(60, 61, FONT_CENTER_Y, text, 1, 1, 1, 1);
    gFontSmall->drawText(61, 79, FONT_CENTER_Y, ", slower   . faster", 0, 0, 0, 0.6f);
    gFontSmall->drawText(60, 78, FONT_CENTER_Y, ", slower   . faster", 0.8f, 0.8f, 0.8f, 0.8f);
}

void drawPauseText() {
    const float p = pulse(0.002);
    // q runs against p: when p is 1, q is 0, and when p is 0, q is 0.5, so the two lines
    // alternate.
    const float q = 0.5f - float(std::fabs(0.5 * std::sin(double(frameTime) * 0.002)));
    const int centre = FONT_CENTER_X | FONT_CENTER_Y;
    gFontSmall->drawText(321, 241, centre, "Game Paused.", 0, 0, 0, p);
    gFontSmall->drawText(320, 240, centre, "Game Paused.", 1, 1, 1, p);
    gFontSmall->drawText(321, 256, centre, "Press \"P\" to continue.", 0, 0.2f, 0, q);
    gFontSmall->drawText(320, 255, centre, "Press \"P\" to continue.", 0, 1, 0, q);
}

void drawTotalDamage(int screenW, int screenH) {
    // The label is right-aligned at two thirds of the width and the number starts at the same x,
    // with both sitting on the bottom edge.
    const int x = (2 * screenW) / 3;
    const int y = screenH;
    gFontRegular->drawText(x + 4, y + 2, FONT_RIGHT | FONT_BOTTOM, "Total Damage: ", 0, 0, 0, 0.5f);
    gFontRegular->drawText(x, y, FONT_RIGHT | FONT_BOTTOM, "Total Damage: ", 1, 1, 1, 1);
    char text[32];
    // The round's displayed damage is rounded to the nearest whole number, and 0 is shown before
    // any round starts.
    std::snprintf(text, sizeof text, "%d", gameRoundStarted() ? int(fallRound().progress().displayedDamage + 0.5) : 0);
    gFontBold->drawText(x + 4, y + 2, FONT_BOTTOM, text, 0, 0, 0, 0.5f);
    gFontBold->drawText(x, y, FONT_BOTTOM, text, 1, 1, 1, 1);
}

}  // namespace

bool timelineShown() {
    // The score panel covers the timeline, and this same test gates timeline clicks.
    return timelineVisible() && !scorePanelShown();
}

int forceBarLit(double power) {
    const int k = int(15 - 15 * power);
    // This is the same count as the drawn bar. k >= 15 means power 0 or below, which keeps every
    // glyph lit; otherwise one more than k is lit, because i starts at -1.
    return k >= 15 ? 15 : k + 1;
}

void drawOverlay(int pause) {
    // The overlay is its own 2D pass over the lit 3D scene.
    glDisable(GL_LIGHTING);
    // Every draw until end2D below is in window pixels; drawing order decides what covers what.
    begin2D();
    int screenW = 0;
    int screenH = 0;
    screenSize(&screenW, &screenH);
    const HudRect& diagram = gHudLayout.diagramArea;

    const IMAGE& logo = gImages[IMG_LOGO_SMALL];
    overlayImageAdditive(logo, screenW - logo.width, 0, 1, 1, 1, 1);
    overlayImage(gImages[IMG_BODY], diagram.left, diagram.top, 1, 1, 1, 0.5f);
    drawSelectionRing(diagram);
    drawAimReadout(diagram);

    gFontMedium->drawText(4, 0, 0, "Vortenhalsko", 1, 1, 1, 1);
    gFontSmall->drawText(8, 24, 0, "Hollow Cascade", 1, 1, 1, 1);

    drawButtons();
    drawDamageNumbers(diagram, screenH);
    if (gameState() == Replaying) {
        drawReplayIndicator();
        drawReplaySpeed();
    }
    drawBigHits();
    // A pause during aiming shows no text, since aiming is not paced by the simulation.
    if (pause && gameState() != Aiming)
        drawPauseText();
    drawTotalDamage(screenW, screenH);
    if (timelineShown())
        drawTimeline();
    // The results card and the score panel never show together; the panel wins.
    if (!scorePanelShown())
        drawResultsCard();

    if (scorePanelShown())
        drawScorePanel();
    else if (gameState() == NameEntry)
        drawNameEntry();
    drawRoundNotice();

    // The title's overlay, the help card and the screenshot notice come last, so they sit above
    // everything else.
    if (gameState() == Intro)
        drawIntro(frameTime, true);
    drawHelp();
    drawScreenshotNotice();
    end2D();
}
