// Cost of the sound layer: the mix of a full channel set against a plain
// copy of the same frames, and the start-up decode of every sample.
//
//   build-NAME/bin/sound_bench [archive]      (default: the built data archive)
//
// Mixing: one iteration renders one second of audio, so its time divided by
// one second is the share of one core the mix takes.

#include "sound/Mixer.h"
#include "sound/Sound.h"

#include "archive/Archive.h"

#include "Mp3Fixture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kOneSecond = kRate;
std::string gArchivePath = VK_DATA_ARCHIVE;

MixSample* loadMp3(const std::vector<unsigned char>& mp3, unsigned loop) {
    return mixSampleLoad(reinterpret_cast<const char*>(mp3.data()), MIX_LOADMEMORY | loop, 0,
                         static_cast<int>(mp3.size()));
}

void BM_Mix24Channels(benchmark::State& state) {
    mixInit(kRate, 24, MIX_INIT_NODEVICE);
    // Half mono, half stereo, all looping so every channel mixes every frame.
    const auto mono = encodeMp3(makeTone(kOneSecond, 1, 300, kRate, 6000), 1, kRate);
    const auto stereo = encodeMp3(makeTone(kOneSecond / 2, 2, 500, kRate, 6000), 2, kRate);
    MixSample* a = loadMp3(mono, MIX_LOOP_NORMAL);
    MixSample* b = loadMp3(stereo, MIX_LOOP_NORMAL);
    for (int i = 0; i < 24; ++i)
        mixSetVolume(mixPlaySound(MIX_FREE, i % 2 ? a : b), 100 + 6 * i);
    std::vector<int16_t> out(2 * kOneSecond);
    for (auto _ : state) {
        mixRender(out.data(), kOneSecond);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["channels"] = mixGetChannelsPlaying();
    mixClose();
}
BENCHMARK(BM_Mix24Channels)->Unit(benchmark::kMillisecond);

// The floor: copying one second of stereo frames, one value at a time.
void BM_CopyOneSecond(benchmark::State& state) {
    std::vector<int16_t> in(2 * kOneSecond), out(2 * kOneSecond);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<int16_t>(i * 7);
    for (auto _ : state) {
        const int16_t* src = in.data();
        int16_t* dst = out.data();
        benchmark::DoNotOptimize(src);
        for (int i = 0; i < 2 * kOneSecond; ++i)
            dst[i] = src[i];
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyOneSecond)->Unit(benchmark::kMillisecond);

// The files initSound decodes, read once from an archive.
struct SampleFiles {
    std::vector<std::vector<unsigned char>> files;
    std::string source;
};

const SampleFiles& archiveFiles() {
    static SampleFiles set = [] {
        SampleFiles s;
        std::unique_ptr<CFLArchive> archive(CFLArchive::open(gArchivePath.c_str()));
        if (!archive)
            return s;
        for (int row = 0; row <= kImpactSampleCount; ++row) {
            const char* name = row < kImpactSampleCount ? kImpactSamples[row].file : kMusicFile;
            int32_t size = 0;
            unsigned char* data = archive->getFile(name, size);
            if (!data || size <= 0) {
                delete[] data;
                return SampleFiles();
            }
            s.files.emplace_back(data, data + size);
            delete[] data;
        }
        s.source = gArchivePath;
        return s;
    }();
    return set;
}

// A stand-in of the same shape: 48 half-second mono hits and a stereo track
// as long as the music's loop end (69 s).
const SampleFiles& standInFiles() {
    static SampleFiles set = [] {
        SampleFiles s;
        for (int row = 0; row < kImpactSampleCount; ++row) {
            s.files.push_back(encodeMp3(makeTone(kRate / 2, 1, 200 + 13 * row, kRate, 8000), 1, kRate));
        }
        s.files.push_back(encodeMp3(makeTone(kMusicLoopEnd + 1, 2, 330, kRate, 8000), 2, kRate));
        s.source = "stand-in";
        return s;
    }();
    return set;
}

void decodeAll(benchmark::State& state, const SampleFiles& set) {
    if (set.files.empty()) {
        state.SkipWithError(("no readable sample set in " + gArchivePath).c_str());
        return;
    }
    mixInit(kRate, 24, MIX_INIT_NODEVICE);
    double frames = 0;
    for (auto _ : state) {
        std::vector<MixSample*> loaded;
        for (size_t i = 0; i < set.files.size(); ++i) {
            loaded.push_back(loadMp3(set.files[i], i + 1 < set.files.size() ? MIX_LOOP_OFF : MIX_LOOP_NORMAL));
        }
        frames = 0;
        for (MixSample* s : loaded) {
            frames += mixSampleGetLength(s);
            mixSampleFree(s);
        }
    }
    state.counters["seconds_of_audio"] = frames / kRate;
    mixClose();
}

void BM_DecodeAllSamples_Archive(benchmark::State& state) {
    decodeAll(state, archiveFiles());
}
BENCHMARK(BM_DecodeAllSamples_Archive)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DecodeAllSamples_StandIn(benchmark::State& state) {
    decodeAll(state, standInFiles());
}
BENCHMARK(BM_DecodeAllSamples_StandIn)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc > 1)
        gArchivePath = argv[1];
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
