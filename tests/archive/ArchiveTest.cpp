// The archive container: byte layout, lookup, attach, hostile files.
#include "archive/Archive.h"
#include "archive/Filters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// The bytes of the text without any terminating zero.
Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Little-endian, low byte first: 0x01020304 is written as 04 03 02 01.
void putU32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

// Reads little-endian to match putU32; data.at throws if the four bytes run past the end, so a
// short file fails the test instead of being read out of bounds.
uint32_t u32At(const Bytes& data, size_t at) {
    return uint32_t(data.at(at)) | uint32_t(data.at(at + 1)) << 8 | uint32_t(data.at(at + 2)) << 16 |
           uint32_t(data.at(at + 3)) << 24;
}

// code is the filter code handed to the writer or packData; with 0 the bytes are stored unchanged,
// as the layout test shows.
struct Entry {
    std::string name;
    Bytes data;
    uint32_t code = 0;
};

// An archive assembled by hand, so the reader can be fed layouts that the
// writer would never produce.
Bytes rawArchive(const std::vector<Entry>& entries, uint32_t directoryCode = 0, int64_t directorySizeOverride = -1) {
    // Twelve header bytes: "CFL3", then the directory offset D and the directory size Z, whose
    // placeholder bytes are overwritten at the end once both are known.
    Bytes out = bytesOf("CFL3CFL3CFL3");
    Bytes directory;
    for (const Entry& entry : entries) {
        // Each record's offset points at the chunk's 4-byte stored-length prefix, not at its data,
        // so the first chunk is at offset 12.
        const uint32_t offset = uint32_t(out.size());
        // packData fills size with the stored length of the chunk it returns.
        uint32_t code = entry.code, size = 0;
        std::unique_ptr<unsigned char[]> chunk(packData(entry.data.data(), uint32_t(entry.data.size()), code, size));
        putU32(out, size);
        out.insert(out.end(), chunk.get(), chunk.get() + size);
        Bytes record;
        // A record is the unpacked size, the chunk offset, the filter code, a 16-bit little-endian
        // name length and the name bytes, 14 bytes plus the name.
        putU32(record, uint32_t(entry.data.size()));
        putU32(record, offset);
        putU32(record, code);
        record.push_back(uint8_t(entry.name.size()));
        record.push_back(uint8_t(entry.name.size() >> 8));
        record.insert(record.end(), entry.name.begin(), entry.name.end());
        // Inserting at the front lists the records in reverse order of adding, so the last entry
        // comes first, as the writer does.
        directory.insert(directory.begin(), record.begin(), record.end());
    }
    // The directory block starts right after the last chunk.
    const uint32_t d = uint32_t(out.size());
    uint32_t code = directoryCode, size = 0;
    // With no entries, directory.data() need not be a valid pointer, so packData is given a static
    // byte together with size 0.
    static const unsigned char kEmpty = 0;
    std::unique_ptr<unsigned char[]> chunk(
        packData(directory.empty() ? &kEmpty : directory.data(), uint32_t(directory.size()), code, size));
    // Directory block: filter code, stored length, then the packed records.
    putU32(out, code);
    putU32(out, size);
    out.insert(out.end(), chunk.get(), chunk.get() + size);
    // The +8 counts this length field and the four magic bytes after it, so the value equals the
    // final file size.
    putU32(out, uint32_t(out.size() + 8));
    for (char c : std::string("3CFL"))
        out.push_back(uint8_t(c));
    // The override lets a test claim a directory longer or shorter than the records actually
    // stored.
    const uint32_t z = directorySizeOverride >= 0 ? uint32_t(directorySizeOverride) : uint32_t(directory.size());
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = uint8_t(d >> (8 * i));
        out[8 + i] = uint8_t(z >> (8 * i));
    }
    return out;
}

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the unique name into the string's own buffer.
        std::string pattern = (fs::temp_directory_path() / "cfltestXXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        mDir = pattern;
    }
    void TearDown() override { fs::remove_all(mDir); }

    std::string path(const std::string& name) const { return (mDir / name).string(); }

    std::string writeFile(const std::string& name, const Bytes& data) const {
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        return path(name);
    }

    Bytes readFile(const std::string& file) const {
        std::ifstream in(file, std::ios::binary);
        // Reads the whole file; the braces give the end-of-stream iterator.
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // The directory is zlib-packed unless the test asks otherwise; EXPECT is used because ASSERT
    // cannot be used in a function that returns a value.
    std::string writeArchive(const std::string& name, const std::vector<Entry>& entries,
                             uint32_t directoryCode = kFilterZlib) const {
        CFLArchiveWriter* writer = CFLArchiveWriter::create(path(name).c_str());
        EXPECT_NE(writer, nullptr);
        for (const Entry& entry : entries)
            writer->addFile(entry.name.c_str(), entry.data.data(), uint32_t(entry.data.size()), entry.code);
        EXPECT_EQ(writer->finish(directoryCode), 1);
        return path(name);
    }

    // A failed read and an empty entry both give empty Bytes here, so tests that must tell them
    // apart call getFile directly.
    static Bytes contents(CFLArchive& archive, const char* name) {
        int32_t size = -1;
        std::unique_ptr<unsigned char[]> data(archive.getFile(name, size));
        if (!data)
            return {};
        return Bytes(data.get(), data.get() + size);
    }

    fs::path mDir;
};

