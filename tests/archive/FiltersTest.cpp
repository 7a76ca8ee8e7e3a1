// The filter chain: registry, each filter's exact output, and the pipelines.
#include "archive/Filters.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The fixed seed gives the same bytes on every run. Each byte keeps the low 8 bits of a 32-bit
// draw, so the data barely compresses.
Bytes randomBytes(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes data(count);
    for (auto& byte : data)
        byte = static_cast<unsigned char>(random());
    return data;
}

// Two hundred short sentences whose step number cycles 0 to 11 make text full of repeats, which
// ZLIB shrinks well. The best-pick test relies on that.
Bytes someText() {
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "The figure tumbles down step " + std::to_string(i % 12) + ". ";
    return bytesOf(text);
}

// Runs one filter directly; empty optional-like result when it fails.
struct FilterResult {
    // True when the call produced a buffer, even one of length zero.
    bool ok = false;
    Bytes data;
};

// Calls the registered filter's encode or decode and takes ownership of the returned buffer,
// freeing it with delete[]. The output starts null so a failed call shows as null. Size starts at
// 123, so the check below proves a failing filter writes 0 back.
FilterResult runFilter(uint32_t id, bool encoding, const Bytes& input) {
    CFLResourceFilter* filter = findFilter(id);
    EXPECT_NE(filter, nullptr);
    unsigned char* output = nullptr;
    uint32_t size = 123;
    static const unsigned char kEmpty = 0;
    // An empty vector may give a null data(), so the filter gets a pointer to a static zero byte
    // with length 0 instead.
    const unsigned char* source = input.empty() ? &kEmpty : input.data();
    if (encoding)
        filter->encode(source, output, uint32_t(input.size()), size);
    else
        filter->decode(source, output, uint32_t(input.size()), size);
    FilterResult result;
    result.ok = output != nullptr;
    if (output)
        result.data.assign(output, output + size);
    if (!output) {
        EXPECT_EQ(size, 0u);
    }
    delete[] output;
    return result;
}

// packData may rewrite code, as it does when the best pick settles on one chain, so the caller's
// variable is passed by reference and read back. The returned buffer is released by unique_ptr
// with delete[].
FilterResult pack(const Bytes& data, uint32_t& code) {
    uint32_t size = 99;
    static const unsigned char kEmpty = 0;
    std::unique_ptr<unsigned char[]> packed(
        packData(data.empty() ? &kEmpty : data.data(), uint32_t(data.size()), code, size));
    FilterResult result;
    result.ok = packed != nullptr;
    if (packed)
        result.data.assign(packed.get(), packed.get() + size);
    return result;
}

// unpackChunk writes the decoded length through a pointer. On success the buffer holds one byte
// past that length, which must be zero. On failure the length must be reset from 99 to 0.
FilterResult unpack(const Bytes& chunk, uint32_t code) {
    uint32_t size = 99;
    static const unsigned char kEmpty = 0;
    std::unique_ptr<unsigned char[]> data(
        unpackChunk(chunk.empty() ? &kEmpty : chunk.data(), uint32_t(chunk.size()), code, &size));
    FilterResult result;
    result.ok = data != nullptr;
    if (data) {
        result.data.assign(data.get(), data.get() + size);
        EXPECT_EQ(data[size], 0) << "decoded buffers end in a zero byte";
    } else {
        EXPECT_EQ(size, 0u);
    }
    return result;
}

