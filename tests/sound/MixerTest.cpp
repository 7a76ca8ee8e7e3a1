// The sound layer: decoding, volume, loops, channel allocation and the mix,
// rendered offline (mixRender) or through SDL's disk audio driver.

#include "sound/Mixer.h"

#include "Mp3Fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The mix rate for every init here, and the default rate of the test tones.
constexpr int kRate = 44100;

std::string tempPath(const char* name) {
    // The process id in the name keeps two runs of the test binary at once from sharing a file.
    return std::string(::testing::TempDir()) + "mixer_" + std::to_string(getpid()) + "_" + name;
}

// Inits 24 channels with MIX_INIT_NODEVICE, so no audio device is opened. Output comes only from
// explicit mixRender calls, and each test closes the layer again.
class OfflineMixer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mixInit(kRate, 24, MIX_INIT_NODEVICE)); }
    void TearDown() override { mixClose(); }

    static MixSample* loadTone(int frames, int channels, unsigned loop = MIX_LOOP_OFF, double hz = 441.0,
                               int rate = kRate, double amplitude = 12000.0) {
        // Builds a sine tone, encodes it to MP3 and loads it from memory. The loop flag is ORed
        // into the load flags, the third argument is an offset of 0 and the last is the byte
        // length. The result is null when the load fails.
        const auto mp3 = encodeMp3(makeTone(frames, channels, hz, rate, amplitude), channels, rate);
        return mixSampleLoad(reinterpret_cast<const char*>(mp3.data()), MIX_LOADMEMORY | loop, 0,
                             static_cast<int>(mp3.size()));
    }

    static std::vector<int16_t> render(int frames, int chunk = 4096) {
        // Interleaved stereo: two int16 values per frame, left first.
        std::vector<int16_t> out(2 * static_cast<size_t>(frames));
        for (int done = 0; done < frames; done += chunk) {
            // The last chunk may be short. For example, 4100 frames in chunks of 4096 render 4096
            // frames and then 4.
            const int n = std::min(chunk, frames - done);
            EXPECT_TRUE(mixRender(out.data() + 2 * done, n));
        }
        return out;
    }
};

TEST_F(OfflineMixer, DecodesToTheEncodedLengthAndLayout) {
    struct Case {
        int frames, channels, rate, expectedFrames;
    };
    // Resampled lengths scale with the rate. 11025 frames at 22050 Hz are half a second, so 22050
    // frames at 44100 Hz. 8000 frames at 16000 Hz are also half a second, so again 22050. The
    // channel count stays as encoded.
    const Case cases[] = {
        {4410, 1, kRate, 4410},
        {5000, 2, kRate, 5000},
        {11025, 1, 22050, 22050},  // resampled to the mix rate
        {8000, 2, 16000, 22050},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.channels << " ch, " << c.rate << " Hz");
        MixSample* s = loadTone(c.frames, c.channels, MIX_LOOP_OFF, 441.0, c.rate);
        ASSERT_NE(s, nullptr) << mixGetError();
        int frames = 0, channels = 0;
        const int16_t* pcm = mixSampleGetData(s, &frames, &channels);
        // Allows one frame of difference for rounding in the resampled cases.
        EXPECT_NEAR(frames, c.expectedFrames, 1);
        EXPECT_EQ(channels, c.channels);
        // A lossy codec, but the tone's level must survive: RMS of a sine is A/sqrt 2.
        double sum = 0;
        // Only the middle half of the frames is measured, away from the edges. The loop runs over
        // interleaved values, and the divisor is their count. For amplitude 12000 the expected RMS
        // is about 8485.
        for (int i = frames / 4 * channels; i < frames * 3 / 4 * channels; ++i)
            sum += double(pcm[i]) * pcm[i];
        const double rms = std::sqrt(sum / (frames / 2 * channels));
        EXPECT_NEAR(rms, 12000.0 / std::sqrt(2.0), 600.0);
    }
}

