// The state the mixer's two files share: Mixer.cpp (channels, the mix and
// the calls of Mixer.h) and Mp3Decoder.cpp (MP3s decoded into samples, and
// the decoder thread). Internal to the sound module; the game includes only
// Mixer.h.
#pragma once

#include "sound/MixCodes.h"

#include <SDL.h>
#include <mpg123.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct MixSample {
    // Interleaved, `channels` values per frame, room for `capacity` frames.
    // Replaced (when the decoder needs more room) only under the audio lock.
    std::unique_ptr<int16_t[]> pcm;
    size_t capacity = 0;
    int channels = 0;      // 1 or 2
    int frames = INT_MAX;  // at the mix rate; unknown (INT_MAX) while decoding
    // Frames the mix may read. Grows while the decoder thread runs; the
    // frames below it are never written again.
    std::atomic<int> ready{0};
    std::atomic<int> status{MIX_DECODE_DONE};
    int failCode = MIX_ERR_NONE;              // why the decode failed
    mutable std::atomic<bool> wanted{false};  // needed now: the decoder takes it first
    double rateScale = 1.0;                   // mix-rate frames per file frame
    bool looping = false;
    int loopStart = 0;           // frames at the mix rate: the loop plays
    int loopEnd = INT_MAX;       // [loopStart, loopEnd), then jumps back
    bool loopRequested = false;  // loop points set while decoding, checked at its end
    int volume = 255;
    int pan = 128;
    int priority = 128;
};

namespace mixer {

constexpr int kMaxChannels = 64;
constexpr int kDeviceFrames = 1024;  // about 23 ms at 44.1 kHz
constexpr int kUnity = 65536;        // gain of a channel at volume 255, centre pan
constexpr int32_t kHalf = 32768;     // rounds the Q16 product to the nearest value

struct Channel {
    const MixSample* sample = nullptr;  // null when the channel is free
    int pos = 0;                        // next frame to mix
    int volume = 255;
    int pan = 128;
    int priority = 0;
    uint64_t started = 0;  // start order, to take the oldest of equals
    int32_t gainLeft = 0;  // Q16, from volume and pan
    int32_t gainRight = 0;
};

struct Decoder;

// Everything the layer keeps. `channels` and the samples they point to are
// shared with the audio callback and change only under the audio lock
// (SDL_LockAudio, or `offlineLock` without a device).
struct MixerState {
    bool initialised = false;
    bool device = false;
    int rate = 0;
    int numChannels = 0;
    Channel channels[kMaxChannels];
    uint64_t startCounter = 0;
    std::vector<int32_t> accum;       // the callback's scratch, sized at init
    std::vector<MixSample*> samples;  // every loaded sample, freed by mixClose
    int error = MIX_ERR_NONE;

    // Without a device: the audio lock, and the signal of newly decoded
    // frames that mixRender waits for. `rendering` is mixRender's hold on it.
    std::mutex offlineLock;
    std::condition_variable decodedMore;
    std::unique_lock<std::mutex>* rendering = nullptr;

    // The decoder thread and its queue. `decodeDone` is signalled under
    // `jobLock` whenever a sample's decode ends.
    std::thread decoderThread;
    std::mutex jobLock;
    std::condition_variable jobsChanged;
    std::condition_variable decodeDone;
    std::vector<Decoder*> jobs;
    bool stopDecoder = false;

    mpg123_handle* probeHandle = nullptr;  // the load calls', main thread only
};

extern MixerState gMixer;

// Note why a call failed (mixGetError), with the failed call's result.
int fail(int code);
MixSample* failSample(int code);

class AudioLock {
public:
    AudioLock() {
        if (gMixer.device) {
            SDL_LockAudio();
        } else {
            gMixer.offlineLock.lock();
        }
    }
    ~AudioLock() {
        if (gMixer.device) {
            SDL_UnlockAudio();
        } else {
            gMixer.offlineLock.unlock();
        }
    }
    AudioLock(const AudioLock&) = delete;
    AudioLock& operator=(const AudioLock&) = delete;
};

}  // namespace mixer
