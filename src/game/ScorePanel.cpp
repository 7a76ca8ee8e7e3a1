// The score panel (local and online lists) and the name entry screen.
#include "game/ScorePanel.h"

#include "fall/FallCode.h"
#include "game/Overlay.h"
#include "game/Round.h"
#include "game/Timeline.h"
#include "gui/Images.h"
#include "gui/fontsys.h"
#include "model/Model.h"
#include "scores/TopScores.h"
#include "scores/WebScores.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

char playerName[32] = {};
bool scoresVisible = false;
bool worldScoresShown = false;
uint32_t scrollStart = 0;

namespace {

constexpr float kPanelAlpha = 0.75f;

struct RoundNotice {
    std::string text;             // empty: no notice
    bool withSubmission = false;  // a second line follows the online request
} roundNotice;

// Whose world fall the replay shows ("World fall: name, score"); empty when
// the fall on screen is the player's own.
std::string watchedFall;

// The pointer, in window pixels, as last seen by the command callback.
int pointerX = -1;
int pointerY = -1;
// frameTime of the last world list drawn, to hold its scroll while the
// pointer rests on a fall that can be watched.
uint32_t lastListFrame = 0;
bool listDrawnBefore = false;

// The status line's colour: red for a request that failed or was refused,
// light green for news that is good or plain (a score received, the
// service's own info line).
void statusColour(bool failure, float& r, float& g, float& b) {
    r = failure ? 1 : 0.6f;
    g = failure ? 0.5f : 1;
    b = failure ? 0.5f : 0.6f;
}

void drawSlimButton(const HudRect& button) {
    overlayImage(gImages[IMG_SLIMBUTTON], button.left, button.top, 1, 1, 1, kPanelAlpha);
}

void label(const HudRect& button, int dy, const char* text) {
    gFontSmall->drawText(button.centreX(), button.centreY() + dy, FONT_CENTER_X | FONT_CENTER_Y, text, 0, 0, 0,
                         kPanelAlpha);
}

// Widest name and widest score text of a list, in the small font.
template <typename List>
void measureList(const List& scores, int* nameWidth, int* scoreWidth) {
    *nameWidth = 0;
    *scoreWidth = 0;
    char text[16];
    for (const auto& entry : scores) {
        const Score& s = entry;
        *nameWidth = std::max(*nameWidth, gFontSmall->textWidth(s.name));
        std::snprintf(text, sizeof text, "%u", unsigned(s.score));
        *scoreWidth = std::max(*scoreWidth, gFontSmall->textWidth(text));
    }
}

// Where the rows of the world list sit; the same for drawing and clicking.
struct WorldListGeometry {
    int left = 0;        // of the names
    int scoreRight = 0;  // right edge of the scores
    int lineHeight = 0;
};

WorldListGeometry worldListGeometry() {
    WorldListGeometry g;
    int nw = 0;
    int sw = 0;
    measureList(gWebScores->mScores, &nw, &sw);
    g.left = 320 - (nw + sw) / 2;
    g.scoreRight = g.left + nw + sw + 8;
    g.lineHeight = gFontSmall->height;
    return g;
}

// The watch marker beside a fall that can be watched: a small play arrow,
// drawn in plain columns so it reads at every scale.
constexpr int kMarkerGap = 7;    // from the score's right edge
constexpr int kMarkerWidth = 5;  // the arrow's length; it is twice as tall, less one

void fillRectangle(int x, int y, int w, int h, float r, float g, float b, float a) {
    IMAGE plain;  // no texture: a plain rectangle
    plain.width = w;
    plain.height = h;
    overlayImage(plain, x, y, r, g, b, a);
}

void drawWatchMarker(int x, int y, int lineHeight, float r, float g, float b, float a) {
    const int middle = y + lineHeight / 2;
    for (int column = 0; column < kMarkerWidth; ++column) {
        const int half = kMarkerWidth - 1 - column;
        fillRectangle(x + column, middle - half, 1, 2 * half + 1, r, g, b, a);
    }
}

// True while a row, faded so far, is shown clearly enough to be aimed at.
bool rowTakesClicks(float fade) {
    return fade > 0.5f;
}

// True when (x, y) lies over the rows of the list now on screen (the band
// between the fades, across the names, scores and arrows): the list then
// holds still, so a row can be read and its arrow aimed at.
bool pointerOverList(const WorldListGeometry& g, size_t rows, int x, int y) {
    if (rows == 0 || x < g.left - 48 || x > g.scoreRight + kMarkerGap + kMarkerWidth + 8)
        return false;
    float fade = 0;
    const int first = worldListRowY(1, frameTime, scrollStart, g.lineHeight, &fade);
    const int last = worldListRowY(int(rows), frameTime, scrollStart, g.lineHeight, &fade) + g.lineHeight;
    return y >= std::max(first, 70) && y < std::min(last, 370);
}

// The entry (index into mScores) whose watchable row holds (x, y), or -1.
// The caller holds the online list's lock.
int watchableRowAt(const WorldListGeometry& g, int x, int y) {
    if (x < g.left - 48 || x > g.scoreRight + kMarkerGap + kMarkerWidth + 8)
        return -1;
    const std::vector<std::string>& codes = gWebScores->mFallCodes;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].empty())
            continue;
        float fade = 0;
        const int rowY = worldListRowY(int(i) + 1, frameTime, scrollStart, g.lineHeight, &fade);
        if (rowTakesClicks(fade) && y >= rowY && y < rowY + g.lineHeight)
            return int(i);
    }
    return -1;
}

