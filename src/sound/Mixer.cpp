// The software mixer behind Mixer.h: MP3s are decoded to 16-bit PCM before
// they play (whole at load time, or the start at load time and the rest on a
// decoder thread that stays far ahead of the play position), so the audio
// callback only adds scaled 16-bit frames and never allocates.

#include "sound/Mixer.h"

#include <SDL.h>
#include <mpg123.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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
// layer's own (the decoder thread hands over blocks while mixRender runs).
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
    if (target < 0 || target > static_cast<off_t>(r->size))
        return -1;
    r->pos = static_cast<size_t>(target);
    return target;
}

// Bytes of PCM one decoding step asks for.
constexpr size_t kBlockBytes = 16384;
// Frames a looping progressive sample decodes before the load returns: the
// lead the decoder thread has over the play position when it starts.
constexpr int kLoopLeadFrames = 16384;
// How long the decoder thread waits after it starts (see decoderMain); well
// inside the lead above (371 ms at 44.1 kHz).
constexpr std::chrono::milliseconds kDecoderHoldOff{150};

// A decoder handle set up for our output format: 16-bit at any rate the
// library knows, mono or stereo.
mpg123_handle* newDecoderHandle() {
    static const bool libraryReady = mpg123_init() == MPG123_OK;
    if (!libraryReady)
        return nullptr;
    mpg123_handle* mh = mpg123_new(nullptr, nullptr);
    if (!mh)
        return nullptr;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    mpg123_format_none(mh);
    const long* rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i) {
        mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    }
    return mh;
}

// One MP3 being decoded into its sample, step by step.
struct Decoder {
    MixSample* sample = nullptr;
    std::vector<unsigned char> bytes;  // own copy, when the decode outlives the load call
    MemoryReader reader{nullptr, 0, 0};
    mpg123_handle* mh = nullptr;
    bool sharedHandle = false;  // mh is the load call's probe handle, not ours
    int rate = 0;
    size_t values = 0;  // int16 values decoded so far
    int failCode = MIX_ERR_NONE;
    bool busy = false;  // a thread is decoding a step of it (under jobLock)

    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() {
        if (mh) {
            mpg123_close(mh);
            if (!sharedHandle)
                mpg123_delete(mh);
        }
    }

    // Starts decoding data, on a handle of its own or on `shared`.
    bool open(const unsigned char* data, size_t size, mpg123_handle* shared = nullptr) {
        mh = shared ? shared : newDecoderHandle();
        sharedHandle = shared != nullptr;
        if (!mh)
            return false;
        reader = MemoryReader{data, size, 0};
        return mpg123_replace_reader_handle(mh, readMemory, seekMemory, nullptr) == MPG123_OK &&
               mpg123_open_handle(mh, &reader) == MPG123_OK;
    }
};

enum class Step { More, Done, Failed };

// Makes room for `more` values after the decoded ones. A larger buffer is
// handed to the mix under the audio lock; the old one dies after it.
bool reserveValues(Decoder& d, size_t more) {
    MixSample& s = *d.sample;
    const size_t need = d.values + more;
    if (need <= s.capacity * s.channels)
        return true;
    const size_t frames = std::max(need / s.channels + 1, 2 * s.capacity);
    std::unique_ptr<int16_t[]> bigger(new (std::nothrow) int16_t[frames * s.channels]);
    if (!bigger)
        return false;
    if (d.values)
        std::memcpy(bigger.get(), s.pcm.get(), d.values * sizeof(int16_t));
    {
        AudioLock lock;
        s.pcm.swap(bigger);
        s.capacity = frames;
    }
    return true;
}

