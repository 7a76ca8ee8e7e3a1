// Reading archives (archive/Archive.h): finding the archive in its file,
// checking and decoding its directory, and reading entries through their
// filters, every size checked against the file. The writer is
// ArchiveWriter.cpp.

#include "archive/Archive.h"
#include "archive/ArchiveFormat.h"

#include "archive/Filters.h"
#include "base/Bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

// Null until main opens the content archive; main ends the program when it stays null.
CFLArchive* gArchive = nullptr;

namespace {

// Byte count of the open file, or -1.
int64_t fileSize(FILE* stream) {
    // Leaves the position at the end of the file; each later read seeks again through readAt
    // before reading.
    if (fseeko(stream, 0, SEEK_END) != 0)
        return -1;
    // A failing ftello returns -1, which passes through as this function's failure value.
    return int64_t(ftello(stream));
}

// Reads exactly count bytes at position; false when the file is shorter.
bool readAt(FILE* stream, int64_t position, void* destination, size_t count) {
    // A negative position would come from arithmetic on a bad offset; it is refused before fseeko
    // sees it.
    if (position < 0 || fseeko(stream, off_t(position), SEEK_SET) != 0)
        return false;
    // A short read at end of file counts as failure, so a partly filled destination is never
    // reported as read.
    return fread(destination, 1, count, stream) == count;
}

bool readU32At(FILE* stream, int64_t position, uint32_t& value) {
    unsigned char bytes[4];
    if (!readAt(stream, position, bytes, 4))
        return false;
    value = readLe32(bytes);
    return true;
}

// Reads the chunk whose length word is at position: its L stored bytes go into
// a new buffer, after checking that the file really holds them, so a lying
// length never causes a large allocation.
unsigned char* readChunk(FILE* stream, int64_t position, int64_t size, uint32_t& storedLength) {
    storedLength = 0;
    uint32_t length = 0;
    // The length word itself must lie inside the file; a failed fileSize (-1) makes this check
    // refuse every position.
    if (position < 0 || position + 4 > size || !readU32At(stream, position, length))
        return nullptr;
    // Example: size 100 and position 90 leave 6 bytes after the length word, so any length above 6
    // is refused before anything is allocated.
    if (int64_t(length) > size - position - 4)
        return nullptr;
    // nothrow keeps an allocation failure an ordinary null return instead of an exception.
    unsigned char* stored = new (std::nothrow) unsigned char[size_t(length) + 1];
    if (!stored)
        return nullptr;
    // readU32At left the stream just after the length word, so this fread takes the stored bytes;
    // a zero length skips the read and still returns a buffer.
    if (length && fread(stored, 1, length, stream) != length) {
        delete[] stored;
        return nullptr;
    }
    storedLength = length;
    return stored;
}

}  // namespace

int32_t nameHash(const char* name, size_t length) {
    // Unsigned arithmetic gives the wrapping the format needs without signed overflow, which C++
    // leaves undefined.
    uint32_t h = 0;
    for (size_t i = 0; i < length; ++i) {
        // ((h >> 11) + (h << 21)) with h signed: the arithmetic shift brings
        // the sign bit down into the top eleven bits.
        const uint32_t shifted = (h >> 11) | ((h & 0x80000000u) ? 0xFFE00000u : 0u);
        // Example: h = 0x80000000 gives shifted 0xFFF00000 and h << 21 = 0, so h is 0xFFF00000
        // before the xor. The uint8_t cast makes bytes above 127 count as 128..255.
        h = (shifted + (h << 21)) ^ uint32_t(uint8_t(name[i]));
    }
    return int32_t(h);
}

int32_t nameHash(const char* name) {
    // A null name hashes to 0, the same as an empty name.
    return name ? nameHash(name, std::strlen(name)) : 0;
}

// ---------------------------------------------------------------------------
// CFLArchive

CFLArchive* CFLArchive::open(const char* path, int32_t start) {
    if (!path)
        return nullptr;
    CFLArchive* archive = new (std::nothrow) CFLArchive;
    if (!archive)
        return nullptr;
    // seekToStart true: the given start is tried first, then the trailer at the end of the file.
    if (!archive->attachSource(nullptr, path, true, start)) {
        delete archive;
        return nullptr;
    }
    return archive;
}

CFLArchive* CFLArchive::openFromFile(FILE* stream) {
    if (!stream)
        return nullptr;
    CFLArchive* archive = new (std::nothrow) CFLArchive;
    // The stream is closed here on every failure, including a failed allocation, because
    // attachSource never closes a stream it was handed.
    if (!archive || !archive->attachSource(stream, nullptr, false, 0)) {
        delete archive;
        fclose(stream);
        return nullptr;
    }
    return archive;
}