TEST_F(OfflineMixer, RejectsDataThatIsNotAudio) {
    const std::string text(5000, 'x');
    const std::vector<char> zeros(5000, 0);
    struct Case {
        const char* what;
        const char* data;
        int length;
        int error;
    };
    // Text and zeros decode as nothing and give MIX_ERR_FORMAT. A zero length with a valid pointer
    // gives MIX_ERR_FILE instead.
    const Case cases[] = {
        {"text", text.data(), static_cast<int>(text.size()), MIX_ERR_FORMAT},
        {"zeros", zeros.data(), static_cast<int>(zeros.size()), MIX_ERR_FORMAT},
        {"empty", text.data(), 0, MIX_ERR_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mixSampleLoad(c.data, MIX_LOADMEMORY | MIX_LOOP_OFF, 0, c.length), nullptr);
        EXPECT_EQ(mixGetError(), c.error);
    }
    // A real MP3 cut to its first 300 bytes holds no whole audio frame.
    const auto mp3 = encodeMp3(makeTone(4410, 1, 441, kRate, 8000), 1, kRate);
    // Only the null result is checked here, not which error code is set.
    EXPECT_EQ(mixSampleLoad(reinterpret_cast<const char*>(mp3.data()), MIX_LOADMEMORY, 0, 300), nullptr);
}

TEST_F(OfflineMixer, LoadsByFileNameFromAnOffset) {
    const auto mp3 = encodeMp3(makeTone(3000, 2, 441, kRate, 8000), 2, kRate);
    // 100 filler bytes of 0xAB come before the MP3, so the load only works if it really starts at
    // the offset.
    std::vector<unsigned char> withHeader(100 + mp3.size(), 0xAB);
    std::copy(mp3.begin(), mp3.end(), withHeader.begin() + 100);
    const std::string path = tempPath("file.mp3");
    ASSERT_TRUE(writeBytes(path, withHeader));
    // Without MIX_LOADMEMORY the first argument is a file name. With length 0 the load still
    // yields all 3000 frames.
    MixSample* s = mixSampleLoad(path.c_str(), MIX_LOOP_OFF, 100, 0);
    ASSERT_NE(s, nullptr) << mixGetError();
    EXPECT_EQ(mixSampleGetLength(s), 3000);
    std::remove(path.c_str());

    // Once the file is removed, the same path fails with MIX_ERR_FILE.
    EXPECT_EQ(mixSampleLoad(path.c_str(), MIX_LOOP_OFF, 0, 0), nullptr);
    EXPECT_EQ(mixGetError(), MIX_ERR_FILE);
}

// Expected output of one mono frame at a channel volume (255 is the decoded
// value itself, lower volumes scale linearly).
void expectScaled(const std::vector<int16_t>& out, const int16_t* pcm, int frames, int volume) {
    for (int f = 0; f < frames; ++f) {
        // The tolerance of 1 allows for rounding. For example, a decoded value of 1000 at volume
        // 127 should come out near 498.04, so 498 passes.
        const double want = pcm[f] * volume / 255.0;
        ASSERT_NEAR(out[2 * f], want, 1.0) << "frame " << f << " volume " << volume;
        ASSERT_EQ(out[2 * f], out[2 * f + 1]) << "centre pan keeps both sides equal, frame " << f;
        if (volume == 255) {
            ASSERT_EQ(out[2 * f], pcm[f]) << "frame " << f;
        }
    }
}

// Each volume plays the mono tone again on a free channel. Rendering frames + 100 in chunks of 999
// puts the sample's end inside a chunk, not on a chunk boundary. Volume 0 must give all zeros.
TEST_F(OfflineMixer, PlaysASampleAtItsChannelVolume) {
    MixSample* s = loadTone(4000, 1);
    ASSERT_NE(s, nullptr);
    int frames = 0;
    const int16_t* pcm = mixSampleGetData(s, &frames, nullptr);
    for (int volume : {255, 127, 64, 0}) {
        SCOPED_TRACE(volume);
        const int ch = mixPlaySound(MIX_FREE, s);
        ASSERT_GE(ch, 0);
        ASSERT_TRUE(mixSetVolume(ch, volume));
        EXPECT_EQ(mixGetVolume(ch), volume);
        const auto out = render(frames + 100, 999);
        expectScaled(out, pcm, frames, volume);
        for (int f = frames; f < frames + 100; ++f)
            ASSERT_EQ(out[2 * f], 0) << "silence after the end";
        EXPECT_FALSE(mixIsPlaying(ch)) << "a one-shot frees its channel at its end";
    }
}

