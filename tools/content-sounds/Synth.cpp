/*
 * Provides the synthesis building blocks: each add* function mixes one voice into an existing Mono
 * buffer, and frameRange clips that voice's span to the buffer. Biquad::set computes the filter
 * coefficients that addNoise and addVoice use, and addCrackle is built from many small addModes
 * calls. Every Noise is seeded from the call's arguments, so the same arguments always give the
 * same samples. Callers render all voices first and call finish once at the end, because it
 * resizes, pads and rescales the buffer.
 */
#include "Synth.h"

#include <algorithm>
#include <cmath>

namespace synth {

// Clamping to 0.45 of the rate keeps w below pi, so alpha stays positive; a 30 kHz request becomes
// 19845 Hz.
void Biquad::set(Kind kind, double freq, double q) {
    freq = std::min(freq, kRate * 0.45);
    const double w = 2 * kPi * freq / kRate, cw = std::cos(w), alpha = std::sin(w) / (2 * q);
    const double a0 = 1 + alpha;
    switch (kind) {
    case Lowpass:
        b0 = (1 - cw) / 2;
        b1 = 1 - cw;
        b2 = (1 - cw) / 2;
        break;
    case Highpass:
        b0 = (1 + cw) / 2;
        b1 = -(1 + cw);
        b2 = (1 + cw) / 2;
        break;
    case Bandpass:
        b0 = alpha;
        b1 = 0;
        b2 = -alpha;
        break;
    }
    b0 /= a0;
    b1 /= a0;
    b2 /= a0;
    a1 = -2 * cw / a0;
    a2 = (1 - alpha) / a0;
}

namespace {

// Frames [first, end) covered by a voice starting at `at` seconds and lasting `length`.
void frameRange(const Mono& out, double at, double length, size_t& first, size_t& end) {
    // ceil picks the first whole frame at or after the onset, so t = n / kRate - at is never
    // negative in the callers' loops. Negative onsets start at frame 0, and end is clamped: a
    // voice that runs past the buffer is cut off, and one that starts after it writes nothing.
    first = size_t(std::max(0.0, std::ceil(at * kRate)));
    end = std::min(out.size(), size_t(std::max(0.0, std::ceil((at + length) * kRate))));
}

}  // namespace

void addThump(Mono& out, double at, double f0, double f1, double sweep, double decay, double gain) {
    size_t first, end;
    // 9.5 decay times ends the voice at exp(-9.5), about 7.5e-5 of its level, which is below the
    // -60 dB cut in finish.
    frameRange(out, at, decay * 9.5, first, end);
    for (size_t n = first; n < end; ++n) {
        const double t = double(n) / kRate - at;
        // The phase integrates the frequency f1 + (f0 - f1) * exp(-t / sweep), so the pitch glides
        // without jumps; with 140, 70 and 0.02 it is about 96 Hz at 20 ms.
        const double phase = 2 * kPi * (f1 * t + (f0 - f1) * sweep * (1 - std::exp(-t / sweep)));
        const double env = (1 - std::exp(-t / 0.0012)) * std::exp(-t / decay);
        out[n] += float(gain * env * std::sin(phase));
    }
}

void addModes(Mono& out, double at, const std::vector<double>& freqs, const std::vector<double>& decays,
              const std::vector<double>& gains) {
    for (size_t m = 0; m < freqs.size(); ++m) {
        size_t first, end;
        frameRange(out, at, decays[m] * 9.5, first, end);
        for (size_t n = first; n < end; ++n) {
            const double t = double(n) / kRate - at;
            const double env = (1 - std::exp(-t / 0.0004)) * std::exp(-t / decays[m]);
            out[n] += float(gains[m] * env * std::sin(2 * kPi * freqs[m] * t));
        }
    }
}

void addNoise(Mono& out, double at, double length, double attack, double decay, double lowCut, double highCut,
              double gain, uint32_t seed) {
    Noise noise(seed);
    // The two cascaded lowpasses make the top edge fall off twice as steeply as one would.
    Biquad high(Biquad::Highpass, lowCut, 0.707), low(Biquad::Lowpass, highCut, 0.707);
    Biquad low2(Biquad::Lowpass, highCut, 0.707);
    size_t first, end;
    frameRange(out, at, length, first, end);
    for (size_t n = first; n < end; ++n) {
        const double t = double(n) / kRate - at;
        // The noise rises linearly over attack, then falls exponentially, and a 4 ms ramp brings
        // it to zero at length so the cut does not click.
        const double env = std::min(1.0, t / attack) * std::exp(-std::max(0.0, t - attack) / decay) *
                           std::min(1.0, (length - t) / 0.004);
        out[n] += float(gain * env * low2.process(low.process(high.process(noise.white()))));
    }
}

void addCrackle(Mono& out, double at, int clicks, double spread, double lowFreq, double highFreq, double gain,
                uint32_t seed) {
    Noise noise(seed);
    for (int i = 0; i < clicks; ++i) {
        const double u = noise.uniform(0, 1);
        // The power 1.6 bunches clicks toward the start: a draw of 0.5 lands at 0.33 of spread.
        const double t = spread * std::pow(u, 1.6);
        const double level = gain * noise.uniform(0.3, 1.0) * std::exp(-t / (spread * 0.6));
        // The frequency is log-uniform, so each octave is equally likely: 600 to 4500 with a draw
        // of 0.5 gives about 1643 Hz.
        const double f = lowFreq * std::pow(highFreq / lowFreq, noise.uniform(0, 1));
        addModes(out, at + t, {f, f * 1.73}, {noise.uniform(0.0015, 0.005), 0.0015}, {level, level * 0.4});
    }
}

void addVoice(Mono& out, double at, double length, double pitch0, double pitch1, Vowel a, Vowel b, double gain,
              uint32_t seed) {
    Noise noise(seed);
    size_t first, end;
    frameRange(out, at, length, first, end);
    Biquad f1(Biquad::Bandpass, a.f1, 6), f2(Biquad::Bandpass, a.f2, 8), f3(Biquad::Bandpass, a.f3, 10);
    double phase = 0, wobble = 0;
    for (size_t n = first; n < end; ++n) {
        const double t = double(n) / kRate - at, x = t / length;
        // set rewrites only the coefficients, so the filter history survives the retune. s reaches
        // the target vowel at 1 / 1.4 of the length, about 71 %, and then holds it.
        if ((n - first) % 32 == 0) {  // glide the formants
            const double s = std::min(1.0, x * 1.4);
            f1.set(Biquad::Bandpass, a.f1 + (b.f1 - a.f1) * s, 6);
            f2.set(Biquad::Bandpass, a.f2 + (b.f2 - a.f2) * s, 8);
            f3.set(Biquad::Bandpass, a.f3 + (b.f3 - a.f3) * s, 10);
            wobble = 0.97 * wobble + 0.03 * noise.white();
        }
        const double pitch = pitch0 * std::pow(pitch1 / pitch0, x) * (1 + 0.05 * wobble);
        phase += pitch / kRate;
        phase -= std::floor(phase);
        // A band-limited glottal pulse: harmonics falling off at 12 dB/octave.
        double source = 0;
        // Only harmonics under 5 kHz are summed, at most 40: a 200 Hz pitch gets 25.
        const int harmonics = int(std::min(40.0, 5000 / pitch));
        for (int k = 1; k <= harmonics; ++k)
            source += std::sin(2 * kPi * k * phase) / (k * std::sqrt(double(k)));
        source += 0.25 * noise.white();  // breath
        const double env = std::min(1.0, t / 0.018) * std::pow(1 - x, 1.4) * (0.75 + 0.25 * std::cos(kPi * x));
        const double y = f1.process(float(source)) + 0.6 * f2.process(float(source)) + 0.25 * f3.process(float(source));
        out[n] += float(gain * env * y);
    }
}

void finish(Mono& sound, float peak) {
    Biquad high(Biquad::Highpass, 30, 0.707);
    for (float& s : sound)
        s = high.process(s);
    float top = 0;
    for (float s : sound)
        top = std::max(top, std::fabs(s));
    // An all-zero buffer is left as it is, which also keeps the final scaling from dividing by
    // zero.
    if (top <= 0)
        return;
    // Trim the tail once it stays below -60 dB of the peak, then fade it out.
    size_t last = sound.size();
    // The loop walks back past samples under 1e-3 of the peak; the resize then keeps 220 frames (5
    // ms) after the last louder sample and never grows the buffer.
    while (last > 0 && std::fabs(sound[last - 1]) < top * 1e-3f)
        --last;
    sound.resize(std::min(sound.size(), last + size_t(kRate / 200)));
    // A half-millisecond fade in, and a raised-cosine fade over the last 40 ms
    // in case the buffer's end cut a tail short.
    const size_t fadeIn = kRate / 2000, fadeOut = std::min(sound.size(), size_t(kRate / 25));
    for (size_t i = 0; i < fadeIn && i < sound.size(); ++i)
        sound[i] *= float(i) / fadeIn;
    for (size_t i = 0; i < fadeOut; ++i)
        sound[sound.size() - 1 - i] *= float(0.5 - 0.5 * std::cos(kPi * double(i) / fadeOut));
    // A millisecond and a half of silence in front takes the MP3 codec's
    // pre-echo, so the decoded sound still starts from silence.
    sound.insert(sound.begin(), size_t(kRate / 640), 0.0f);
    top = 0;
    for (float s : sound)
        top = std::max(top, std::fabs(s));
    for (float& s : sound)
        s *= peak / top;
}

}  // namespace synth