TEST_F(ArchiveTest, WriterLayoutByteForByte) {
    // Directory code 0 leaves the directory stored unchanged, so its bytes can be checked in
    // place.
    const std::string file = writeArchive("layout.cfl", {{"A", bytesOf("alpha"), 0}, {"BB", bytesOf("be"), 0}}, 0);
    const Bytes b = readFile(file);

    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), bytesOf("CFL3"));
    // Chunk A at 12, chunk B right after it.
    EXPECT_EQ(u32At(b, 12), 5u);
    EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 21), bytesOf("alpha"));
    EXPECT_EQ(u32At(b, 21), 2u);
    EXPECT_EQ(Bytes(b.begin() + 25, b.begin() + 27), bytesOf("be"));
    const uint32_t d = u32At(b, 4), z = u32At(b, 8);
    EXPECT_EQ(d, 27u);
    // Each record is 14 bytes plus its name: 16 for "BB" and 15 for "A", 31 in all.
    EXPECT_EQ(z, (14u + 2) + (14u + 1));
    EXPECT_EQ(u32At(b, d), 0u) << "directory filter code";
    EXPECT_EQ(u32At(b, d + 4), z) << "stored directory length (no compression)";
    // Records: B (added last) first.
    const size_t r = d + 8;
    // The record fields: size 2, offset 21, code 0, name length 2, then the name.
    EXPECT_EQ(u32At(b, r), 2u);
    EXPECT_EQ(u32At(b, r + 4), 21u);
    EXPECT_EQ(u32At(b, r + 8), 0u);
    EXPECT_EQ(b[r + 12] | b[r + 13] << 8, 2);
    EXPECT_EQ(Bytes(b.begin() + r + 14, b.begin() + r + 16), bytesOf("BB"));
    // A's record starts 16 bytes after B's; its name length sits at r + 28 and its name at r + 30.
    EXPECT_EQ(u32At(b, r + 16), 5u);
    EXPECT_EQ(u32At(b, r + 20), 12u);
    EXPECT_EQ(Bytes(b.begin() + r + 30, b.begin() + r + 31), bytesOf("A"));
    // Trailer: total length, then "3CFL", and nothing after it.
    ASSERT_EQ(b.size(), size_t(d) + 8 + z + 8);
    EXPECT_EQ(u32At(b, b.size() - 8), uint32_t(b.size()));
    EXPECT_EQ(Bytes(b.end() - 4, b.end()), bytesOf("3CFL"));

    // The reader lists the entries in the order they were added.
    std::unique_ptr<CFLArchive> archive(CFLArchive::open(file.c_str()));
    ASSERT_TRUE(archive);
    // The reader undoes the reversed directory, so the first entry listed is the first one added.
    ASSERT_TRUE(archive->firstEntry() && archive->firstEntry()->next);
    EXPECT_EQ(archive->firstEntry()->name, "A");
    EXPECT_EQ(archive->firstEntry()->next->name, "BB");
    EXPECT_EQ(archive->firstEntry()->next->next, nullptr);
}

