/*
 * Records one fall by stepping a FallRound from the push to its end, capturing every ragdoll
 * body's pose after the push and after each step as fixed-point integers. It then packs the result
 * into the binary fall-data layout: a fixed prefix, a JSON header built from the round's progress,
 * bodies, stairs, impacts and damage, then the frames written channel by channel as zigzag varints
 * of second differences. The anonymous helpers split into JSON text builders and binary writers.
 * gzipBytes and gunzipBytes wrap zlib's deflate and inflate with a gzip wrapper and return an
 * empty string on failure.
 */
#include "FallData.h"

#include "fall/FallRound.h"
#include "model/Model.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// A quantized value is llround(value * unit), so a position of 1.5 world units is stored as 3072.
constexpr double kPositionUnit = 2048;  // fixed point: 1/2048 world unit
constexpr double kRotationUnit = 2048;  // quaternion components
// Positions beyond this many units are held there (a figure never gets this
// far; a broken state must not overflow the fixed point).
constexpr double kPositionLimit = 1 << 20;
// Channels per body per frame: three position, four quaternion and one hit flash, in the order
// capturePose pushes them.
constexpr int kChannels = 8;

// What the player reads for each part, as the game's results card names it.
const char* const kPartLabels[kBodyPartCount] = {
    "head",        "neck",       "right upper arm", "left upper arm", "torso",      "right forearm", "left forearm",
    "right thigh", "left thigh", "right shin",      "left shin",      "right foot", "left foot",
};

// Any index outside 0..kBodyPartCount-1 gets the generic label "body" instead of reading past the
// table.
const char* partLabel(int part) {
    return part >= 0 && part < kBodyPartCount ? kPartLabels[part] : "body";
}

// A double that JSON and JavaScript read back to the same bits.
std::string number(double value) {
    // NaN and the infinities have no JSON literal, so they are written as null.
    if (!std::isfinite(value))
        return "null";
    char text[32];
    // %.17g gives enough significant digits for every double to parse back to the same value; 32
    // bytes hold the longest form, such as -1.2345678901234567e-308.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string vector3(const double v[3]) {
    return "[" + number(v[0]) + "," + number(v[1]) + "," + number(v[2]) + "]";
}