int CFLArchive::attach(const char* path) {
    // Sources added here are path sources, so their file is reopened for each read rather than
    // kept open.
    return path && attachSource(nullptr, path, true, 0) ? 1 : 0;
}

CFLArchive::~CFLArchive() {
    // Only streams handed to openFromFile are open here; path sources hold no stream.
    for (auto& source : mSources)
        if (source->stream)
            fclose(source->stream);
    // The list owns the entries; mIndex only points into it, so freeing the list frees each entry
    // once.
    while (mEntries) {
        CFLEntry* next = mEntries->next;
        delete mEntries;
        mEntries = next;
    }
}

bool CFLArchive::attachSource(FILE* keptStream, const char* path, bool seekToStart, int64_t start) {
    FILE* stream = keptStream ? keptStream : fopen(path, "rb");
    if (!stream)
        return false;
    unsigned char* stored = nullptr;
    uint32_t storedLength = 0;
    uint32_t directoryCode = 0;
    uint32_t directorySize = 0;
    int64_t archiveStart = -1;
    bool ok = false;
    // do/while(false) lets each failed check break to the single clean-up below, which closes a
    // stream opened here but leaves a kept one open.
    do {
        if (!seekToStart)
            start = int64_t(ftello(stream));
        const int64_t size = fileSize(stream);
        if (size < 0)
            break;
        char magic[4];
        // The header is accepted at start only when all four magic bytes lie inside the file and
        // match "CFL3".
        if (start >= 0 && start + 4 <= size && readAt(stream, start, magic, 4) &&
            std::memcmp(magic, kHeaderMagic, 4) == 0) {
            archiveStart = start;
        } else {
            // Not at the start: an archive appended to other data ends with
            // its length T and "3CFL".
            uint32_t length = 0;
            // Example: a 1000-byte file ending in T = 300 and "3CFL" puts S at 700, where "CFL3"
            // must then be found. A T larger than the file is refused, so S is never negative.
            if (size < 8 || !readAt(stream, size - 4, magic, 4) || std::memcmp(magic, kTrailerMagic, 4) != 0 ||
                !readU32At(stream, size - 8, length) || int64_t(length) > size)
                break;
            archiveStart = size - length;
            if (!readAt(stream, archiveStart, magic, 4) || std::memcmp(magic, kHeaderMagic, 4) != 0)
                break;
        }
        // Offsets are kept as a signed 32-bit start plus unsigned 32-bit offsets.
        if (archiveStart > INT32_MAX)
            break;
        uint32_t directoryOffset = 0;
        if (!readU32At(stream, archiveStart + 4, directoryOffset) ||
            !readU32At(stream, archiveStart + 8, directorySize))
            break;
        // The directory offset is not checked against the file here; a position past the end makes
        // readU32At fail.
        const int64_t directoryPosition = archiveStart + directoryOffset;
        if (!readU32At(stream, directoryPosition, directoryCode))
            break;
        // The chunk's length word follows the filter code, so the stored directory is read from 4
        // bytes further on.
        stored = readChunk(stream, directoryPosition + 4, size, storedLength);
        ok = stored != nullptr;
    } while (false);
    // The file is closed before decoding: the directory is kept only in memory, and path sources
    // are reopened per read.
    if (!keptStream)
        fclose(stream);
    if (!ok) {
        delete[] stored;
        return false;
    }

    uint32_t decodedSize = 0;
    // A directory that does not decode leaves the archive as it was, since no source or entry has
    // been added yet.
    unsigned char* directory = unpackChunk(stored, storedLength, directoryCode, &decodedSize);
    delete[] stored;
    if (!directory)
        return false;

    try {
        auto source = std::make_unique<CFLSource>();
        source->stream = keptStream;
        if (path)
            source->path = path;
        source->start = int32_t(archiveStart);
        const CFLSource* sourcePtr = source.get();
        // Inserted at the front to keep mSources newest first; the source is added even when the
        // directory yields no records.
        mSources.insert(mSources.begin(), std::move(source));

        // Records run to the header's size Z, but never past the decoded
        // bytes; a record cut short ends the directory.
        const uint32_t end = directorySize < decodedSize ? directorySize : decodedSize;
        uint32_t position = 0;
        // position grows only by records checked to fit, so it never passes end and end - position
        // cannot wrap.
        while (end - position >= kRecordHeaderSize) {
            const unsigned char* record = directory + position;
            // Record fields: size at 0, offset at 4, filter code at 8, name length at 12, name
            // bytes from 14.
            const uint16_t nameLength = readLe16(record + 12);
            // A name running past end ends the directory; the records before it are kept.
            if (end - position - kRecordHeaderSize < nameLength)
                break;
            std::string name(reinterpret_cast<const char*>(record + kRecordHeaderSize), nameLength);
            position += kRecordHeaderSize + nameLength;

            CFLEntry* entry = nullptr;
            auto found = mIndex.find(name);
            if (found != mIndex.end()) {
                // A later source overrides the values but keeps the entry's place.
                entry = found->second;
            } else {
                entry = new CFLEntry;
                entry->name = name;
                entry->next = mEntries;
                mEntries = entry;
                // The index and the list share the entry; the name is moved into the index only
                // after entry->name has copied it.
                mIndex.emplace(std::move(name), entry);
            }
            entry->unpackedSize = readLe32(record);
            entry->offset = readLe32(record + 4);
            entry->filterCode = readLe32(record + 8);
            entry->hash = nameHash(entry->name.data(), entry->name.size());
            // The entry now points at this source, so getFile reads a name overridden by an attach
            // from the file attached last.
            entry->source = sourcePtr;
        }
    } catch (const std::bad_alloc&) {
        // Out of memory while parsing: the entries read so far stay usable.
    }
    // Freed on both paths, including after bad_alloc; the attach still counts as done.
    delete[] directory;
    return true;
}