TEST_F(ArchiveTest, ScrambledZlibEntryDecodedStepByStep) {
    // The score file's code: rUUk over zlib, for entry and directory alike.
    const Bytes text = bytesOf(std::string(300, 'x') + "tail");
    // The same code is used for the entry and for the directory.
    const Bytes b = readFile(writeArchive("scores.cfl", {{"SCORES", text, 0x74000001}}, 0x74000001));

    // The only entry's length prefix is at 12 and its stored bytes follow at 16.
    const uint32_t stored = u32At(b, 12);
    Bytes chunk(b.begin() + 16, b.begin() + 16 + stored);
    // Un-XOR with the keystream (rUUk is its own inverse)...
    CFLResourceFilter* ruuk = findFilter(kFilterRUUk);
    unsigned char* plain = nullptr;
    uint32_t plainSize = 0;
    // decode allocates the output with new[], which is why it is released with delete[].
    ruuk->decode(chunk.data(), plain, stored, plainSize);
    Bytes zlibChunk(plain, plain + plainSize);
    delete[] plain;
    // ...leaving the unpacked size and a zlib stream without its trailer.
    ASSERT_EQ(u32At(zlibChunk, 0), text.size());
    // 0x78 is the usual first byte of a zlib stream.
    EXPECT_EQ(zlibChunk[4], 0x78) << "zlib header";
    Bytes out(text.size());
    z_stream stream{};
    ASSERT_EQ(inflateInit(&stream), Z_OK);
    // The size prefix is skipped so that inflate sees only the zlib stream.
    stream.next_in = zlibChunk.data() + 4;
    stream.avail_in = uInt(zlibChunk.size() - 4);
    stream.next_out = out.data();
    stream.avail_out = uInt(out.size());
    const int status = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    // Without the checksum trailer, inflate does not reach Z_STREAM_END, yet it has already
    // produced all the output, as the next two checks show.
    EXPECT_NE(status, Z_STREAM_END) << "the Adler-32 trailer is not stored";
    EXPECT_EQ(stream.total_out, text.size());
    EXPECT_EQ(out, text);

    // The directory's code is the first word at offset D.
    EXPECT_EQ(u32At(b, u32At(b, 4)), 0x74000001u) << "directory code";
}

TEST(NameHash, KnownValues) {
    struct Case {
        std::string name;
        int32_t hash;
    };
    // Worked out independently from the hash's definition.
    const std::vector<Case> cases = {
        {"", 0},
        {"a", 97},
        {"SCORES", -1938691468},
        {"scores", -1972295100},
        {"data/veve.jm", -1967903924},
        {"data/sounds/hit1.wav", -1989264718},
        {"\xff\x80\x7f", 268696703},
    };
    for (const Case& c : cases) {
        // The zero-terminated and the pointer-and-length forms must agree, including for the empty
        // name and for bytes of 0x80 and above.
        EXPECT_EQ(nameHash(c.name.c_str()), c.hash) << c.name;
        EXPECT_EQ(nameHash(c.name.data(), c.name.size()), c.hash) << c.name;
    }
}