TEST(FilterRegistry, ListsTheSixFiltersInTheirFixedOrder) {
    struct Seen {
        uint32_t id;
        std::string name, description;
    };
    struct Collector : CFLFilterVisitor {
        std::vector<Seen> seen;
        // The visitor receives the description before the name, while Seen stores the name first,
        // so the arguments are swapped here.
        void visit(uint32_t id, const char* description, const char* name) override {
            seen.push_back({id, name, description});
        }
    } collector;
    enumerateFilters(collector);

    // The expected order follows the names compared without regard to case, not the ids.
    const std::vector<Seen> expected = {
        {0x00020000, "Delta16", "16-bit delta encoding"},
        {0x00030000, "Delta32", "32-bit delta encoding"},
        {0x00010000, "Delta8", "8-bit delta encoding"},
        {0x00000000, "None", "No compression"},
        {0x74000000, "rUUk", "rUUk CFL Filter"},
        {0x00000001, "ZLIB", "ZLIB data compression library (C) 1995-1998 Jean-loup Gailly and Mark Adler"},
    };
    ASSERT_EQ(collector.seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(collector.seen[i].id, expected[i].id) << i;
        EXPECT_EQ(collector.seen[i].name, expected[i].name) << i;
        EXPECT_EQ(collector.seen[i].description, expected[i].description) << i;
        // Each listed id must also be found by direct lookup and give back the same name.
        EXPECT_EQ(findFilter(expected[i].id)->id, expected[i].id);
        EXPECT_STREQ(getFilterName(expected[i].id), expected[i].name.c_str());
    }
}

TEST(FilterRegistry, NamesForUnknownAndBest) {
    EXPECT_EQ(findFilter(0x00000002), nullptr);
    // 0x74000001 is the rUUk id with the ZLIB bit set, a combined code rather than one filter's
    // id, so direct lookup finds nothing.
    EXPECT_EQ(findFilter(0x74000001), nullptr) << "lookup is by exact id, not by slot";
    EXPECT_STREQ(getFilterName(0x00000002), "Unknown");
    EXPECT_STREQ(getFilterDescription(0x00000002), "Unknown");
    // 0xFFFF has its own name and description even though no filter in the enumerated list carries
    // that id.
    EXPECT_STREQ(getFilterName(0xFFFF), "best");
    EXPECT_STREQ(getFilterDescription(0xFFFF), "Finds the best compressor by testing them all");
}

TEST(FilterRegistry, SettingAndConfigureReachOnlyTheNamedFilter) {
    // Settings are process-wide state: Delta8 and Delta16 start at 1, and the last line puts
    // Delta8 back to 1 so later tests see the default.
    EXPECT_EQ(findFilter(kFilterDelta8)->setting, 1);
    setFilterSetting(kFilterDelta8, 7);
    EXPECT_EQ(findFilter(kFilterDelta8)->setting, 7);
    EXPECT_EQ(findFilter(kFilterDelta16)->setting, 1);
    setFilterSetting(0x12345678, 3);  // no such filter: ignored
    configureFilter(kFilterZlib, 9);  // the hook does nothing, but must be callable
    configureFilter(0x12345678, 9);
    setFilterSetting(kFilterDelta8, 1);
}

