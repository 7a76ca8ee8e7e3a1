// The software mixer behind Mixer.h: MP3s are decoded to 16-bit PCM before
// they play (whole at load time, or the start at load time and the rest on a
// decoder thread that stays far ahead of the play position), so the audio
// callback only adds scaled 16-bit frames and never allocates. Here: the
// channels, the mix and the calls of Mixer.h; the decoding is Mp3Decoder.cpp.

#include "sound/Mixer.h"
#include "sound/Mp3Decoder.h"

#include <SDL.h>
#include <mpg123.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

using namespace mixer;

namespace mixer {

MixerState gMixer;

int fail(int code) {
    gMixer.error = code;
    return 0;
}

MixSample* failSample(int code) {
    gMixer.error = code;
    return nullptr;
}

}  // namespace mixer

namespace {

void computeGains(Channel& ch) {
    // Centre pan keeps both sides at full level; panning turns one side down.
    const int32_t volumeGain = (ch.volume * kUnity + 127) / 255;
    const int32_t leftPan = ch.pan <= 128 ? 256 : (255 - ch.pan) * 256 / 127;
    const int32_t rightPan = ch.pan >= 128 ? 256 : ch.pan * 2;
    ch.gainLeft = volumeGain * leftPan / 256;
    ch.gainRight = volumeGain * rightPan / 256;
}

// The mix limits its sum with a soft knee: up to kKneeStart a sample passes
// unchanged (a quiet fall sounds exactly as the sounds were made), above it
// the level bends smoothly (same slope at the knee, no corner to hear) towards
// kCeiling, which it never reaches. So a pile of impacts at once gets louder
// without ever clipping at full scale, and nothing wraps however many
// channels add up.
constexpr int32_t kKneeStart = 24576;  // three quarters of full scale
constexpr double kCeiling = 32000.0;   // about 0.2 dB under full scale

inline int16_t limit(int32_t v) {
    const int32_t magnitude = v < 0 ? -v : v;
    if (magnitude <= kKneeStart)
        return static_cast<int16_t>(v);
    const double room = kCeiling - kKneeStart;
    const double over = static_cast<double>(magnitude - kKneeStart);
    const int32_t bent = kKneeStart + static_cast<int32_t>(room * std::tanh(over / room) + 0.5);
    return static_cast<int16_t>(v < 0 ? -bent : bent);
}

// Adds frames [from, from + count) of the sample into acc (stereo pairs).
void addFrames(const Channel& ch, int from, int count, int32_t* acc) {
    const int16_t* src = ch.sample->pcm.get();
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

// A channel has caught up with its sample's decoder. Offline rendering waits
// for the next block (the render is exact, whatever the timing); the audio
// callback must not wait, so the channel holds its place for this buffer.
// True when there may be more to mix now.
bool waitForDecoder(const MixSample& s) {
    if (!gMixer.rendering || s.status.load(std::memory_order_acquire) != MIX_DECODE_RUNNING)
        return false;
    s.wanted.store(true);
    gMixer.decodedMore.wait(*gMixer.rendering);
    return true;
}

// Advances one channel by `frames`, adding its sound into acc.
void mixChannel(Channel& ch, int frames, int32_t* acc) {
    int done = 0;
    while (done < frames && ch.sample) {
        const MixSample& s = *ch.sample;
        const int end = s.looping ? s.loopEnd : s.frames;
        if (ch.pos >= end) {
            if (s.looping && s.loopStart < end) {  // a decode that failed at once leaves no loop
                ch.pos = s.loopStart;
            } else {
                ch.sample = nullptr;
            }
            continue;
        }
        const int ready = s.ready.load(std::memory_order_acquire);
        if (ch.pos >= ready) {
            if (waitForDecoder(s))
                continue;
            break;
        }
        const int count = std::min({frames - done, end - ch.pos, ready - ch.pos});
        if (ch.gainLeft | ch.gainRight)
            addFrames(ch, ch.pos, count, acc + 2 * done);
        ch.pos += count;
        done += count;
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
            if (gMixer.channels[c].sample)
                mixChannel(gMixer.channels[c], n, acc);
        }
        for (int i = 0; i < 2 * n; ++i)
            out[i] = limit(acc[i]);
        out += 2 * n;
        frames -= n;
    }
}

void audioCallback(void*, Uint8* stream, int len) {
    mixFrames(reinterpret_cast<int16_t*>(stream), len / 4);
}

// Holds the audio lock for the scope: SDL's while a device runs, else the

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

}  // namespace

