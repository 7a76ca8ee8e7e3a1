#include "game/Framing.h"

#include "game/Camera.h"
#include "game/Overlay.h"
#include "game/Timeline.h"
#include "model/Model.h"
#include "game/GameRound.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// The radius of a sphere around a body's centre that holds all of it.
double boundingRadius(const Body& body) {
    const double* b = body.BoxDimensions;
    double r = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]) / 2;
    if (body.Shape == ShapeTube)
        r = std::max(r, body.TubeLength / 2 + body.TubeDiameter);
    if (body.Shape == ShapeBall)
        r = std::max(r, body.BallDiameter);
    return r;
}

// Pixels from a disc to a rectangle (negative when they overlap).
double discToRect(double x, double y, double r, const HudRect& rect) {
    const double dx = std::max({double(rect.left) - x, 0.0, x - double(rect.left + rect.width)});
    const double dy = std::max({double(rect.top) - y, 0.0, y - double(rect.top + rect.height)});
    const double outside = std::hypot(dx, dy);
    if (outside > 0)
        return outside - r;
    // Inside: as deep as the nearest edge.
    const double depth =
        std::min({x - rect.left, rect.left + rect.width - x, y - rect.top, rect.top + rect.height - y});
    return -depth - r;
}

}  // namespace

FollowClearance followClearance(const float pose[6]) {
    // The diagram where the layout puts it (its image's size before the
    // images are loaded); the timeline with its labels, a line of the small
    // font above its band.
    HudRect diagram = gHudLayout.diagramArea;
    if (diagram.width == 0)
        diagram = {0, 480 - 256, 156, 256};
    HudRect timeline = timelineArea();
    timeline.top -= 18;
    timeline.height += 18;

    const double h = pose[3] * kPi / 180, p = pose[4] * kPi / 180;
    const double forward[3] = {std::cos(p) * std::cos(h), std::cos(p) * std::sin(h), std::sin(p)};
    FollowClearance c;
    c.diagram = c.timeline = c.edges = 1e9;
    for (const RagdollBody& body : fallWorld().bodies()) {
        const Body* model = body.model;
        const dReal* at = dBodyGetPosition(body.body);
        const double point[3] = {at[0], at[1], at[2]};
        const double depth =
            (point[0] - pose[0]) * forward[0] + (point[1] - pose[1]) * forward[1] + (point[2] - pose[2]) * forward[2];
        double x, y;
        if (depth <= 0.1 || !projectPoint(pose, point, x, y)) {
            c.edges = std::min(c.edges, -1e6);
            continue;
        }
        const double r = 400 * boundingRadius(*model) / depth;  // 400: pixels per unit at depth 1
        c.diagram = std::min(c.diagram, discToRect(x, y, r, diagram));
        c.timeline = std::min(c.timeline, discToRect(x, y, r, timeline));
        c.edges = std::min(c.edges, std::min({x - r, 640 - x - r, y - r, 480 - y - r}));
    }
    return c;
}