TEST_F(OfflineMixer, PanMovesTheSoundBetweenTheSides) {
    MixSample* s = loadTone(2000, 1);
    ASSERT_NE(s, nullptr);
    const int16_t* pcm = mixSampleGetData(s, nullptr, nullptr);
    // Centre pan 128 keeps both sides at full level rather than halving them. Pan 64 leaves the
    // left at full level and the right at half, and 0 and 255 put the sound fully to one side.
    const struct {
        int pan;
        double left, right;
    } cases[] = {
        {0, 1.0, 0.0},
        {255, 0.0, 1.0},
        {128, 1.0, 1.0},
        {64, 1.0, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pan);
        // The arguments after the sample are rate, volume, pan and priority, as used throughout
        // this file. Only pan is given a value here; the others are -1.
        ASSERT_TRUE(mixSampleSetDefaults(s, -1, -1, c.pan, -1));
        ASSERT_GE(mixPlaySound(MIX_FREE, s), 0);
        const auto out = render(2000);
        for (int f = 0; f < 2000; ++f) {
            ASSERT_NEAR(out[2 * f], pcm[f] * c.left, 1.0) << f;
            ASSERT_NEAR(out[2 * f + 1], pcm[f] * c.right, 1.0) << f;
        }
    }
    // 256 is past the 0 to 255 pan range, and a default rate other than the mix rate is refused.
    EXPECT_FALSE(mixSampleSetDefaults(s, -1, -1, 256, -1));
    EXPECT_FALSE(mixSampleSetDefaults(s, 22050, -1, -1, -1)) << "no playback rate other than the mix rate";
}

TEST_F(OfflineMixer, LoopingSampleRepeatsItsLoopSectionSampleExact) {
    MixSample* s = loadTone(4000, 2, MIX_LOOP_NORMAL, 300.0);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(mixSampleSetLoopPoints(s, 1000, 3000));
    int frames = 0;
    const int16_t* pcm = mixSampleGetData(s, &frames, nullptr);
    ASSERT_EQ(frames, 4000);

    const int ch = mixPlaySound(MIX_FREE, s);
    ASSERT_GE(ch, 0);
    // 3000 frames straight, two full loops of 2000 and 777 more: 7777 frames. The end point is
    // exclusive, so frame 2999 is followed by frame 1000.
    const int total = 3000 + 2 * 2000 + 777;
    const auto out = render(total, 613);  // chunks that straddle the loop end
    for (int k = 0; k < total; ++k) {
        // For example, k = 5000 gives 1000 + 2000 % 2000 = 1000, the second start of the loop. The
        // final position is 1000 + 4777 % 2000 = 1777.
        const int src = k < 3000 ? k : 1000 + (k - 3000) % 2000;
        ASSERT_EQ(out[2 * k], pcm[2 * src]) << "output frame " << k;
        ASSERT_EQ(out[2 * k + 1], pcm[2 * src + 1]) << "output frame " << k;
    }
    EXPECT_TRUE(mixIsPlaying(ch));
    EXPECT_EQ(mixGetPosition(ch), 1000 + (total - 3000) % 2000);
}

TEST_F(OfflineMixer, LoopPointsAreCheckedAndClamped) {
    MixSample* s = loadTone(4000, 1, MIX_LOOP_NORMAL);
    ASSERT_NE(s, nullptr);
    // A loop of zero length is refused, as are a start past the end and a negative start. The
    // error code checked is the one left by the last refusal.
    EXPECT_FALSE(mixSampleSetLoopPoints(s, 3000, 3000));
    EXPECT_FALSE(mixSampleSetLoopPoints(s, 5000, 9000)) << "start past the end";
    EXPECT_FALSE(mixSampleSetLoopPoints(s, -1, 100));
    EXPECT_EQ(mixGetError(), MIX_ERR_INVALID_PARAM);
    ASSERT_TRUE(mixSampleSetLoopPoints(s, 3500, 1000000)) << "an end past the sample is clamped";
    int start = 0, end = 0;
    ASSERT_TRUE(mixSampleGetLoopPoints(s, &start, &end));
    EXPECT_EQ(start, 3500);
    EXPECT_EQ(end, 4000);
    const int16_t* pcm = mixSampleGetData(s, nullptr, nullptr);
    mixPlaySound(MIX_FREE, s);
    // After the 4000 straight frames, playback returns to 3500, and 500 frames make exactly one
    // loop.
    const auto out = render(4000 + 500);
    for (int k = 4000; k < 4500; ++k)
        ASSERT_EQ(out[2 * k], pcm[3500 + (k - 4000)]) << k;
}

