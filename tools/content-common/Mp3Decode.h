// Decodes a whole MP3 from memory with libmpg123 in its default (gapless)
// mode, the way the game's sound layer reads its samples and music.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace content {

struct DecodedAudio {
    long rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;  // interleaved
    size_t frames() const { return channels ? samples.size() / size_t(channels) : 0; }
};

// False when the bytes hold no decodable MPEG audio or the format changes
// midway.
bool decodeMp3(const unsigned char* bytes, size_t size, DecodedAudio& out);

}  // namespace content
