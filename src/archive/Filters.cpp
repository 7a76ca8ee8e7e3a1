#include "archive/Filters.h"

#include "base/Bytes.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// The registry's head. Zero-initialised before any constructor runs, so the
// filter instances can link themselves in from a static initialiser.
CFLResourceFilter* gFilterList = nullptr;

// Result buffers get one byte more than asked for, set to zero, so a decoded
// text entry can be read as a C string.
unsigned char* allocateResult(uint64_t size) {
    if (size > UINT32_MAX)
        return nullptr;
    unsigned char* buffer = new (std::nothrow) unsigned char[size + 1];
    if (buffer)
        buffer[size] = 0;
    return buffer;
}

void fail(unsigned char*& result, uint32_t& resultSize) {
    result = nullptr;
    resultSize = 0;
}

// Deltas over little-endian words of wordSize bytes; the bytes after the last
// whole word are copied unchanged.
template <typename Word>
Word loadWord(const unsigned char* p) {
    Word value = 0;
    for (size_t i = 0; i < sizeof(Word); ++i)
        value |= Word(Word(p[i]) << (8 * i));
    return value;
}

template <typename Word>
void storeWord(unsigned char* p, Word value) {
    for (size_t i = 0; i < sizeof(Word); ++i)
        p[i] = uint8_t(value >> (8 * i));
}

template <typename Word>
void deltaEncode(const unsigned char* source, unsigned char*& result, uint32_t size, uint32_t& resultSize) {
    result = allocateResult(size);
    if (!result)
        return fail(result, resultSize);
    if (size)
        std::memcpy(result, source, size);
    const uint32_t words = size / sizeof(Word);
    Word previous = words ? loadWord<Word>(source) : 0;
    for (uint32_t j = 1; j < words; ++j) {
        const Word current = loadWord<Word>(source + j * sizeof(Word));
        storeWord<Word>(result + j * sizeof(Word), Word(current - previous));
        previous = current;
    }
    resultSize = size;
}

template <typename Word>
void deltaDecode(const unsigned char* source, unsigned char*& result, uint32_t size, uint32_t& resultSize) {
    result = allocateResult(size);
    if (!result)
        return fail(result, resultSize);
    if (size)
        std::memcpy(result, source, size);
    const uint32_t words = size / sizeof(Word);
    Word previous = words ? loadWord<Word>(source) : 0;
    for (uint32_t j = 1; j < words; ++j) {
        previous = Word(previous + loadWord<Word>(source + j * sizeof(Word)));
        storeWord<Word>(result + j * sizeof(Word), previous);
    }
    resultSize = size;
}

// The rUUk keystream generator. Its state is process-wide and reseeded at
// the start of every buffer.
struct RUUkState {
    uint32_t a = 0;
    uint32_t b = 0;
};
RUUkState gRUUk;
constexpr uint32_t kRUUkSeed = 583160429u;

uint32_t rotr(uint32_t value, uint32_t bits) {
    bits &= 31;
    return bits ? (value >> bits) | (value << (32 - bits)) : value;
}

uint32_t rotl(uint32_t value, uint32_t bits) {
    bits &= 31;
    return bits ? (value << bits) | (value >> (32 - bits)) : value;
}

void seedRUUk() {
    gRUUk.a = rotr(kRUUkSeed ^ 0x2f83a6d1u, kRUUkSeed & 31);
    gRUUk.b = rotr(kRUUkSeed ^ 0x47c0e95bu, (kRUUkSeed >> 5) & 31);
}

uint32_t stepRUUk() {
    const uint32_t t = rotl(gRUUk.b, 19);
    const uint32_t r = gRUUk.a ^ 0x1d3b72e8u;
    gRUUk.a ^= t;
    gRUUk.b = r;
    return r;
}

void scrambleRUUk(const unsigned char* source, unsigned char*& result, uint32_t size, uint32_t& resultSize) {
    result = allocateResult(size);
    if (!result)
        return fail(result, resultSize);
    seedRUUk();
    for (uint32_t i = 0; i < size; ++i)
        result[i] = source[i] ^ uint8_t(stepRUUk());
    resultSize = size;
}

// deflate cannot expand data by more than 1032 to 1 (a 258-byte match in two
// bits), so a size field claiming more than that is a lie, not data.
constexpr uint64_t kMaxInflateRatio = 1032;
// Output space handed out up front; beyond it the buffer grows with the
// inflated data, so a size field alone never causes a large allocation.
constexpr uint64_t kInitialInflateSpace = 1u << 20;

