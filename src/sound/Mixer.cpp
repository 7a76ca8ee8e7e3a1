// The software mixer behind Mixer.h: MP3s are decoded whole at load time, so
// the audio callback only adds scaled 16-bit frames and never allocates.

#include "sound/Mixer.h"

#include <SDL.h>
#include <mpg123.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

struct MixSample {
    std::vector<int16_t> pcm;  // interleaved, `channels` values per frame
    int channels = 0;          // 1 or 2
    int frames = 0;            // at the mix rate
    double rateScale = 1.0;    // mix-rate frames per file frame
    bool looping = false;
    int loopStart = 0;         // frames at the mix rate: the loop plays
    int loopEnd = 0;           // [loopStart, loopEnd), then jumps back
    int volume = 255;
    int pan = 128;
    int priority = 128;
};

namespace {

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

// Everything the layer keeps. `channels` and the samples they point to are
// shared with the audio callback and change only under SDL_LockAudio.
struct MixerState {
    bool initialised = false;
    bool device = false;
    int rate = 0;
    int numChannels = 0;
    Channel channels[kMaxChannels];
    uint64_t startCounter = 0;
    std::vector<int32_t> accum;        // the callback's scratch, sized at init
    std::vector<MixSample*> samples;   // every loaded sample, freed by mixClose
    int error = MIX_ERR_NONE;
};

MixerState gMixer;

int fail(int code) {
    gMixer.error = code;
    return 0;
}

MixSample* failSample(int code) {
    gMixer.error = code;
    return nullptr;
}

void computeGains(Channel& ch) {
    // Centre pan keeps both sides at full level; panning turns one side down.
    const int32_t volumeGain = (ch.volume * kUnity + 127) / 255;
    const int32_t leftPan = ch.pan <= 128 ? 256 : (255 - ch.pan) * 256 / 127;
    const int32_t rightPan = ch.pan >= 128 ? 256 : ch.pan * 2;
    ch.gainLeft = volumeGain * leftPan / 256;
    ch.gainRight = volumeGain * rightPan / 256;
}

inline int16_t saturate(int32_t v) {
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Adds frames [from, from + count) of the sample into acc (stereo pairs).
void addFrames(const Channel& ch, int from, int count, int32_t* acc) {
    const int16_t* src = ch.sample->pcm.data();
    const int32_t gl = ch.gainLeft, gr = ch.gainRight;
    if (ch.sample->channels == 1) {
        src += from;
        for (int i = 0; i < count; ++i) {
            const int32_t v = src[i];
            acc[2 * i] += (v * gl + kHalf) >> 16;
            acc[2 * i + 1] += (v * gr + kHalf) >> 16;
        }
    } else {
        src += 2 * from;
        for (int i = 0; i < 2 * count; i += 2) {
            acc[i] += (src[i] * gl + kHalf) >> 16;
            acc[i + 1] += (src[i + 1] * gr + kHalf) >> 16;
        }
    }
}

// Advances one channel by `frames`, adding its sound into acc.
void mixChannel(Channel& ch, int frames, int32_t* acc) {
    int done = 0;
    while (done < frames && ch.sample) {
        const MixSample& s = *ch.sample;
        const int end = s.looping ? s.loopEnd : s.frames;
        const int count = std::min(frames - done, end - ch.pos);
        if (ch.gainLeft | ch.gainRight) addFrames(ch, ch.pos, count, acc + 2 * done);
        ch.pos += count;
        done += count;
        if (ch.pos >= end) {
            if (s.looping) {
                ch.pos = s.loopStart;
            } else {
                ch.sample = nullptr;
            }
        }
    }
}

// Mixes frames into out. Runs on the audio thread with the audio lock held
// by SDL, or on the caller's thread without a device.
void mixFrames(int16_t* out, int frames) {
    const int chunk = static_cast<int>(gMixer.accum.size() / 2);
    while (frames > 0) {
        const int n = std::min(frames, chunk);
        int32_t* acc = gMixer.accum.data();
        std::fill(acc, acc + 2 * n, 0);
        for (int c = 0; c < gMixer.numChannels; ++c) {
            if (gMixer.channels[c].sample) mixChannel(gMixer.channels[c], n, acc);
        }
        for (int i = 0; i < 2 * n; ++i) out[i] = saturate(acc[i]);
        out += 2 * n;
        frames -= n;
    }
}

void audioCallback(void*, Uint8* stream, int len) {
    mixFrames(reinterpret_cast<int16_t*>(stream), len / 4);
}

// Holds the audio lock for the scope when a device runs.
class AudioLock {
public:
    AudioLock() {
        if (gMixer.device) SDL_LockAudio();
    }
    ~AudioLock() {
        if (gMixer.device) SDL_UnlockAudio();
    }
    AudioLock(const AudioLock&) = delete;
    AudioLock& operator=(const AudioLock&) = delete;
};

Channel* channelAt(int channel) {
    if (!gMixer.initialised) {
        fail(MIX_ERR_UNINITIALISED);
        return nullptr;
    }
    if (channel < 0 || channel >= gMixer.numChannels) {
        fail(MIX_ERR_INVALID_PARAM);
        return nullptr;
    }
    return &gMixer.channels[channel];
}

// ---- decoding ----

struct MemoryReader {
    const unsigned char* data;
    size_t size;
    size_t pos;
};

mpg123_ssize_t readMemory(void* handle, void* buffer, size_t bytes) {
    auto* r = static_cast<MemoryReader*>(handle);
    const size_t n = std::min(bytes, r->size - r->pos);
    std::memcpy(buffer, r->data + r->pos, n);
    r->pos += n;
    return static_cast<mpg123_ssize_t>(n);
}

off_t seekMemory(void* handle, off_t offset, int whence) {
    auto* r = static_cast<MemoryReader*>(handle);
    off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off_t>(r->pos) : static_cast<off_t>(r->size);
    const off_t target = base + offset;
    if (target < 0 || target > static_cast<off_t>(r->size)) return -1;
    r->pos = static_cast<size_t>(target);
    return target;
}

struct Decoded {
    std::vector<int16_t> pcm;
    int channels = 0;
    int rate = 0;
};

// Decodes a whole MP3 in memory to 16-bit PCM at its own rate. Fails on a
// stream without a single decodable frame or with a format change midway.
bool decodeMp3(const unsigned char* data, size_t size, Decoded& out) {
    static const bool libraryReady = mpg123_init() == MPG123_OK;
    if (!libraryReady) return false;
    mpg123_handle* mh = mpg123_new(nullptr, nullptr);
    if (!mh) return false;
    struct Closer {
        mpg123_handle* mh;
        ~Closer() { mpg123_close(mh); mpg123_delete(mh); }
    } closer{mh};

    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    mpg123_format_none(mh);
    const long* rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i) {
        mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    }
    MemoryReader reader{data, size, 0};
    if (mpg123_replace_reader_handle(mh, readMemory, seekMemory, nullptr) != MPG123_OK) return false;
    if (mpg123_open_handle(mh, &reader) != MPG123_OK) return false;

    unsigned char buffer[16384];
    for (;;) {
        size_t got = 0;
        const int rc = mpg123_read(mh, buffer, sizeof buffer, &got);
        if (rc == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0, encoding = 0;
            mpg123_getformat(mh, &rate, &channels, &encoding);
            if (out.channels != 0 && (out.channels != channels || out.rate != rate)) return false;
            out.channels = channels;
            out.rate = static_cast<int>(rate);
            // The length is only an estimate (from the info frame or the file
            // size); a hostile header must not make the reserve huge.
            const off_t frames = mpg123_length(mh);
            if (frames > 0) out.pcm.reserve(std::min<size_t>(static_cast<size_t>(frames) * channels, size * 48));
        } else if (rc != MPG123_OK && rc != MPG123_DONE) {
            return false;
        }
        if (got > 0) {
            const auto* pcm = reinterpret_cast<const int16_t*>(buffer);
            out.pcm.insert(out.pcm.end(), pcm, pcm + got / 2);
        }
        if (rc == MPG123_DONE) break;
    }
    return out.channels > 0 && out.pcm.size() >= static_cast<size_t>(out.channels);
}

// Linear resampling from the file's rate to the mix rate.
std::vector<int16_t> resample(const std::vector<int16_t>& in, int channels, int fromRate, int toRate) {
    const size_t inFrames = in.size() / channels;
    const size_t outFrames = std::max<size_t>(1, static_cast<size_t>(
        static_cast<double>(inFrames) * toRate / fromRate));
    std::vector<int16_t> out(outFrames * channels);
    const double step = static_cast<double>(fromRate) / toRate;
    for (size_t f = 0; f < outFrames; ++f) {
        const double x = f * step;
        const size_t i0 = std::min(static_cast<size_t>(x), inFrames - 1);
        const size_t i1 = std::min(i0 + 1, inFrames - 1);
        const double t = x - static_cast<double>(i0);
        for (int c = 0; c < channels; ++c) {
            const double v = in[i0 * channels + c] * (1.0 - t) + in[i1 * channels + c] * t;
            out[f * channels + c] = static_cast<int16_t>(v < 0 ? v - 0.5 : v + 0.5);
        }
    }
    return out;
}

bool readWholeFile(const char* name, int offset, int length, std::vector<unsigned char>& bytes) {
    FILE* f = std::fopen(name, "rb");
    if (!f) return false;
    bool ok = std::fseek(f, offset, SEEK_SET) == 0;
    unsigned char buffer[65536];
    size_t n;
    while (ok && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
        if (length > 0 && bytes.size() >= static_cast<size_t>(length)) {
            bytes.resize(length);
            break;
        }
    }
    ok = ok && !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace

int mixInit(int mixRate, int maxChannels, unsigned flags) {
    if (gMixer.initialised) mixClose();
    if (mixRate < 8000 || mixRate > 96000 || maxChannels < 1 || maxChannels > kMaxChannels) {
        return fail(MIX_ERR_INVALID_PARAM);
    }
    try {
        gMixer.accum.assign(2 * kDeviceFrames, 0);
    } catch (const std::bad_alloc&) {
        return fail(MIX_ERR_MEMORY);
    }
    for (Channel& ch : gMixer.channels) ch = Channel();
    gMixer.rate = mixRate;
    gMixer.numChannels = maxChannels;
    gMixer.device = false;

    if (!(flags & MIX_INIT_NODEVICE)) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return fail(MIX_ERR_INIT);
        SDL_AudioSpec desired;
        std::memset(&desired, 0, sizeof desired);
        desired.freq = mixRate;
        desired.format = AUDIO_S16SYS;
        desired.channels = 2;
        desired.samples = kDeviceFrames;
        desired.callback = audioCallback;
        // No "obtained" spec: SDL converts to whatever the device takes, so
        // the callback always sees our format and buffer size.
        if (SDL_OpenAudio(&desired, nullptr) != 0) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return fail(MIX_ERR_INIT);
        }
        gMixer.device = true;
    }
    gMixer.initialised = true;
    // A program that exits without mixClose must not leave the audio thread
    // mixing while this file's state is destroyed.
    static const bool closeAtExit = std::atexit([] { mixClose(); }) == 0;
    (void)closeAtExit;
    if (gMixer.device) SDL_PauseAudio(0);
    return 1;
}