// Decodes the next piece of at most maxBytes of PCM into the sample. Fails on
// data without a single decodable frame, a decoder error, or a format change
// midway.
Step decodeStep(Decoder& d, size_t maxBytes) {
    MixSample& s = *d.sample;
    unsigned char buffer[kBlockBytes];
    size_t got = 0;
    const int rc = mpg123_read(d.mh, buffer, std::min(maxBytes, sizeof buffer), &got);
    if (rc != MPG123_OK && rc != MPG123_DONE && rc != MPG123_NEW_FORMAT) {
        d.failCode = MIX_ERR_FORMAT;
        return Step::Failed;
    }
    // The format is announced before the first data, except on a reused
    // handle whose last stream had the same format: then it comes unannounced.
    if (rc == MPG123_NEW_FORMAT || (got > 0 && d.rate == 0)) {
        long rate = 0;
        int channels = 0, encoding = 0;
        if (mpg123_getformat(d.mh, &rate, &channels, &encoding) != MPG123_OK) {
            d.failCode = MIX_ERR_FORMAT;
            return Step::Failed;
        }
        // A format change midway, or a format other than the probe found.
        if ((d.rate != 0 && d.rate != rate) || (s.channels != 0 && s.channels != channels)) {
            d.failCode = MIX_ERR_FORMAT;
            return Step::Failed;
        }
        d.rate = static_cast<int>(rate);
        if (!s.pcm) {
            s.channels = channels;
            // The length is only an estimate (exact with an info frame, else
            // from the file size); a hostile header must not make the buffer
            // huge, and a short guess only costs a copy.
            const off_t length = mpg123_length(d.mh);
            const size_t guess = length > 0 ? static_cast<size_t>(length) + 2304 : 65536;
            const size_t cap = std::max<size_t>(4096, d.reader.size * 48 / channels);
            if (!reserveValues(d, std::min(guess, cap) * channels)) {
                d.failCode = MIX_ERR_MEMORY;
                return Step::Failed;
            }
        }
    }
    if (got > 0) {
        if (!reserveValues(d, got / 2)) {
            d.failCode = MIX_ERR_MEMORY;
            return Step::Failed;
        }
        std::memcpy(s.pcm.get() + d.values, buffer, got / 2 * sizeof(int16_t));
        d.values += got / 2;
    }
    if (rc == MPG123_DONE) {
        if (s.channels == 0 || d.values < static_cast<size_t>(s.channels)) {
            d.failCode = MIX_ERR_FORMAT;
            return Step::Failed;
        }
        return Step::Done;
    }
    return Step::More;
}

int decodedFrames(const Decoder& d) {
    return d.sample->channels ? static_cast<int>(d.values / d.sample->channels) : 0;
}

// Lets the mix read what has been decoded so far.
void publish(const Decoder& d) {
    {
        AudioLock lock;
        d.sample->ready.store(decodedFrames(d), std::memory_order_release);
    }
    gMixer.decodedMore.notify_all();
}

