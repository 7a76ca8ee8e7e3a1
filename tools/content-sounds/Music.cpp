// "light_beat": a light funk groove in A minor at about 117 beats a minute.
//
// The loop section [kLoopStart, kLoopEnd) is exactly 28 bars, so each bar is
// 90,550 frames. The piece is rendered as a list of note events on that bar
// grid: a short intro, the 28 loop bars, and the first bars of a second pass
// after kLoopEnd. Every voice depends only on the time since its own onset
// and on a seed drawn from its place in the loop, never from the pass, so the
// second pass is a copy of the first. The intro's last two bars are the loop's
// last two bars, so the tails ringing into kLoopStart on the first pass are
// the same as those ringing into it after a jump back from kLoopEnd: the loop
// has no seam.

#include <algorithm>
#include <cmath>

#include "Synth.h"

namespace synth {

const int kMusicFrames = kLoopEnd + kRate * 2;

namespace {

constexpr double kBar = double(kLoopEnd - kLoopStart) / kLoopBars;  // frames
constexpr double kStep = kBar / 16;                                 // a sixteenth

double midiHz(int note) {
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

// PolyBLEP correction for a naive sawtooth/square edge.
double blep(double phase, double inc) {
    if (phase < inc) {
        const double x = phase / inc;
        return x + x - x * x - 1;
    }
    if (phase > 1 - inc) {
        const double x = (phase - 1) / inc;
        return x * x + x + x + 1;
    }
    return 0;
}

struct Buses {
    Mono kick, snare, hats, bass, keysL, keysR, pad, arpL, arpR, crash;
    explicit Buses(size_t n)
        : kick(n), snare(n), hats(n), bass(n), keysL(n), keysR(n), pad(n), arpL(n), arpR(n), crash(n) {}
};

uint32_t seedOf(int bar, int step, int instrument) {
    return uint32_t((bar * 16 + step) * 31 + instrument);
}

void kick(Buses& b, double at, double gain) {
    addThump(b.kick, at / kRate, 155, 48, 0.028, 0.17, gain);
    addModes(b.kick, at / kRate, {3100}, {0.0018}, {0.25 * gain});
}

void snare(Buses& b, double at, double gain, uint32_t seed) {
    addThump(b.snare, at / kRate, 200, 170, 0.02, 0.055, 0.55 * gain);
    addNoise(b.snare, at / kRate, 0.22, 0.0008, 0.055, 1100, 9000, 0.9 * gain, seed);
}

void hat(Buses& b, double at, bool open, double gain, uint32_t seed) {
    addNoise(b.hats, at / kRate, open ? 0.3 : 0.06, 0.0005, open ? 0.09 : 0.014, 7000, 16000, gain, seed);
}

void crash(Buses& b, double at, double gain, uint32_t seed) {
    addNoise(b.crash, at / kRate, 1.9, 0.001, 0.45, 4500, 15000, gain, seed);
}

// A plucked, filtered saw: the bass.
void bassNote(Buses& b, double at, int note, double steps, double gain) {
    const double f = midiHz(note), inc = f / kRate, length = steps * kStep / kRate;
    const size_t first = size_t(std::ceil(at)),
                 end = std::min(b.bass.size(), size_t(std::ceil(at + (length + 0.03) * kRate)));
    Biquad low(Biquad::Lowpass, 900, 1.4);
    for (size_t n = first; n < end; ++n) {
        const double t = (n - at) / kRate;
        double phase = f * t;
        phase -= std::floor(phase);
        const double saw = 2 * phase - 1 - blep(phase, inc);
        if ((n - first) % 16 == 0)
            low.set(Biquad::Lowpass, 280 + 1100 * std::exp(-t / 0.06), 1.4);
        const double env = std::min(1.0, t / 0.003) * (0.65 + 0.35 * std::exp(-t / 0.1)) *
                           std::clamp((length + 0.03 - t) / 0.03, 0.0, 1.0);
        b.bass[n] += float(gain * env * low.process(float(saw + 0.5 * std::sin(2 * kPi * phase))));
    }
}

// A two-operator FM electric piano tone.
void keyNote(Mono& bus, double at, int note, double steps, double gain) {
    const double f = midiHz(note), length = steps * kStep / kRate;
    const size_t first = size_t(std::ceil(at)),
                 end = std::min(bus.size(), size_t(std::ceil(at + (length + 0.12) * kRate)));
    for (size_t n = first; n < end; ++n) {
        const double t = (n - at) / kRate;
        const double index = 1.8 * std::exp(-t / 0.25) + 0.2;
        const double env =
            std::min(1.0, t / 0.002) * std::exp(-t / 0.9) * std::clamp((length + 0.12 - t) / 0.12, 0.0, 1.0);
        const double y = std::sin(2 * kPi * f * t + index * std::sin(2 * kPi * f * t)) +
                         0.15 * std::sin(2 * kPi * 4 * f * t) * std::exp(-t / 0.05);
        bus[n] += float(gain * env * y);
    }
}

// Two detuned saws through a soft lowpass, slow to rise: the pad.
void padNote(Mono& bus, double at, int note, double seconds, double gain) {
    const double f = midiHz(note), attack = 0.35, release = 0.5;
    const size_t first = size_t(std::ceil(at)),
                 end = std::min(bus.size(), size_t(std::ceil(at + (seconds + release) * kRate)));
    Biquad low(Biquad::Lowpass, 1500, 0.8);
    for (size_t n = first; n < end; ++n) {
        const double t = (n - at) / kRate;
        double y = 0;
        for (double detune : {0.996, 1.004}) {
            double phase = f * detune * t;
            phase -= std::floor(phase);
            y += 2 * phase - 1 - blep(phase, f * detune / kRate);
        }
        const double env = std::min(1.0, t / attack) * std::clamp((seconds + release - t) / release, 0.0, 1.0);
        bus[n] += float(gain * env * low.process(float(y)));
    }
}

// A short plucked square: the arpeggio.
void arpNote(Mono& bus, double at, int note, double gain) {
    const double f = midiHz(note), inc = f / kRate;
    const size_t first = size_t(std::ceil(at)), end = std::min(bus.size(), size_t(std::ceil(at + 0.3 * kRate)));
    Biquad low(Biquad::Lowpass, 3000, 1.0);
    for (size_t n = first; n < end; ++n) {
        const double t = (n - at) / kRate;
        double phase = f * t;
        phase -= std::floor(phase);
        double p2 = phase + 0.5;
        p2 -= std::floor(p2);
        const double square = (phase < 0.5 ? 1.0 : -1.0) + blep(phase, inc) - blep(p2, inc);
        if ((n - first) % 16 == 0)
            low.set(Biquad::Lowpass, 700 + 3500 * std::exp(-t / 0.04), 1.0);
        const double env = std::min(1.0, t / 0.002) * std::exp(-t / 0.07) * std::clamp((0.3 - t) / 0.02, 0.0, 1.0);
        bus[n] += float(gain * env * low.process(float(square)));
    }
}

// Am7, Fmaj7, Cmaj7 (over G), G6: one chord a bar.
const int kChords[4][4] = {{57, 60, 64, 67}, {53, 57, 60, 64}, {55, 59, 60, 64}, {55, 59, 62, 64}};
const int kRoots[4] = {45, 41, 36, 43};

enum Part {
    kDrums = 1,
    kBass = 2,
    kKeys = 4,
    kArp = 8,
    kPad = 16,
    kFill = 32,
    kFourFloor = 64,
    kRoll = 128,
    kSoftHats = 256,
    kLongBass = 512
};

// What plays in loop bar 0..27.
int partsOfBar(int bar) {
    if (bar < 8)
        return kDrums | kBass | kKeys;
    if (bar < 16)
        return kDrums | kBass | kKeys | kArp;
    if (bar < 20)
        return kPad | kLongBass | kArp | kSoftHats;
    if (bar < 23)
        return kPad | kBass | kFourFloor | kSoftHats;
    if (bar == 23)
        return kPad | kBass | kFourFloor | kRoll;
    if (bar < 27)
        return kDrums | kBass | kKeys | kArp;
    return kDrums | kBass | kKeys | kFill;
}

// Renders one bar that starts at frame `start`; `bar` is its place in the loop.
void renderBar(Buses& b, double start, int bar, int parts) {
    const int chord = bar % 4;
    auto at = [&](double step) { return start + step * kStep; };
    if (parts & kDrums) {
        const bool fill = parts & kFill;
        for (int s : {0, 6, 8, 11}) {
            if (fill && (s == 6 || s == 11))
                continue;
            kick(b, at(s), s == 11 ? 0.6 : 1.0);
        }
        snare(b, at(4), 1.0, seedOf(bar, 4, 1));
        snare(b, at(12), 1.0, seedOf(bar, 12, 1));
        if (fill) {
            for (int s : {13, 14, 15})
                snare(b, at(s), 0.55 + 0.15 * (s - 13), seedOf(bar, s, 1));
        } else if (bar % 2 == 1) {
            snare(b, at(15), 0.25, seedOf(bar, 15, 1));  // ghost note
        }
        for (int s = 0; s < 16; s += 2) {
            const bool open = (s == 14 && bar % 4 == 3) || (fill && s == 10);
            hat(b, at(s), open, s % 4 == 2 ? 0.55 : 0.35, seedOf(bar, s, 2));
            if (parts & kArp)
                hat(b, at(s + 1), false, 0.14, seedOf(bar, s + 1, 2));
        }
    }
    if (parts & kFourFloor) {
        for (int s = 0; s < 16; s += 4)
            kick(b, at(s), 0.9);
        for (int s : {4, 12})
            snare(b, at(s), 0.7, seedOf(bar, s, 1));
    }
    if (parts & kRoll)
        for (int s = 8; s < 16; ++s)
            snare(b, at(s), 0.25 + 0.06 * (s - 8), seedOf(bar, s, 1));
    if (parts & kSoftHats)
        for (int s = 2; s < 16; s += 4)
            hat(b, at(s), false, 0.25, seedOf(bar, s, 2));
    if (parts & kBass) {
        const int r = kRoots[chord];
        const struct {
            int step, offset;
            double length;
        } line[] = {{0, 0, 2.5}, {3, 0, 1}, {6, 12, 1}, {8, 0, 1.5}, {10, 7, 1}, {12, 0, 1}, {14, 10, 1.5}};
        for (const auto& n : line)
            bassNote(b, at(n.step), r + n.offset, n.length, 0.5);
    }
    if (parts & kLongBass)
        bassNote(b, at(0), kRoots[chord], 15, 0.45);
    if (parts & kKeys) {
        // Stabs on the one and the "and" of three, with an echo three
        // sixteenths later on the other side.
        for (const auto& hit : {std::pair<double, double>{0, 5}, {10, 3}}) {
            for (int k = 0; k < 4; ++k) {
                const int note = kChords[chord][k];
                keyNote(k % 2 ? b.keysR : b.keysL, at(hit.first), note, hit.second, 0.16);
                keyNote(k % 2 ? b.keysL : b.keysR, at(hit.first + 3), note, hit.second, 0.05);
            }
        }
    }
    if (parts & kPad)
        for (int k = 0; k < 4; ++k)
            padNote(b.pad, at(0), kChords[chord][k] - 12 * (k == 0), 15 * kStep / kRate, 0.09);
    if (parts & kArp) {
        const int order[8] = {0, 1, 2, 3, 2, 1, 3, 1};
        for (int s = 0; s < 16; ++s) {
            const int note = kChords[chord][order[s % 8]] + 12;
            const double gain = (s % 4 == 0 ? 0.13 : 0.09) * ((parts & kPad) ? 0.7 : 1.0);
            arpNote(s % 2 ? b.arpR : b.arpL, at(s), note, gain);
            arpNote(s % 2 ? b.arpL : b.arpR, at(s + 3), note, gain * 0.3);
        }
    }
    if (bar % 8 == 0)
        crash(b, at(0), bar == 16 ? 0.25 : 0.5, seedOf(bar, 0, 3));
}

}  // namespace

std::vector<float> renderMusic() {
    Buses b(kMusicFrames);
    const double loopStart = kLoopStart;
    // The intro: a swelling Am chord, three bars of build-up, then the loop's
    // last two bars, which lead into the loop the same way every time.
    const double introStart = loopStart - 5 * kBar;
    for (int k = 0; k < 4; ++k)
        padNote(b.pad, 0.05 * kRate, kChords[0][k], (introStart / kRate) - 0.05, 0.06);
    const int introParts[3] = {kKeys | kSoftHats, kKeys | kSoftHats | kBass, kKeys | kDrums | kBass};
    for (int i = 0; i < 3; ++i)
        renderBar(b, introStart + i * kBar, 23 + i, introParts[i]);
    for (int bar = 26; bar < kLoopBars; ++bar)
        renderBar(b, loopStart + (bar - kLoopBars) * kBar, bar, partsOfBar(bar));
    // The loop, and as much of its second pass as the file holds.
    for (int bar = 0; loopStart + bar * kBar < kMusicFrames; ++bar)
        renderBar(b, loopStart + bar * kBar, bar % kLoopBars, partsOfBar(bar % kLoopBars));

    std::vector<float> out(size_t(kMusicFrames) * 2);
    float peak = 0;
    for (size_t n = 0; n < size_t(kMusicFrames); ++n) {
        const float centre = b.kick[n] * 0.9f + b.snare[n] * 0.55f + b.bass[n] + b.crash[n] * 0.3f;
        float l = centre + b.hats[n] * 0.22f + b.keysL[n] + b.keysR[n] * 0.35f + b.pad[n] * 0.9f + b.arpL[n] +
                  b.arpR[n] * 0.3f;
        float r = centre + b.hats[n] * 0.38f + b.keysR[n] + b.keysL[n] * 0.35f + b.pad[n] * 0.9f + b.arpR[n] +
                  b.arpL[n] * 0.3f;
        l = std::tanh(l * 1.1f);  // gentle glue, the same at every frame
        r = std::tanh(r * 1.1f);
        out[2 * n] = l;
        out[2 * n + 1] = r;
        peak = std::max({peak, std::fabs(l), std::fabs(r)});
    }
    const float gain = peak > 0 ? 0.89f / peak : 1.0f;
    for (float& s : out)
        s *= gain;
    return out;
}

}  // namespace synth
