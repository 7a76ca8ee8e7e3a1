// Small MP3 fixtures made on the fly with LAME, so the sound tests need no
// data files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A sine tone: frames x channels interleaved 16-bit values.
std::vector<int16_t> makeTone(int frames, int channels, double hz, int rate, double amplitude);

// Encodes interleaved PCM to a CBR MP3 with a LAME info frame, so the decoder
// gives back exactly the frames encoded (no encoder delay or padding).
std::vector<unsigned char> encodeMp3(const std::vector<int16_t>& pcm, int channels, int rate);

// Writes bytes to path, creating nothing but the file. True on success.
bool writeBytes(const std::string& path, const std::vector<unsigned char>& bytes);