// The six filters, constructed in an explicit order (members initialise in
// declaration order), each linking itself in front: the list then reads
// Delta16, Delta32, Delta8, None, rUUk, Zlib.
struct FilterSet {
    CFLRH_Zlib zlib;
    CFLRH_rUUk rUUk;
    CFLRH_None none;
    CFLRH_Delta8 delta8;
    CFLRH_Delta32 delta32;
    CFLRH_Delta16 delta16;
};

FilterSet& filterSet() {
    // Never destroyed: the filters stay registered until the process ends,
    // so archive work in other static destructors still finds them.
    static FilterSet* set = new FilterSet;
    return *set;
}

// Registers the filters before main runs.
const bool gFiltersRegistered = (filterSet(), true);

}  // namespace

// ---------------------------------------------------------------------------
// Base class

CFLResourceFilter::CFLResourceFilter(uint32_t filterId, const char* filterName, const char* filterDescription)
    : next(gFilterList), description(filterDescription), name(filterName), setting(1), id(filterId) {
    gFilterList = this;
}

void CFLResourceFilter::encode(const unsigned char*, unsigned char*&, uint32_t, uint32_t&) {}
void CFLResourceFilter::decode(const unsigned char*, unsigned char*&, uint32_t, uint32_t&) {}
void CFLResourceFilter::configure(int32_t) {}
CFLResourceFilter::~CFLResourceFilter() = default;

CFLFilterVisitor::~CFLFilterVisitor() = default;

// ---------------------------------------------------------------------------
// None

CFLRH_None::CFLRH_None() : CFLResourceFilter(kFilterNone, "None", "No compression") {}

void CFLRH_None::encode(const unsigned char* source, unsigned char*& result, uint32_t size, uint32_t& resultSize) {
    result = allocateResult(size);
    if (!result)
        return fail(result, resultSize);
    if (size)
        std::memcpy(result, source, size);
    resultSize = size;
}

void CFLRH_None::decode(const unsigned char* source, unsigned char*& result, uint32_t size, uint32_t& resultSize) {
    encode(source, result, size, resultSize);
}

// ---------------------------------------------------------------------------
// Zlib

CFLRH_Zlib::CFLRH_Zlib()
    : CFLResourceFilter(kFilterZlib, "ZLIB",
                        "ZLIB data compression library (C) 1995-1998 Jean-loup Gailly and Mark "
                        "Adler") {}

void CFLRH_Zlib::encode(const unsigned char* source, unsigned char*& result, uint32_t size, uint32_t& resultSize) {
    // The historical capacity is size * 1.01 + 12, a byte or so short of
    // zlib's worst case for tiny inputs; the larger of the two is used. The
    // capacity never changes the stream compress produces.
    uint64_t capacity = uint64_t(double(size) * 1.01) + 12;
    if (capacity < compressBound(size))
        capacity = compressBound(size);
    unsigned char* buffer = allocateResult(capacity + 4);
    if (!buffer)
        return fail(result, resultSize);
    uLongf compressedSize = uLongf(capacity);
    const int status = compress(buffer + 4, &compressedSize, source, size);
    // A stream always holds at least its header and trailer; anything shorter
    // could not be stored without its trailer.
    if (status < 0 || compressedSize < 4) {
        delete[] buffer;
        return fail(result, resultSize);
    }
    writeLe32(buffer, size);
    result = buffer;
    // The 4-byte size is counted in place of the Adler-32 trailer, which is
    // thereby left out of the stored chunk.
    resultSize = uint32_t(compressedSize);
}

