// The title sequence: maker logo, title picture, version and the rising
// scroll text, for the first seventy seconds of game time. Main thread only.
#pragma once

#include <cstdint>

// Draws the title sequence at game time t (frameTime, ms). With overlay off
// it is the frame's first drawing and, while the picture still covers the
// screen (t < 69000), clears the frame, draws everything and returns true: the
// caller then draws nothing else. From 69000 it returns false without drawing
// unless overlay is on (the heads-up display calls it last so the sequence
// fades out over the scene). At t >= 70000 it starts the first round
// (setGameState(Aiming)) and returns false.
bool drawIntro(uint32_t t, bool overlay);

// The scroll text: kIntroLineCount lines, some empty.
constexpr int kIntroLineCount = 94;
extern const char* const kIntroLines[kIntroLineCount];

// The version shown in the corner of the title picture.
extern const char* const kGameVersion;