// Loop points are given in the file's own frames at 22050 Hz and read back in mix frames, so they
// double: 1000 becomes 2000 and 5000 becomes 10000.
TEST_F(OfflineMixer, LoopPointsOfAResampledSampleFollowItsFileFrames) {
    MixSample* s = loadTone(11025, 1, MIX_LOOP_NORMAL, 441.0, 22050);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(mixSampleSetLoopPoints(s, 1000, 5000));
    int start = 0, end = 0;
    ASSERT_TRUE(mixSampleGetLoopPoints(s, &start, &end));
    EXPECT_EQ(start, 2000);
    EXPECT_EQ(end, 10000);
}

TEST_F(OfflineMixer, StoppingFreesTheChannel) {
    MixSample* s = loadTone(4000, 1);
    const int ch = mixPlaySound(MIX_FREE, s);
    ASSERT_GE(ch, 0);
    EXPECT_EQ(mixGetCurrentSample(ch), s);
    EXPECT_TRUE(mixStopSound(ch));
    EXPECT_FALSE(mixIsPlaying(ch));
    EXPECT_EQ(mixGetChannelsPlaying(), 0);
    // A stopped channel adds nothing, so the whole render is silent.
    const auto out = render(100);
    for (int16_t v : out)
        ASSERT_EQ(v, 0);
    EXPECT_EQ(mixPlaySound(MIX_FREE, s), ch) << "the freed channel is the first free one again";
}

TEST_F(OfflineMixer, AFullChannelSetGivesWayOnlyToHigherPriority) {
    // The effect lasts a second and no rendering happens in this test, so all 24 copies stay on
    // their channels. The priorities are effect 100, important 255 with a default volume of 200,
    // and minor 50.
    MixSample* effect = loadTone(44100, 1);
    MixSample* important = loadTone(4410, 1);
    MixSample* minor = loadTone(4410, 1);
    ASSERT_TRUE(effect && important && minor);
    ASSERT_TRUE(mixSampleSetDefaults(effect, -1, -1, -1, 100));
    ASSERT_TRUE(mixSampleSetDefaults(important, -1, 200, -1, 255));
    ASSERT_TRUE(mixSampleSetDefaults(minor, -1, -1, -1, 50));

    // With all channels free, each play takes the lowest free channel, so they fill 0 to 23 in
    // order.
    for (int i = 0; i < 24; ++i)
        ASSERT_EQ(mixPlaySound(MIX_FREE, effect), i);
    EXPECT_EQ(mixGetChannelsPlaying(), 24);
    EXPECT_EQ(mixPlaySound(MIX_FREE, effect), -1) << "equal priority does not take a channel";
    EXPECT_EQ(mixGetError(), MIX_ERR_CHANNEL_ALLOC);
    EXPECT_EQ(mixPlaySound(MIX_FREE, minor), -1);
    EXPECT_EQ(mixGetChannelsPlaying(), 24);

    // Make channel 7 the least important; a higher-priority sound takes it.
    ASSERT_TRUE(mixPlaySound(7, minor) == 7);
    // Minor on channel 7 is now the lowest priority playing, so the important sound takes that
    // channel.
    const int taken = mixPlaySound(MIX_FREE, important);
    EXPECT_EQ(taken, 7);
    EXPECT_EQ(mixGetCurrentSample(7), important);
    EXPECT_EQ(mixGetVolume(7), 200) << "the sample's default volume";
    EXPECT_EQ(mixGetChannelsPlaying(), 24);
    // Among equals the oldest gives way: channel 0 started first.
    EXPECT_EQ(mixPlaySound(MIX_FREE, important), 0);
}

