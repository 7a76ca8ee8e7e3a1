// Our small sound layer: decoded samples played on a fixed set of software
// channels, mixed in SDL's audio callback.
//
// Usage:
//   if (!mixInit(44100, 24, 0)) { report mixGetError(); run silently; }
//   MixSample* s = mixSampleLoad(bytes, MIX_LOADMEMORY | MIX_LOOP_OFF, 0, size);
//   mixSampleSetDefaults(s, -1, -1, -1, 100);
//   int ch = mixPlaySound(MIX_FREE, s);        // -1 when no channel could be had
//   if (ch >= 0) mixSetVolume(ch, 200);
//   ...
//   mixSampleFree(s); mixClose();
//
// Threads: every function here belongs to one thread (the game's main thread).
// The mix itself runs on SDL's audio thread; the functions take SDL_LockAudio
// only for the few assignments that hand state to it. Samples loaded with
// MIX_DECODE_PROGRESSIVE are finished by the layer's own decoder thread,
// which hands each decoded block to the mix under the same lock.
// Before mixInit and after mixClose every call fails with MIX_ERR_UNINITIALISED
// (a null or -1 or 0 result) and touches nothing.
#pragma once

#include <stdint.h>

#include "sound/MixCodes.h"

// Opaque sample: decoded 16-bit PCM at the mix rate plus its play defaults.
typedef struct MixSample MixSample;

// mixPlaySound's channel argument: let the layer choose the channel.
enum { MIX_FREE = -1 };

// Mode bits of mixSampleLoad.
enum {
    MIX_LOOP_OFF = 0x1,       // play once, then free the channel
    MIX_LOOP_NORMAL = 0x2,    // play up to the loop end, then repeat the loop section
    MIX_LOADMEMORY = 0x8000,  // nameOrData points at the file's bytes, not a file name
    // Look only at the start now and decode the rest on the decoder thread:
    // a one-shot sample has its first frame header found (its format), a
    // looping one its first 16384 frames (0.37 s) decoded, so it can start
    // playing at once. Samples at another rate than the mix rate are decoded
    // whole at once all the same. A sample played or waited for is decoded
    // first; one waited for is decoded by the waiting thread itself.
    MIX_DECODE_PROGRESSIVE = 0x10000,
};

// Flags of mixInit.
enum {
    // Open no audio device; the mix is produced only by mixRender. For
    // offline rendering, tests and benchmarks.
    MIX_INIT_NODEVICE = 0x1,
};

// Starts the layer: mixRate in Hz (8000..96000), maxChannels software
// channels (1..64), flags from MIX_INIT_*. Output is 16-bit stereo.
// Returns non-zero on success; on failure mixGetError tells why.
int mixInit(int mixRate, int maxChannels, unsigned flags);

// Stops every channel, frees every sample still loaded, closes the device.
void mixClose(void);

// The error code of the last failed call (MixError); a later success does
// not clear it.
int mixGetError(void);

// Loads and decodes an MP3 (MPEG audio layer 1, 2 or 3, mono or stereo, any
// of its sample rates; other rates are resampled to the mix rate). With
// MIX_LOADMEMORY, nameOrData holds the bytes and length their count (offset
// is skipped first); otherwise nameOrData is a file name, read from offset to
// its end when length is 0. The caller keeps ownership of the bytes; they are
// not used after the call returns. Default volume 255, pan 128 (centre),
// priority 128, loop points 0 and the length (the whole sample). Returns null
// on failure; with MIX_DECODE_PROGRESSIVE a failure further into the data is
// only known later (mixSampleDecodeStatus, mixSampleWaitDecoded).
MixSample* mixSampleLoad(const char* nameOrData, unsigned mode, int offset, int length);

// Sets what mixPlaySound gives a channel: frequency (only -1 or the mix rate:
// samples are stored at the mix rate), volume 0..255, pan 0 (left) ..
// 255 (right), priority 0..255 (255 is never taken away). -1 leaves a value
// unchanged. Returns non-zero on success.
int mixSampleSetDefaults(MixSample* sample, int frequency, int volume, int pan, int priority);

// Sets the loop section in sample frames of the sample as stored in its file
// (scaled when it was resampled): a looping sample plays from its first frame
// up to loopEnd, then from loopStart again, so frames [loopStart, loopEnd)
// repeat. An end beyond the sample is clamped to its length; a start at or
// past the end fails. Returns non-zero on success. While the sample is still
// decoding its length is not known yet: the points are accepted, and checked
// when the decode ends; a start at or past the end then leaves the whole
// sample as the loop, as a failed call would have.
int mixSampleSetLoopPoints(MixSample* sample, int loopStart, int loopEnd);

// Where the decode of a sample stands (MIX_DECODE_*), without waiting.
int mixSampleDecodeStatus(const MixSample* sample);

// Waits until the sample is decoded whole. Returns non-zero when it was;
// 0 when its decode failed (mixGetError then gives MIX_ERR_FORMAT or
// MIX_ERR_MEMORY) or the handle is bad. The sample stays usable after a
// failure: it plays what was decoded.
int mixSampleWaitDecoded(MixSample* sample);

// The queries below that need the whole sample (loop points, length, data)
// wait for its decode first.

// The loop section [loopStart, loopEnd) in frames at the mix rate. Returns
// non-zero for a loaded sample.
int mixSampleGetLoopPoints(const MixSample* sample, int* loopStart, int* loopEnd);

// Length in frames at the mix rate; 0 for a null handle.
int mixSampleGetLength(const MixSample* sample);

// The decoded PCM: interleaved 16-bit frames, 1 or 2 channels. Owned by the
// sample; valid until it is freed. Null for a null handle.
const int16_t* mixSampleGetData(const MixSample* sample, int* frames, int* channels);

// Frees a sample, stopping every channel that plays it first (and its decode).
void mixSampleFree(MixSample* sample);

// Starts a sample from its beginning with its defaults, on the given channel
// or, with MIX_FREE, on a free one. When every channel is busy, the channel
// of lowest priority below the sample's own is taken (the oldest of equals);
// if there is none, the call fails. Returns the channel index or -1.
int mixPlaySound(int channel, MixSample* sample);

// Stops a channel and frees it. Returns non-zero when the channel existed.
int mixStopSound(int channel);

// Per-channel volume, 0 (silent) .. 255 (the sample as decoded). Values out
// of range are clamped. Returns non-zero when the channel exists.
int mixSetVolume(int channel, int volume);

// The volume of a channel, or -1 for a bad channel.
int mixGetVolume(int channel);

// Non-zero while the channel plays something.
int mixIsPlaying(int channel);

// The sample a channel plays, or null.
MixSample* mixGetCurrentSample(int channel);

// Play position of a channel in frames from the sample's start, or -1.
int mixGetPosition(int channel);

// Number of channels playing now.
int mixGetChannelsPlaying(void);

// Mixes the next frames into out (2 x frames 16-bit values), advancing every
// channel exactly as the audio callback does. Only without a device
// (MIX_INIT_NODEVICE); returns non-zero on success. Where a channel reaches
// frames its sample's decoder has not delivered yet, the render waits for
// them (the audio callback instead holds the channel there, silent, so a
// late decoder makes a gap, never a skip).
int mixRender(int16_t* out, int frames);
