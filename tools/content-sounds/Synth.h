// Sound synthesis for the game's content: the small DSP kit the impact
// samples and the music are built from, the sample table, the music render
// and the MP3 writer. Everything is deterministic: fixed seeds, no clocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace synth {

constexpr int kRate = 44100;  // Hz, every file's sample rate
constexpr double kPi = 3.14159265358979323846;

using Mono = std::vector<float>;

// Xorshift noise with a fixed seed.
class Noise {
public:
    explicit Noise(uint32_t seed) : mState(seed * 747796405u + 2891336453u) {
        if (mState == 0)
            mState = 1;
    }
    float white() {  // uniform in [-1, 1)
        mState ^= mState << 13;
        mState ^= mState >> 17;
        mState ^= mState << 5;
        return float(mState >> 8) * (2.0f / 16777216.0f) - 1.0f;
    }
    float uniform(float lo, float hi) { return lo + (white() * 0.5f + 0.5f) * (hi - lo); }

private:
    uint32_t mState;
};

// RBJ biquad: lowpass, highpass or bandpass (0 dB peak).
class Biquad {
public:
    enum Kind { Lowpass, Highpass, Bandpass };
    Biquad(Kind kind, double freq, double q) { set(kind, freq, q); }
    void set(Kind kind, double freq, double q);
    float process(float x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return float(y);
    }

private:
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

// Adds into out starting at frame `at` (fractional onsets are rendered by
// evaluating each voice at (frame - onset)). Times in seconds, Hz, linear gain.

// A sine whose pitch falls exponentially from f0 to f1: kicks and thuds.
void addThump(Mono& out, double at, double f0, double f1, double sweep, double decay, double gain);
// Decaying sine partials: knocks, clacks and resonant bodies.
void addModes(Mono& out, double at, const std::vector<double>& freqs, const std::vector<double>& decays,
              const std::vector<double>& gains);
// Filtered noise with an attack and an exponential decay.
void addNoise(Mono& out, double at, double length, double attack, double decay, double lowCut, double highCut,
              double gain, uint32_t seed);
// Bursts of tiny resonant clicks spread over `spread` seconds: crunches, snaps.
void addCrackle(Mono& out, double at, int clicks, double spread, double lowFreq, double highFreq, double gain,
                uint32_t seed);
// A voiced cry: a glottal pulse gliding from pitch0 to pitch1 through
// formants moving from vowel a to vowel b (F1, F2, F3 in Hz each).
struct Vowel {
    double f1, f2, f3;
};
void addVoice(Mono& out, double at, double length, double pitch0, double pitch1, Vowel a, Vowel b, double gain,
              uint32_t seed);

// Removes DC and rumble, ramps the first and last milliseconds to silence,
// trims trailing silence and scales the peak to `peak`.
void finish(Mono& sound, float peak);

// One row of the game's sample table: archive name, sound group, and the
// recipe that draws it.
struct SampleSpec {
    const char* file;
    int group;
};
const std::vector<SampleSpec>& sampleTable();
// Renders row i of the sample table (mono, kRate).
Mono renderSample(size_t index);

// The music: a stereo groove whose loop section [kLoopStart, kLoopEnd) in
// sample frames is a whole number of bars and continues seamlessly from its
// end to its start. Interleaved left/right floats, kMusicFrames frames.
constexpr int kLoopStart = 508032;
constexpr int kLoopEnd = 3043432;
constexpr int kLoopBars = 28;
extern const int kMusicFrames;
std::vector<float> renderMusic();

// Encodes PCM (interleaved, 1 or 2 channels) as CBR MP3 at kRate with a
// LAME info tag, so gapless decoders return exactly the frames given.
bool writeMp3(const std::string& path, const std::vector<float>& pcm, int channels, int kbps);

}  // namespace synth
