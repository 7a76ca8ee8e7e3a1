/*
 * Keeps the outcome of the round's push in gameRound().record, taken from the world on screen
 * after a fall or from a scratch world run to the end ahead of time, and draws it two ways. The
 * timeline maps the pixels from kBarLeft to kBarRight linearly onto physics steps: it draws impact
 * marks scaled to the biggest hit and a cursor at the replay's step. A click goes through
 * timelineStepAt to jumpReplayTo, which replays from the push and puts the pacing, the pause and
 * the camera back in step with the world. The timeline and the results card need record.known, set
 * by recordFrom; forgetFall resets it.
 */
#include "game/Timeline.h"

#include "fall/FallCode.h"
#include "game/Camera.h"
#include "gui/Images.h"
#include "gui/fontsys.h"
#include "model/Model.h"
#include "platform/ds.h"
#include "scores/WebScores.h"

#include <algorithm>
#include <memory>
#include <cstdio>

namespace {

// The bar sits between the damage diagram and the buttons, above the total.
constexpr int kBarLeft = 176;
constexpr int kBarRight = 520;
constexpr int kBarTop = 430;
constexpr int kBarHeight = 8;
constexpr int kMarkHeight = 30;  // the tallest mark, for the fall's biggest hit

// Indexed by part number; partDisplayName gives "body" for anything outside 0..12.
const char* const kPartNames[kBodyPartCount] = {
    "head",        "neck",       "right upper arm", "left upper arm", "torso",      "right forearm", "left forearm",
    "right thigh", "left thigh", "right shin",      "left shin",      "right foot", "left foot",
};

// One colour per region of the body: head red, neck orange, arms yellow,
// torso white, thighs green, shins cyan, feet blue.
void partColour(int part, float& r, float& g, float& b) {
    static const float colours[][3] = {{1, 0.25f, 0.2f}, {1, 0.6f, 0.15f}, {1, 0.9f, 0.2f}, {1, 1, 1},
                                       {0.4f, 1, 0.35f}, {0.3f, 0.9f, 1},  {0.45f, 0.5f, 1}};
    // Maps each of the 13 parts to a colour row, with both sides of a limb sharing one; part 4
    // maps to row 3 (white). Out-of-range parts also get white.
    static const int region[kBodyPartCount] = {0, 1, 2, 2, 3, 2, 2, 4, 4, 5, 5, 6, 6};
    const float* c = colours[part >= 0 && part < kBodyPartCount ? region[part] : 3];
    r = c[0], g = c[1], b = c[2];
}

void fillRect(int x, int y, int w, int h, float r, float g, float b, float a) {
    IMAGE plain;  // no texture: a plain rectangle
    plain.width = w;
    plain.height = h;
    overlayImage(plain, x, y, r, g, b, a);
}

void shadowedText(Font* font, int x, int y, int flags, const char* text, float r, float g, float b) {
    // The shadow is drawn one pixel down and right in translucent black, before the text.
    font->drawText(x + 1, y + 1, flags, text, 0, 0, 0, 0.8f);
    font->drawText(x, y, flags, text, r, g, b, 1);
}

}  // namespace

std::string lowestStepText(int lowestStep) {
    // lowestStep numbers the step under the figure from the ground (0) to
    // the top step (12); the player counts how far it came down.
    constexpr int kSteps = 12;
    if (lowestStep <= 0)
        return "Lowest step reached: the ground, below all 12 steps";
    if (lowestStep >= kSteps)
        return "Lowest step reached: none, still on the top step";
    // lowestStep 9 gives "3 steps down, of 12"; 11 gives "1 step down".
    const int down = kSteps - lowestStep;
    return "Lowest step reached: " + std::to_string(down) + (down == 1 ? " step" : " steps") + " down, of 12";
}

const char* partDisplayName(int part) {
    return part >= 0 && part < kBodyPartCount ? kPartNames[part] : "body";
}

const FallImpact* biggestHit() {
    const FallImpact* big = nullptr;
    // The strict > keeps the first of equal hits; the result is null when there are no impacts.
    for (const FallImpact& impact : gameRound().record.impacts)
        if (!big || impact.damage > big->damage)
            big = &impact;
    return big;
}