void CFLRH_Zlib::decode(const unsigned char* source, unsigned char*& result, uint32_t size, uint32_t& resultSize) {
    fail(result, resultSize);
    if (size < 4)
        return;
    const uint32_t unpackedSize = readLe32(source);
    const uint32_t streamSize = size - 4;
    if (unpackedSize > uint64_t(streamSize) * kMaxInflateRatio)
        return;

    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (inflateInit(&stream) != Z_OK)
        return;
    stream.next_in = const_cast<unsigned char*>(source + 4);
    stream.avail_in = streamSize;

    uint64_t capacity = unpackedSize;
    if (capacity > kInitialInflateSpace && capacity > uint64_t(streamSize) * 8)
        capacity = std::max<uint64_t>(kInitialInflateSpace, uint64_t(streamSize) * 8);
    unsigned char* buffer = allocateResult(capacity);
    int status = Z_MEM_ERROR;
    uint64_t produced = 0;
    while (buffer) {
        stream.next_out = buffer + produced;
        stream.avail_out = uInt(capacity - produced);
        status = inflate(&stream, Z_NO_FLUSH);
        produced = capacity - stream.avail_out;
        // Grow only while the stream is still producing data and wants room.
        // (Z_BUF_ERROR on the next pass when nothing more can come out.)
        if (status != Z_OK || stream.avail_out != 0 || capacity == unpackedSize)
            break;
        const uint64_t grown = std::min<uint64_t>(capacity * 2, unpackedSize);
        unsigned char* larger = allocateResult(grown);
        if (larger)
            std::memcpy(larger, buffer, produced);
        delete[] buffer;
        buffer = larger;
        capacity = grown;
    }
    inflateEnd(&stream);
    if (!buffer)
        return;
    // The stored stream lacks its Adler-32 trailer, so a complete decode
    // stops wanting more input (Z_OK or Z_BUF_ERROR). Z_DATA_ERROR is also
    // accepted with whatever came out before it, as zlib's uncompress reports
    // it; the caller compares the decoded length with the size it expects.
    if (status < 0 && status != Z_BUF_ERROR && status != Z_DATA_ERROR) {
        delete[] buffer;
        return;
    }
    buffer[produced] = 0;
    result = buffer;
    resultSize = uint32_t(produced);
}

// ---------------------------------------------------------------------------
// Deltas

CFLRH_Delta8::CFLRH_Delta8() : CFLResourceFilter(kFilterDelta8, "Delta8", "8-bit delta encoding") {}
void CFLRH_Delta8::encode(const unsigned char* s, unsigned char*& r, uint32_t n, uint32_t& rn) {
    deltaEncode<uint8_t>(s, r, n, rn);
}
void CFLRH_Delta8::decode(const unsigned char* s, unsigned char*& r, uint32_t n, uint32_t& rn) {
    deltaDecode<uint8_t>(s, r, n, rn);
}

CFLRH_Delta16::CFLRH_Delta16() : CFLResourceFilter(kFilterDelta16, "Delta16", "16-bit delta encoding") {}
void CFLRH_Delta16::encode(const unsigned char* s, unsigned char*& r, uint32_t n, uint32_t& rn) {
    deltaEncode<uint16_t>(s, r, n, rn);
}
void CFLRH_Delta16::decode(const unsigned char* s, unsigned char*& r, uint32_t n, uint32_t& rn) {
    deltaDecode<uint16_t>(s, r, n, rn);
}

CFLRH_Delta32::CFLRH_Delta32() : CFLResourceFilter(kFilterDelta32, "Delta32", "32-bit delta encoding") {}
void CFLRH_Delta32::encode(const unsigned char* s, unsigned char*& r, uint32_t n, uint32_t& rn) {
    deltaEncode<uint32_t>(s, r, n, rn);
}
void CFLRH_Delta32::decode(const unsigned char* s, unsigned char*& r, uint32_t n, uint32_t& rn) {
    deltaDecode<uint32_t>(s, r, n, rn);
}

// ---------------------------------------------------------------------------
// rUUk

CFLRH_rUUk::CFLRH_rUUk() : CFLResourceFilter(kFilterRUUk, "rUUk", "rUUk CFL Filter") {
    seedRUUk();
}
void CFLRH_rUUk::encode(const unsigned char* s, unsigned char*& r, uint32_t n, uint32_t& rn) {
    scrambleRUUk(s, r, n, rn);
}
void CFLRH_rUUk::decode(const unsigned char* s, unsigned char*& r, uint32_t n, uint32_t& rn) {
    scrambleRUUk(s, r, n, rn);
}

// ---------------------------------------------------------------------------
// Registry

CFLResourceFilter* firstFilter() {
    filterSet();
    return gFilterList;
}

CFLResourceFilter* findFilter(uint32_t id) {
    for (CFLResourceFilter* filter = firstFilter(); filter; filter = filter->next)
        if (filter->id == id)
            return filter;
    return nullptr;
}

const char* getFilterName(uint32_t id) {
    if (id == kFilterBest)
        return "best";
    const CFLResourceFilter* filter = findFilter(id);
    return filter ? filter->name : "Unknown";
}

const char* getFilterDescription(uint32_t id) {
    if (id == kFilterBest)
        return "Finds the best compressor by testing them all";
    const CFLResourceFilter* filter = findFilter(id);
    return filter ? filter->description : "Unknown";
}

void enumerateFilters(CFLFilterVisitor& visitor) {
    for (CFLResourceFilter* filter = firstFilter(); filter; filter = filter->next)
        visitor.visit(filter->id, filter->description, filter->name);
}

