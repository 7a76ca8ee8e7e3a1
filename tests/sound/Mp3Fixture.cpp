/*
 * Builds MP3 test data without data files. makeTone fills an interleaved 16-bit sine buffer, and
 * encodeMp3 turns that layout into a 128 kbps LAME stream and then patches its info frame.
 * writeBytes saves any bytes to disk.
 */
#include "Mp3Fixture.h"

#include <lame/lame.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

std::vector<int16_t> makeTone(int frames, int channels, double hz, int rate, double amplitude) {
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
    for (int f = 0; f < frames; ++f) {
        // Each frame's sample is computed once and copied to every channel, truncated toward zero;
        // frame 0 is always 0.
        const double v = amplitude * std::sin(2.0 * M_PI * hz * f / rate);
        for (int c = 0; c < channels; ++c)
            pcm[static_cast<size_t>(f) * channels + c] = static_cast<int16_t>(v);
    }
    return pcm;
}

std::vector<unsigned char> encodeMp3(const std::vector<int16_t>& pcm, int channels, int rate) {
    lame_global_flags* gf = lame_init();
    lame_set_num_channels(gf, channels);
    lame_set_in_samplerate(gf, rate);
    lame_set_out_samplerate(gf, rate);
    lame_set_mode(gf, channels == 1 ? MONO : JOINT_STEREO);
    lame_set_brate(gf, 128);
    lame_set_quality(gf, 7);
    lame_set_bWriteVbrTag(gf, 1);
    if (lame_init_params(gf) < 0) {
        lame_close(gf);
        throw std::runtime_error("lame_init_params failed");
    }
    const int frames = static_cast<int>(pcm.size() / channels);
    // Sized as twice 1.25 bytes per frame plus 7200, so 1000 frames gives (1250+7200)*2 = 16900
    // bytes.
    std::vector<unsigned char> out(static_cast<size_t>(1.25 * frames + 7200) * 2);
    // Mono passes the same buffer as both left and right input.
    int n = channels == 1
                ? lame_encode_buffer(gf, pcm.data(), pcm.data(), frames, out.data(), static_cast<int>(out.size()))
                : lame_encode_buffer_interleaved(gf, const_cast<short*>(pcm.data()), frames, out.data(),
                                                 static_cast<int>(out.size()));
    if (n < 0)
        throw std::runtime_error("lame_encode_buffer failed");
    // Flushed bytes follow the n already encoded in the same buffer.
    const int m = lame_encode_flush(gf, out.data() + n, static_cast<int>(out.size()) - n);
    if (m < 0)
        throw std::runtime_error("lame_encode_flush failed");
    out.resize(static_cast<size_t>(n + m));
    // The first frame written is a placeholder for the info frame that tells
    // the decoder the exact length; fill it in now that it is known.
    unsigned char tag[8192];
    const size_t tagSize = lame_get_lametag_frame(gf, tag, sizeof tag);
    // A zero or oversized tag leaves the placeholder frame as written.
    if (tagSize > 0 && tagSize <= out.size())
        std::memcpy(out.data(), tag, tagSize);
    lame_close(gf);
    return out;
}

bool writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose's result counts, so a buffered write that fails on close still returns false.
    return std::fclose(f) == 0 && ok;
}