namespace {

// Copies the world's progress, score and fall code; known = true is what lets the timeline and the
// card show the record.
void recordFrom(const FallWorld& world) {
    FallRecord& record = gameRound().record;
    const FallProgress& fall = world.progress();
    record.known = true;
    record.steps = fall.steps;
    record.impacts = fall.impacts;
    record.lowestStep = fall.lowestStep;
    record.airTime = fall.airTime;
    record.score = world.score();
    record.code = fallCodeOf(world);
}

}  // namespace

void recordFall() {
    recordFrom(fallWorld());
}

void forgetFall() {
    gameRound().record = FallRecord();
}

void recordFallAhead() {
    // A separate world gets the round's push and is stepped until step() reports the end, so the
    // world on screen keeps its state.
    const std::unique_ptr<FallWorld> scratch = fallRound().scratchWorld();
    scratch->push(fallRound().push());
    while (!scratch->step()) {
    }
    recordFrom(*scratch);
}

HudRect timelineArea() {
    HudRect r;
    // The bar widened by 4 px on each side, plus the band of marks above it: left 172, top 398,
    // width 352, height 44.
    r.left = kBarLeft - 4;
    r.top = kBarTop - kMarkHeight - 2;
    r.width = kBarRight - kBarLeft + 8;
    r.height = kMarkHeight + kBarHeight + 6;
    return r;
}

bool timelineVisible() {
    if (!gameRoundStarted())
        return false;
    const FallRecord& record = gameRound().record;
    const GameState state = gameState();
    // steps > 0 also lets drawTimeline divide by the step count.
    return record.known && record.steps > 0 && (state == Replaying || state == FallOver || state == RoundOver);
}

int timelineStepAt(int x) {
    // The x is clamped to the bar, then scaled with rounding: x = 348 gives t = 172 / 344 = 0.5,
    // which is step 100 of a 200-step fall.
    const double t = double(std::clamp(x, kBarLeft, kBarRight) - kBarLeft) / (kBarRight - kBarLeft);
    return int(t * gameRound().record.steps + 0.5);
}

void jumpReplayTo(int steps) {
    const FallRecord& record = gameRound().record;
    // A fall of fewer than 2 steps has no earlier moment to jump to.
    if (!record.known || record.steps < 2)
        return;
    // The last moment before the step that ends the fall.
    steps = std::clamp(steps, 0, record.steps - 1);
    // Outside a replay (after a fall), the jump always starts the replay paused.
    const bool paused = gameState() == Replaying ? dsIsPaused() != 0 : true;
    fallRound().replayFrom(steps);
    // The pacing goes on from the moment jumped to.
    gameRound().realTimeAccum = fallRound().progress().roundClock;
    dsSetPaused(paused ? 1 : 0);
    if (followCamera)
        snapFollowCamera();
}

void stepReplay(int steps) {
    if (gameState() != Replaying || !dsIsPaused())
        return;
    // Stepping back past the push stops at step 0; jumpReplayTo clamps the far end.
    jumpReplayTo(std::max(0, fallRound().progress().steps + steps));
}

void drawTimeline() {
    if (!timelineVisible())
        return;
    const FallRecord& f = gameRound().record;
    const int width = kBarRight - kBarLeft;
    fillRect(kBarLeft - 2, kBarTop - kMarkHeight - 2, width + 4, kMarkHeight + kBarHeight + 4, 0, 0, 0, 0.35f);
    fillRect(kBarLeft, kBarTop, width, kBarHeight, 0.55f, 0.55f, 0.55f, 0.9f);

    double biggest = 0;
    for (const FallImpact& impact : f.impacts)
        biggest = std::max(biggest, impact.damage);
    for (const FallImpact& impact : f.impacts) {
        // An impact's x is its clock as a share of the fall's whole clock (steps * kStepClock)
        // along the bar.
        const int x = kBarLeft + int(double(impact.clock) / (double(f.steps) * kStepClock) * width);
        // Heights are scaled so the biggest hit is 30 px, with at least 2 px: an impact with half
        // the biggest damage gets 15 px.
        const int h = std::max(2, int(impact.damage / biggest * kMarkHeight + 0.5));
        float r, g, b;
        partColour(impact.part, r, g, b);
        fillRect(x, kBarTop - h, 2, h, r, g, b, 0.95f);
    }

    // Where the replay is; at the end after a fall.
    const int now = gameState() == Replaying ? std::min(fallRound().progress().steps, f.steps) : f.steps;
    const int played = int(double(now) / f.steps * width);
    fillRect(kBarLeft, kBarTop, played, kBarHeight, 1, 0.85f, 0.4f, 0.9f);
    // A cursor 3 px wide, centred on the played length, over both the bar and the marks.
    fillRect(kBarLeft + played - 1, kBarTop - kMarkHeight - 2, 3, kMarkHeight + kBarHeight + 4, 1, 1, 1, 1);

    char text[48];
    // Step counts times kStepClock, in milliseconds, are shown as seconds.
    std::snprintf(text, sizeof text, "%.2f / %.2f s", now * kStepClock / 1000.0, f.steps * kStepClock / 1000.0);
    shadowedText(gFontSmall, kBarRight, kBarTop - kMarkHeight - 4, FONT_RIGHT | FONT_BOTTOM, text, 1, 1, 1);
    if (gameState() == Replaying && dsIsPaused())
        shadowedText(gFontSmall, kBarLeft, kBarTop - kMarkHeight - 4, FONT_BOTTOM, "Left / Right: step", 0.8f, 0.8f,
                     0.8f);
    else
        shadowedText(gFontSmall, kBarLeft, kBarTop - kMarkHeight - 4, FONT_BOTTOM, "Click to jump", 0.8f, 0.8f, 0.8f);
}

