// The data archive: a file of named entries, each stored as one chunk passed
// through the filter chain named by its filter code (archive/Filters.h).
// CFLArchive reads archives (the game's content "vortenhalsko.dat", the score
// file "scores.dat"); CFLArchiveWriter writes them.
//
// Layout, little-endian, offsets from the archive start S (the "CFL3" magic):
//   0   "CFL3", u32 directory offset D, u32 decoded directory size Z
//   12  entry chunks back to back: u32 stored length L, L stored bytes
//   D   u32 directory filter code, u32 length L, L directory bytes
//       u32 archive length T = D + 16 + L, "3CFL"
// Decoded directory: records of u32 unpacked size, u32 chunk offset, u32
// filter code, u16 name length N and N name bytes, with no count or padding.
// The trailer lets an archive appended to other data be found from the end.
//
// Archives are input from disk and may be truncated or hostile: every size
// read from a file is checked against what the file and the format can hold,
// and bad data makes an operation fail, never crash.
//
// Threads: main thread only, like the filters underneath.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// One attached archive file.
struct CFLSource {
    FILE* stream = nullptr;  // kept open for the archive's lifetime (openFromFile only)
    std::string path;        // reopened for every read (path-opened archives)
    int32_t start = 0;       // file offset S of the "CFL3" magic
};

// One named entry of an archive (or of a writer, where source is null).
struct CFLEntry {
    std::string name;  // exact bytes; compared case-sensitively
    uint32_t filterCode = 0;
    uint32_t unpackedSize = 0;
    uint32_t offset = 0;  // of the entry's chunk, from S
    int32_t hash = 0;     // nameHash(name); never stored
    const CFLSource* source = nullptr;
    CFLEntry* next = nullptr;  // list link
};

// The name hash used for lookups: h = ((h >> 11) + (h << 21)) ^ c over the
// unsigned bytes, arithmetic shift, wrapping 32-bit arithmetic.
int32_t nameHash(const char* name);
int32_t nameHash(const char* name, size_t length);

class CFLArchive {
public:
    // Opens the archive at file offset start of path, or, when no "CFL3" is
    // there, the archive that ends the file (found through its trailer).
    // Returns a new archive (caller deletes it) or null, without a message.
    static CFLArchive* open(const char* path, int32_t start = 0);
    // As open, looking at the stream's current position; the archive takes the
    // stream over and closes it when destroyed (or at once when open fails).
    static CFLArchive* openFromFile(FILE* stream);

    // Closes kept streams and frees every source and entry.
    ~CFLArchive();
    CFLArchive(const CFLArchive&) = delete;
    CFLArchive& operator=(const CFLArchive&) = delete;

    // Attaches another archive file (start offset 0); its entries override
    // same-named ones. Returns 1, or 0 on failure (the archive is unchanged).
    int attach(const char* path);

    // Reads and decodes the named entry. Returns a new buffer of size bytes
    // (array new, caller frees it with delete[]), or null: size is 0 when the
    // entry is missing and stays the entry's size when it cannot be read or
    // decoded. The buffer holds one extra zero byte after the data, so text
    // entries can be read as C strings.
    unsigned char* getFile(const char* name, int32_t& size);
    unsigned char* getFile(const char* name);
    // Copies min(size, capacity) bytes of the entry into destination; returns
    // the count, 0 when the entry is missing or unreadable.
    int32_t getFileInto(const char* name, void* destination, int32_t capacity);
    // Unpacked size of the entry in bytes, 0 when missing.
    int32_t getFileSize(const char* name) const;
    // 1 when an entry of that name exists, else 0.
    int fileExists(const char* name) const;
    // File offset of the entry's chunk (its length word), 0 when missing.
    int32_t getFileOffset(const char* name) const;
    // A stream positioned at the entry's first stored byte: the source's kept
    // stream, or a new one ("rb"). Null when missing. Give it back through
    // closeFileStream.
    FILE* openFileStream(const char* name);
    // Closes the stream unless it is one of the sources' kept streams.
    void closeFileStream(FILE* stream);

    // Description of the entry's compressor, preprocessor or scrambler
    // (getFilterDescription); null when the entry is missing.
    const char* getCompressorDescription(const char* name) const;
    const char* getPreprocessorDescription(const char* name) const;
    const char* getScramblerDescription(const char* name) const;

    // The entries, in the order they were added to the archive(s).
    const CFLEntry* firstEntry() const { return mEntries; }

private:
    CFLArchive() = default;
    bool attachSource(FILE* stream, const char* path, bool seekToStart, int64_t start);
    CFLEntry* find(const char* name) const;

    std::vector<std::unique_ptr<CFLSource>> mSources;   // most recently attached first
    CFLEntry* mEntries = nullptr;                       // owned list
    std::unordered_map<std::string, CFLEntry*> mIndex;  // name -> entry of mEntries
};

// Writes an archive from file offset 0: create, addFile for every entry, then
// finish, which consumes the writer.
class CFLArchiveWriter {
public:
    // Opens path with mode "wb" and writes the header with placeholders.
    // Returns a new writer or null when the file cannot be opened.
    static CFLArchiveWriter* create(const char* path);
    // As create, on a stream opened for writing (a memory stream, say); the
    // writer takes it over and closes it in finish (or at once on failure).
    static CFLArchiveWriter* createOnStream(FILE* stream);

    // Encodes size bytes of data with filterCode (a "best" compressor is
    // rewritten to the filter used) and appends the chunk. Returns the stored
    // length, or 0 when encoding or writing failed (nothing is then recorded).
    uint32_t addFile(const char* name, const void* data, uint32_t size, uint32_t filterCode);

    // Writes the directory (encoded with directoryFilterCode) and trailer,
    // closes the file and destroys the writer, whatever the outcome. Returns 1,
    // or 0 when anything could not be encoded or written: the file is then not
    // a valid archive.
    int finish(uint32_t directoryFilterCode);

    // Abandons an unfinished archive: closes the file and frees the writer.
    ~CFLArchiveWriter();
    CFLArchiveWriter(const CFLArchiveWriter&) = delete;
    CFLArchiveWriter& operator=(const CFLArchiveWriter&) = delete;

private:
    CFLArchiveWriter() = default;

    FILE* mStream = nullptr;
    CFLEntry* mEntries = nullptr;  // most recently added first
    bool mFailed = false;          // a write went wrong; finish reports it
};

// The game's content archive, opened by main at start-up.
extern CFLArchive* gArchive;

// The one way content is read: the named entry of archive, or, when archive
// is null, the file of that name on disk. Returns a new buffer of size bytes
// plus one zero byte (array new, caller frees it with delete[]), or null with
// size 0 when the entry or file is missing or cannot be read or decoded. An
// empty entry or file is not missing: it comes back as data of size 0, and
// the reader that wanted content decides what that means. From disk only a
// regular file is read (a FIFO would block, a device never end), and none
// larger than limit bytes. On failure, why (when given) receives the reason
// as it continues a sentence naming the file: ": No such file or directory",
// " is not a regular file.", " is too large (N bytes, at most M).".
unsigned char* readEntryOrFile(CFLArchive* archive, const char* name, int32_t& size, std::string* why = nullptr,
                               size_t limit = INT32_MAX);