// The sum is limited with a soft knee: what stays under three quarters of full
// scale passes exactly, louder sums bend smoothly and monotonically, and no
// pile of loud channels ever reaches full scale or wraps.
TEST_F(OfflineMixer, MixLimitsLoudSumsBelowFullScale) {
    MixSample* loud = loadTone(4000, 1, MIX_LOOP_OFF, 441.0, kRate, 30000.0);
    ASSERT_NE(loud, nullptr);
    const int16_t* pcm = mixSampleGetData(loud, nullptr, nullptr);
    // Each round adds its channels to a mixer left empty by the last round, because rendering past
    // the tone's end frees every channel.
    for (int channels : {1, 2, 24}) {
        SCOPED_TRACE(channels);
        for (int c = 0; c < channels; ++c)
            ASSERT_GE(mixPlaySound(MIX_FREE, loud), 0);
        const auto out = render(4100);  // past the end, so every channel frees
        int bent = 0, over = 0;
        std::vector<std::pair<int, int>> curve;  // (sum, output) of the left side
        for (int f = 0; f < 4000; ++f) {
            // Computed in int, so the test's own sum cannot wrap. For example, 24 channels × 30000
            // = 720000. At volume 255 and centre pan each channel adds its decoded value exactly,
            // as expectScaled shows.
            const int sum = channels * pcm[f];
            const int got = out[2 * f];
            ASSERT_LT(got, 32767) << "frame " << f;
            ASSERT_GT(got, -32768) << "frame " << f;
            ASSERT_EQ(got < 0, sum < 0) << "frame " << f << ": the limiter must not flip the sign";
            ASSERT_LE(std::abs(got), std::abs(sum)) << "frame " << f;
            // 24576 is three quarters of 32768. A single tone at amplitude 30000 already passes
            // it, so every round reaches the bent part of the curve.
            if (std::abs(sum) <= 24576) {
                ASSERT_EQ(got, sum) << "frame " << f << ": under the knee the mix is exact";
            } else {
                ++bent;
                ASSERT_GT(std::abs(got), 24576) << "frame " << f;
            }
            over += std::abs(sum) > 32767;
            curve.emplace_back(sum, got);
        }
        // Sorted by input sum: if the outputs never fall in this order, the limiter is monotonic.
        std::sort(curve.begin(), curve.end());
        for (size_t i = 1; i < curve.size(); ++i) {
            ASSERT_GE(curve[i].second, curve[i - 1].second) << "a louder sum never comes out quieter";
        }
        EXPECT_GT(bent, 100) << "the fixture must reach the knee";
        if (channels > 1) {
            EXPECT_GT(over, 100) << "the fixture must go past full scale";
        }
        EXPECT_FALSE(mixIsPlaying(0));
    }
}

TEST_F(OfflineMixer, FreeingASampleStopsItsChannels) {
    MixSample* s = loadTone(4000, 1);
    const int a = mixPlaySound(MIX_FREE, s), b = mixPlaySound(MIX_FREE, s);
    // Both channels play the sample, so freeing it must stop both.
    mixSampleFree(s);
    EXPECT_FALSE(mixIsPlaying(a));
    EXPECT_FALSE(mixIsPlaying(b));
    EXPECT_EQ(mixPlaySound(MIX_FREE, s), -1) << "a freed handle is refused";
    EXPECT_EQ(mixGetError(), MIX_ERR_INVALID_PARAM);
}

