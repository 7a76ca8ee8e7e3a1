#pragma once
// How well the follow view keeps the figure clear of the overlay: a measure
// for tests and the framing benchmark, read from the figure's bodies as they
// stand and the camera pose handed in. Main thread only.

// The follow view's framing, measured from pose: how many pixels the
// figure's bodies (each the disc its bounding sphere covers on the 640 x 480
// picture) keep from the damage diagram, from the timeline with its labels,
// and from the picture's edges. Negative when a body overlaps; a body behind
// the camera counts as far outside the picture.
struct FollowClearance {
    double diagram = 0;
    double timeline = 0;
    double edges = 0;
};
FollowClearance followClearance(const float pose[6]);