void mixClose(void) {
    if (!gMixer.initialised) return;
    if (gMixer.device) {
        SDL_CloseAudio();  // joins the audio thread
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        gMixer.device = false;
    }
    for (Channel& ch : gMixer.channels) ch = Channel();
    for (MixSample* s : gMixer.samples) delete s;
    gMixer.samples.clear();
    gMixer.initialised = false;
}

int mixGetError(void) {
    return gMixer.error;
}

MixSample* mixSampleLoad(const char* nameOrData, unsigned mode, int offset, int length) {
    if (!gMixer.initialised) return failSample(MIX_ERR_UNINITIALISED);
    if (!nameOrData || offset < 0 || length < 0 || ((mode & MIX_LOOP_OFF) && (mode & MIX_LOOP_NORMAL))) {
        return failSample(MIX_ERR_INVALID_PARAM);
    }
    try {
        std::vector<unsigned char> fileBytes;
        const unsigned char* data;
        size_t size;
        if (mode & MIX_LOADMEMORY) {
            if (length <= offset) return failSample(MIX_ERR_FILE);
            data = reinterpret_cast<const unsigned char*>(nameOrData) + offset;
            size = static_cast<size_t>(length - offset);
        } else {
            if (!readWholeFile(nameOrData, offset, length, fileBytes) || fileBytes.empty()) {
                return failSample(MIX_ERR_FILE);
            }
            data = fileBytes.data();
            size = fileBytes.size();
        }
        Decoded decoded;
        if (!decodeMp3(data, size, decoded)) return failSample(MIX_ERR_FORMAT);

        auto* s = new MixSample();
        s->channels = decoded.channels;
        if (decoded.rate != gMixer.rate) {
            s->pcm = resample(decoded.pcm, decoded.channels, decoded.rate, gMixer.rate);
            s->rateScale = static_cast<double>(gMixer.rate) / decoded.rate;
        } else {
            s->pcm = std::move(decoded.pcm);
        }
        s->frames = static_cast<int>(s->pcm.size() / s->channels);
        s->looping = (mode & MIX_LOOP_NORMAL) != 0;
        s->loopStart = 0;
        s->loopEnd = s->frames;
        gMixer.samples.push_back(s);
        return s;
    } catch (const std::bad_alloc&) {
        return failSample(MIX_ERR_MEMORY);
    }
}