TEST_F(ArchiveTest, LookupQueries) {
    const Bytes scores = bytesOf("upper"), lower = bytesOf("lower case");
    // The two names differ only in case, so lookup must be case-sensitive to keep them apart.
    const std::string file = writeArchive("names.cfl", {{"SCORES", scores, 0x74000001}, {"scores", lower, 0x00020000}});
    std::unique_ptr<CFLArchive> archive(CFLArchive::open(file.c_str()));
    ASSERT_TRUE(archive);

    EXPECT_EQ(contents(*archive, "SCORES"), scores);
    EXPECT_EQ(contents(*archive, "scores"), lower);
    EXPECT_EQ(archive->getFileSize("scores"), int32_t(lower.size()));
    EXPECT_EQ(archive->fileExists("SCORES"), 1);
    EXPECT_EQ(archive->fileExists("Scores"), 0);
    // The first entry's chunk, counted from its length prefix, sits right after the 12-byte
    // header.
    EXPECT_EQ(archive->getFileOffset("SCORES"), 12);

    // Starts at a value other than 0 to show that a miss resets the size.
    int32_t size = 77;
    EXPECT_EQ(archive->getFile("missing", size), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(archive->getFileSize("missing"), 0);
    EXPECT_EQ(archive->getFileOffset("missing"), 0);
    // Here size itself is the destination, with room for 4 bytes.
    EXPECT_EQ(archive->getFileInto("missing", &size, 4), 0);
    EXPECT_EQ(archive->openFileStream("missing"), nullptr);
    EXPECT_EQ(archive->getCompressorDescription("missing"), nullptr);

    // A short destination gets exactly its capacity; a larger one the entry.
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    // The result is the number of bytes copied; the untouched "##" shows that no terminator is
    // written after them.
    EXPECT_EQ(archive->getFileInto("scores", buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 5), "low##");
    EXPECT_EQ(archive->getFileInto("scores", buffer, sizeof buffer), int32_t(lower.size()));
    EXPECT_EQ(std::string(buffer, lower.size()), "lower case");

    EXPECT_STREQ(archive->getCompressorDescription("SCORES"), getFilterDescription(kFilterZlib));
    EXPECT_STREQ(archive->getPreprocessorDescription("SCORES"), "No compression");
    EXPECT_STREQ(archive->getScramblerDescription("SCORES"), "rUUk CFL Filter");
    EXPECT_STREQ(archive->getPreprocessorDescription("scores"), "16-bit delta encoding");

    // Text entries come with a terminating zero after their bytes.
    std::unique_ptr<unsigned char[]> text(archive->getFile("scores"));
    EXPECT_STREQ(reinterpret_cast<const char*>(text.get()), "lower case");
}

TEST_F(ArchiveTest, FileStreamsPointAtTheStoredBytes) {
    const Bytes data = bytesOf("stored as is");
    // An entry placed in front makes sure that "entry" is not at offset 12, so the stream position
    // comes from the directory.
    const std::string file = writeArchive("stream.cfl", {{"x", bytesOf("first"), 0}, {"entry", data, 0}});
    std::unique_ptr<CFLArchive> archive(CFLArchive::open(file.c_str()));
    FILE* stream = archive->openFileStream("entry");
    ASSERT_NE(stream, nullptr);
    char read[12];
    // Exactly the 12 bytes of "stored as is"; code 0 keeps them unchanged on disk.
    ASSERT_EQ(fread(read, 1, sizeof read, stream), sizeof read);
    EXPECT_EQ(Bytes(read, read + sizeof read), data);
    archive->closeFileStream(stream);
}

TEST_F(ArchiveTest, AppendedArchiveOpensThroughItsTrailer) {
    const Bytes archiveBytes = rawArchive({{"model", bytesOf("<Model/>"), kFilterZlib}}, kFilterZlib);
    Bytes appended = bytesOf("an executable or anything else in front");
    // The archive begins after the prefix, so every offset inside it is shifted by start.
    const uint32_t start = uint32_t(appended.size());
    appended.insert(appended.end(), archiveBytes.begin(), archiveBytes.end());
    const std::string file = writeFile("appended.bin", appended);

    // The file does not start with the header, so an offset of 0 makes the reader find the archive
    // through the trailer at the end of the file.
    std::unique_ptr<CFLArchive> viaTrailer(CFLArchive::open(file.c_str(), 0));
    ASSERT_TRUE(viaTrailer);
    EXPECT_EQ(contents(*viaTrailer, "model"), bytesOf("<Model/>"));
    // Offsets are reported from the start of the file, not from the start of the archive.
    EXPECT_EQ(viaTrailer->getFileOffset("model"), int32_t(start + 12));

    std::unique_ptr<CFLArchive> direct(CFLArchive::open(file.c_str(), int32_t(start)));
    ASSERT_TRUE(direct);
    EXPECT_EQ(contents(*direct, "model"), bytesOf("<Model/>"));

    // From a stream positioned at the archive: the stream is kept open.
    FILE* stream = fopen(file.c_str(), "rb");
    ASSERT_EQ(fseek(stream, long(start), SEEK_SET), 0);
    std::unique_ptr<CFLArchive> fromStream(CFLArchive::openFromFile(stream));
    ASSERT_TRUE(fromStream);
    FILE* kept = fromStream->openFileStream("model");
    // No new stream is opened: the stream the archive was opened from is handed back.
    EXPECT_EQ(kept, stream);
    fromStream->closeFileStream(kept);  // a kept stream stays open
    // Still readable after closeFileStream, so the kept stream was not closed.
    EXPECT_EQ(contents(*fromStream, "model"), bytesOf("<Model/>"));
}

TEST_F(ArchiveTest, AttachOverridesSameNamedEntries) {
    const std::string base =
        writeArchive("base.cfl", {{"keep", bytesOf("old keep"), 0}, {"swap", bytesOf("old"), kFilterZlib}});
    const std::string patch =
        writeArchive("patch.cfl", {{"new", bytesOf("brand new"), 0}, {"swap", bytesOf("newer data"), 0x74010000}});
    std::unique_ptr<CFLArchive> archive(CFLArchive::open(base.c_str()));
    ASSERT_TRUE(archive);
    // A missing file is refused with 0 and leaves the archive as it was.
    EXPECT_EQ(archive->attach(path("no such file").c_str()), 0);
    ASSERT_EQ(archive->attach(patch.c_str()), 1);

    EXPECT_EQ(contents(*archive, "keep"), bytesOf("old keep"));
    // The overriding entry brings its own data, size and filter code; the scrambler description
    // below comes from the patch's code.
    EXPECT_EQ(contents(*archive, "swap"), bytesOf("newer data"));
    EXPECT_EQ(archive->getFileSize("swap"), 10);
    EXPECT_STREQ(archive->getScramblerDescription("swap"), "rUUk CFL Filter");
    EXPECT_EQ(contents(*archive, "new"), bytesOf("brand new"));
    // The overridden entry keeps its place; new names go in front.
    std::vector<std::string> order;
    for (const CFLEntry* e = archive->firstEntry(); e; e = e->next)
        order.push_back(e->name);
    EXPECT_EQ(order, (std::vector<std::string>{"new", "keep", "swap"}));
}

TEST_F(ArchiveTest, WriterEdgeCases) {
    // No entries: a directory of size 0 that still has a code and a length.
    const Bytes empty = readFile(writeArchive("empty.cfl", {}, kFilterZlib));
    // With no chunks, the directory starts right after the header, and its unpacked size is 0.
    EXPECT_EQ(u32At(empty, 4), 12u);
    EXPECT_EQ(u32At(empty, 8), 0u);
    EXPECT_EQ(u32At(empty, 12), kFilterZlib);
    // Zlib output is never empty, even for empty input, so the stored length is above 0.
    EXPECT_GT(u32At(empty, 16), 0u);
    std::unique_ptr<CFLArchive> archive(CFLArchive::open(path("empty.cfl").c_str()));
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->firstEntry(), nullptr);

    // "best" is rewritten to the filter used, in the directory too.
    const std::string best = writeArchive("best.cfl", {{"text", Bytes(4000, 'a'), 0xFFFF}, {"empty", {}, 0}}, 0xFFFF);
    archive.reset(CFLArchive::open(best.c_str()));
    ASSERT_TRUE(archive);
    // firstEntry is "text", the first one added; its code is stored as the filter actually used.
    EXPECT_EQ(archive->firstEntry()->filterCode, kFilterZlib);
    EXPECT_EQ(contents(*archive, "text"), Bytes(4000, 'a'));
    EXPECT_EQ(archive->getFileSize("empty"), 0);
    int32_t size = -1;
    std::unique_ptr<unsigned char[]> nothing(archive->getFile("empty", size));
    // Non-null even with nothing to hold, so the empty entry differs from a failed read.
    EXPECT_NE(nothing, nullptr) << "an empty entry reads as an empty buffer";
    EXPECT_EQ(size, 0);

    // The parent folders are not made, so the file cannot be created.
    EXPECT_EQ(CFLArchiveWriter::create(path("missing/dir/x.cfl").c_str()), nullptr);

    CFLArchiveWriter* writer = CFLArchiveWriter::create(path("refused.cfl").c_str());
    ASSERT_NE(writer, nullptr);
    const std::string longName(70000, 'n');
    // 70000 does not fit the 16-bit name length field, so the entry is refused and 0 is returned.
    EXPECT_EQ(writer->addFile(longName.c_str(), "x", 1, 0), 0u) << "name longer than 16 bits";
    EXPECT_EQ(writer->addFile("bad code", "x", 1, 0x00000002), 0u);
    EXPECT_EQ(writer->finish(0), 1);
    archive.reset(CFLArchive::open(path("refused.cfl").c_str()));
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->firstEntry(), nullptr) << "refused entries leave no trace";
}

