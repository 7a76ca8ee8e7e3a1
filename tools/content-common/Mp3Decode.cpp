/*
 * Decodes an in-memory MP3 into interleaved 16-bit samples through libmpg123's feed interface: the
 * whole input is fed at once, then read back in 64 KiB chunks until the decoder needs more input
 * or is done. A format event records rate and channels; a second format that differs, or any
 * encoding other than signed 16-bit, ends decoding with failure.
 */
#include "Mp3Decode.h"

#include <mpg123.h>

namespace content {

bool decodeMp3(const unsigned char* bytes, size_t size, DecodedAudio& out) {
    out = DecodedAudio();
#if MPG123_API_VERSION < 46
    mpg123_init();
#endif
    mpg123_handle* mh = mpg123_new(nullptr, nullptr);
    if (!mh)
        return false;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0.0);
    bool ok = mpg123_open_feed(mh) == MPG123_OK && mpg123_feed(mh, bytes, size) == MPG123_OK;
    std::vector<unsigned char> buffer(65536);
    bool formatKnown = false;
    while (ok) {
        size_t done = 0;
        // done counts bytes, so done / 2 samples are appended; NEED_MORE ends the loop because the
        // whole file was already fed.
        const int rc = mpg123_read(mh, buffer.data(), buffer.size(), &done);
        if (rc == MPG123_NEW_FORMAT) {
            long rate;
            int channels, encoding;
            mpg123_getformat(mh, &rate, &channels, &encoding);
            if (formatKnown && (rate != out.rate || channels != out.channels))
                ok = false;
            out.rate = rate;
            out.channels = channels;
            formatKnown = encoding == MPG123_ENC_SIGNED_16 && ok;
            ok = formatKnown;
            continue;
        }
        if (done > 0) {
            const int16_t* p = reinterpret_cast<const int16_t*>(buffer.data());
            out.samples.insert(out.samples.end(), p, p + done / 2);
        }
        if (rc == MPG123_NEED_MORE || rc == MPG123_DONE)
            break;
        if (rc != MPG123_OK)
            ok = false;
    }
    mpg123_delete(mh);
    return ok && formatKnown && !out.samples.empty();
}

}  // namespace content
