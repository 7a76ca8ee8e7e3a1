// sound_startup_profile: where initSound's time goes, step by step, with a
// real (dummy) audio device: opening SDL audio, each archive read, each
// decode, wall clock and CPU of the calling thread; decoding whole in the
// load call, or progressively (what initSound does: the load call decodes
// the start, the layer's decoder thread the rest).
//
//   cd build-NAME/bin && SDL_AUDIODRIVER=dummy ./sound_startup_profile [archive [progressive]]

#include "sound/Mixer.h"
#include "sound/Sound.h"

#include "archive/Archive.h"

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Profiles the sound layer's start-up step by step: it opens the archive, opens the mixer with an
// audio device, then reads and loads each impact sample and the music, timing wall clock and the
// calling thread's CPU around each step. The load calls decode each sample whole unless a second
// argument asks for progressive decoding. Afterwards it waits until every sample is decoded and
// times mixClose. Only the music row is printed on its own; the other rows go into the totals.
double wallMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Counts only the calling thread, so decoding done on other threads shows in wall time but not in
// these CPU figures.
double cpuMs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "vortenhalsko.dat";
    double w = wallMs(), c = cpuMs();
    std::unique_ptr<CFLArchive> archive(CFLArchive::open(path));
    if (!archive) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    std::printf("%-28s %8.2f ms wall %8.2f ms cpu\n", "archive open", wallMs() - w, cpuMs() - c);

    w = wallMs(), c = cpuMs();
    const int ok = mixInit(44100, 24, 0);
    std::printf("%-28s %8.2f ms wall %8.2f ms cpu (%s)\n", "mixInit (SDL audio open)", wallMs() - w, cpuMs() - c,
                ok ? "device" : "no device");
    // Having no device is not reported as a failure: the program exits with 0 before loading
    // anything.
    if (!ok)
        return 0;

    // Any second argument turns progressive mode on, whatever its text.
    const bool progressive = argc > 2;
    const double allStart = wallMs();
    std::vector<MixSample*> loaded;
    double readWall = 0, readCpu = 0, decWall = 0, decCpu = 0;
    // The row one past the impact samples is the music, which loads looping; the impact samples
    // load to play once.
    for (int row = 0; row <= kImpactSampleCount; ++row) {
        const bool music = row == kImpactSampleCount;
        const char* name = music ? kMusicFile : kImpactSamples[row].file;
        w = wallMs(), c = cpuMs();
        int32_t size = 0;
        unsigned char* data = archive->getFile(name, size);
        const double rw = wallMs() - w, rc = cpuMs() - c;
        w = wallMs(), c = cpuMs();
        const unsigned mode =
            MIX_LOADMEMORY | (music ? MIX_LOOP_NORMAL : MIX_LOOP_OFF) | (progressive ? MIX_DECODE_PROGRESSIVE : 0);
        MixSample* s = mixSampleLoad(reinterpret_cast<const char*>(data), mode, 0, size);
        const double dw = wallMs() - w, dc = cpuMs() - c;
        loaded.push_back(s);
        // Progressive loads print -1 frames instead of asking for a length.
        const int frames = progressive ? -1 : mixSampleGetLength(s);
        delete[] data;
        readWall += rw, readCpu += rc, decWall += dw, decCpu += dc;
        if (music) {
            std::printf("%-28s read %6.2f/%6.2f  decode %6.2f/%6.2f ms wall/cpu, %d bytes, %d frames\n", name, rw, rc,
                        dw, dc, size, frames);
        }
    }
    std::printf("%-28s %8.2f ms wall %8.2f ms cpu\n", "archive reads, all 49", readWall, readCpu);
    std::printf("%-28s %8.2f ms wall %8.2f ms cpu   (%s)\n", "load calls, all 49", decWall, decCpu,
                progressive ? "progressive: the start only" : "each decoded whole");
    // Waiting on each sample makes the next time, counted from allStart, include the reads, the
    // load calls and any decoding still left.
    for (MixSample* s : loaded)
        mixSampleWaitDecoded(s);
    std::printf("%-28s %8.2f ms wall\n", "until all decoded", wallMs() - allStart);
    w = wallMs(), c = cpuMs();
    mixClose();
    std::printf("%-28s %8.2f ms wall %8.2f ms cpu\n", "mixClose", wallMs() - w, cpuMs() - c);
    return 0;
}