// A progressive load decodes the start in the call and the rest on the
// decoder thread; the rendered sound must be the same, frame for frame, as
// from a sample decoded whole, from the first frame on and across every
// block the decoder hands over (and loop points set while it still ran).
TEST_F(OfflineMixer, ProgressiveDecodeMatchesAWholeDecodeFromTheFirstFrame) {
    struct Case {
        int frames, channels;
        unsigned loop;
        int loopStart, loopEnd;
    };
    // A plain one-shot, a stereo loop inside the track, and a loop end past the track's 90000
    // frames that must be clamped once the length is known.
    const Case cases[] = {
        {150000, 1, MIX_LOOP_OFF, 0, 0},
        {200000, 2, MIX_LOOP_NORMAL, 120000, 190000},
        {90000, 2, MIX_LOOP_NORMAL, 30000, 5000000},  // loop end past the track: clamped when known
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.channels << " ch, loop " << c.loop);
        const auto mp3 = encodeMp3(makeTone(c.frames, c.channels, 373.0, kRate, 11000), c.channels, kRate);
        const auto load = [&](unsigned extra) {
            return mixSampleLoad(reinterpret_cast<const char*>(mp3.data()), MIX_LOADMEMORY | c.loop | extra, 0,
                                 static_cast<int>(mp3.size()));
        };
        MixSample* whole = load(0);
        MixSample* progressive = load(MIX_DECODE_PROGRESSIVE);
        ASSERT_NE(whole, nullptr);
        ASSERT_NE(progressive, nullptr);
        const bool looping = c.loop == MIX_LOOP_NORMAL;
        if (looping) {
            // The loop points go on the progressive sample right after loading, while its decoder
            // thread may still be running.
            ASSERT_TRUE(mixSampleSetLoopPoints(progressive, c.loopStart, c.loopEnd));
            ASSERT_TRUE(mixSampleSetLoopPoints(whole, c.loopStart, c.loopEnd));
        }
        const int ch = mixPlaySound(MIX_FREE, progressive);
        ASSERT_GE(ch, 0);
        // The loop end the mixer should report once the length is known. For the last case
        // min(5000000, 90000) = 90000, so total = 90000 + 2 × 60000 + 999 = 210999.
        const int loopEnd = std::min(c.loopEnd, c.frames);
        const int total = looping ? loopEnd + 2 * (loopEnd - c.loopStart) + 999 : c.frames + 999;
        // The render runs before waiting for the decode, so playback reads blocks while the
        // decoder thread is still handing them over.
        const auto out = render(total, 1024);  // the device's buffer size

        // The wait returns 1 when the decode finished and 0 when it failed.
        ASSERT_EQ(mixSampleWaitDecoded(progressive), 1);
        EXPECT_EQ(mixSampleDecodeStatus(progressive), MIX_DECODE_DONE);
        int frames = 0, channels = 0, wholeFrames = 0;
        const int16_t* pcm = mixSampleGetData(whole, &wholeFrames, nullptr);
        const int16_t* got = mixSampleGetData(progressive, &frames, &channels);
        ASSERT_EQ(frames, c.frames);
        ASSERT_EQ(wholeFrames, c.frames);
        ASSERT_EQ(channels, c.channels);
        for (int v = 0; v < frames * channels; ++v)
            ASSERT_EQ(got[v], pcm[v]) << "value " << v;
        int start = -1, end = -1;
        ASSERT_TRUE(mixSampleGetLoopPoints(progressive, &start, &end));
        EXPECT_EQ(start, looping ? c.loopStart : 0);
        EXPECT_EQ(end, looping ? loopEnd : c.frames);

        for (int k = 0; k < total; ++k) {
            int src = k;
            if (looping && k >= loopEnd)
                src = c.loopStart + (k - loopEnd) % (loopEnd - c.loopStart);
            // For mono, channels - 1 is 0, so both sides get the single value; for stereo they get
            // the left and right values. Past the end of a one-shot the output is silence.
            const int left = src < c.frames ? pcm[src * c.channels] : 0;
            const int right = src < c.frames ? pcm[src * c.channels + c.channels - 1] : 0;
            ASSERT_EQ(out[2 * k], left) << "output frame " << k;
            ASSERT_EQ(out[2 * k + 1], right) << "output frame " << k;
        }
        // A looping sample is still playing after the render, and a one-shot has ended 999 frames
        // before the render stops.
        EXPECT_EQ(mixIsPlaying(ch), looping);
        mixSampleFree(whole);
        mixSampleFree(progressive);
    }
}

