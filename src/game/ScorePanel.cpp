// The score panel (local and online lists) and the name entry screen.
#include "game/ScorePanel.h"

#include "game/Overlay.h"
#include "game/Round.h"
#include "gui/Images.h"
#include "gui/fontsys.h"
#include "scores/TopScores.h"
#include "scores/WebScores.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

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

void drawWorldList() {
    gFontMedium->drawText(320, 40, FONT_CENTER_X, "World Top Scores", 1, 1, 1, 1);

    gWebScores->lock();
    int nw = 0;
    int sw = 0;
    measureList(gWebScores->mScores, &nw, &sw);
    const int left = 320 - (nw + sw) / 2;
    const int lineHeight = gFontSmall->height;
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
        if (fade > 0.001f) {
            if (s.score != 0) {
                gFontSmall->drawText(left, y, 0, s.name, 1, 1, 1, 0.8f * fade);
                std::snprintf(text, sizeof text, "%d.", rank);
                gFontSmall->drawText(left - 8, y, FONT_RIGHT, text, 1, 1, 0.3f, 0.8f * fade);
                std::snprintf(text, sizeof text, "%u", unsigned(s.score));
                gFontSmall->drawText(left + nw + sw + 8, y, FONT_RIGHT, text, 0.75f, 1, 0.75f, fade);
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
    if (gWebScores->mStatus)
        gFontSmall->drawText(320, 420, FONT_CENTER_X, gWebScores->mStatus, 1, 0.5f, 0.5f, kPanelAlpha);
    gWebScores->unlock();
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
    if (roundNotice.text.empty() || gGameState != RoundOver)
        return;
    // Above the figure while the scene shows; with the panel open, one line
    // between its title and its first row (the world list shows the
    // request's status on its own).
    const int y = scoresVisible ? 62 : 110;
    gFontSmall->drawText(321, y + 1, FONT_CENTER_X, roundNotice.text.c_str(), 0, 0, 0, 0.75f);
    gFontSmall->drawText(320, y, FONT_CENTER_X, roundNotice.text.c_str(), 1, 1, 0.6f, 1);
    if (!roundNotice.withSubmission || scoresVisible)
        return;
    std::string status;
    if (!gWebScores->isReady()) {
        status = "Sending your score to the world list...";
    } else {
        gWebScores->lock();
        if (gWebScores->mStatus)
            status = gWebScores->mStatus;
        gWebScores->unlock();
    }
    if (status.empty())
        return;
    const int lineY = y + gFontSmall->height + 2;
    gFontSmall->drawText(321, lineY + 1, FONT_CENTER_X, status.c_str(), 0, 0, 0, 0.75f);
    gFontSmall->drawText(320, lineY, FONT_CENTER_X, status.c_str(), 1, 0.5f, 0.5f, 1);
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