TEST_F(ArchiveTest, FinishReportsAFullDisk) {
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // Opening /dev/full for writing succeeds; the writes to it fail, and finish must report that
    // with 0.
    CFLArchiveWriter* writer = CFLArchiveWriter::create("/dev/full");
    ASSERT_NE(writer, nullptr);
    writer->addFile("SCORES", "data", 4, kFilterZlib);
    EXPECT_EQ(writer->finish(kFilterZlib), 0);
}

TEST_F(ArchiveTest, FilesThatAreNotArchivesDoNotOpen) {
    const Bytes good = rawArchive({{"a", bytesOf("data"), 0}}, 0);
    Bytes noHeaderMagic = good;
    noHeaderMagic[0] = 'X';
    // Takes the bytes by value, so each case changes its own copy.
    auto withU32 = [](Bytes b, size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = uint8_t(value >> (8 * i));
        return b;
    };
    const uint32_t d = u32At(good, 4);
    // Appended after other data, so only the trailer can find it.
    Bytes prefixed = bytesOf("prefix");
    prefixed.insert(prefixed.end(), good.begin(), good.end());
    struct Case {
        const char* what;
        Bytes data;
    };
    const std::vector<Case> cases = {
        {"empty file", {}},
        {"short text", bytesOf("hello")},
        {"magic only", bytesOf("CFL3")},
        {"neither magic", bytesOf("just some ordinary file contents")},
        {"header magic broken, trailer leads to it", noHeaderMagic},
        {"trailer length beyond the file", withU32(prefixed, prefixed.size() - 8, 0xFFFFFF00u)},
        {"trailer length zero", withU32(prefixed, prefixed.size() - 8, 0)},
        {"trailer length misses the header", withU32(prefixed, prefixed.size() - 8, uint32_t(good.size() + 1))},
        {"directory offset beyond the file", withU32(good, 4, 0x7FFFFFF0u)},
        {"directory length beyond the file", withU32(good, d + 4, 0x40000000u)},
        {"unknown directory filter", withU32(good, d, 0x00000002u)},
        {"unknown directory scrambler", withU32(good, d, 0x11000000u)},
        {"truncated", Bytes(good.begin(), good.end() - 9)},
    };
    // Each case is tried both by path and from an open stream, and both must refuse it.
    for (const Case& c : cases) {
        const std::string file = writeFile("bad.cfl", c.data);
        std::unique_ptr<CFLArchive> archive(CFLArchive::open(file.c_str()));
        EXPECT_EQ(archive, nullptr) << c.what;
        FILE* stream = fopen(file.c_str(), "rb");
        std::unique_ptr<CFLArchive> fromStream(CFLArchive::openFromFile(stream));
        EXPECT_EQ(fromStream, nullptr) << c.what;
    }
    EXPECT_EQ(CFLArchive::open(path("does not exist").c_str()), nullptr);
    // The unbroken original does open, so the cases above fail for their fault.
    std::unique_ptr<CFLArchive> archive(CFLArchive::open(writeFile("good.cfl", good).c_str()));
    EXPECT_NE(archive, nullptr);
}