// Data that stops decoding part-way (here: a mono stream that goes on in
// stereo). Decoded whole, the load fails; progressively, the load succeeds
// and the failure shows once the decoder gets there, keeping what it had.
TEST_F(OfflineMixer, AProgressiveSampleBrokenFurtherInFailsLater) {
    // A mono stream followed by a stereo one, so decoding hits a format change part-way.
    auto mp3 = encodeMp3(makeTone(40000, 1, 500.0, kRate, 9000), 1, kRate);
    const auto tail = encodeMp3(makeTone(40000, 2, 500.0, kRate, 9000), 2, kRate);
    mp3.insert(mp3.end(), tail.begin(), tail.end());
    const auto load = [&](unsigned extra) {
        return mixSampleLoad(reinterpret_cast<const char*>(mp3.data()), MIX_LOADMEMORY | MIX_LOOP_OFF | extra, 0,
                             static_cast<int>(mp3.size()));
    };
    EXPECT_EQ(load(0), nullptr);
    EXPECT_EQ(mixGetError(), MIX_ERR_FORMAT);

    MixSample* s = load(MIX_DECODE_PROGRESSIVE);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(mixSampleWaitDecoded(s), 0);
    EXPECT_EQ(mixGetError(), MIX_ERR_FORMAT);
    EXPECT_EQ(mixSampleDecodeStatus(s), MIX_DECODE_FAILED);
    // What the decoder got out before the change stays (libmpg123 keeps the
    // last frames of the old format back, so not quite all of them).
    const int kept = mixSampleGetLength(s);
    EXPECT_GT(kept, 16384);
    EXPECT_LE(kept, 40000);
    const int ch = mixPlaySound(MIX_FREE, s);
    ASSERT_GE(ch, 0);
    // Ten frames short of what decoded, the channel still plays; twenty frames later, past the
    // end, it has stopped.
    render(kept - 10);
    EXPECT_TRUE(mixIsPlaying(ch));
    render(20);
    EXPECT_FALSE(mixIsPlaying(ch)) << "it plays to the end of what decoded";

    const unsigned char garbage[3000] = {};
    EXPECT_EQ(mixSampleLoad(reinterpret_cast<const char*>(garbage),
                            MIX_LOADMEMORY | MIX_LOOP_OFF | MIX_DECODE_PROGRESSIVE, 0, sizeof garbage),
              nullptr)
        << "data with no decodable start fails in the load call";
    EXPECT_EQ(mixGetError(), MIX_ERR_FORMAT);
}

// Freeing a sample or closing while the decoder thread still works stops
// its decode cleanly (and the layer can start again).
TEST(MixerLifecycle, FreeAndCloseStopADecodeInProgress) {
    // A long stereo track, so the decoder thread still has work left when the sample is freed or
    // the layer closes.
    const auto mp3 = encodeMp3(makeTone(400000, 2, 200.0, kRate, 9000), 2, kRate);
    const auto load = [&](unsigned loop) {
        return mixSampleLoad(reinterpret_cast<const char*>(mp3.data()), MIX_LOADMEMORY | loop | MIX_DECODE_PROGRESSIVE,
                             0, static_cast<int>(mp3.size()));
    };
    // Two rounds, so init after a close with a decode cut off must work again.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(mixInit(kRate, 24, MIX_INIT_NODEVICE));
        MixSample* freed = load(MIX_LOOP_OFF);
        ASSERT_NE(freed, nullptr);
        mixSampleFree(freed);
        // After mixSampleFree the handle is refused, and its status reads MIX_DECODE_FAILED.
        EXPECT_EQ(mixSampleDecodeStatus(freed), MIX_DECODE_FAILED) << "a freed handle is refused";
        MixSample* s = load(MIX_LOOP_NORMAL);
        ASSERT_NE(s, nullptr);
        ASSERT_GE(mixPlaySound(MIX_FREE, s), 0);
        // Closes while s is playing on a channel and its decode may still be running.
        mixClose();
    }
    EXPECT_EQ(mixGetChannelsPlaying(), 0);
}

TEST(MixerLifecycle, EveryCallFailsQuietlyWithoutInit) {
    // Makes sure the layer is closed whatever an earlier test left, so every call below meets the
    // uninitialised state.
    mixClose();
    int16_t out[4];
    EXPECT_EQ(mixSampleLoad("x", MIX_LOOP_OFF, 0, 0), nullptr);
    EXPECT_EQ(mixGetError(), MIX_ERR_UNINITIALISED);
    EXPECT_EQ(mixPlaySound(MIX_FREE, nullptr), -1);
    EXPECT_FALSE(mixSetVolume(0, 100));
    EXPECT_FALSE(mixStopSound(0));
    EXPECT_EQ(mixGetVolume(0), -1);
    EXPECT_FALSE(mixRender(out, 2));
    EXPECT_EQ(mixGetError(), MIX_ERR_UNINITIALISED);
    mixClose();  // twice is harmless
}