int mixInit(int mixRate, int maxChannels, unsigned flags) {
    if (gMixer.initialised)
        mixClose();
    if (mixRate < 8000 || mixRate > 96000 || maxChannels < 1 || maxChannels > kMaxChannels) {
        return fail(MIX_ERR_INVALID_PARAM);
    }
    try {
        gMixer.accum.assign(2 * kDeviceFrames, 0);
    } catch (const std::bad_alloc&) {
        return fail(MIX_ERR_MEMORY);
    }
    for (Channel& ch : gMixer.channels)
        ch = Channel();
    gMixer.rate = mixRate;
    gMixer.numChannels = maxChannels;
    gMixer.device = false;

    if (!(flags & MIX_INIT_NODEVICE)) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
            return fail(MIX_ERR_INIT);
        SDL_AudioSpec desired;
        std::memset(&desired, 0, sizeof desired);
        desired.freq = mixRate;
        desired.format = AUDIO_S16SYS;
        desired.channels = 2;
        desired.samples = kDeviceFrames;
        desired.callback = audioCallback;
        // No "obtained" format asked for: SDL converts to whatever the device takes, so
        // the callback always sees our format and buffer size.
        if (SDL_OpenAudio(&desired, nullptr) != 0) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return fail(MIX_ERR_INIT);
        }
        gMixer.device = true;
    }
    gMixer.initialised = true;
    // A program that exits without mixClose must not leave the audio thread
    // mixing, or the decoder decoding, while this file's state is destroyed.
    static const bool closeAtExit = std::atexit([] { mixClose(); }) == 0;
    (void)closeAtExit;
    if (gMixer.device)
        SDL_PauseAudio(0);
    return 1;
}

void mixClose(void) {
    if (!gMixer.initialised)
        return;
    stopDecoder();
    if (gMixer.device) {
        SDL_CloseAudio();  // joins the audio thread
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        gMixer.device = false;
    }
    for (Channel& ch : gMixer.channels)
        ch = Channel();
    for (MixSample* s : gMixer.samples)
        delete s;
    gMixer.samples.clear();
    if (gMixer.probeHandle)
        mpg123_delete(gMixer.probeHandle);
    gMixer.probeHandle = nullptr;
    gMixer.initialised = false;
}

int mixGetError(void) {
    return gMixer.error;
}

MixSample* mixSampleLoad(const char* nameOrData, unsigned mode, int offset, int length) {
    if (!gMixer.initialised)
        return failSample(MIX_ERR_UNINITIALISED);
    if (!nameOrData || offset < 0 || length < 0 || ((mode & MIX_LOOP_OFF) && (mode & MIX_LOOP_NORMAL))) {
        return failSample(MIX_ERR_INVALID_PARAM);
    }
    try {
        auto d = std::make_unique<Decoder>();
        const bool progressive = (mode & MIX_DECODE_PROGRESSIVE) != 0;
        const unsigned char* data;
        size_t size;
        if (mode & MIX_LOADMEMORY) {
            if (length <= offset)
                return failSample(MIX_ERR_FILE);
            data = reinterpret_cast<const unsigned char*>(nameOrData) + offset;
            size = static_cast<size_t>(length - offset);
            if (progressive) {
                d->bytes.assign(data, data + size);
                data = d->bytes.data();
            }
        } else {
            if (!readWholeFile(nameOrData, offset, length, d->bytes) || d->bytes.empty()) {
                return failSample(MIX_ERR_FILE);
            }
            data = d->bytes.data();
            size = d->bytes.size();
        }
        auto sample = std::make_unique<MixSample>();
        sample->looping = (mode & MIX_LOOP_NORMAL) != 0;
        sample->status.store(MIX_DECODE_RUNNING);
        d->sample = sample.get();
        // A progressive one-shot is only probed here: its first frame header
        // must be found, which gives its format. That takes one handle kept
        // for all loads (a new handle costs more than the probe); the decoder
        // thread decodes it from the start. A looping one goes on from its
        // lead, on its own handle.
        const bool probeOnly = progressive && !sample->looping;
        if (probeOnly && !gMixer.probeHandle)
            gMixer.probeHandle = newDecoderHandle();
        if (!d->open(data, size, probeOnly ? gMixer.probeHandle : nullptr))
            return failSample(MIX_ERR_FORMAT);
        Step step = Step::More;
        bool probed = false;
        if (probeOnly) {
            long rate = 0;
            int channels = 0, encoding = 0;
            if (mpg123_getformat(d->mh, &rate, &channels, &encoding) != MPG123_OK)
                return failSample(MIX_ERR_FORMAT);
            probed = rate == gMixer.rate;  // else it is resampled, decoded whole below
        }

        // Decode here: all of it, or for a looping progressive load its
        // lead, and all of it after all when it must be resampled.
        const int lead = progressive ? kLoopLeadFrames : INT_MAX;
        while (!probed && step == Step::More && (decodedFrames(*d) < lead || (d->rate && d->rate != gMixer.rate))) {
            step = decodeStep(*d, kBlockBytes);
        }
        if (step == Step::Failed)
            return failSample(d->failCode);

        MixSample* s = sample.release();
        gMixer.samples.push_back(s);
        if (step == Step::Done) {
            finishDecode(*d, step);
            return s;
        }
        if (probed) {
            auto job = std::make_unique<Decoder>();
            job->sample = s;
            job->bytes = std::move(d->bytes);
            d.reset();  // releases the probe handle
            d = std::move(job);
        } else {
            publish(*d);
        }
        std::lock_guard<std::mutex> lock(gMixer.jobLock);
        if (!gMixer.decoderThread.joinable())
            gMixer.decoderThread = std::thread(decoderMain);
        gMixer.jobs.push_back(d.release());
        gMixer.jobsChanged.notify_all();
        return s;
    } catch (const std::bad_alloc&) {
        return failSample(MIX_ERR_MEMORY);
    } catch (const std::system_error&) {  // no thread could be started
        return failSample(MIX_ERR_MEMORY);
    }
}