// Linear resampling from the file's rate to the mix rate.
std::unique_ptr<int16_t[]> resample(const int16_t* in, size_t inFrames, int channels, int fromRate, int toRate,
                                    size_t& outFrames) {
    outFrames = std::max<size_t>(1, static_cast<size_t>(static_cast<double>(inFrames) * toRate / fromRate));
    std::unique_ptr<int16_t[]> out(new int16_t[outFrames * channels]);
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

// Sets the loop section from mix-rate frames, clamped to the sample: a start
// at or past the clamped end fails.
bool applyLoopPoints(MixSample& s, int start, int end) {
    end = std::min(end, s.frames);
    if (start >= end)
        return false;
    s.loopStart = start;
    s.loopEnd = end;
    return true;
}

// Ends a decode: the length is known, loop points asked for meanwhile are
// checked against it, and the sample becomes whole (or failed, keeping what
// was decoded). Resamples a sample decoded at another rate first (only a
// decode that runs within its load call can get here with one).
void finishDecode(Decoder& d, Step result) {
    MixSample& s = *d.sample;
    int frames = decodedFrames(d);
    if (result == Step::Done && d.rate != gMixer.rate) {
        size_t outFrames = 0;
        auto out = resample(s.pcm.get(), static_cast<size_t>(frames), s.channels, d.rate, gMixer.rate, outFrames);
        s.pcm = std::move(out);
        s.capacity = outFrames;
        s.rateScale = static_cast<double>(gMixer.rate) / d.rate;
        frames = static_cast<int>(outFrames);
    }
    {
        AudioLock lock;
        s.frames = frames;
        s.ready.store(frames, std::memory_order_release);
        const int wantedStart = s.loopStart, wantedEnd = s.loopEnd;
        s.loopStart = 0;
        s.loopEnd = frames;
        if (s.loopRequested)
            applyLoopPoints(s, wantedStart, wantedEnd);
        s.loopRequested = false;
        s.failCode = d.failCode;
        s.status.store(result == Step::Done ? MIX_DECODE_DONE : MIX_DECODE_FAILED, std::memory_order_release);
    }
    gMixer.decodedMore.notify_all();
}

// Decodes the next block of a queued decoder, opening it first if the load
// call only probed it; ends the decode when it is done or has failed.
Step runStep(Decoder& d) {
    Step result = Step::More;
    if (!d.mh && !d.open(d.bytes.data(), d.bytes.size())) {
        d.failCode = MIX_ERR_FORMAT;
        result = Step::Failed;
    } else {
        result = decodeStep(d, kBlockBytes);
    }
    if (result == Step::More) {
        publish(d);
    } else {
        finishDecode(d, result);
    }
    return result;
}

// After a step: a finished decoder leaves the queue. Under jobLock.
void afterStep(Decoder* d, Step result) {
    d->busy = false;
    if (result != Step::More) {
        gMixer.jobs.erase(std::find(gMixer.jobs.begin(), gMixer.jobs.end(), d));
        delete d;
    }
    gMixer.decodeDone.notify_all();
}

// The decoder thread: takes the sample needed now first (one being played),
// else the oldest; one block at a time, so a newly needed sample gets its
// turn at once.
void decoderMain() {
    // Decoding runs a thousand times faster than the music plays, so even
    // the smallest share of a busy CPU keeps it ahead; it must not slow down
    // the frames (the first of which is drawn while it runs). Linux gives
    // each thread its own nice value. A thread that needs a sample whole
    // decodes it itself rather than wait for this one (waitDecoded).
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    std::unique_lock<std::mutex> lock(gMixer.jobLock);
    // Loads come in a burst at start-up, followed at once by the first frame
    // (a game loads its sounds on its first frame); even at the lowest
    // priority, decoding alongside it slows that frame down. So hold off for
    // a moment: a looping sample's decoded lead lasts more than twice as
    // long, and a sample wanted whole meanwhile is decoded by its waiter.
    gMixer.jobsChanged.wait_for(lock, kDecoderHoldOff, [] { return gMixer.stopDecoder; });
    for (;;) {
        gMixer.jobsChanged.wait(lock, [] {
            return gMixer.stopDecoder ||
                   std::any_of(gMixer.jobs.begin(), gMixer.jobs.end(), [](Decoder* j) { return !j->busy; });
        });
        if (gMixer.stopDecoder)
            return;
        Decoder* d = nullptr;
        for (Decoder* j : gMixer.jobs) {
            if (j->busy)
                continue;
            if (!d)
                d = j;
            if (j->sample->wanted.load()) {
                d = j;
                break;
            }
        }
        d->busy = true;
        lock.unlock();
        const Step result = runStep(*d);
        lock.lock();
        afterStep(d, result);
    }
}

// Stops the decoder thread, leaving unfinished samples as they are (they are
// freed right after).
void stopDecoder() {
    {
        std::lock_guard<std::mutex> lock(gMixer.jobLock);
        gMixer.stopDecoder = true;
    }
    gMixer.jobsChanged.notify_all();
    if (gMixer.decoderThread.joinable())
        gMixer.decoderThread.join();
    for (Decoder* d : gMixer.jobs)
        delete d;
    gMixer.jobs.clear();
    gMixer.stopDecoder = false;
}

// Returns once the sample's decode has ended. The calling thread decodes the
// rest itself whenever the decoder thread is not in the middle of a step of
// it: a sample wanted now must not wait for a thread that runs at the lowest
// priority.
void waitDecoded(const MixSample* s) {
    if (s->status.load(std::memory_order_acquire) != MIX_DECODE_RUNNING)
        return;
    s->wanted.store(true);
    std::unique_lock<std::mutex> lock(gMixer.jobLock);
    while (s->status.load(std::memory_order_acquire) == MIX_DECODE_RUNNING) {
        const auto it =
            std::find_if(gMixer.jobs.begin(), gMixer.jobs.end(), [s](Decoder* j) { return j->sample == s; });
        if (it == gMixer.jobs.end() || (*it)->busy) {
            gMixer.decodeDone.wait(lock);
            continue;
        }
        Decoder* d = *it;
        d->busy = true;
        lock.unlock();
        Step result = Step::More;
        while (result == Step::More)
            result = runStep(*d);
        lock.lock();
        afterStep(d, result);
    }
}

bool readWholeFile(const char* name, int offset, int length, std::vector<unsigned char>& bytes) {
    FILE* f = std::fopen(name, "rb");
    if (!f)
        return false;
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
