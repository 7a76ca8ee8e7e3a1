// The mixer's MP3 decoding (libmpg123): a sample is decoded from memory into
// 16-bit PCM at the mix rate, block by block, handing each block to the mix
// under the audio lock; the decoder thread finishes progressive loads at the
// lowest priority while the game runs.

#include "sound/Mp3Decoder.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

namespace mixer {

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

// How long the decoder thread waits after it starts (see decoderMain); well
// inside the lead of kLoopLeadFrames (371 ms at 44.1 kHz).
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

// Starts decoding data, on a handle of its own or on `shared`.
bool Decoder::open(const unsigned char* data, size_t size, mpg123_handle* shared) {
    mh = shared ? shared : newDecoderHandle();
    sharedHandle = shared != nullptr;
    if (!mh)
        return false;
    reader = MemoryReader{data, size, 0};
    return mpg123_replace_reader_handle(mh, readMemory, seekMemory, nullptr) == MPG123_OK &&
           mpg123_open_handle(mh, &reader) == MPG123_OK;
}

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

}  // namespace mixer
