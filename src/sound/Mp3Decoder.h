// Decoding MP3s into mixer samples (libmpg123): whole within the load call,
// or progressively on the mixer's decoder thread, which runs one block at a
// time, the sample needed now first. Internal to the sound module (Mixer.cpp
// is its one user); see Mixer.h for what the game sees.
#pragma once

#include "sound/MixerState.h"

#include <mpg123.h>

#include <cstddef>
#include <vector>

namespace mixer {

// Bytes of PCM one decoding step asks for.
constexpr size_t kBlockBytes = 16384;
// Frames a looping progressive sample decodes before the load returns: the
// lead the decoder thread has over the play position when it starts.
constexpr int kLoopLeadFrames = 16384;

struct MemoryReader {
    const unsigned char* data;
    size_t size;
    size_t pos;
};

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
    bool open(const unsigned char* data, size_t size, mpg123_handle* shared = nullptr);
};

enum class Step { More, Done, Failed };

// A decoder handle set up for our output format: 16-bit at any rate the
// library knows, mono or stereo.
mpg123_handle* newDecoderHandle();

// Decodes the next piece of at most maxBytes of PCM into the sample. Fails on
// data without a single decodable frame, a decoder error, or a format change
// midway.
Step decodeStep(Decoder& d, size_t maxBytes);

// Frames decoded so far.
int decodedFrames(const Decoder& d);

// Lets the mix read what has been decoded so far.
void publish(const Decoder& d);

// Sets the loop section from mix-rate frames, clamped to the sample: a start
// at or past the clamped end fails.
bool applyLoopPoints(MixSample& s, int start, int end);

// Ends a decode: the length is known, loop points asked for meanwhile are
// checked against it, and the sample becomes whole (or failed, keeping what
// was decoded).
void finishDecode(Decoder& d, Step result);

// The decoder thread's body: queued decoders, the sample needed now first.
void decoderMain();

// Stops the decoder thread, leaving unfinished samples as they are (they are
// freed right after).
void stopDecoder();

// Returns once the sample's decode has ended; the calling thread decodes the
// rest itself when the decoder thread is not busy with it.
void waitDecoded(const MixSample* s);

// Reads a file from offset, length bytes (0: to its end).
bool readWholeFile(const char* name, int offset, int length, std::vector<unsigned char>& bytes);

}  // namespace mixer