TEST_F(ArchiveTest, CorruptEntriesFailToRead) {
    const Bytes text = bytesOf(std::string(2000, 'q'));
    const Bytes good = rawArchive({{"plain", bytesOf("12345"), 0}, {"packed", text, kFilterZlib}}, 0);
    const uint32_t d = u32At(good, 4);
    // "packed" was added last, so its record comes first; it is 14 + 6 bytes long, which puts
    // "plain" at records + 20.
    const size_t records = d + 8;  // "packed" first, then "plain"
    const size_t packedRecord = records, plainRecord = records + 14 + 6;
    auto withU32 = [&](size_t at, uint32_t value) {
        Bytes b = good;
        for (int i = 0; i < 4; ++i)
            b[at + i] = uint8_t(value >> (8 * i));
        return b;
    };
    struct Case {
        const char* what;
        Bytes data;
        const char* name;
        int32_t sizeAfter;
    };
    const std::vector<Case> cases = {
        {"stored length beyond the file", withU32(12, 0x7FFFFFFFu), "plain", 5},
        {"chunk offset beyond the file", withU32(plainRecord + 4, 0xFFFFFF00u), "plain", 5},
        {"directory size larger than the data", withU32(plainRecord, 6), "plain", 6},
        {"zlib size field short of the directory's", withU32(u32At(good, packedRecord + 4) + 4, 10), "packed", 2000},
        {"zlib directory size lies", withU32(packedRecord, 0x10000), "packed", 0x10000},
        {"huge unpacked size", withU32(packedRecord, 0xFFFFFFF0u), "packed", int32_t(0xFFFFFFF0u)},
        {"unknown entry filter", withU32(packedRecord + 8, 0x00000003u), "packed", 2000},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CFLArchive> archive(CFLArchive::open(writeFile("corrupt.cfl", c.data).c_str()));
        ASSERT_TRUE(archive) << c.what;
        int32_t size = 0;
        std::unique_ptr<unsigned char[]> data(archive->getFile(c.name, size));
        EXPECT_EQ(data, nullptr) << c.what;
        // Even when a read fails, size reports the unpacked size from the directory.
        EXPECT_EQ(size, c.sizeAfter) << c.what;
        EXPECT_EQ(archive->getFileInto(c.name, &size, 4), 0) << c.what;
    }
}