TEST(MixerLifecycle, RejectsOutOfRangeSettings) {
    struct Case {
        int rate, channels;
    };
    // Each pair is refused: a zero rate, zero channels, 65 channels or a rate of one million, each
    // with MIX_ERR_INVALID_PARAM.
    for (const Case c : {Case{0, 24}, Case{44100, 0}, Case{44100, 65}, Case{1000000, 24}}) {
        EXPECT_FALSE(mixInit(c.rate, c.channels, MIX_INIT_NODEVICE)) << c.rate << " " << c.channels;
        EXPECT_EQ(mixGetError(), MIX_ERR_INVALID_PARAM);
    }
}

TEST(MixerDevice, InitFailsWithoutAnAudioDevice) {
    // An unknown driver name makes SDL's audio init fail. With flags 0 a real device is wanted, so
    // mixInit returns 0 with MIX_ERR_INIT.
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    EXPECT_EQ(mixInit(kRate, 24, 0), 0);
    EXPECT_EQ(mixGetError(), MIX_ERR_INIT);
    unsetenv("SDL_AUDIODRIVER");
}

// The real path: SDL's audio thread runs the callback and the disk driver
// writes what it produced to a file.
TEST(MixerDevice, DiskDriverRecordsThePlayedSample) {
    const std::string path = tempPath("disk.raw");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
    // The disk driver writes each buffer of mixed output to SDL_DISKAUDIOFILE.
    setenv("SDL_DISKAUDIODELAY", "2", 1);  // ms between buffers: faster than real time
    ASSERT_TRUE(mixInit(kRate, 24, 0)) << mixGetError();

    const auto mp3 = encodeMp3(makeTone(8000, 1, 441, kRate, 12000), 1, kRate);
    MixSample* s = mixSampleLoad(reinterpret_cast<const char*>(mp3.data()), MIX_LOADMEMORY | MIX_LOOP_OFF, 0,
                                 static_cast<int>(mp3.size()));
    ASSERT_NE(s, nullptr);
    // Giving the volume as a default before play, rather than with mixSetVolume after, means the
    // first buffer the audio thread mixes already uses 127.
    ASSERT_TRUE(mixSampleSetDefaults(s, -1, 127, -1, -1));  // so the first buffer already has it
    int frames = 0;
    const int16_t* pcm = mixSampleGetData(s, &frames, nullptr);
    std::vector<int16_t> expected(pcm, pcm + frames);
    ASSERT_GE(mixPlaySound(MIX_FREE, s), 0);

    // Wait until the driver has written the whole sample and some silence.
    struct stat st {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each stereo frame takes 4 bytes, so the wait is for the whole sample plus 20000 frames of
    // silence, or 20 seconds at most.
    while ((stat(path.c_str(), &st) != 0 || st.st_size < 4 * (frames + 20000)) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Closing stops the driver before the file is read, so its size no longer changes.
    mixClose();
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
    unsetenv("SDL_DISKAUDIODELAY");

    std::vector<int16_t> samples;
    {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        // Opening at the end (ios::ate) makes tellg the file size; halving it gives the number of
        // int16 values.
        samples.resize(static_cast<size_t>(in.tellg()) / 2);
        in.seekg(0);
        in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    }
    std::remove(path.c_str());
    ASSERT_GE(samples.size(), 2u * (frames + 20000));

    // The sample starts on a buffer boundary after some silence.
    size_t firstOut = 0, firstExpected = 0;
    while (firstOut < samples.size() / 2 && samples[2 * firstOut] == 0)
        ++firstOut;
    // Integer division drops small values at volume 127. For example, 2 × 127 / 255 = 0 but 3 ×
    // 127 / 255 = 1. So the sample's first audible frame is found in both streams, and their
    // distance gives the frame where playback began.
    while (firstExpected < expected.size() && expected[firstExpected] * 127 / 255 == 0)
        ++firstExpected;
    ASSERT_GE(firstOut, firstExpected);
    const size_t start = firstOut - firstExpected;
    // 1024 frames is taken here as the size of one callback buffer, the same size the progressive
    // test renders with.
    EXPECT_EQ(start % 1024, 0u) << "the sound begins at the start of a callback buffer";
    std::vector<int16_t> played(samples.begin() + 2 * start, samples.end());
    // From that start the output must match the sample at volume 127, followed by silence only.
    expectScaled(played, expected.data(), frames, 127);
    for (size_t f = frames; f < played.size() / 2; ++f)
        ASSERT_EQ(played[2 * f], 0) << "after the end, frame " << f;
}

}  // namespace