CFLEntry* CFLArchive::find(const char* name) const {
    if (!name)
        return nullptr;
    // Names are unique in the list (a later record updates the earlier entry),
    // so the index finds exactly the entry a walk of the list would.
    auto found = mIndex.find(std::string(name));
    return found == mIndex.end() ? nullptr : found->second;
}

unsigned char* CFLArchive::getFile(const char* name, int32_t& size) {
    // A missing name leaves size 0; readEntryOrFile relies on that together with fileExists.
    size = 0;
    const CFLEntry* entry = find(name);
    if (!entry)
        return nullptr;
    // Set before any read can fail, so an unreadable entry still reports its directory size.
    size = int32_t(entry->unpackedSize);
    // Sizes are handed out as signed 32-bit values.
    if (entry->unpackedSize > uint32_t(INT32_MAX))
        return nullptr;

    const CFLSource* source = entry->source;
    FILE* stream = source->stream ? source->stream : fopen(source->path.c_str(), "rb");
    if (!stream)
        return nullptr;
    const int64_t total = fileSize(stream);
    uint32_t storedLength = 0;
    // The entry's offset counts from S: with S 700 and offset 12 the length word is read at byte
    // 712 of the file.
    unsigned char* stored = readChunk(stream, int64_t(source->start) + entry->offset, total, storedLength);
    if (!source->stream)
        fclose(stream);
    if (!stored)
        return nullptr;

    uint32_t decodedSize = 0;
    unsigned char* data = unpackChunk(stored, storedLength, entry->filterCode, &decodedSize);
    delete[] stored;
    // A chunk that decodes to another length than the directory promises is
    // corrupt; callers rely on size bytes being there.
    if (data && decodedSize != entry->unpackedSize) {
        delete[] data;
        return nullptr;
    }
    return data;
}

unsigned char* CFLArchive::getFile(const char* name) {
    int32_t size = 0;
    return getFile(name, size);
}

