/*
 * Encodes interleaved float PCM at kRate into a constant-bitrate MP3 file in one pass. LAME is
 * configured, the whole buffer is encoded and flushed into one output vector, and the finished
 * info frame then overwrites the first frame before the bytes are written. Any LAME or file error
 * returns false.
 */
#include <lame/lame.h>

#include <cstdio>

#include "Synth.h"

namespace synth {

bool writeMp3(const std::string& path, const std::vector<float>& pcm, int channels, int kbps) {
    lame_global_flags* lame = lame_init();
    if (!lame)
        return false;
    lame_set_in_samplerate(lame, kRate);
    lame_set_out_samplerate(lame, kRate);
    lame_set_num_channels(lame, channels);
    lame_set_mode(lame, channels == 1 ? MONO : JOINT_STEREO);
    lame_set_VBR(lame, vbr_off);
    lame_set_brate(lame, kbps);
    lame_set_quality(lame, 5);       // fast: the music alone is three million frames
    lame_set_bWriteVbrTag(lame, 1);  // the info tag carries encoder delay and padding
    if (lame_init_params(lame) < 0) {
        lame_close(lame);
        return false;
    }
    const int frames = int(pcm.size() / channels);
    // frames counts samples per channel; the buffer has LAME's documented worst-case size of 1.25
    // bytes per sample plus 7200.
    std::vector<unsigned char> mp3(size_t(1.25 * frames + 7200));
    int bytes;
    if (channels == 2) {
        bytes = lame_encode_buffer_interleaved_ieee_float(lame, pcm.data(), frames, mp3.data(), int(mp3.size()));
    } else {
        // Mono passes the same samples as both left and right.
        bytes = lame_encode_buffer_ieee_float(lame, pcm.data(), pcm.data(), frames, mp3.data(), int(mp3.size()));
    }
    if (bytes < 0) {
        lame_close(lame);
        return false;
    }
    // The flush writes the encoder's remaining frames straight after the encoded bytes.
    const int tail = lame_encode_flush(lame, mp3.data() + bytes, int(mp3.size()) - bytes);
    if (tail < 0) {
        lame_close(lame);
        return false;
    }
    mp3.resize(size_t(bytes + tail));
    // The info tag sits in the first frame; LAME writes it once it knows the
    // stream's length.
    std::vector<unsigned char> tag(2880);
    const size_t tagSize = lame_get_lametag_frame(lame, tag.data(), tag.size());
    lame_close(lame);
    // The tag is copied over the start only when LAME returned one that fits.
    if (tagSize > 0 && tagSize <= mp3.size())
        std::copy(tag.begin(), tag.begin() + long(tagSize), mp3.begin());
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool ok = std::fwrite(mp3.data(), 1, mp3.size(), file) == mp3.size();
    // A failed close counts as failure, even if every byte was written.
    return std::fclose(file) == 0 && ok;
}

}  // namespace synth
