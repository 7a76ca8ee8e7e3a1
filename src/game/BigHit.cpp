/*
 * Turns recent impacts of the fall into rising, fading damage numbers on screen. bigHitMarks picks
 * the impacts to show at the present step. In a live fall with the follow view on, it takes those
 * of at least kHeavyImpact. In a replay, it takes those at or above the recorded fall's
 * kReplayBigHits-th hardest damage and flags the single hardest. drawBigHits projects each mark's
 * stored position through the current view, lifting and fading the number with its age.
 */
#include "game/BigHit.h"

#include "game/GameRound.h"
#include "game/Camera.h"
#include "game/Timeline.h"
#include "gui/fontsys.h"
#include "platform/ds.h"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

constexpr int kRisePixels = 44;

// The damage from which a replayed fall's impact is among its hardest.
double replayThreshold() {
    std::vector<double> damages;
    for (const FallImpact& impact : gameRound().record.impacts)
        damages.push_back(impact.damage);
    if (damages.empty())
        return 0;
    const size_t n = std::min<size_t>(kReplayBigHits, damages.size());
    // The partial sort puts the n-th largest damage at n-1. With damages 500, 2000, 800 and 1200
    // and n = 3, the threshold is 800. Every impact tied at the threshold is marked, so more than
    // n numbers can show.
    std::nth_element(damages.begin(), damages.begin() + long(n - 1), damages.end(), std::greater<double>());
    return damages[n - 1];
}

}  // namespace

std::vector<BigHitMark> bigHitMarks() {
    std::vector<BigHitMark> marks;
    const bool live = gameState() == Falling && followCamera;
    const bool replay = gameState() == Replaying && gameRound().record.known;
    if (!live && !replay)
        return marks;
    const double threshold = replay ? replayThreshold() : kHeavyImpact;
    const FallImpact* hardest = replay ? biggestHit() : nullptr;
    const FallProgress& fall = fallRound().progress();
    for (const FallImpact& impact : fall.impacts) {
        const int age = fall.steps - impact.step;
        // The damage > 0 test keeps zero-damage impacts out when an empty record gives a threshold
        // of 0.
        if (age < 0 || age >= kBigHitSteps || impact.damage < threshold || impact.damage <= 0)
            continue;
        BigHitMark mark;
        mark.step = impact.step;
        mark.part = impact.part;
        std::copy(impact.position, impact.position + 3, mark.position);
        mark.damage = impact.damage;
        mark.hardest = hardest && impact.step == hardest->step && impact.part == hardest->part;
        marks.push_back(mark);
    }
    return marks;
}

void drawBigHits() {
    const std::vector<BigHitMark> marks = bigHitMarks();
    if (marks.empty())
        return;
    // The view on screen: the game's camera, or the player's own while m is held.
    float pose[6];
    std::copy(cameraPose, cameraPose + 6, pose);
    if (manualCamera)
        dsGetViewpoint(pose, pose + 3);
    for (const BigHitMark& mark : marks) {
        double x, y;
        if (!projectPoint(pose, mark.position, x, y))
            continue;
        const double t = double(fallRound().progress().steps - mark.step) / kBigHitSteps;
        // Full opacity for the first 60% of the rise, then a linear fade: at age 32 of 40, t = 0.8
        // and alpha = 0.5.
        const float alpha = float(t < 0.6 ? 1.0 : (1 - t) / 0.4);
        char text[32];
        std::snprintf(text, sizeof text, "%d", int(mark.damage));  // as the diagram counts
        Font* font = mark.hardest ? gFontBold : gFontMedium;
        const int ix = int(x), iy = int(y - 12 - t * kRisePixels);
        const int flags = FONT_CENTER_X | FONT_BOTTOM;
        // A dark copy drawn first, 2 px down and right, shadows the number.
        font->drawText(ix + 2, iy + 2, flags, text, 0, 0, 0, 0.7f * alpha);
        if (mark.hardest)
            font->drawText(ix, iy, flags, text, 1, 0.8f, 0.3f, alpha);
        else
            font->drawText(ix, iy, flags, text, 1, 1, 1, alpha);
    }
}