TEST(DeltaFilters, EncodeToKnownBytesAndDecodeBack) {
    struct Case {
        const char* what;
        uint32_t id;
        Bytes input, encoded;
    };
    // Delta8 worked through: 1 stays 1, then 3-1 = 2, 2-3 = -1 wraps to 0xFF, and 0-2 = -2 wraps
    // to 0xFE. Delta16 reads little-endian words, so 0x0003-0x0001 = 0x0002, 0x0001-0xFFFF wraps
    // to 0x0002, and an odd trailing byte is copied. Delta32's words 0x01020304 and 0x01020305
    // differ by 1. 0x0000FFFF-0x00010000 = -1 becomes 0xFFFFFFFF. In each case the first word is
    // written unchanged.
    const std::vector<Case> cases = {
        {"delta8 wraps below zero", kFilterDelta8, {1, 3, 2, 0}, {1, 2, 0xFF, 0xFE}},
        {"delta8 empty", kFilterDelta8, {}, {}},
        {"delta16 odd count keeps the last byte",
         kFilterDelta16,
         {0x01, 0x00, 0x03, 0x00, 0x07},
         {0x01, 0x00, 0x02, 0x00, 0x07}},
        {"delta16 little-endian words wrap", kFilterDelta16, {0xFF, 0xFF, 0x01, 0x00}, {0xFF, 0xFF, 0x02, 0x00}},
        {"delta16 single byte is copied", kFilterDelta16, {0x42}, {0x42}},
        {"delta32 seven bytes: one word, three kept", kFilterDelta32, {1, 2, 3, 4, 9, 8, 7}, {1, 2, 3, 4, 9, 8, 7}},
        {"delta32 two words and three kept",
         kFilterDelta32,
         {0x04, 0x03, 0x02, 0x01, 0x05, 0x03, 0x02, 0x01, 0xAA, 0xBB, 0xCC},
         {0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC}},
        {"delta32 borrow across bytes",
         kFilterDelta32,
         {0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00},
         {0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        const FilterResult encoded = runFilter(c.id, true, c.input);
        ASSERT_TRUE(encoded.ok) << c.what;
        EXPECT_EQ(encoded.data, c.encoded) << c.what;
        // Decoding starts from the expected encoding, not from the filter's own output, so each
        // direction is checked against fixed bytes.
        const FilterResult decoded = runFilter(c.id, false, c.encoded);
        ASSERT_TRUE(decoded.ok) << c.what;
        EXPECT_EQ(decoded.data, c.input) << c.what;
    }
}

TEST(RUUkFilter, KeystreamStartsTheSameForEveryBuffer) {
    // The first keystream bytes, worked out from the generator's definition.
    const Bytes expected = {0xe7, 0xd1, 0x09, 0xc4, 0xe7, 0xb3, 0xa1, 0xb2};
    // Encoding zeros returns the keystream bytes themselves, given the XOR that the lines below
    // confirm.
    EXPECT_EQ(runFilter(kFilterRUUk, true, Bytes(8, 0)).data, expected);
    // A shorter buffer in between does not shift the next one's keystream.
    EXPECT_EQ(runFilter(kFilterRUUk, true, Bytes(3, 0)).data, Bytes(expected.begin(), expected.begin() + 3));
    // Decoding 0xFF bytes yields the keystream byte XOR 0xFF, so decode applies the same keystream
    // as encode.
    EXPECT_EQ(runFilter(kFilterRUUk, false, Bytes(8, 0xFF)).data[0], 0xe7 ^ 0xFF);

    const Bytes text = someText();
    const Bytes once = runFilter(kFilterRUUk, true, text).data;
    EXPECT_NE(once, text);
    // Encoding twice restores the text, so the scramble is its own inverse.
    EXPECT_EQ(runFilter(kFilterRUUk, true, once).data, text);
}

TEST(ZlibFilter, ChunkIsSizeThenStreamWithoutTrailer) {
    const Bytes text = someText();
    const FilterResult encoded = runFilter(kFilterZlib, true, text);
    ASSERT_TRUE(encoded.ok);

    // compressBound sizes a buffer large enough for any input of this length, and compress shrinks
    // streamSize to the stream's real length.
    uLongf streamSize = compressBound(uLong(text.size()));
    Bytes stream(streamSize);
    ASSERT_EQ(compress(stream.data(), &streamSize, text.data(), uLong(text.size())), Z_OK);
    stream.resize(streamSize);

    // 4-byte unpacked size, then all of zlib's stream but its Adler-32.
    ASSERT_EQ(encoded.data.size(), stream.size());
    // The unpacked size is stored low byte first. For example, a length of 0x00001234 would begin
    // the chunk with 34 12 00 00.
    const uint32_t size = uint32_t(text.size());
    EXPECT_EQ(Bytes(encoded.data.begin(), encoded.data.begin() + 4),
              (Bytes{uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)}));
    EXPECT_EQ(Bytes(encoded.data.begin() + 4, encoded.data.end()), Bytes(stream.begin(), stream.end() - 4));

    EXPECT_EQ(runFilter(kFilterZlib, false, encoded.data).data, text);
}

TEST(ZlibFilter, DecodesSizesAndShapesThatNeedGrowingTheOutput) {
    // Zeros compress about 1000:1, far past the space handed out up front.
    for (size_t size : {size_t(0), size_t(1), size_t(5u << 20)}) {
        const Bytes zeros(size, 0);
        const FilterResult encoded = runFilter(kFilterZlib, true, zeros);
        ASSERT_TRUE(encoded.ok) << size;
        const FilterResult decoded = runFilter(kFilterZlib, false, encoded.data);
        ASSERT_TRUE(decoded.ok) << size;
        EXPECT_EQ(decoded.data.size(), size);
        EXPECT_EQ(decoded.data, zeros);
    }
    // 300,000 random bytes do not shrink under deflate, yet decoding must still give back every
    // byte.
    const Bytes noise = randomBytes(300000, 1);
    EXPECT_EQ(runFilter(kFilterZlib, false, runFilter(kFilterZlib, true, noise).data).data, noise);
}

TEST(ZlibFilter, HostileChunksFailOrComeUpShort) {
    const Bytes text = someText();
    Bytes chunk = runFilter(kFilterZlib, true, text).data;

    // A size field beyond what deflate can expand the stream to is refused
    // before anything is allocated for it.
    Bytes lying = chunk;
    // Read low byte first, FF FF FF 7F announces 0x7FFFFFFF, that is 2,147,483,647 bytes, for a
    // stream holding only the compressed text.
    lying[0] = lying[1] = lying[2] = 0xFF;
    lying[3] = 0x7F;
    EXPECT_FALSE(runFilter(kFilterZlib, false, lying).ok);

    // Three bytes are one short of the four-byte size field.
    EXPECT_FALSE(runFilter(kFilterZlib, false, Bytes{1, 0, 0}).ok) << "no room for the size";

    // A truncated stream decodes to what it holds, shorter than announced:
    // the archive compares that length with its directory.
    Bytes truncated(chunk.begin(), chunk.begin() + chunk.size() / 2);
    const FilterResult partial = runFilter(kFilterZlib, false, truncated);
    ASSERT_TRUE(partial.ok);
    EXPECT_LT(partial.data.size(), text.size());
    // Whatever comes back must be an exact prefix of the original text.
    EXPECT_TRUE(std::equal(partial.data.begin(), partial.data.end(), text.begin()));
    // Garbage after the size field: failure or a short result, never the
    // announced length.
    Bytes garbage = chunk;
    for (size_t i = 4; i < garbage.size(); ++i)
        garbage[i] = uint8_t(i * 37);
    const FilterResult bad = runFilter(kFilterZlib, false, garbage);
    EXPECT_TRUE(!bad.ok || bad.data.size() < text.size());
}

TEST(Pipelines, DecodeOrderAndFallbacks) {
    const Bytes text = someText();
    const Bytes raw = {9, 8, 7, 6, 5};

    // Code 0 names no stage, so unpacking returns the bytes unchanged.
    EXPECT_EQ(unpack(raw, 0x00000000).data, raw) << "code 0 is a copy";

    // 0x74000001: un-XOR first, then inflate.
    const Bytes zlibChunk = runFilter(kFilterZlib, true, text).data;
    // The expected chunk is built by hand as rUUk over ZLIB. Pack with the same code must match it
    // byte for byte, and unpack must undo both stages.
    const Bytes scrambled = runFilter(kFilterRUUk, true, zlibChunk).data;
    EXPECT_EQ(unpack(scrambled, 0x74000001).data, text);
    uint32_t code = 0x74000001;
    EXPECT_EQ(pack(text, code).data, scrambled);

    // A compressor id whose low byte names a filter decodes with it, but
    // encoding has no such fallback.
    EXPECT_EQ(unpack(zlibChunk, 0x00000101).data, text);
    code = 0x00000101;
    EXPECT_FALSE(pack(text, code).ok);

    // Each code has one unknown part: scrambler byte 0x75, preprocessor 0x0004, compressor 0x02,
    // or, in 0x74040001, a bad preprocessor between a known scrambler and compressor. Both
    // directions must refuse them.
    for (uint32_t unknown : {0x75000000u, 0x00040000u, 0x00000002u, 0x74040001u}) {
        uint32_t packCode = unknown;
        EXPECT_FALSE(pack(text, packCode).ok) << std::hex << unknown;
        EXPECT_FALSE(unpack(scrambled, unknown).ok) << std::hex << unknown;
    }
}

TEST(Pipelines, EveryCodeRoundTrips) {
    const std::vector<Bytes> inputs = {
        {}, {1}, {1, 2}, {1, 2, 3}, {1, 2, 3, 4, 5, 6, 7}, someText(), randomBytes(1001, 2)};
    // Four preprocessors, three compressors and two scramblers give 24 codes, each tried on 7
    // inputs from empty to 1001 random bytes: 168 round trips.
    for (uint32_t pre : {0u, kFilterDelta8, kFilterDelta16, kFilterDelta32})
        for (uint32_t compressor : {kFilterNone, kFilterZlib, kFilterBest})
            for (uint32_t scrambler : {0u, kFilterRUUk})
                for (const Bytes& input : inputs) {
                    uint32_t code = pre | compressor | scrambler;
                    const FilterResult packed = pack(input, code);
                    ASSERT_TRUE(packed.ok) << std::hex << code << " size " << input.size();
                    // With best, pack rewrites the code to the chain it chose, so the full code is
                    // compared only otherwise. The scrambler bits must survive either way, and
                    // unpack always gets the code pack returned.
                    if (compressor != kFilterBest) {
                        EXPECT_EQ(code, pre | compressor | scrambler);
                    }
                    EXPECT_EQ(code & (kScramblerMask), scrambler);
                    const FilterResult unpacked = unpack(packed.data, code);
                    ASSERT_TRUE(unpacked.ok) << std::hex << code;
                    EXPECT_EQ(unpacked.data, input) << std::hex << code << " size " << input.size();
                }
}

TEST(Pipelines, BestPicksZlibOrDelta16) {
    const Bytes text = someText();
    uint32_t code = 0xFFFF;
    const FilterResult packedText = pack(text, code);
    // For the repetitive text ZLIB alone wins, so 0xFFFF becomes 0x00000001 with no preprocessor,
    // and the chunk equals a plain ZLIB encode.
    EXPECT_EQ(code, 0x00000001u);
    EXPECT_EQ(packedText.data, runFilter(kFilterZlib, true, text).data);

    const Bytes noise = randomBytes(500, 3);
    code = 0xFFFF;
    const FilterResult packedNoise = pack(noise, code);
    EXPECT_EQ(code, 0x00020000u) << "incompressible: Delta16, tried first of the equal sizes";
    EXPECT_EQ(packedNoise.data, runFilter(kFilterDelta16, true, noise).data);
    EXPECT_EQ(unpack(packedNoise.data, code).data, noise);

    // With a preprocessor already named, a delta cannot win: the code could
    // not say so. None, the next of the equal sizes, wins instead.
    code = 0x0001FFFF;
    const FilterResult overDelta8 = pack(noise, code);
    // The result is 0x00010000: Delta8 followed by the None compressor.
    EXPECT_EQ(code, 0x00010000u);
    EXPECT_EQ(unpack(overDelta8.data, code).data, noise);

    code = 0x7400FFFF;
    const FilterResult scrambledBest = pack(noise, code);
    // The scrambler byte 0x74 is kept and Delta16 is chosen under it, giving 0x74020000.
    EXPECT_EQ(code, 0x74020000u);
    EXPECT_EQ(unpack(scrambledBest.data, code).data, noise);
}

}  // namespace