namespace {

constexpr int kCardTop = 40;

// The fall's web page, once a score service has answered in this run.
std::string shareUrl() {
    // Empty until a score service object exists; the address comes from the service for this
    // fall's code.
    return gWebScores ? gWebScores->shareUrl(gameRound().record.code) : std::string();
}

int cardHeight() {
    // Five text lines, or six with the web line, below the title, with 8 px of padding above and
    // below.
    const int lines = shareUrl().empty() ? 5 : 6;
    return 8 + gFontMedium->height + lines * (gFontSmall->height + 3) + 8;
}

bool cardShown() {
    return gameRoundStarted() && gameRound().record.known && (gameState() == FallOver || gameState() == RoundOver);
}

}  // namespace

int resultsCardBottom() {
    // Also 0 while either font is missing, because cardHeight needs both.
    return cardShown() && gFontMedium && gFontSmall ? kCardTop + cardHeight() : 0;
}

void drawResultsCard() {
    if (!cardShown())
        return;
    const FallRecord& f = gameRound().record;
    const int left = 96, top = kCardTop, width = 448, lineH = gFontSmall->height + 3;
    fillRect(left, top, width, cardHeight(), 0, 0, 0, 0.6f);
    int y = top + 4;
    shadowedText(gFontMedium, left + width / 2, y, FONT_CENTER_X, "The fall", 1, 0.85f, 0.4f);
    y += gFontMedium->height + 2;

    char text[160];
    const FallImpact* big = biggestHit();
    if (big)
        std::snprintf(text, sizeof text, "Biggest hit: %s, speed %.1f, %d damage", partDisplayName(big->part),
                      big->speed, shownDamage(big->damage));
    else
        std::snprintf(text, sizeof text, "Biggest hit: none");
    shadowedText(gFontSmall, left + 10, y, 0, text, 1, 1, 1);
    y += lineH;
    std::snprintf(text, sizeof text, "%s", lowestStepText(f.lowestStep).c_str());
    shadowedText(gFontSmall, left + 10, y, 0, text, 1, 1, 1);
    y += lineH;
    std::snprintf(text, sizeof text, "Time in the air: %.2f s", f.airTime / 1000.0);
    shadowedText(gFontSmall, left + 10, y, 0, text, 1, 1, 1);
    y += lineH;
    shadowedText(gFontSmall, left + 10, y, 0, "Fall code (replay it with vortenhalsko --fall CODE):", 1, 0.85f, 0.4f);
    y += lineH;
    shadowedText(gFontSmall, left + width / 2, y, FONT_CENTER_X, f.code.c_str(), 1, 1, 1);
    // The page's address with the code above standing for CODE, as the
    // game's own command is shown: the whole URL is wider than the card.
    std::string url = shareUrl();
    if (!url.empty()) {
        y += lineH;
        // The last code-length characters of the address are replaced by CODE.
        url = url.substr(0, url.size() - f.code.size()) + "CODE";
        const std::string line = "Watch it on the web: " + url;
        shadowedText(gFontSmall, left + width / 2, y, FONT_CENTER_X,
                     gFontSmall->textWidth(line.c_str()) < width - 12 ? line.c_str() : url.c_str(), 0.6f, 0.85f, 1);
    }
}
