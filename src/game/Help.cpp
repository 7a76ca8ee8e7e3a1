#include "game/Help.h"

#include "game/GameRound.h"
#include "game/Overlay.h"
#include "gui/Images.h"
#include "gui/fontsys.h"
#include "platform/ds.h"

#include <string>

#include <iterator>

bool helpVisible = false;
bool helpSeen = false;
bool followHintSeen = false;

namespace {

struct HelpLine {
    const char* what;
    const char* does;
};

const HelpLine kKeyboard[] = {
    {"Space", "push / new round"},
    {"Dismount", "push (click)"},
    {"q  w", "previous / next part"},
    {"Click body", "pick that part"},
    {"Arrows", "aim (Shift finer, Ctrl faster)"},
    {"Drag", "aim with the mouse"},
    {"e", "aim back to zero"},
    {"r", "replay the fall"},
    {"p", "pause the fall"},
    {"c  0-9", "camera view"},
    {"m + drag", "move the camera"},
    {"s", "score list"},
    {"Ctrl+S", "impact sounds on / off"},
    {"Ctrl+M", "music on / off"},
    {"Ctrl+=", "window bigger"},
    {"Ctrl+-", "window smaller"},
    {"F11", "desktop full screen"},
    {"Alt+Return", "full-screen mode"},
    {"F1  h", "this help"},
    {"Esc", "quit"},
};

const HelpLine kGamepad[] = {
    {"Left stick", "heading and pitch"},
    {"LB / RB held", "finer aim"},
    {"D-pad", "previous / next part"},
    {"A", "push / new round"},
    {"B", "aim to zero / new round"},
    {"X", "replay the fall"},
    {"Y", "camera view"},
    {"Start", "score list"},
    {"Back", "this help"},
};

// Watching a fall: keys for replays, under the gamepad's column.
const HelpLine kWatching[] = {
    {"f", "follow camera on / off"},        {"Comma ,", "replay slower"},
    {"Full stop .", "replay faster"},       {"Tab, Tab Tab", "faster / to the end"},
    {"b", "slow at the big hit on / off"},  {"Click bar", "jump in the replay"},
    {"Left Right", "step (replay paused)"}, {"F12", "screenshot"},
};

constexpr int kLeft = 24;
constexpr int kTop = 30;
constexpr int kWidth = 592;
constexpr int kHeight = 416;
constexpr int kActionIndent = 96;

// Draws a titled column of lines; returns the y below it.
int drawColumn(int x, int y, const char* title, const HelpLine* lines, int count) {
    gFontMedium->drawText(x, y, 0, title, 1, 0.85f, 0.4f, 1);
    y += gFontMedium->height + 4;
    for (int i = 0; i < count; ++i) {
        gFontSmall->drawText(x, y, 0, lines[i].what, 1, 0.85f, 0.4f, 1);
        gFontSmall->drawText(x + kActionIndent, y, 0, lines[i].does, 1, 1, 1, 1);
        y += gFontSmall->height + 2;
    }
    return y;
}

// Whether the pad was found, so a player whose pad does nothing knows why.
void drawPadStatus(int x, int y) {
    const char* name = dsGamepadName();
    std::string text = name ? std::string("In use: ") + name : std::string("No gamepad found yet");
    // The column is 280 pixels wide; a long device name is cut to fit.
    while (text.size() > 4 && gFontSmall->textWidth(text.c_str()) > 280)
        text.erase(text.size() - 4).append("...");
    gFontSmall->drawText(x, y + 8, 0, text.c_str(), 0.7f, 0.7f, 0.7f, 1);
}

void drawCard() {
    IMAGE panel;  // no texture: a plain shaded rectangle
    panel.width = kWidth;
    panel.height = kHeight;
    overlayImage(panel, kLeft, kTop, 0, 0, 0, 0.82f);
    gFontBold->drawText(320, kTop + 4, FONT_CENTER_X, "Controls", 1, 1, 1, 1);
    const int columnsTop = kTop + 8 + gFontBold->height;
    drawColumn(kLeft + 16, columnsTop, "Keyboard and mouse", kKeyboard, int(std::size(kKeyboard)));
    const int padX = kLeft + kWidth / 2 + 16;
    const int padBottom = drawColumn(padX, columnsTop, "Gamepad", kGamepad, int(std::size(kGamepad)));
    drawPadStatus(padX, padBottom);
    drawColumn(padX, padBottom + 30, "Watching a fall", kWatching, int(std::size(kWatching)));
    // In the title's row, so the columns have the card's whole height.
    gFontSmall->drawText(kLeft + kWidth - 12, kTop + 8, FONT_RIGHT, "F1 (or Back) hides this card", 0.7f, 0.7f, 0.7f,
                         1);
}

}  // namespace

HudRect helpCardArea() {
    return HudRect{kLeft, kTop, kWidth, kHeight};
}

void toggleHelp() {
    helpVisible = !helpVisible;
    if (helpVisible)
        helpSeen = true;
}

void drawHelp() {
    if (helpVisible) {
        drawCard();
        return;
    }
    if (gameState() != Aiming)
        return;
    // Each on a line of its own under the title, in a fixed place.
    if (!helpSeen)
        gFontSmall->drawText(8, 42, 0, "F1: help", 1, 0.9f, 0.5f, 1);
    if (!followHintSeen)
        gFontSmall->drawText(8, 42 + gFontSmall->height + 2, 0, "f: follow the figure", 1, 0.9f, 0.5f, 1);
}