namespace {
bool knownSample(const MixSample* sample) {
    if (!gMixer.initialised) return fail(MIX_ERR_UNINITIALISED);
    if (!sample || std::find(gMixer.samples.begin(), gMixer.samples.end(), sample) == gMixer.samples.end()) {
        return fail(MIX_ERR_INVALID_PARAM);
    }
    return true;
}
}  // namespace

int mixSampleSetDefaults(MixSample* sample, int frequency, int volume, int pan, int priority) {
    if (!knownSample(sample)) return 0;
    if ((frequency != -1 && frequency != gMixer.rate) || volume < -1 || volume > 255 || pan < -1 ||
        pan > 255 || priority < -1 || priority > 255) {
        return fail(MIX_ERR_INVALID_PARAM);
    }
    if (volume >= 0) sample->volume = volume;
    if (pan >= 0) sample->pan = pan;
    if (priority >= 0) sample->priority = priority;
    return 1;
}

int mixSampleSetLoopPoints(MixSample* sample, int loopStart, int loopEnd) {
    if (!knownSample(sample)) return 0;
    if (loopStart < 0 || loopEnd < 0) return fail(MIX_ERR_INVALID_PARAM);
    const int start = static_cast<int>(loopStart * sample->rateScale + 0.5);
    const int end = std::min(static_cast<int>(loopEnd * sample->rateScale + 0.5), sample->frames);
    if (start >= end) return fail(MIX_ERR_INVALID_PARAM);
    // A channel playing the sample right now may be inside the old section;
    // the callback reads these, so change them under the lock.
    AudioLock lock;
    sample->loopStart = start;
    sample->loopEnd = end;
    for (int c = 0; c < gMixer.numChannels; ++c) {
        Channel& ch = gMixer.channels[c];
        if (ch.sample == sample && sample->looping && ch.pos >= end) ch.pos = start;
    }
    return 1;
}