void drawWorldList() {
    gFontMedium->drawText(320, 40, FONT_CENTER_X, "World Top Scores", 1, 1, 1, 1);

    gWebScores->lock();
    const WorldListGeometry g = worldListGeometry();
    const int left = g.left;
    const int lineHeight = g.lineHeight;
    // The list holds still while the pointer is over it, so a fall can be
    // read and clicked: it stays where it was drawn last.
    if (listDrawnBefore && frameTime - lastListFrame < 250) {
        const uint32_t moving = scrollStart;
        scrollStart += frameTime - lastListFrame;
        if (!pointerOverList(g, gWebScores->mScores.size(), pointerX, pointerY))
            scrollStart = moving;
    }
    const int hovered = watchableRowAt(g, pointerX, pointerY);
    lastListFrame = frameTime;
    listDrawnBefore = true;
    const std::vector<std::string>& codes = gWebScores->mFallCodes;
    bool anyWatchable = false;
    int largestY = INT_MIN;
    int n = 1;
    int rank = 1;
    char text[16];
    for (const auto& entry : gWebScores->mScores) {
        const Score& s = entry;
        float fade = 0;
        const int y = worldListRowY(n, frameTime, scrollStart, lineHeight, &fade);
        if (s.score == 0)
            rank = 0;  // a heading line: ranks start again below it
        const size_t index = size_t(n - 1);
        const bool watchable = index < codes.size() && !codes[index].empty();
        anyWatchable = anyWatchable || watchable;
        if (fade > 0.001f) {
            if (s.score != 0) {
                const bool lit = int(index) == hovered;
                if (lit)
                    fillRectangle(left - 44, y - 1, g.scoreRight + kMarkerGap + kMarkerWidth + 8 - (left - 44),
                                  lineHeight + 1, 1, 1, 1, 0.18f * fade);
                gFontSmall->drawText(left, y, 0, s.name, 1, 1, lit ? 0.4f : 1, (lit ? 1 : 0.8f) * fade);
                std::snprintf(text, sizeof text, "%d.", rank);
                gFontSmall->drawText(left - 8, y, FONT_RIGHT, text, 1, 1, 0.3f, 0.8f * fade);
                std::snprintf(text, sizeof text, "%u", unsigned(s.score));
                gFontSmall->drawText(g.scoreRight, y, FONT_RIGHT, text, 0.75f, 1, 0.75f, fade);
                if (watchable)
                    drawWatchMarker(g.scoreRight + kMarkerGap, y, lineHeight, lit ? 1 : 0.45f, 1, lit ? 0.4f : 0.45f,
                                    fade);
            } else {
                gFontSmall->drawText(left, y, 0, s.name, 1, 1, 1, fade);
            }
        }
        largestY = std::max(largestY, y);
        ++n;
        ++rank;
    }
    // Everything has scrolled off the top (or there is nothing): start again
    // from the bottom.
    if (largestY <= 70)
        scrollStart = frameTime;
    gWebScores->unlock();
    if (anyWatchable && (roundNotice.text.empty() || gGameState != RoundOver)) {
        const char* hint = "Click a fall marked with an arrow to watch it.";
        gFontSmall->drawText(321, 63, FONT_CENTER_X, hint, 0, 0, 0, 0.75f);
        gFontSmall->drawText(320, 62, FONT_CENTER_X, hint, 0.6f, 1, 0.6f, 1);
    }

    const HudLayout& hud = gHudLayout;
    label(hud.scoresToggleButton, 0, "Local Scores");
    if (gGameState == Falling || gGameState == Replaying)
        return;
    if (gWebScores->isReady()) {
        drawSlimButton(hud.updateScoresButton);
        label(hud.updateScoresButton, 0, "Update Scores");
        const Score* best = bestLocalScore();
        if (best && !readSubmitted(*best)) {
            drawSlimButton(hud.submitBestButton);
            label(hud.submitBestButton, -6, "Submit Best");
            label(hud.submitBestButton, 6, "Local Score");
        }
    }
    gWebScores->lock();
    std::string status = gWebScores->mStatus ? gWebScores->mStatus : "";
    const bool failure = gWebScores->mStatusIsFailure;
    gWebScores->unlock();
    float r, gr, b;
    statusColour(failure, r, gr, b);
    // Centred between the damage diagram and the buttons on the right, under
    // the panel's buttons; a long answer from the service takes more lines.
    const int room = 2 * std::min(320 - (hud.diagramArea.left + hud.diagramArea.width),
                                  std::min(hud.dismountButton.left, hud.topScoresButton.left) - 320) -
                     8;
    std::vector<std::string> lines = wrapText(*gFontSmall, status, room);
    // The service's texts take two lines at most; a longer one (a service
    // that says too much) is cut so it never covers the total damage.
    if (lines.size() > 3) {
        lines.resize(3);
        lines.back() += "...";
    }
    int y = 420;
    if (lines.size() > 2)
        y = std::min(y, hud.updateScoresButton.top + hud.updateScoresButton.height + 2);
    for (const std::string& line : lines) {
        gFontSmall->drawText(320, y, FONT_CENTER_X, line.c_str(), r, gr, b, kPanelAlpha);
        y += gFontSmall->height;
    }
}