TEST_F(ArchiveTest, DirectoryParsingStopsAtTheDecodedBytes) {
    const std::vector<Entry> entries = {{"one", bytesOf("1"), 0}, {"two", bytesOf("22"), 0}};
    // Z beyond the decoded directory: the complete records are kept.
    const Bytes longer = rawArchive(entries, 0, 1000);
    std::unique_ptr<CFLArchive> archive(CFLArchive::open(writeFile("z.cfl", longer).c_str()));
    ASSERT_TRUE(archive);
    EXPECT_EQ(contents(*archive, "one"), bytesOf("1"));
    EXPECT_EQ(contents(*archive, "two"), bytesOf("22"));

    // Z cutting the last record short ("one" comes last in the directory).
    const Bytes shorter = rawArchive(entries, 0, (14 + 3) + 14 + 1);
    archive.reset(CFLArchive::open(writeFile("z2.cfl", shorter).c_str()));
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->fileExists("two"), 1);
    EXPECT_EQ(archive->fileExists("one"), 0);
}

TEST_F(ArchiveTest, ReadsFailWhenTheFileGoesAway) {
    const std::string file = writeArchive("gone.cfl", {{"a", bytesOf("abc"), 0}});
    std::unique_ptr<CFLArchive> archive(CFLArchive::open(file.c_str()));
    ASSERT_TRUE(archive);
    // Reads go back to the file on disk, so they fail once it is removed, although the directory
    // is still loaded.
    fs::remove(file);
    int32_t size = 0;
    EXPECT_EQ(archive->getFile("a", size), nullptr);
    // The size from the directory is reported even though the read failed.
    EXPECT_EQ(size, 3);
    EXPECT_EQ(archive->openFileStream("a"), nullptr);
}