int mixSampleGetLoopPoints(const MixSample* sample, int* loopStart, int* loopEnd) {
    if (!knownSample(sample)) return 0;
    if (loopStart) *loopStart = sample->loopStart;
    if (loopEnd) *loopEnd = sample->loopEnd;
    return 1;
}

int mixSampleGetLength(const MixSample* sample) {
    return sample ? sample->frames : 0;
}

const int16_t* mixSampleGetData(const MixSample* sample, int* frames, int* channels) {
    if (!sample) return nullptr;
    if (frames) *frames = sample->frames;
    if (channels) *channels = sample->channels;
    return sample->pcm.data();
}

void mixSampleFree(MixSample* sample) {
    if (!knownSample(sample)) return;
    {
        AudioLock lock;
        for (int c = 0; c < gMixer.numChannels; ++c) {
            if (gMixer.channels[c].sample == sample) gMixer.channels[c].sample = nullptr;
        }
    }
    gMixer.samples.erase(std::find(gMixer.samples.begin(), gMixer.samples.end(), sample));
    delete sample;
}

int mixPlaySound(int channel, MixSample* sample) {
    if (!knownSample(sample)) return -1;
    if (channel != MIX_FREE && !channelAt(channel)) return -1;

    AudioLock lock;
    int chosen = channel;
    if (chosen == MIX_FREE) {
        for (int c = 0; c < gMixer.numChannels && chosen < 0; ++c) {
            if (!gMixer.channels[c].sample) chosen = c;
        }
    }
    if (chosen == MIX_FREE) {
        // All busy: take the least important sound that matters less than
        // this one; among equals, the one that has played longest.
        for (int c = 0; c < gMixer.numChannels; ++c) {
            const Channel& ch = gMixer.channels[c];
            if (ch.priority >= sample->priority) continue;
            if (chosen < 0 || ch.priority < gMixer.channels[chosen].priority ||
                (ch.priority == gMixer.channels[chosen].priority &&
                 ch.started < gMixer.channels[chosen].started)) {
                chosen = c;
            }
        }
    }
    if (chosen < 0) {
        fail(MIX_ERR_CHANNEL_ALLOC);
        return -1;
    }
    Channel& ch = gMixer.channels[chosen];
    ch.sample = sample;
    ch.pos = 0;
    ch.volume = sample->volume;
    ch.pan = sample->pan;
    ch.priority = sample->priority;
    ch.started = ++gMixer.startCounter;
    computeGains(ch);
    return chosen;
}