void drawLocalList() {
    gFontMedium->drawText(320, 40, FONT_CENTER_X, "Local Top Scores", 1, 1, 1, 1);
    int nw = 0;
    int sw = 0;
    measureList(gTopScores->mScores, &nw, &sw);
    const int left = 320 - (sw + nw) / 2;
    int n = 1;
    char text[16];
    for (const auto& entry : gTopScores->mScores) {
        const Score& s = entry;
        const int y = gFontSmall->height * n + 70;
        std::snprintf(text, sizeof text, "%d.", n);
        gFontSmall->drawText(left - 8, y, FONT_RIGHT, text, 1, 1, 0.3f, 0.8f);
        gFontSmall->drawText(left, y, 0, s.name, 1, 1, 1, 0.8f);
        if (s.score != 0) {
            std::snprintf(text, sizeof text, "%u", unsigned(s.score));
            gFontSmall->drawText(left + nw + sw + 8, y, FONT_RIGHT, text, 0.75f, 1, 0.75f, 1);
        }
        ++n;
    }
    label(gHudLayout.scoresToggleButton, 0, "Online Scores");
}

}  // namespace

void notePointer(int x, int y) {
    pointerX = x;
    pointerY = y;
}

bool clickWorldList(int x, int y) {
    if (!scoresVisible || !worldScoresShown || !gWebScores || !gFontSmall || gGameState == NameEntry ||
        gGameState == Falling || gGameState == Intro)
        return false;
    gWebScores->lock();
    const WorldListGeometry g = worldListGeometry();
    const int index = watchableRowAt(g, x, y);
    std::string code;
    std::string who;
    if (index >= 0) {
        code = gWebScores->mFallCodes[size_t(index)];
        auto entry = gWebScores->mScores.begin();
        std::advance(entry, index);
        char line[96];
        std::snprintf(line, sizeof line, "World fall: %s, %u", entry->name, unsigned(entry->score));
        who = line;
    }
    gWebScores->unlock();
    if (index < 0)
        return false;
    Push fall;
    const FallCodeError error = gModel ? readFallCode(code, figurePrint(*gModel), fall) : FallCodeError::OtherFigure;
    if (error != FallCodeError::None) {
        std::string message = std::string("This fall cannot be watched: ") + fallCodeMessage(error) + ".";
        gWebScores->showStatus(message.c_str());
        return true;
    }
    scoresVisible = false;
    setRoundNotice(nullptr, false);
    watchedFall = who;
    // Like the code printed after every fall, so it can be kept or shared.
    std::printf("Watching %s  code %s\n", who.c_str(), code.c_str());
    std::fflush(stdout);
    watchFall(fall);
    return true;
}

bool scorePanelShown() {
    return scoresVisible && gGameState != NameEntry && gGameState != Falling;
}

bool canSubmitOnline() {
    return roundScore() > gWebScores->getRankScore(10);
}

bool makesLocalList() {
    return roundScore() > gTopScores->getLowestScore();
}

Score* bestLocalScore() {
    if (!gTopScores)
        return nullptr;
    for (Score& entry : gTopScores->mScores)
        if (entry.score != 0 && !entry.isDefaultEntry())
            return &entry;
    return nullptr;
}