// The one content reader: an archive entry, or the file of that name without
// an archive. Missing and unreadable come back as nothing, with the reason;
// empty comes back as data of size 0; from disk only regular files, and none
// past the limit.
TEST_F(ArchiveTest, EntryOrFileReadsContentAndSaysWhyNot) {
    const std::string file = writeArchive("content.cfl", {{"data/a.txt", bytesOf("abc"), kFilterZlib},
                                                          {"data/empty", {}, kFilterZlib},
                                                          {"data/raw", bytesOf("xyz"), 0}});
    std::unique_ptr<CFLArchive> archive(CFLArchive::open(file.c_str()));
    ASSERT_TRUE(archive);
    const std::string onDisk = writeFile("disk.txt", bytesOf("hello"));
    const std::string emptyOnDisk = writeFile("empty.txt", {});
    fs::create_directory(path("folder"));
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        CFLArchive* archive;
        std::string name;
        bool found;
        std::string want;  // the content, or the reason when nothing is found
        // With no limit given, any size up to INT32_MAX is accepted.
        size_t limit = INT32_MAX;
    };
    const Case cases[] = {
        {archive.get(), "data/a.txt", true, "abc"},
        {archive.get(), "data/raw", true, "xyz"},
        {archive.get(), "data/empty", true, ""},
        {archive.get(), "data/missing", false, " is not in the data archive."},
        {archive.get(), onDisk, false, " is not in the data archive."},  // with an archive, the disk is not read
        {nullptr, onDisk, true, "hello"},
        {nullptr, emptyOnDisk, true, ""},
        {nullptr, onDisk, true, "hello", 5},
        {nullptr, onDisk, false, " is too large (5 bytes, at most 4).", 4},
        {nullptr, path("missing.txt"), false, ": No such file or directory"},
        {nullptr, path("folder"), false, " is not a regular file."},
        {nullptr, fifo, false, " is not a regular file."},  // refused at once, not waited on
    };
    for (const Case& c : cases) {
        // Both out values start with stale contents, to show that every outcome overwrites them:
        // size with 0 on failure, why with "" on success.
        int32_t size = -1;
        std::string why = "stale";
        std::unique_ptr<unsigned char[]> data(readEntryOrFile(c.archive, c.name.c_str(), size, &why, c.limit));
        if (!c.found) {
            EXPECT_EQ(data, nullptr) << c.name;
            EXPECT_EQ(size, 0) << c.name;
            EXPECT_EQ(why, c.want) << c.name;
            continue;
        }
        ASSERT_NE(data, nullptr) << c.name;
        EXPECT_EQ(why, "") << c.name;
        ASSERT_EQ(size, int32_t(c.want.size())) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.get()), size), c.want) << c.name;
        // One zero byte follows the content in every case, the empty ones included.
        EXPECT_EQ(data[size], 0) << c.name;  // readable as a C string
    }
}

}  // namespace
