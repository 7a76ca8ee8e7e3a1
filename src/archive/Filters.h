// The archive's filter chain: preprocessors (byte, 16-bit and 32-bit deltas),
// compressors (none, zlib, or "best") and the rUUk scrambler, named together
// by one 32-bit filter code:
//
//   bits  0-15  compressor    0x0000 None, 0x0001 Zlib, 0xFFFF "best" (encode only)
//   bits 16-23  preprocessor  0x00010000 Delta8, 0x00020000 Delta16, 0x00030000 Delta32
//   bits 24-31  scrambler     0x74000000 rUUk
//
// A code is the OR of the ids of the filters it names; 0x74000001 is rUUk over
// zlib. packData() encodes with a code, unpackChunk() decodes a stored chunk.
// Stored archives depend on every byte these filters produce, so their output
// must never change.
//
// Threads: main thread only. The rUUk keystream lives in process-wide state,
// so no two filter operations may run at the same time.
#pragma once

#include <cstdint>

// Filter ids, each the full 32-bit value with only its own slot set.
constexpr uint32_t kFilterNone = 0x00000000u;
constexpr uint32_t kFilterZlib = 0x00000001u;
constexpr uint32_t kFilterBest = 0x0000FFFFu;
constexpr uint32_t kFilterDelta8 = 0x00010000u;
constexpr uint32_t kFilterDelta16 = 0x00020000u;
constexpr uint32_t kFilterDelta32 = 0x00030000u;
constexpr uint32_t kFilterRUUk = 0x74000000u;

// Slot masks of a filter code.
constexpr uint32_t kCompressorMask = 0x0000FFFFu;
constexpr uint32_t kPreprocessorMask = 0x00FF0000u;
constexpr uint32_t kScramblerMask = 0xFF000000u;

// One filter of the registry. Exactly one instance of each filter class
// exists; it links itself into the process-wide registry when constructed and
// stays there until exit.
class CFLResourceFilter {
public:
    CFLResourceFilter(uint32_t id, const char* name, const char* description);

    // Encodes size bytes of source into a new buffer (array new, the caller
    // frees it) and sets resultSize. On failure sets result to null and
    // resultSize to 0. The source stays the caller's. Base version: no-op.
    virtual void encode(const unsigned char* source, unsigned char*& result, uint32_t size, uint32_t& resultSize);
    // The inverse of encode, with the same contract.
    virtual void decode(const unsigned char* source, unsigned char*& result, uint32_t size, uint32_t& resultSize);
    // Option hook; no filter uses it.
    virtual void configure(int32_t value);
    virtual ~CFLResourceFilter();

    CFLResourceFilter* next;  // registry link
    const char* description;  // static text
    const char* name;         // static text
    int32_t setting;          // 1 unless changed by setFilterSetting; read by no filter
    uint32_t id;
};

// A copy, both ways.
class CFLRH_None : public CFLResourceFilter {
public:
    CFLRH_None();
    void encode(const unsigned char*, unsigned char*&, uint32_t, uint32_t&) override;
    void decode(const unsigned char*, unsigned char*&, uint32_t, uint32_t&) override;
};

// zlib compress/uncompress. The encoded buffer is the u32 input size followed
// by the zlib stream, and the reported size leaves out the stream's last four
// bytes (its Adler-32 trailer), which are therefore never stored.
class CFLRH_Zlib : public CFLResourceFilter {
public:
    CFLRH_Zlib();
    void encode(const unsigned char*, unsigned char*&, uint32_t, uint32_t&) override;
    void decode(const unsigned char*, unsigned char*&, uint32_t, uint32_t&) override;
};

// Byte differences; size unchanged.
class CFLRH_Delta8 : public CFLResourceFilter {
public:
    CFLRH_Delta8();
    void encode(const unsigned char*, unsigned char*&, uint32_t, uint32_t&) override;
    void decode(const unsigned char*, unsigned char*&, uint32_t, uint32_t&) override;
};

// Differences of little-endian 16-bit words; a trailing odd byte is copied.
class CFLRH_Delta16 : public CFLResourceFilter {
public:
    CFLRH_Delta16();
    void encode(const unsigned char*, unsigned char*&, uint32_t, uint32_t&) override;
    void decode(const unsigned char*, unsigned char*&, uint32_t, uint32_t&) override;
};

// Differences of little-endian 32-bit words; trailing bytes are copied.
class CFLRH_Delta32 : public CFLResourceFilter {
public:
    CFLRH_Delta32();
    void encode(const unsigned char*, unsigned char*&, uint32_t, uint32_t&) override;
    void decode(const unsigned char*, unsigned char*&, uint32_t, uint32_t&) override;
};

// Keystream XOR scrambler; encode and decode are the same operation and every
// buffer starts the keystream afresh.
class CFLRH_rUUk : public CFLResourceFilter {
public:
    CFLRH_rUUk();
    void encode(const unsigned char*, unsigned char*&, uint32_t, uint32_t&) override;
    void decode(const unsigned char*, unsigned char*&, uint32_t, uint32_t&) override;
};

// Receives every registered filter from enumerateFilters.
class CFLFilterVisitor {
public:
    virtual ~CFLFilterVisitor();
    virtual void visit(uint32_t id, const char* description, const char* name) = 0;
};

// Front of the registry. The list order is fixed, front first: Delta16,
// Delta32, Delta8, None, rUUk, Zlib ("best" keeps the first of equal results).
CFLResourceFilter* firstFilter();

// The first registered filter whose id equals id exactly, or null.
CFLResourceFilter* findFilter(uint32_t id);
// "best" for 0xFFFF, else the filter's name, else "Unknown". Static text.
const char* getFilterName(uint32_t id);
// "Finds the best compressor by testing them all" for 0xFFFF, else the
// filter's description, else "Unknown". Static text.
const char* getFilterDescription(uint32_t id);
// Calls visitor.visit for every filter, in registry order.
void enumerateFilters(CFLFilterVisitor& visitor);
// Sets the setting of the filter with that id, if there is one.
void setFilterSetting(uint32_t id, int32_t value);
// Calls configure of the filter with that id, if there is one.
void configureFilter(uint32_t id, int32_t value);

// Encodes size bytes of data with filterCode: preprocessor, then compressor,
// then scrambler. A compressor slot of 0xFFFF tries every filter and keeps the
// smallest result; filterCode is then rewritten to name the filter used.
// Filters the rewritten code could not name truthfully are left out of that
// contest: scramblers, and preprocessors when the code already names one.
// Returns a new buffer (array new, caller frees) of packedSize bytes, or null
// (packedSize 0) when a named filter does not exist or a stage fails.
unsigned char* packData(const unsigned char* data, uint32_t size, uint32_t& filterCode, uint32_t& packedSize);

// Decodes a stored chunk of storedSize bytes written with filterCode:
// scrambler, then compressor (falling back to the id's low byte), then
// preprocessor. Returns a new buffer (array new, caller frees) or null when a
// named filter does not exist or a stage fails. The stored bytes stay the
// caller's. When unpackedSize is given it receives the decoded length, which
// the caller must check against the size it expects.
unsigned char* unpackChunk(const unsigned char* stored, uint32_t storedSize, uint32_t filterCode,
                           uint32_t* unpackedSize = nullptr);
