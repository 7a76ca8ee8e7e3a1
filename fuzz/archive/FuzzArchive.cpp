// Feeds arbitrary bytes to the archive reader as a whole archive file, reads
// every entry it lists, and runs the filter pipelines over the same bytes.
// Any crash, sanitizer report or broken round trip is a finding.
#include "archive/Archive.h"
#include "archive/Filters.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint32_t codeFrom(const uint8_t* data, size_t size) {
    uint32_t code = 0;
    for (size_t i = 0; i < 4 && i < size; ++i)
        code |= uint32_t(data[i]) << (8 * i);
    return code;
}

void readEveryEntry(CFLArchive& archive) {
    for (const CFLEntry* entry = archive.firstEntry(); entry; entry = entry->next) {
        const char* name = entry->name.c_str();
        int32_t size = -1;
        unsigned char* data = archive.getFile(name, size);
        if (data) {
            // The reader promises size bytes plus a terminating zero.
            if (size < 0 || data[size] != 0)
                std::abort();
            volatile unsigned char sink = 0;
            for (int32_t i = 0; i < size; ++i)
                sink = sink ^ data[i];
            (void)sink;
        }
        delete[] data;
        unsigned char small[16];
        archive.getFileInto(name, small, sizeof small);
        archive.getCompressorDescription(name);
        archive.getPreprocessorDescription(name);
        archive.getScramblerDescription(name);
        archive.closeFileStream(archive.openFileStream(name));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0) {
        // fmemopen needs writable memory of at least one byte.
        void* copy = std::malloc(size);
        std::memcpy(copy, data, size);
        if (FILE* stream = fmemopen(copy, size, "rb")) {
            if (CFLArchive* archive = CFLArchive::openFromFile(stream)) {
                readEveryEntry(*archive);
                delete archive;
            }
        }
        std::free(copy);
    }

    // The first four bytes as a filter code: decoding the rest must fail
    // cleanly or succeed, and encoding the rest must decode to it exactly.
    const uint32_t code = codeFrom(data, size);
    const unsigned char* body = data + (size < 4 ? size : 4);
    const uint32_t bodySize = uint32_t(size < 4 ? 0 : size - 4);
    uint32_t decodedSize = 0;
    delete[] unpackChunk(body, bodySize, code, &decodedSize);

    uint32_t packedCode = code;
    uint32_t packedSize = 0;
    unsigned char* packed = packData(body, bodySize, packedCode, packedSize);
    if (packed) {
        unsigned char* unpacked = unpackChunk(packed, packedSize, packedCode, &decodedSize);
        if (!unpacked || decodedSize != bodySize || (bodySize && std::memcmp(unpacked, body, bodySize) != 0))
            std::abort();
        delete[] unpacked;
        delete[] packed;
    }
    return 0;
}
