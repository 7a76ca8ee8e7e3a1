/*
 * Encodes a top-down RGB buffer as a PNG in memory, then writes it in one call. Each row gets a
 * filter byte of 0, all rows are zlib-compressed at level 9 into a single IDAT chunk, and putChunk
 * frames IHDR, IDAT and IEND with a length and CRC.
 */
#include "PngWriter.h"

#include <zlib.h>

#include <cstdio>
#include <vector>

namespace {

// Most significant byte first, as PNG requires.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

void putChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    // The CRC covers the type and data but not the length, so those are joined first.
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    putU32(out, uint32_t(data.size()));
    out.insert(out.end(), body.begin(), body.end());
    putU32(out, uint32_t(crc32(0, body.data(), uInt(body.size()))));
}

}  // namespace

bool writePng(const char* path, int width, int height, const uint8_t* rgb) {
    std::vector<uint8_t> raw;
    // One filter byte per row, e.g. width 640 gives 1921 bytes.
    raw.reserve(size_t(height) * (width * 3 + 1));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // no filter
        raw.insert(raw.end(), rgb + size_t(y) * width * 3, rgb + size_t(y + 1) * width * 3);
    }
    // compress2 lowers packedSize to the bytes it wrote, hence the resize.
    uLongf packedSize = compressBound(uLong(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), 9) != Z_OK)
        return false;
    packed.resize(packedSize);

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    putU32(header, uint32_t(width));
    putU32(header, uint32_t(height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
    putChunk(png, "IHDR", header);
    putChunk(png, "IDAT", packed);
    putChunk(png, "IEND", {});

    FILE* f = fopen(path, "wb");
    if (!f)
        return false;
    const bool ok = fwrite(png.data(), 1, png.size(), f) == png.size();
    // fclose is checked too, since buffered bytes can fail on flush.
    return fclose(f) == 0 && ok;
}