unsigned char* readEntryOrFile(CFLArchive* archive, const char* name, int32_t& size, std::string* why, size_t limit) {
    size = 0;
    std::string ignored;
    // reason binds to the caller's string or to a local one, so every path can write it without
    // testing why.
    std::string& reason = why ? *why : ignored;
    reason.clear();
    if (!name) {
        reason = ": no name";
        return nullptr;
    }
    if (archive) {
        int32_t got = 0;
        unsigned char* data = archive->getFile(name, got);
        // getFile gives null with size 0 both for a missing name and for an empty entry that
        // decodes to no buffer; fileExists tells them apart, and the empty entry comes back as a
        // one-byte buffer holding the zero terminator, with size 0.
        if (!data && got == 0 && archive->fileExists(name)) {
            data = new (std::nothrow) unsigned char[1]{0};  // an empty entry: data of size 0
        }
        if (!data || got < 0) {
            delete[] data;
            reason =
                archive->fileExists(name) ? " cannot be read from the data archive." : " is not in the data archive.";
            return nullptr;
        }
        size = got;
        return data;
    }
    // O_NONBLOCK lets open return at once on a FIFO with no writer, so the regular-file check
    // below refuses it instead of waiting.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = std::string(": ") + std::strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        reason = " is not a regular file.";
        return nullptr;
    }
    // Example: limit 1048576 caps the size there; with the default INT32_MAX the cap is the
    // largest size an int32_t can report.
    const size_t cap = std::min<size_t>(limit, size_t(INT32_MAX));
    if (st.st_size < 0 || uint64_t(st.st_size) > cap) {
        close(fd);
        reason = " is too large (" + std::to_string(static_cast<long long>(st.st_size)) + " bytes, at most " +
                 std::to_string(cap) + ").";
        return nullptr;
    }
    const size_t want = size_t(st.st_size);
    // One byte more for the terminator written after a full read.
    auto* data = new (std::nothrow) unsigned char[want + 1];
    if (!data) {
        close(fd);
        reason = ": out of memory";
        return nullptr;
    }
    size_t got = 0;
    // read may return fewer bytes than asked; the loop retries after EINTR and stops at end of
    // file (0) or on an error.
    while (got < want) {
        const ssize_t n = read(fd, data + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    close(fd);
    // A file that shrank while being read leaves got below want and is reported with both counts.
    if (got != want) {
        delete[] data;
        reason = ": read " + std::to_string(got) + " of " + std::to_string(want) + " bytes.";
        return nullptr;
    }
    data[want] = 0;
    size = int32_t(want);
    return data;
}

int32_t CFLArchive::getFileInto(const char* name, void* destination, int32_t capacity) {
    int32_t size = 0;
    // The whole entry is decoded even when capacity is smaller; only the first count bytes are
    // copied.
    unsigned char* data = getFile(name, size);
    if (!data)
        return 0;
    int32_t count = size < capacity ? size : capacity;
    // A negative capacity or a null destination copies nothing.
    if (count < 0 || !destination)
        count = 0;
    if (count)
        std::memcpy(destination, data, size_t(count));
    delete[] data;
    return count;
}

int32_t CFLArchive::getFileSize(const char* name) const {
    const CFLEntry* entry = find(name);
    // Taken from the directory alone, without opening the file.
    return entry ? int32_t(entry->unpackedSize) : 0;
}

int CFLArchive::fileExists(const char* name) const {
    return find(name) ? 1 : 0;
}

int32_t CFLArchive::getFileOffset(const char* name) const {
    const CFLEntry* entry = find(name);
    if (!entry)
        return 0;
    // An offset beyond INT32_MAX gives 0, the same value as a missing entry.
    const int64_t offset = int64_t(entry->source->start) + entry->offset;
    return offset > INT32_MAX ? 0 : int32_t(offset);
}

FILE* CFLArchive::openFileStream(const char* name) {
    const CFLEntry* entry = find(name);
    if (!entry)
        return nullptr;
    const CFLSource* source = entry->source;
    FILE* stream = source->stream ? source->stream : fopen(source->path.c_str(), "rb");
    if (!stream)
        return nullptr;
    // +4 skips the chunk's length word, so the stream starts at the first stored, still filtered,
    // byte.
    const int64_t position = int64_t(source->start) + entry->offset + 4;
    if (fseeko(stream, off_t(position), SEEK_SET) != 0) {
        // closeFileStream closes only a stream opened here and leaves a kept source stream open.
        closeFileStream(stream);
        return nullptr;
    }
    return stream;
}

void CFLArchive::closeFileStream(FILE* stream) {
    if (!stream)
        return;
    // Kept streams belong to their source and are closed in the destructor.
    for (auto& source : mSources)
        if (source->stream == stream)
            return;
    fclose(stream);
}

const char* CFLArchive::getCompressorDescription(const char* name) const {
    const CFLEntry* entry = find(name);
    // Each mask picks one part of the same filter code, so one entry yields three separate
    // descriptions.
    return entry ? getFilterDescription(entry->filterCode & kCompressorMask) : nullptr;
}

const char* CFLArchive::getPreprocessorDescription(const char* name) const {
    const CFLEntry* entry = find(name);
    return entry ? getFilterDescription(entry->filterCode & kPreprocessorMask) : nullptr;
}

const char* CFLArchive::getScramblerDescription(const char* name) const {
    const CFLEntry* entry = find(name);
    return entry ? getFilterDescription(entry->filterCode & kScramblerMask) : nullptr;
}
