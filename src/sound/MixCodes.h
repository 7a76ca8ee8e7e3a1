// The mixer's result codes: what mixGetError says and where a sample's decode
// stands. Part of the mixer's interface (Mixer.h includes it); on their own
// here so the mixer's decoder, which sits below its calls, uses them too.
#pragma once

// mixSampleDecodeStatus results.
enum {
    MIX_DECODE_FAILED = -1,  // the rest of the data did not decode (or a bad handle)
    MIX_DECODE_RUNNING = 0,  // the decoder thread is still at it
    MIX_DECODE_DONE = 1,     // decoded whole
};

// mixGetError codes.
enum MixError {
    MIX_ERR_NONE = 0,
    MIX_ERR_INIT = 1,           // no audio device could be opened
    MIX_ERR_UNINITIALISED = 2,  // called before mixInit or after mixClose
    MIX_ERR_FILE = 3,           // the file could not be read, or the data is empty
    MIX_ERR_FORMAT = 4,         // the data is not a decodable MP3
    MIX_ERR_MEMORY = 5,         // out of memory
    MIX_ERR_INVALID_PARAM = 6,  // a null handle, a value out of range
    MIX_ERR_CHANNEL_ALLOC = 7,  // every channel busy with a sound of equal or higher priority
    MIX_ERR_INVALID_MODE = 8,   // a call the current mode does not allow (mixRender with a device)
};