// Lowest byte first: putLe(out, 0x0102, 2) appends 0x02 then 0x01.
void putLe(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Seven bits per byte, low group first, high bit set on every byte but the last: 300 becomes 0xAC
// 0x02.
void putVarint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

// Small magnitudes of either sign map to small codes: 0, -1, 1, -2 become 0, 1, 2, 3; value >> 63
// is all ones for a negative value, flipping the shifted bits.
uint64_t zigzag(int64_t value) {
    return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

// Non-finite input becomes 0 and the value is clamped to plus or minus limit before scaling, so
// positions stay within 2^20 * 2048 = 2^31 units either way.
int64_t quantize(double value, double unit, double limit) {
    if (!std::isfinite(value))
        value = 0;
    return static_cast<int64_t>(std::llround(std::clamp(value, -limit, limit) * unit));
}

// The current pose of every ragdoll body, quantized, appended to frames
// (one row of B x kChannels values).
void capturePose(const FallWorld& world, std::vector<int64_t>& frames, std::vector<double>& lastQuaternion) {
    // Index of the body, used to find its slot of four in lastQuaternion.
    size_t b = 0;
    for (const RagdollBody& body : world.bodies()) {
        const dReal* p = dBodyGetPosition(body.body);
        const dReal* q = dBodyGetQuaternion(body.body);
        double quaternion[4] = {q[0], q[1], q[2], q[3]};
        // q and -q are one rotation: keep the one nearer the last frame's, so
        // the channels change smoothly and their differences stay small.
        double* last = &lastQuaternion[4 * b];
        // A negative dot product means q lies on the far hemisphere from the last frame's
        // quaternion, so all four signs are flipped to pick the nearer twin.
        if (quaternion[0] * last[0] + quaternion[1] * last[1] + quaternion[2] * last[2] + quaternion[3] * last[3] < 0)
            for (double& c : quaternion)
                c = -c;
        // The possibly flipped quaternion is kept, so the next frame compares against what was
        // written.
        std::copy(quaternion, quaternion + 4, last);
        for (int i = 0; i < 3; ++i)
            frames.push_back(quantize(p[i], kPositionUnit, kPositionLimit));
        for (int i = 0; i < 4; ++i)
            frames.push_back(quantize(quaternion[i], kRotationUnit, 1));
        // The flash is clamped to [-1, 1] and scaled by 255, so 0.5 becomes llround(127.5) = 128.
        frames.push_back(quantize(body.hitFlash, 255, 1));
        ++b;
    }
}

// One object per body in world.bodies() order, the same order as the channels in the frames.
std::string bodiesJson(const FallWorld& world) {
    std::string out = "[";
    bool first = true;
    for (const RagdollBody& body : world.bodies()) {
        const Body* b = body.model;
        if (!first)
            out += ",";
        first = false;
        out += "{\"name\":" + jsonString(b->Name) + ",\"part\":" + std::to_string(b->partIndex) +
               ",\"mass\":" + number(b->Mass);
        // Any shape other than tube or ball is written as a box with its three dimensions.
        if (b->Shape == ShapeTube)
            out += ",\"shape\":\"tube\",\"length\":" + number(b->TubeLength) + ",\"radius\":" + number(b->TubeDiameter);
        else if (b->Shape == ShapeBall)
            out += ",\"shape\":\"ball\",\"radius\":" + number(b->BallDiameter);
        else
            out += ",\"shape\":\"box\",\"size\":" + vector3(b->BoxDimensions);
        out += "}";
    }
    return out + "]";
}

// Each stair box as its size and centre, comma-separated from the second on.
std::string stairsJson(const FallWorld& world) {
    std::string out = "[";
    const std::vector<StaticBox>& stairs = world.stairs();
    for (size_t i = 0; i < stairs.size(); ++i)
        out += std::string(i ? "," : "") + "{\"size\":" + vector3(stairs[i].size) +
               ",\"centre\":" + vector3(stairs[i].position) + "}";
    return out + "]";
}

}  // namespace

// Runs the whole fall on the calling thread, collecting every frame in memory before any output is
// built.
std::string recordFallData(const Model& model, const Push& code, uint32_t figure) {
    FallRound round(model);
    round.setPush(code);
    round.setGameState(Aiming);
    // The first pose is captured right after entering Falling, and the loop below steps only while
    // the round stays in that state.
    round.setGameState(Falling);
    const FallWorld& world = round.world();
    const FallProgress& fall = world.progress();
    const size_t bodies = world.bodies().size();

    std::vector<int64_t> frames;
    // Room for about 1000 frames up front; a longer fall grows the vector.
    frames.reserve(bodies * kChannels * 1000);
    std::vector<double> lastQuaternion(4 * bodies, 0);
    // Each slot starts as the identity (1, 0, 0, 0): the first dot product is then w, so every
    // body's first written quaternion has w of zero or more.
    for (size_t b = 0; b < bodies; ++b)
        lastQuaternion[4 * b] = 1;
    capturePose(world, frames, lastQuaternion);
    // The frame each impact shows in: impacts are appended during a step.
    std::vector<int> impactSteps;
    int steps = 0;
    while (round.state() == Falling) {
        round.step();
        ++steps;
        // Every impact added during this step gets this step's number: with 2 impacts before step
        // 7 and 4 after, entries 2 and 3 get 7, the frame showing the pose after that step.
        while (impactSteps.size() < fall.impacts.size())
            impactSteps.push_back(steps);
        capturePose(world, frames, lastQuaternion);
    }
    // Frame 0 is the pose before the first step, hence one more frame than steps.
    const size_t frameCount = static_cast<size_t>(steps) + 1;

    std::string header = "{\"format\":" + std::to_string(kFallDataVersion) +
                         ",\"positionUnit\":" + number(kPositionUnit) + ",\"rotationUnit\":" + number(kRotationUnit);
    header += ",\"code\":" + jsonString(makeFallCode(code, figure));
    char print[16];
    // Zero-padded to at least six hex digits; a larger print is written in full, up to eight.
    std::snprintf(print, sizeof print, "%06x", figure);
    header += ",\"figure\":\"" + std::string(print) + "\"";
    header += ",\"push\":{\"part\":" + std::to_string(code.part) + ",\"partName\":" + jsonString(partLabel(code.part)) +
              ",\"heading\":" + number(code.heading) + ",\"pitch\":" + number(code.pitch) +
              ",\"power\":" + number(code.power) + "}";
    header += ",\"stepMs\":" + std::to_string(kStepClock) + ",\"steps\":" + std::to_string(steps) +
              ",\"score\":" + std::to_string(world.score());
    header += ",\"groundContactTime\":" + std::to_string(fall.groundContactTime) +
              ",\"lastDamageTime\":" + std::to_string(fall.lastDamageTime) +
              ",\"lowestStep\":" + std::to_string(fall.lowestStep) + ",\"airTime\":" + std::to_string(fall.airTime);
    header += ",\"bodies\":" + bodiesJson(world) + ",\"stairs\":" + stairsJson(world);
    header += ",\"impacts\":[";
    for (size_t i = 0; i < fall.impacts.size(); ++i) {
        const FallImpact& impact = fall.impacts[i];
        // Sound group from the part table, or 1 for an impact whose part is outside the table.
        int group = impact.part >= 0 && impact.part < kBodyPartCount ? kBodyPartTable[impact.part].soundGroup : 1;
        header += std::string(i ? "," : "") + "{\"step\":" + std::to_string(impactSteps[i]) +
                  ",\"clock\":" + std::to_string(impact.clock) + ",\"part\":" + std::to_string(impact.part) +
                  ",\"partName\":" + jsonString(partLabel(impact.part)) + ",\"speed\":" + number(impact.speed) +
                  ",\"damage\":" + number(impact.damage) + ",\"group\":" + std::to_string(group) + "}";
    }
    header += "],\"damage\":{";
    for (int i = 0; i < kBodyPartCount; ++i)
        header += std::string(i ? "," : "") + jsonString(partLabel(i)) + ":" +
                  number(world.part(i) ? world.part(i)->damage : 0);
    header += "},\"final\":[";
    for (size_t b = 0; b < bodies; ++b)
        header += std::string(b ? "," : "") + vector3(dBodyGetPosition(world.bodies()[b].body));
    header += "]}";

    std::string out = "VKFD";
    putLe(out, kFallDataVersion, 2);
    putLe(out, 0, 2);
    // The header length goes before the header so a reader can skip to the frame count.
    putLe(out, header.size(), 4);
    out += header;
    putLe(out, frameCount, 4);
    putLe(out, bodies, 2);
    const size_t rowSize = bodies * kChannels;
    // Channel-major: all frames of one channel, then the next, where channel = body * 8 + slot.
    for (size_t channel = 0; channel < rowSize; ++channel) {
        int64_t before = 0, beforeThat = 0;
        for (size_t f = 0; f < frameCount; ++f) {
            const int64_t value = frames[f * rowSize + channel];
            // Prediction is 0 for frame 0, the previous value for frame 1 and linear extrapolation
            // after; values 10, 12, 14, 17 leave residuals 10, 2, 0, 1, zigzag-coded as 20, 4, 0,
            // 2.
            const int64_t predicted = f == 0 ? 0 : f == 1 ? before : 2 * before - beforeThat;
            putVarint(out, zigzag(value - predicted));
            beforeThat = before;
            before = value;
        }
    }
    return out;
}

// Compresses in a single deflate call with Z_FINISH and returns empty unless the stream ends
// there.
std::string gzipBytes(const std::string& data, int level) {
    z_stream stream{};
    // 15 window bits plus 16: a gzip wrapper rather than zlib's.
    if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::string();
    // deflateBound plus slack gives room for the whole gzip stream, so one call can finish it.
    std::string out(deflateBound(&stream, data.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&stream, Z_FINISH);
    // The buffer is trimmed to what deflate wrote.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : std::string();
}

// Inflates in 64 KiB blocks and returns only a complete stream no longer than limit.
std::string gunzipBytes(const std::string& data, size_t limit) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return std::string();
    std::string out;
    char block[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(block);
        stream.avail_out = sizeof block;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(block, sizeof block - stream.avail_out);
        // Output past limit stops at once; Z_BUF_ERROR with no input left means the stream is cut
        // short and no further progress is possible.
        if (out.size() > limit || (result == Z_BUF_ERROR && stream.avail_in == 0))
            break;
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END && out.size() <= limit ? out : std::string();
}