namespace {
bool knownSample(const MixSample* sample) {
    if (!gMixer.initialised)
        return fail(MIX_ERR_UNINITIALISED);
    if (!sample || std::find(gMixer.samples.begin(), gMixer.samples.end(), sample) == gMixer.samples.end()) {
        return fail(MIX_ERR_INVALID_PARAM);
    }
    return true;
}
}  // namespace

int mixSampleSetDefaults(MixSample* sample, int frequency, int volume, int pan, int priority) {
    if (!knownSample(sample))
        return 0;
    if ((frequency != -1 && frequency != gMixer.rate) || volume < -1 || volume > 255 || pan < -1 || pan > 255 ||
        priority < -1 || priority > 255) {
        return fail(MIX_ERR_INVALID_PARAM);
    }
    if (volume >= 0)
        sample->volume = volume;
    if (pan >= 0)
        sample->pan = pan;
    if (priority >= 0)
        sample->priority = priority;
    return 1;
}

int mixSampleSetLoopPoints(MixSample* sample, int loopStart, int loopEnd) {
    if (!knownSample(sample))
        return 0;
    if (loopStart < 0 || loopEnd < 0)
        return fail(MIX_ERR_INVALID_PARAM);
    const int start = static_cast<int>(loopStart * sample->rateScale + 0.5);
    const int end = static_cast<int>(loopEnd * sample->rateScale + 0.5);
    if (start >= end)
        return fail(MIX_ERR_INVALID_PARAM);
    // A channel playing the sample right now may be inside the old section;
    // the callback reads these, so change them under the lock. The decoder
    // ends a decode under the same lock, so the status cannot change here.
    AudioLock lock;
    if (sample->status.load(std::memory_order_acquire) == MIX_DECODE_RUNNING) {
        sample->loopStart = start;
        sample->loopEnd = end;
        sample->loopRequested = true;
        return 1;
    }
    if (!applyLoopPoints(*sample, start, end))
        return fail(MIX_ERR_INVALID_PARAM);
    for (int c = 0; c < gMixer.numChannels; ++c) {
        Channel& ch = gMixer.channels[c];
        if (ch.sample == sample && sample->looping && ch.pos >= sample->loopEnd)
            ch.pos = sample->loopStart;
    }
    return 1;
}

int mixSampleDecodeStatus(const MixSample* sample) {
    if (!knownSample(sample))
        return MIX_DECODE_FAILED;
    return sample->status.load(std::memory_order_acquire);
}

int mixSampleWaitDecoded(MixSample* sample) {
    if (!knownSample(sample))
        return 0;
    waitDecoded(sample);
    if (sample->status.load(std::memory_order_acquire) == MIX_DECODE_FAILED)
        return fail(sample->failCode);
    return 1;
}

