// The score panel (local or online top list, with its buttons) and the name
// entry screen. Drawn as the last part of the overlay; main thread only.
#pragma once

#include <cstdint>

// The name typed on the name entry screen (by the command callback): at most
// 31 characters, zero terminated. Never cleared, so the last name is offered
// again.
extern char playerName[32];

// The panel is shown; toggled by key s and the top scores button.
extern bool scoresVisible;
// The panel shows the online list rather than the local one.
extern bool worldScoresShown;
// frameTime (ms) at which the online list started scrolling up from the bottom.
extern uint32_t scrollStart;

// True when the panel is on screen: it is toggled on and the round is
// neither falling nor asking for a name. It then covers the timeline and the
// results card, which take no clicks meanwhile.
bool scorePanelShown();

// True when the round's score beats the tenth online score (any positive
// score while fewer than ten online scores are known): the name entry screen
// then offers "Submit Online".
bool canSubmitOnline();

// True when the round's score enters the local list (beats its lowest score).
bool makesLocalList();

// The best of the player's own entries in the local list (text lines and the
// default table's placeholders are not the player's), or null when there is
// none: what "Submit Best Local Score" offers.
struct Score;
Score* bestLocalScore();

// A line for the player about how the round ended (the name entry's outcome),
// shown while the round is over; null clears it. withSubmission adds a line
// that follows the online submission started with it: "Sending..." while it
// runs, then the client's status.
void setRoundNotice(const char* text, bool withSubmission);
// Draws the round notice, if any, while the round is over (needs begin2D).
void drawRoundNotice();

// The pointer's position in window pixels (every motion and click): a fall
// of the world list under it holds still and is lit.
void notePointer(int x, int y);

// A click at (x, y) on a fall of the shown world list that can be watched:
// replays it as --fall does (closing the panel), or says on the status line
// why it cannot. True when the click was on such a fall.
bool clickWorldList(int x, int y);

// Draws the local or the online list with its buttons (needs begin2D).
void drawScorePanel();

// Draws the name entry screen: title, prompt, name field with a blinking
// cursor, OK and, when the score allows, "Submit Online" (needs begin2D).
void drawNameEntry();

// Position of one line of the scrolling online list: row n (from 1) at
// frameTime t with the list started at start, for a font of the given line
// height. Returns the y in pixels (truncated) and its fade through *fade.
int worldListRowY(int n, uint32_t t, uint32_t start, int lineHeight, float* fade);