int mixStopSound(int channel) {
    Channel* ch = channelAt(channel);
    if (!ch) return 0;
    AudioLock lock;
    ch->sample = nullptr;
    return 1;
}

int mixSetVolume(int channel, int volume) {
    Channel* ch = channelAt(channel);
    if (!ch) return 0;
    AudioLock lock;
    ch->volume = std::clamp(volume, 0, 255);
    computeGains(*ch);
    return 1;
}

int mixGetVolume(int channel) {
    Channel* ch = channelAt(channel);
    return ch ? ch->volume : -1;
}

int mixIsPlaying(int channel) {
    Channel* ch = channelAt(channel);
    if (!ch) return 0;
    AudioLock lock;
    return ch->sample != nullptr;
}

MixSample* mixGetCurrentSample(int channel) {
    Channel* ch = channelAt(channel);
    if (!ch) return nullptr;
    AudioLock lock;
    return const_cast<MixSample*>(ch->sample);
}

int mixGetPosition(int channel) {
    Channel* ch = channelAt(channel);
    if (!ch) return -1;
    AudioLock lock;
    return ch->pos;
}

int mixGetChannelsPlaying(void) {
    if (!gMixer.initialised) return fail(MIX_ERR_UNINITIALISED);
    AudioLock lock;
    int n = 0;
    for (int c = 0; c < gMixer.numChannels; ++c) n += gMixer.channels[c].sample != nullptr;
    return n;
}

int mixRender(int16_t* out, int frames) {
    if (!gMixer.initialised) return fail(MIX_ERR_UNINITIALISED);
    if (gMixer.device) return fail(MIX_ERR_INVALID_MODE);
    if (!out || frames < 0) return fail(MIX_ERR_INVALID_PARAM);
    mixFrames(out, frames);
    return 1;
}
