// Every sound of the archive decodes as the game's sound layer decodes it
// (libmpg123, gapless) to 44.1 kHz audio that is audible, short where it
// should be and free of clicks at its ends; the music is long enough and its
// loop points land on the loop section of the composition.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ArchiveFixture.h"
#include "Mp3Decode.h"
#include "Synth.h"

namespace {

content::DecodedAudio decodeEntry(const std::string& name) {
    const std::vector<unsigned char> bytes = contenttest::readEntry(name);
    content::DecodedAudio audio;
    EXPECT_FALSE(bytes.empty()) << name;
    if (!bytes.empty()) {
        EXPECT_TRUE(content::decodeMp3(bytes.data(), bytes.size(), audio)) << name;
    }
    return audio;
}

// First channel, as floats in [-1, 1].
std::vector<float> channel0(const content::DecodedAudio& audio) {
    std::vector<float> out(audio.frames());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = audio.samples[i * size_t(audio.channels)] / 32768.0f;
    return out;
}

TEST(ContentSounds, ImpactSamplesAreShortAudibleAndClickFree) {
    for (const std::string& name : contenttest::kSampleNames) {
        const content::DecodedAudio audio = decodeEntry(name);
        ASSERT_GT(audio.frames(), 0u) << name;
        EXPECT_EQ(audio.rate, 44100) << name;
        const std::vector<float> s = channel0(audio);
        EXPECT_LT(s.size(), size_t(audio.rate)) << name << " lasts a second or more";
        EXPECT_GT(s.size(), size_t(audio.rate / 20)) << name << " is too short to hear";
        float peak = 0;
        double energy = 0;
        for (float v : s) {
            peak = std::max(peak, std::fabs(v));
            energy += double(v) * v;
        }
        EXPECT_GT(peak, 0.5f) << name << " is too quiet";
        EXPECT_GT(std::sqrt(energy / double(s.size())), 0.02) << name << " is nearly silent";
        // Punchy: the loudest moment comes early.
        const size_t loudest =
            size_t(std::max_element(s.begin(), s.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
                   s.begin());
        EXPECT_LT(loudest, size_t(audio.rate / 5)) << name;
        // No click: both ends start from and return to silence.
        EXPECT_LT(std::fabs(s.front()), 0.02f) << name;
        EXPECT_LT(std::fabs(s.back()), 0.02f) << name;
    }
}

// Lag (in frames, within +-range) at which b best matches a around the given
// centres, by normalised cross-correlation of a 100 ms window; corr gets the
// match's correlation coefficient.
long bestLag(const std::vector<float>& a, size_t aCentre, const std::vector<float>& b, size_t bCentre, long range,
             double& corr) {
    const long half = 2205;
    long best = 0;
    corr = -2;
    for (long lag = -range; lag <= range; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (long i = -half; i < half; ++i) {
            const double x = a[size_t(long(aCentre) + i)], y = b[size_t(long(bCentre) + i + lag)];
            ab += x * y;
            aa += x * x;
            bb += y * y;
        }
        const double c = ab / std::sqrt(aa * bb + 1e-30);
        if (c > corr) {
            corr = c;
            best = lag;
        }
    }
    return best;
}

// The music as the game decodes it, decoded once per test program.
const content::DecodedAudio& decodedMusic() {
    static const content::DecodedAudio music = decodeEntry(contenttest::kMusicName);
    return music;
}

TEST(ContentMusic, IsStereoAt44100AndRunsPastTheLoopEnd) {
    const content::DecodedAudio& decoded = decodedMusic();
    EXPECT_EQ(decoded.rate, 44100);
    EXPECT_EQ(decoded.channels, 2);
    EXPECT_GE(decoded.frames(), size_t(synth::kLoopEnd) + 4410) << "the loop end must lie inside the track";
}

TEST(ContentMusic, LoopPointsLandOnTheLoopSectionWithin10ms) {
    ASSERT_GE(decodedMusic().frames(), size_t(synth::kLoopEnd) + 4410);
    const std::vector<float> music = channel0(decodedMusic());
    // The composition before encoding, left channel.
    const std::vector<float> pcm = synth::renderMusic();
    std::vector<float> reference(pcm.size() / 2);
    for (size_t i = 0; i < reference.size(); ++i)
        reference[i] = pcm[2 * i];
    // Where the decoder puts the composition's frames: encoder delay and
    // padding must not move the loop points by more than 10 ms (441 frames).
    for (const size_t point : {size_t(synth::kLoopStart), size_t(synth::kLoopEnd)}) {
        double corr = 0;
        const long lag = bestLag(reference, point, music, point, 1500, corr);
        EXPECT_LE(std::labs(lag), 441) << "at frame " << point;
        EXPECT_GT(corr, 0.95) << "at frame " << point;
    }
}

TEST(ContentMusic, JumpingFromLoopEndToLoopStartHasNoSeam) {
    ASSERT_GE(decodedMusic().frames(), size_t(synth::kLoopEnd) + 4410);
    const std::vector<float> music = channel0(decodedMusic());
    // What plays after the jump must be what would have followed the loop
    // end: the same waveform, not shifted.
    double corr = 0;
    const long lag = bestLag(music, size_t(synth::kLoopEnd) + 2205, music, size_t(synth::kLoopStart) + 2205, 200, corr);
    EXPECT_EQ(lag, 0);
    EXPECT_GT(corr, 0.99);
    // And no step at the jump itself: the first frame after it is close to
    // the frame that really follows the loop end.
    EXPECT_LT(std::fabs(music[size_t(synth::kLoopStart)] - music[size_t(synth::kLoopEnd)]), 0.05f);
}

}  // namespace
