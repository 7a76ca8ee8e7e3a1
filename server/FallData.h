// Fall data: one fall as the web pages play it back, recorded by running the
// fall with the shared fall core. The browser never simulates; it draws the
// bodies where this recording puts them.
//
// Format, version 1 (all numbers little-endian), sent gzip-compressed:
//
//   offset  size  content
//   0       4     "VKFD"
//   4       2     u16 format version, 1
//   6       2     u16 0 (reserved)
//   8       4     u32 n: length of the header that follows
//   12      n     the header: a JSON object in UTF-8 (see below)
//   12+n    4     u32 frames F: the pose after the push, then after each
//                 physics step (F = steps + 1)
//   16+n    2     u16 bodies B, in the order of the header's "bodies"
//   18+n    ...   8 x B channels, body by body: position x, y, z in units
//                 of 1 / "positionUnit" world unit (2048: half a
//                 thousandth, far below a pixel); rotation quaternion w, x,
//                 y, z in units of 1 / "rotationUnit" (2048; signs kept
//                 continuous from frame to frame); hit flash 0..255 (the red
//                 tint, 255 full)
//
// Each channel is F signed integers v[0..F-1], written as the second
// differences d[0] = v[0], d[1] = v[1] - v[0], d[i] = v[i] - 2 v[i-1] +
// v[i-2], each zigzag-coded (0, -1, 1, -2, ... as 0, 1, 2, 3, ...) and
// written as an unsigned LEB128 varint: a body at rest or in free flight
// costs a byte a step, and deflate takes most of that.
//
// The header holds what the page shows beside the bodies: "format",
// "positionUnit", "rotationUnit", "code",
// "figure" (print, hex), "push" {part, partName, heading, pitch, power},
// "stepMs" (round clock per physics step, 22), "steps", "score",
// "groundContactTime", "lastDamageTime", "lowestStep" (0 the ground),
// "airTime" (ms), "bodies" [{name, part (0-12 or -1), mass, shape "box" | "tube" |
// "ball", size [x, y, z] (box), length and radius (tube: a capped cylinder
// along its z axis), radius (ball)}], "stairs" [{size, centre}], "impacts"
// [{step, clock, part, partName, speed, damage, group}] in the order they
// happened (step: the frame that shows the pose after the impact's step),
// "damage" (per part, by partName) and "final": every body's exact position
// after the last step as [x, y, z] (doubles, printed to round-trip), so the
// end of the fall is exactly the simulator's.
#pragma once

#include "fall/FallCode.h"

#include <cstdint>
#include <string>

constexpr int kFallDataVersion = 1;

// Runs the fall of code with the current scene (setupSimulation done, the
// figure's print is figure) and returns its fall data, uncompressed. Owns
// the physics while it runs: call on the physics thread only.
std::string recordFallData(const Push& code, uint32_t figure);

// gzip (RFC 1952) of data at the given zlib level, and back; empty on
// failure (gunzip also when the result would pass limit bytes).
std::string gzipBytes(const std::string& data, int level = 6);
std::string gunzipBytes(const std::string& data, size_t limit);