int mixSampleGetLoopPoints(const MixSample* sample, int* loopStart, int* loopEnd) {
    if (!knownSample(sample))
        return 0;
    waitDecoded(sample);
    if (loopStart)
        *loopStart = sample->loopStart;
    if (loopEnd)
        *loopEnd = sample->loopEnd;
    return 1;
}

int mixSampleGetLength(const MixSample* sample) {
    if (!sample)
        return 0;
    waitDecoded(sample);
    return sample->frames;
}

const int16_t* mixSampleGetData(const MixSample* sample, int* frames, int* channels) {
    if (!sample)
        return nullptr;
    waitDecoded(sample);
    if (frames)
        *frames = sample->frames;
    if (channels)
        *channels = sample->channels;
    return sample->pcm.get();
}

void mixSampleFree(MixSample* sample) {
    if (!knownSample(sample))
        return;
    // Drop a decode still queued; one in the middle of a step finishes it.
    {
        std::unique_lock<std::mutex> lock(gMixer.jobLock);
        for (;;) {
            const auto it = std::find_if(gMixer.jobs.begin(), gMixer.jobs.end(),
                                         [sample](Decoder* j) { return j->sample == sample; });
            if (it == gMixer.jobs.end())
                break;
            if ((*it)->busy) {
                gMixer.decodeDone.wait(lock);
                continue;
            }
            delete *it;
            gMixer.jobs.erase(it);
            break;
        }
    }
    {
        AudioLock lock;
        for (int c = 0; c < gMixer.numChannels; ++c) {
            if (gMixer.channels[c].sample == sample)
                gMixer.channels[c].sample = nullptr;
        }
    }
    gMixer.samples.erase(std::find(gMixer.samples.begin(), gMixer.samples.end(), sample));
    delete sample;
}

int mixPlaySound(int channel, MixSample* sample) {
    if (!knownSample(sample))
        return -1;
    if (channel != MIX_FREE && !channelAt(channel))
        return -1;
    if (sample->status.load(std::memory_order_acquire) == MIX_DECODE_RUNNING)
        sample->wanted.store(true);

    AudioLock lock;
    int chosen = channel;
    if (chosen == MIX_FREE) {
        for (int c = 0; c < gMixer.numChannels && chosen < 0; ++c) {
            if (!gMixer.channels[c].sample)
                chosen = c;
        }
    }
    if (chosen == MIX_FREE) {
        // All busy: take the least important sound that matters less than
        // this one; among equals, the one that has played longest.
        for (int c = 0; c < gMixer.numChannels; ++c) {
            const Channel& ch = gMixer.channels[c];
            if (ch.priority >= sample->priority)
                continue;
            if (chosen < 0 || ch.priority < gMixer.channels[chosen].priority ||
                (ch.priority == gMixer.channels[chosen].priority && ch.started < gMixer.channels[chosen].started)) {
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
    if (!ch)
        return 0;
    AudioLock lock;
    ch->sample = nullptr;
    return 1;
}

int mixSetVolume(int channel, int volume) {
    Channel* ch = channelAt(channel);
    if (!ch)
        return 0;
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
    if (!ch)
        return 0;
    AudioLock lock;
    return ch->sample != nullptr;
}

MixSample* mixGetCurrentSample(int channel) {
    Channel* ch = channelAt(channel);
    if (!ch)
        return nullptr;
    AudioLock lock;
    return const_cast<MixSample*>(ch->sample);
}

int mixGetPosition(int channel) {
    Channel* ch = channelAt(channel);
    if (!ch)
        return -1;
    AudioLock lock;
    return ch->pos;
}

int mixGetChannelsPlaying(void) {
    if (!gMixer.initialised)
        return fail(MIX_ERR_UNINITIALISED);
    AudioLock lock;
    int n = 0;
    for (int c = 0; c < gMixer.numChannels; ++c)
        n += gMixer.channels[c].sample != nullptr;
    return n;
}

int mixRender(int16_t* out, int frames) {
    if (!gMixer.initialised)
        return fail(MIX_ERR_UNINITIALISED);
    if (gMixer.device)
        return fail(MIX_ERR_INVALID_MODE);
    if (!out || frames < 0)
        return fail(MIX_ERR_INVALID_PARAM);
    std::unique_lock<std::mutex> lock(gMixer.offlineLock);
    gMixer.rendering = &lock;
    mixFrames(out, frames);
    gMixer.rendering = nullptr;
    return 1;
}