void setRoundNotice(const char* text, bool withSubmission) {
    roundNotice.text = text ? text : "";
    roundNotice.withSubmission = text && withSubmission;
}

void drawRoundNotice() {
    // A watched world fall is named while it and its replays are on screen;
    // a new round is the player's own again.
    if (gGameState == Aiming || gGameState == Falling || gGameState == NameEntry || gGameState == FallOver)
        watchedFall.clear();
    if (!watchedFall.empty() && (gGameState == Replaying || gGameState == RoundOver)) {
        gFontSmall->drawText(321, 9, FONT_CENTER_X, watchedFall.c_str(), 0, 0, 0, 0.75f);
        gFontSmall->drawText(320, 8, FONT_CENTER_X, watchedFall.c_str(), 0.6f, 1, 0.6f, 1);
    }
    if (roundNotice.text.empty() || gGameState != RoundOver)
        return;
    // Above the figure while the scene shows (below the results card when
    // that is up); with the panel open, one line between its title and its
    // first row (the world list shows the request's status on its own).
    const int card = resultsCardBottom();
    const int y = scoresVisible ? 62 : (card > 0 ? std::max(110, card + 8) : 110);
    gFontSmall->drawText(321, y + 1, FONT_CENTER_X, roundNotice.text.c_str(), 0, 0, 0, 0.75f);
    gFontSmall->drawText(320, y, FONT_CENTER_X, roundNotice.text.c_str(), 1, 1, 0.6f, 1);
    if (!roundNotice.withSubmission || scoresVisible)
        return;
    std::string status;
    bool failure = false;
    if (!gWebScores->isReady()) {
        status = "Sending your score to the world list...";
    } else {
        gWebScores->lock();
        if (gWebScores->mStatus)
            status = gWebScores->mStatus;
        failure = gWebScores->mStatusIsFailure;
        gWebScores->unlock();
    }
    if (status.empty())
        return;
    float r, g, b;
    statusColour(failure, r, g, b);
    const int lineY = y + gFontSmall->height + 2;
    gFontSmall->drawText(321, lineY + 1, FONT_CENTER_X, status.c_str(), 0, 0, 0, 0.75f);
    gFontSmall->drawText(320, lineY, FONT_CENTER_X, status.c_str(), r, g, b, 1);
}

int worldListRowY(int n, uint32_t t, uint32_t start, int lineHeight, float* fade) {
    const float y0 = 370.0f - float(t - start) * 0.02f;
    const int y = int(float(lineHeight * n) + y0);
    *fade = smoothStep(70, 90, float(y)) - smoothStep(350, 370, float(y));
    return y;
}

void drawScorePanel() {
    drawSlimButton(gHudLayout.scoresToggleButton);
    if (worldScoresShown)
        drawWorldList();
    else
        drawLocalList();
}

void drawNameEntry() {
    const float e = 1.0f - 0.3f * float(std::fabs(std::sin(double(frameTime) * 0.001)));
    gFontRegular->drawText(322, 102, FONT_CENTER_X, "New Hiscore!", 0, 0, e / 3, 0.75f);
    gFontRegular->drawText(320, 100, FONT_CENTER_X, "New Hiscore!", e, e, 1, 0.9f);
    const char* prompt = "Please enter your name for the top scores list:";
    gFontMedium->drawText(322, 182, FONT_CENTER_X, prompt, 0, 0, 0, 0.75f);
    gFontMedium->drawText(320, 180, FONT_CENTER_X, prompt, 1, 1, 1, 0.9f);

    if (!makesLocalList()) {
        // The score beats the world list's tenth but not the local list.
        const char* note = "This score makes the world list, not your local list.";
        gFontSmall->drawText(321, 221, FONT_CENTER_X, note, 0, 0, 0, 0.75f);
        gFontSmall->drawText(320, 220, FONT_CENTER_X, note, 1, 1, 0.6f, 0.9f);
    }

    const IMAGE& field = gImages[IMG_HISCOREFIELD];
    overlayImage(field, 201, 252, 0, 0, 0, 1);
    overlayImage(field, 203, 250, 1, 1, 1, 1);
    char text[40];
    const char cursor = ((frameTime / 250) % 2 == 1) ? '|' : ' ';
    std::snprintf(text, sizeof text, "%s%c", playerName, cursor);
    gFontSmall->drawText(213, 260, 0, text, 1, 1, 1, 1);

    const HudLayout& hud = gHudLayout;
    drawSlimButton(hud.okButton);
    label(hud.okButton, 0, "OK");
    if (canSubmitOnline()) {
        drawSlimButton(hud.submitOnlineButton);
        label(hud.submitOnlineButton, 0, "Submit Online");
    }
}
