// Writing archives (archive/Archive.h): entries packed through their filters
// and written as they come, then the directory, the trailer and the header's
// directory fields at finish. The reader is ArchiveReader.cpp.

#include "archive/Archive.h"
#include "archive/ArchiveFormat.h"

#include "archive/Filters.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace {

// Appends value as four little-endian bytes, low byte first: 0x01020304 appends 04 03 02 01.
void putU32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(char(uint8_t(value >> (8 * i))));
}

}  // namespace

CFLArchiveWriter* CFLArchiveWriter::create(const char* path) {
    if (!path)
        return nullptr;
    // If fopen fails, the null stream is passed on and createOnStream rejects it, so every failure
    // returns null.
    return createOnStream(fopen(path, "wb"));
}

CFLArchiveWriter* CFLArchiveWriter::createOnStream(FILE* stream) {
    if (!stream)
        return nullptr;
    // The magic, then two more copies standing in for D and Z until finish.
    if (fwrite("CFL3CFL3CFL3", 1, kHeaderSize, stream) != kHeaderSize) {
        // Once the stream has been passed in, it belongs to this code on every path, so failures
        // close it here and the caller must not.
        fclose(stream);
        return nullptr;
    }
    CFLArchiveWriter* writer = new (std::nothrow) CFLArchiveWriter;
    if (!writer) {
        fclose(stream);
        return nullptr;
    }
    // The writer now owns the stream; finish closes it, or the destructor does if finish never
    // runs.
    writer->mStream = stream;
    return writer;
}

CFLArchiveWriter::~CFLArchiveWriter() {
    if (mStream)
        fclose(mStream);
    while (mEntries) {
        CFLEntry* next = mEntries->next;
        delete mEntries;
        mEntries = next;
    }
}

uint32_t CFLArchiveWriter::addFile(const char* name, const void* data, uint32_t size, uint32_t filterCode) {
    // Once a write has failed, every later add is refused, because the file already holds a
    // partial chunk.
    if (!name || (!data && size) || mFailed)
        return 0;
    const size_t nameLength = std::strlen(name);
    // The directory stores the name length in 16 bits and offsets in 32.
    if (nameLength > 0xFFFF)
        return 0;
    // The offset is taken before anything is written, so it points at the chunk's 4-byte length
    // prefix, not at the stored bytes.
    const int64_t offset = int64_t(ftello(mStream));
    if (offset < 0 || offset > int64_t(UINT32_MAX))
        return 0;

    // When there is no data and size is 0, the filters still get a real pointer instead of null.
    static const unsigned char kEmpty[1] = {0};
    uint32_t storedLength = 0;
    // filterCode is this call's own copy; packData rewrites a 0xFFFF "best" code to name the
    // winning filter, and that rewritten code is what the entry records.
    unsigned char* stored =
        packData(data ? static_cast<const unsigned char*>(data) : kEmpty, size, filterCode, storedLength);
    if (!stored)
        return 0;
    CFLEntry* entry = new (std::nothrow) CFLEntry;
    if (!entry) {
        delete[] stored;
        return 0;
    }
    // A chunk is its stored length as a little-endian u32, followed by the stored bytes.
    unsigned char length[4] = {uint8_t(storedLength), uint8_t(storedLength >> 8), uint8_t(storedLength >> 16),
                               uint8_t(storedLength >> 24)};
    const bool written = fwrite(length, 1, 4, mStream) == 4 && fwrite(stored, 1, storedLength, mStream) == storedLength;
    delete[] stored;
    if (!written) {
        // The file now holds a partial chunk; finish will report the failure.
        mFailed = true;
        delete entry;
        return 0;
    }
    entry->name.assign(name, nameLength);
    entry->filterCode = filterCode;
    entry->unpackedSize = size;
    entry->offset = uint32_t(offset);
    entry->hash = nameHash(name, nameLength);
    // Each entry is pushed on the front of the list, so the directory lists files in the reverse
    // of the order they were added.
    entry->next = mEntries;
    mEntries = entry;
    return storedLength;
}

// Whatever the result, this closes the stream and deletes the writer, so the pointer is dead
// afterwards; it returns 1 on success and 0 on failure.
int CFLArchiveWriter::finish(uint32_t directoryFilterCode) {
    bool ok = !mFailed;
    const int64_t directoryOffset = int64_t(ftello(mStream));
    if (directoryOffset < 0 || directoryOffset > int64_t(UINT32_MAX))
        ok = false;

    std::string directory;
    if (ok) {
        try {
            // Each record is unpacked size, offset, filter code, a 16-bit name length and then the
            // name: 14 bytes plus the name, so "a.txt" takes 19.
            for (const CFLEntry* entry = mEntries; entry; entry = entry->next) {
                putU32(directory, entry->unpackedSize);
                putU32(directory, entry->offset);
                putU32(directory, entry->filterCode);
                directory.push_back(char(uint8_t(entry->name.size())));
                directory.push_back(char(uint8_t(entry->name.size() >> 8)));
                directory += entry->name;
            }
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (ok && directory.size() > UINT32_MAX)
        ok = false;

    if (ok) {
        const uint32_t directorySize = uint32_t(directory.size());
        uint32_t code = directoryFilterCode;
        uint32_t storedLength = 0;
        unsigned char* stored =
            packData(reinterpret_cast<const unsigned char*>(directory.c_str()), directorySize, code, storedLength);
        if (!stored) {
            ok = false;
        } else {
            std::string tail;
            putU32(tail, code);
            putU32(tail, storedLength);
            // The 16 bytes are the 8-byte tail (code and stored length) plus the 8-byte trailer; a
            // directory at 1000 that stores as 200 bytes gives a length of 1216.
            const uint64_t archiveLength = uint64_t(directoryOffset) + 16 + storedLength;
            std::string trailer;
            putU32(trailer, uint32_t(archiveLength));
            trailer.append(kTrailerMagic, 4);
            std::string header;
            putU32(header, uint32_t(directoryOffset));
            putU32(header, directorySize);
            // The steps run in file order, stopping at the first failure; the last two seek back
            // to byte 4 and fill in the header's directory offset and size.
            ok = archiveLength <= UINT32_MAX && fwrite(tail.data(), 1, tail.size(), mStream) == tail.size() &&
                 fwrite(stored, 1, storedLength, mStream) == storedLength &&
                 fwrite(trailer.data(), 1, trailer.size(), mStream) == trailer.size() &&
                 fseeko(mStream, 4, SEEK_SET) == 0 && fwrite(header.data(), 1, header.size(), mStream) == header.size();
            delete[] stored;
        }
    }
    // Closing flushes the buffered bytes: a full disk shows up here.
    if (fclose(mStream) != 0)
        ok = false;
    // The stream is cleared first so the destructor that delete runs does not close it a second
    // time.
    mStream = nullptr;
    delete this;
    return ok ? 1 : 0;
}