void setFilterSetting(uint32_t id, int32_t value) {
    if (CFLResourceFilter* filter = findFilter(id))
        filter->setting = value;
}

void configureFilter(uint32_t id, int32_t value) {
    if (CFLResourceFilter* filter = findFilter(id))
        filter->configure(value);
}

// ---------------------------------------------------------------------------
// Pipelines

namespace {

// Runs one stage over the current buffer. The stage's input is freed unless
// it is the caller's; a stage without output ends the pipeline.
bool runStage(CFLResourceFilter* filter, bool encoding, const unsigned char* original, unsigned char*& current,
              uint32_t& size) {
    const unsigned char* input = current ? current : original;
    unsigned char* output = nullptr;
    uint32_t outputSize = 0;
    if (filter) {
        if (encoding)
            filter->encode(input, output, size, outputSize);
        else
            filter->decode(input, output, size, outputSize);
    }
    delete[] current;
    current = output;
    size = outputSize;
    return output != nullptr;
}

// "Best": every filter's encoding of the data, the strictly smallest kept,
// the first tried winning a tie. A filter the rewritten code could not name
// truthfully takes no part: a preprocessor when the code already has one, and
// a scrambler ever, since the scrambler stage would run again over its output.
// With the six filters this never changes the winner of a plain "best".
bool canNameBestWinner(uint32_t id, uint32_t filterCode) {
    if (id & kScramblerMask)
        return false;
    if ((id & kPreprocessorMask) && (filterCode & kPreprocessorMask))
        return false;
    return true;
}

bool encodeBest(const unsigned char* original, unsigned char*& current, uint32_t& size, uint32_t& filterCode) {
    const unsigned char* input = current ? current : original;
    unsigned char* best = nullptr;
    uint32_t bestSize = 0xFFFFFFFFu;
    uint32_t bestId = 0;
    for (CFLResourceFilter* filter = firstFilter(); filter; filter = filter->next) {
        if (!canNameBestWinner(filter->id, filterCode))
            continue;
        unsigned char* output = nullptr;
        uint32_t outputSize = 0;
        filter->encode(input, output, size, outputSize);
        if (output && outputSize < bestSize) {
            delete[] best;
            best = output;
            bestSize = outputSize;
            bestId = filter->id;
        } else {
            delete[] output;
        }
    }
    delete[] current;
    current = best;
    size = best ? bestSize : 0;
    if (!best)
        return false;
    filterCode = (filterCode & 0xFFFF0000u) | bestId;
    return true;
}

}  // namespace

unsigned char* packData(const unsigned char* data, uint32_t size, uint32_t& filterCode, uint32_t& packedSize) {
    packedSize = 0;
    unsigned char* current = nullptr;
    uint32_t currentSize = size;
    uint32_t code = filterCode;
    bool ok = true;
    if (code & kPreprocessorMask)
        ok = runStage(findFilter(code & kPreprocessorMask), true, data, current, currentSize);
    if (ok) {
        if ((code & kCompressorMask) == kFilterBest)
            ok = encodeBest(data, current, currentSize, code);
        else
            ok = runStage(findFilter(code & kCompressorMask), true, data, current, currentSize);
    }
    if (ok && (code & kScramblerMask))
        ok = runStage(findFilter(code & kScramblerMask), true, data, current, currentSize);
    if (!ok) {
        delete[] current;
        return nullptr;
    }
    filterCode = code;
    packedSize = currentSize;
    return current;
}

unsigned char* unpackChunk(const unsigned char* stored, uint32_t storedSize, uint32_t filterCode,
                           uint32_t* unpackedSize) {
    if (unpackedSize)
        *unpackedSize = 0;
    unsigned char* current = nullptr;
    uint32_t size = storedSize;
    bool ok = true;
    if (filterCode & kScramblerMask)
        ok = runStage(findFilter(filterCode & kScramblerMask), false, stored, current, size);
    if (ok) {
        CFLResourceFilter* compressor = findFilter(filterCode & kCompressorMask);
        if (!compressor)
            compressor = findFilter(filterCode & 0x000000FFu);
        ok = runStage(compressor, false, stored, current, size);
    }
    if (ok && (filterCode & kPreprocessorMask))
        ok = runStage(findFilter(filterCode & kPreprocessorMask), false, stored, current, size);
    if (!ok) {
        delete[] current;
        return nullptr;
    }
    if (unpackedSize)
        *unpackedSize = size;
    return current;
}
