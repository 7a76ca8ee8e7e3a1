// The local top-score table: ordering, integrity values, the "SCORES" data
// and the "scores.dat" file as stored on disk.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <csignal>
#include <functional>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "archive/Archive.h"
#include "scores/TopScores.h"

namespace {

// Reads mScores directly, in the table's own order, which in these tests is best first.
std::vector<uint32_t> scoresOf(const TopScores& table) {
    std::vector<uint32_t> result;
    for (const Score& entry : table.mScores)
        result.push_back(entry.score);
    return result;
}

std::vector<std::string> namesOf(const TopScores& table) {
    std::vector<std::string> result;
    for (const Score& entry : table.mScores)
        result.push_back(entry.name);
    return result;
}

// A table filled through addScore with the given scores, named by index.
void fill(TopScores& table, const std::vector<uint32_t>& scores) {
    // Entries are named "p0", "p1" and so on. An ASSERT inside a void helper returns only from
    // fill, so the calling test keeps running after a refused score and reports it there.
    for (size_t i = 0; i < scores.size(); ++i)
        ASSERT_NE(table.addScore(Score(("p" + std::to_string(i)).c_str(), scores[i], 0.1, 0.2, 0.3)), nullptr);
}

// A missing file yields an empty vector, because the stream fails before the first byte.
std::vector<uint8_t> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Little-endian decode. bytes.at throws on a short buffer, which turns a truncated file into a
// test error instead of a read past the end.
uint32_t u32At(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t(bytes.at(at)) | uint32_t(bytes.at(at + 1)) << 8 | uint32_t(bytes.at(at + 2)) << 16 |
           uint32_t(bytes.at(at + 3)) << 24;
}

// The eight little-endian bytes are copied bit for bit into a double, so the comparisons check the
// exact stored value.
double f64At(const std::vector<uint8_t>& bytes, size_t at) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= uint64_t(bytes.at(at + i)) << (8 * i);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The record bytes of one entry as the file stores them.
std::vector<uint8_t> record(const Score& entry) {
    // The entry is pushed into a one-entry table past addScore. Its serialized form loses the
    // 4-byte header (u16 version, u16 count), and what is left is that entry's record exactly.
    TopScores one(1, "unused.dat");
    one.mScores.push_back(entry);
    uint32_t size = 0;
    uint8_t* data = one.serialize(size);
    std::vector<uint8_t> bytes(data + 4, data + size);
    delete[] data;
    one.mScores.clear();
    return bytes;
}

// Version and count are written as little-endian u16 and are free to disagree with the number of
// records that follow. The deserialize cases depend on that.
std::vector<uint8_t> scoresData(uint16_t version, uint16_t count, const std::vector<Score>& entries) {
    std::vector<uint8_t> data = {uint8_t(version), uint8_t(version >> 8), uint8_t(count), uint8_t(count >> 8)};
    for (const Score& entry : entries) {
        std::vector<uint8_t> bytes = record(entry);
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    return data;
}

// Independent decoders for the stored format, written from its description.
std::vector<uint8_t> unscrambleRUUk(std::vector<uint8_t> bytes) {
    // A shift count of 0 is handled apart, because shifting a 32-bit value by 32 is undefined.
    auto rotr = [](uint32_t v, uint32_t n) { return n ? (v >> n) | (v << (32 - n)) : v; };
    auto rotl = [](uint32_t v, uint32_t n) { return n ? (v << n) | (v >> (32 - n)) : v; };
    const uint32_t k = 583160429u;
    uint32_t a = rotr(k ^ 0x2f83a6d1u, k & 31);
    uint32_t b = rotr(k ^ 0x47c0e95bu, (k >> 5) & 31);
    // The keystream comes only from the key and never from the data, so XORing each byte with the
    // low byte of r turns a scrambled buffer back into plain bytes.
    for (uint8_t& byte : bytes) {
        uint32_t t = rotl(b, 19);
        uint32_t r = a ^ 0x1d3b72e8u;
        a ^= t;
        b = r;
        byte ^= static_cast<uint8_t>(r);
    }
    return bytes;
}

// A zlib chunk: u32 unpacked size, then the stream without its Adler-32.
std::vector<uint8_t> inflateChunk(const std::vector<uint8_t>& chunk) {
    // The first four bytes give the unpacked size, and the output buffer is sized to it, so
    // inflate cannot write past it.
    uint32_t size = u32At(chunk, 0);
    std::vector<uint8_t> out(size);
    z_stream stream{};
    EXPECT_EQ(inflateInit(&stream), Z_OK);
    stream.next_in = const_cast<Bytef*>(chunk.data() + 4);
    stream.avail_in = static_cast<uInt>(chunk.size() - 4);
    stream.next_out = out.data();
    stream.avail_out = size;
    // All input is offered at once with Z_FINISH. Since the Adler-32 trailer is absent, inflate
    // cannot reach Z_STREAM_END, and the total_out check confirms that every byte still came out.
    int result = inflate(&stream, Z_FINISH);
    EXPECT_TRUE(result == Z_BUF_ERROR || result == Z_OK) << result;  // trailer missing
    EXPECT_EQ(stream.total_out, size);
    inflateEnd(&stream);
    return out;
}

// Each test gets a fresh folder from mkdtemp, created with mode 0700, and removes it in TearDown,
// so links, modes and leftovers of one test cannot reach another.
class ScoreFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vk-scores-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mDir = pattern;
        mPath = mDir + "/scores.dat";
    }
    void TearDown() override { std::system(("rm -rf '" + mDir + "'").c_str()); }

    // Plants a well-formed archive with a chosen entry name and payload, using the same code value
    // the save writes. This lets cases present a valid archive with the wrong version or the wrong
    // entry name.
    void writeArchive(const std::string& path, const char* entryName, const std::vector<uint8_t>& data) {
        CFLArchiveWriter* writer = CFLArchiveWriter::create(path.c_str());
        ASSERT_NE(writer, nullptr);
        writer->addFile(entryName, data.data(), static_cast<uint32_t>(data.size()), 0x74000001u);
        ASSERT_EQ(writer->finish(0x74000001u), 1);
    }

    std::string mDir;
    std::string mPath;
};

}  // namespace

TEST(ScoreTest, ConstructorKeeps31NameBytesZeroFilledAndSetsItsCheckValue) {
    // A 40-character name. Only the first 31 characters and a terminator are kept, and every byte
    // after them up to the end of the array must be zero.
    Score entry("0123456789012345678901234567890123456789", 77, 0.5, -0.25, 0.75);
    EXPECT_STREQ(entry.name, "0123456789012345678901234567890");
    for (size_t i = 31; i < sizeof entry.name; ++i)
        EXPECT_EQ(entry.name[i], 0);
    EXPECT_EQ(entry.submitted, 0);
    // ((0.5 + 1) * (-0.25 + 10) * (0.75 + 1) * 78) / 32, step by step
    double t = 1.5;
    t = 9.75 * t;
    t = 1.75 * t;
    t = 78.0 * t;
    // Exact double equality holds only because the test repeats the multiplication order of the
    // formula: 1.5 × 9.75 = 14.625, × 1.75 = 25.59375, × 78 = 1996.3125, and divided by 32 gives
    // 62.384765625.
    EXPECT_EQ(entry.checkValue, t / 32.0);
    EXPECT_TRUE(entry.isValid());
}

TEST(ScoreTest, CheckValueUsesUnsignedScorePlusOne) {
    Score top("x", 0xFFFFFFFFu, 0, 0, 0);  // score + 1 wraps to 0
    EXPECT_EQ(top.checkValue, 0.0);
    EXPECT_FALSE(top.isValid());  // a check value of 0 never passes
}

// Each case edits a freshly made valid entry and expects isValid to notice. A different name of
// the same length passes, while a longer or shorter one fails.
TEST(ScoreTest, IsValidCatchesEditedFields) {
    struct Case {
        const char* what;
        void (*edit)(Score&);
        bool valid;
    } cases[] = {
        {"untouched", [](Score&) {}, true},
        {"same-length name", [](Score& s) { std::strcpy(s.name, "Zzzzz"); }, true},
        {"longer name", [](Score& s) { std::strcpy(s.name, "Annika"); }, false},
        {"shorter name", [](Score& s) { std::strcpy(s.name, "Ann"); }, false},
        {"score + 1", [](Score& s) { s.score += 1; }, false},
        {"score - 1", [](Score& s) { s.score -= 1; }, false},
        {"power", [](Score& s) { s.power = 0.5; }, false},
        {"check value 0", [](Score& s) { s.checkValue = 0; }, false},
        {"negative check value", [](Score& s) { s.checkValue = -s.checkValue; }, false},
        {"NaN check value", [](Score& s) { s.checkValue = std::nan(""); }, false},
        {"name without terminator", [](Score& s) { std::memset(s.name, 'a', sizeof s.name); }, false},
    };
    for (const Case& c : cases) {
        // The base name has five characters, so "Zzzzz" keeps its length, "Annika" is one longer
        // and "Ann" two shorter.
        Score entry("Annik", 40000, 0.0, 0.0, 0.0);
        c.edit(entry);
        EXPECT_EQ(entry.isValid(), c.valid) << c.what;
    }
}

// 148 hex digits are 74 bytes. They hold 2 version bytes, the 32-byte name at 2, the u32 score at
// 34, the three doubles at 38, 46 and 54, and then 12 bytes from 62 carrying the check value and
// the hash.
TEST(ScoreTest, WebFormIs148LowercaseDigitsWithVersionNameScoreCheckAndHash) {
    Score entry("Anna", 1234, 0.5, 0.25, 0.1);
    char* form = entry.serializeForWeb();
    std::string text(form);
    delete[] form;
    ASSERT_EQ(text.size(), 148u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text.substr(0, 4), "0101");

    std::vector<uint8_t> bytes;
    // Turns each pair of hex digits back into one byte, so the fields can be read at their byte
    // offsets.
    for (size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    // The name is read as a C string from offset 2. Its zero padding is what ends it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[2])), "Anna");
    EXPECT_EQ(u32At(bytes, 34), 1234u);
    EXPECT_EQ(f64At(bytes, 38), 0.5);
    EXPECT_EQ(f64At(bytes, 46), 0.25);
    EXPECT_EQ(f64At(bytes, 54), 0.1);
    // The check value 1.5 * 5.25 * 1.1 / 1244 and the hash, worked out from
    // the layout (tests/scoreform pins the codec itself).
    EXPECT_EQ(text, "0101416e6e6100000000000000000000000000000000000000000000000000000000d2040000000000000000e03f0000"
                    "00000000d03f9a9999999999b93f8b329f03ae857c3fc2210200");
}

// From 500, 300 and 100, a second 300 goes after the existing 300 and a 301 goes before it. An
// entry scored 0 is placed at the very front. The returned pointer addresses the stored element,
// not the argument.
TEST(TopScoresTest, OrderedInsertPlacesTiesAfterAndHigherBefore) {
    TopScores table(20, "unused.dat");
    fill(table, {500, 300, 100});
    Score* tie = table.addScore(Score("tie", 300, 0, 0, 0));
    Score* higher = table.addScore(Score("higher", 301, 0, 0, 0));
    ASSERT_NE(tie, nullptr);
    ASSERT_NE(higher, nullptr);
    EXPECT_EQ(namesOf(table), (std::vector<std::string>{"p0", "higher", "p1", "tie", "p2"}));
    EXPECT_STREQ(tie->name, "tie");
    Score* text = table.addScore(Score("heading", 0, 0, 0, 0));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(&table.mScores.front(), text);
}

// With capacity 20, an empty table's top score is 0. While there is room, getLowestScore is 0, so
// any score qualifies. The 19 scores run from 1000 down to 820 in steps of 10.
TEST(TopScoresTest, CapacityDecidesWhatStaysAndTheScoreToBeat) {
    TopScores table(20, "unused.dat");
    EXPECT_EQ(table.getTopScore(), 0u);
    std::vector<uint32_t> nineteen;
    for (uint32_t i = 0; i < 19; ++i)
        nineteen.push_back(1000 - i * 10);
    fill(table, nineteen);
    EXPECT_EQ(table.getLowestScore(), 0u) << "room left: any score qualifies";

    Score* appended = table.addScore(Score("low", 5, 0, 0, 0));
    ASSERT_NE(appended, nullptr);
    EXPECT_EQ(appended, &table.mScores.back());
    EXPECT_EQ(table.getLowestScore(), 5u);

    std::vector<uint32_t> before = scoresOf(table);
    // Once the table is full, a score equal to the last one does not qualify either, and the table
    // stays as it was.
    EXPECT_EQ(table.addScore(Score("lower", 4, 0, 0, 0)), nullptr);
    EXPECT_EQ(table.addScore(Score("equal to last", 5, 0, 0, 0)), nullptr);
    EXPECT_EQ(scoresOf(table), before);

    ASSERT_NE(table.addScore(Score("best", 2000, 0, 0, 0)), nullptr);
    EXPECT_EQ(table.mScores.size(), 20u);
    EXPECT_EQ(table.getTopScore(), 2000u);
    // 2000 enters at the front and pushes 5 out, so the lowest is now the 19th filled score, 1000
    // − 18 × 10 = 820.
    EXPECT_EQ(table.getLowestScore(), 820u);  // "low" fell off the end

    // Changing the score after construction breaks its check value, so addScore refuses the entry
    // even though it would be the best.
    Score forged("forged", 5000, 0, 0, 0);
    forged.score = 6000;
    EXPECT_EQ(table.addScore(forged), nullptr);
}

// Two entries take 4 + 2 × 80 = 164 bytes. Each record has a zero-padded 32-byte name, a u32 score
// at 32, four zero bytes at 36, the three constructor doubles at 40, 48 and 56, the check value at
// 64, the submitted byte at 72 and seven zero bytes up to 80.
TEST(TopScoresTest, SerializeLaysOut80ByteRecordsBestFirst) {
    TopScores table(20, "unused.dat");
    Score* first = table.addScore(Score("Anna", 900, 1.5, -0.5, 0.25));
    table.addScore(Score("Bo", 800, 0, 0, 0));
    first->submitted = 1;
    uint32_t size = 0;
    uint8_t* raw = table.serialize(size);
    std::vector<uint8_t> data(raw, raw + size);
    delete[] raw;

    ASSERT_EQ(size, 4u + 2 * 80);
    EXPECT_EQ(data[0] | data[1] << 8, 1);
    EXPECT_EQ(data[2] | data[3] << 8, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[4])), "Anna");
    EXPECT_TRUE(std::all_of(data.begin() + 4 + 5, data.begin() + 4 + 32, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(u32At(data, 4 + 32), 900u);
    EXPECT_EQ(u32At(data, 4 + 36), 0u);
    EXPECT_EQ(f64At(data, 4 + 40), 1.5);
    EXPECT_EQ(f64At(data, 4 + 48), -0.5);
    EXPECT_EQ(f64At(data, 4 + 56), 0.25);
    EXPECT_EQ(f64At(data, 4 + 64), first->checkValue);
    EXPECT_EQ(data[4 + 72], 1);
    EXPECT_TRUE(std::all_of(data.begin() + 4 + 73, data.begin() + 4 + 80, [](uint8_t b) { return b == 0; }));
    // The second record starts at 4 + 80 = 84.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[84])), "Bo");
}

// Every case loads into a table that already holds 5 and 6, and neither appears in any result.
// This shows that deserialize empties the table first, even when it rejects the data.
TEST(TopScoresTest, DeserializeRebuildsTheTableThroughAddScore) {
    Score valid("Anna", 700, 0.1, 0.2, 0.3);
    valid.submitted = 1;
    Score tampered("Mallory", 40000, 0, 0, 0);
    tampered.score = 40001;
    Score unterminated("x", 10, 0, 0, 0);
    std::memset(unterminated.name, 'u', sizeof unterminated.name);
    Score text("heading", 0, 0, 0, 0);
    // Of these records, the one with a score changed after construction and the one whose name has
    // no terminator are expected to be dropped. The score-0 entry goes first, through the same
    // ordered insert as addScore.
    std::vector<Score> records = {Score("Bo", 300, 0, 0, 0), valid, tampered, unterminated, text};

    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        std::vector<std::string> names;
    } cases[] = {
        {"all records", scoresData(1, 5, records), {"heading", "Anna", "Bo"}},
        {"version 2", scoresData(2, 5, records), {}},
        {"version 0", scoresData(0, 5, records), {}},
        {"count beyond the data", scoresData(1, 40, {records[0], records[1]}), {"Anna", "Bo"}},
        {"partial last record",
         [&] {
             // Dropping one byte leaves the second record 79 bytes long, so only the first record
             // is loaded.
             auto d = scoresData(1, 2, {records[0], records[1]});
             d.resize(d.size() - 1);
             return d;
         }(),
         {"Bo"}},
        {"count below the data", scoresData(1, 1, records), {"Bo"}},
        {"header only", scoresData(1, 0, {}), {}},
        {"three bytes", {1, 0, 1}, {}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        TopScores table(20, "unused.dat");
        fill(table, {5, 6});
        table.deserialize(c.data.data(), static_cast<uint32_t>(c.data.size()));
        EXPECT_EQ(namesOf(table), c.names) << c.what;
    }

    TopScores table(20, "unused.dat");
    std::vector<uint8_t> data = scoresData(1, 5, records);
    table.deserialize(data.data(), static_cast<uint32_t>(data.size()));
    // The submitted byte survives the round trip. The second entry is the marked 700, behind the
    // score-0 entry.
    EXPECT_EQ(std::next(table.mScores.begin())->submitted, 1);
}

// 25 records of 100 to 2500 go through addScore into a table of 20, so the five lowest, 100 to
// 500, fall off and 600 ends the list.
TEST(TopScoresTest, DeserializeOf25RecordsKeepsTheBest20) {
    std::vector<Score> records;
    for (uint32_t i = 1; i <= 25; ++i)
        records.emplace_back("r", i * 100, 0, 0, 0);
    std::vector<uint8_t> data = scoresData(1, 25, records);
    TopScores table(20, "unused.dat");
    table.deserialize(data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_EQ(table.mScores.size(), 20u);
    EXPECT_EQ(table.getTopScore(), 2500u);
    EXPECT_EQ(table.mScores.back().score, 600u);
}

// Whatever lies where "scores.dat" belongs, loading never hangs, never
// destroys what it cannot read, and leaves a table to play with.
TEST_F(ScoreFileTest, FileKindsWhereTheScoreFileBelongs) {
    // The table load falls back to when nothing usable is found: 40000 down to 2000 in steps of
    // 2000, which is exactly 20 entries.
    const std::vector<uint32_t> defaults = [] {
        std::vector<uint32_t> expected;
        for (uint32_t s = 40000; s >= 2000; s -= 2000)
            expected.push_back(s);
        return expected;
    }();
    // A file outside the score names that planted links point at. Its content must survive load
    // and save unchanged.
    const std::string victim = mDir + "/victim.txt";
    struct Case {
        const char* what;
        std::function<void()> make;    // puts something at mPath
        std::vector<uint32_t> scores;  // table after load
        const char* message;           // expected on standard error, or null for silence
        std::function<void()> check;   // after load and a save
    };
    auto writeBytes = [](const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    };
    auto expectText = [](const std::string& path, const std::string& bytes) {
        std::vector<uint8_t> file = readFileBytes(path);
        EXPECT_EQ(std::string(file.begin(), file.end()), bytes) << path;
    };
    auto expectDefaultFile = [&](const std::string& path) {
        TopScores reread(20, path.c_str());
        reread.load();
        EXPECT_EQ(scoresOf(reread), defaults) << path;
    };
    std::vector<uint8_t> goodFile;
    {
        // A real save of one entry at 900, kept as raw bytes for the cases that need a good score
        // file.
        TopScores good(20, (mDir + "/good.dat").c_str());
        good.addScore(Score("Anna", 900, 0.5, 0.25, 0.1));
        good.save();
        goodFile = readFileBytes(mDir + "/good.dat");
        ASSERT_FALSE(goodFile.empty());
    }
    const std::string good(goodFile.begin(), goodFile.end());
    // The header claims three records while only two follow, and then the second record is cut.
    // Load keeps one of three, moves the file aside and still yields a table of {900}.
    std::vector<uint8_t> cutShortData = scoresData(1, 3, {Score("Anna", 900, 0, 0, 0), Score("Bo", 800, 0, 0, 0)});
    cutShortData.resize(cutShortData.size() - 10);  // Bo's record is cut off

    const Case cases[] = {
        {"no file", [] {}, defaults, nullptr, [&] { expectDefaultFile(mPath); }},
        {"a score file", [&] { writeBytes(mPath, good); }, {900}, nullptr, [] {}},
        {"empty file", [&] { writeBytes(mPath, ""); }, defaults, "moved it to",
         [&] {
             // The empty file is kept byte for byte under ".broken", and the save then writes a
             // fresh default table at the usual name.
             expectText(mPath + ".broken", "");
             expectDefaultFile(mPath);
         }},
        {"not an archive", [&] { writeBytes(mPath, "just some text"); }, defaults, "moved it to",
         [&] {
             expectText(mPath + ".broken", "just some text");
             expectDefaultFile(mPath);
         }},
        {"truncated archive", [&] { writeBytes(mPath, good.substr(0, good.size() / 2)); }, defaults, "moved it to",
         [&] { expectText(mPath + ".broken", good.substr(0, good.size() / 2)); }},
        {"earlier copies aside already",
         [&] {
             // Earlier asides are never overwritten. The next free suffix, ".broken.2", takes the
             // new damaged file.
             writeBytes(mPath + ".broken", "first");
             writeBytes(mPath + ".broken.1", "second");
             writeBytes(mPath, "third");
         },
         defaults, ".broken.2",
         [&] {
             expectText(mPath + ".broken", "first");
             expectText(mPath + ".broken.1", "second");
             expectText(mPath + ".broken.2", "third");
         }},
        {"another version", [&] { writeArchive(mPath, "SCORES", scoresData(2, 1, {Score("a", 5, 0, 0, 0)})); },
         defaults, "another version", [&] { EXPECT_EQ(access((mPath + ".broken").c_str(), F_OK), 0); }},
        {"no SCORES entry", [&] { writeArchive(mPath, "scores", scoresData(1, 1, {Score("a", 5, 0, 0, 0)})); },
         defaults, "moved it to", [] {}},
        {"records cut short",
         [&] { writeArchive(mPath, "SCORES", cutShortData); },
         {900},
         "kept 1 of its 3",
         [&] {
             EXPECT_EQ(access((mPath + ".broken").c_str(), F_OK), 0);
             TopScores reread(20, mPath.c_str());
             reread.load();
             EXPECT_EQ(scoresOf(reread), (std::vector<uint32_t>{1000, 900}));
         }},
        {"a folder", [&] { ASSERT_EQ(mkdir(mPath.c_str(), 0755), 0); }, defaults, "is a folder",
         [&] {
             struct stat info;
             ASSERT_EQ(stat(mPath.c_str(), &info), 0);
             EXPECT_TRUE(S_ISDIR(info.st_mode));
         }},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(mPath.c_str(), 0644), 0); }, defaults, "is a FIFO",
         [&] {
             struct stat info;
             ASSERT_EQ(lstat(mPath.c_str(), &info), 0);
             EXPECT_TRUE(S_ISFIFO(info.st_mode));
         }},
        {"a link to a device", [&] { ASSERT_EQ(symlink("/dev/null", mPath.c_str()), 0); }, defaults, "is a device",
         [&] {
             struct stat info;
             ASSERT_EQ(lstat(mPath.c_str(), &info), 0);
             EXPECT_TRUE(S_ISLNK(info.st_mode));
             ASSERT_EQ(stat("/dev/null", &info), 0);
             EXPECT_TRUE(S_ISCHR(info.st_mode));
         }},
        {"a link to a score file",
         [&] {
             // The link target is relative, so it resolves against the link's own folder. The save
             // writes through to real.dat and leaves the link itself in place.
             writeBytes(mDir + "/real.dat", good);
             ASSERT_EQ(symlink("real.dat", mPath.c_str()), 0);
         },
         {900},
         nullptr,
         [&] {
             struct stat info;
             ASSERT_EQ(lstat(mPath.c_str(), &info), 0);
             EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link stays a link";
             TopScores target(20, (mDir + "/real.dat").c_str());
             target.load();
             EXPECT_EQ(scoresOf(target), (std::vector<uint32_t>{1000, 900})) << "written through";
         }},
        {"a dangling link", [&] { ASSERT_EQ(symlink("later.dat", mPath.c_str()), 0); }, defaults, nullptr,
         [&] {
             struct stat info;
             ASSERT_EQ(lstat(mPath.c_str(), &info), 0);
             EXPECT_TRUE(S_ISLNK(info.st_mode));
             // The save creates the missing target of the link, holding the defaults, because 1000
             // does not qualify for a full default table.
             expectDefaultFile(mDir + "/later.dat");
         }},
        {"a link planted at the temporary name",
         [&] {
             writeBytes(mPath, good);
             writeBytes(victim, "precious");
             // A link waits at the plain ".tmp" name. The save has to neither follow it nor fail
             // because of it, and it updates the real file.
             ASSERT_EQ(symlink(victim.c_str(), (mPath + ".tmp").c_str()), 0);
         },
         {900},
         nullptr,
         [&] {
             expectText(victim, "precious");
             TopScores reread(20, mPath.c_str());
             reread.load();
             EXPECT_EQ(scoresOf(reread), (std::vector<uint32_t>{1000, 900}));
         }},
        // In a folder other users can write, a link there may be planted:
        // it is not followed, nothing is moved, and the run keeps its
        // scores in memory.
        {"a link planted in a folder others can write",
         [&] {
             writeBytes(victim, "precious");
             ASSERT_EQ(symlink(victim.c_str(), mPath.c_str()), 0);
             // The folder becomes writable by everyone. Load then refuses to follow the link,
             // moves nothing aside and plays from the defaults held in memory.
             ASSERT_EQ(chmod(mDir.c_str(), 0777), 0);
         },
         defaults, "is a link in",
         [&] {
             expectText(victim, "precious");
             EXPECT_EQ(access((victim + ".broken").c_str(), F_OK), -1);
             EXPECT_EQ(access((mPath + ".broken").c_str(), F_OK), -1);
             struct stat info;
             ASSERT_EQ(lstat(mPath.c_str(), &info), 0);
             EXPECT_TRUE(S_ISLNK(info.st_mode));
         }},
        {"the score folder itself a link planted in a folder others can write",
         [&] {
             // mPath leads into mDir/shared/inner, a link planted in the
             // shared folder mDir/shared, to the player's own folder mDir/home.
             ASSERT_EQ(mkdir((mDir + "/home").c_str(), 0700), 0);
             ASSERT_EQ(mkdir((mDir + "/shared").c_str(), 0777), 0);
             // chmod after mkdir because the umask may strip bits from the mode given to mkdir.
             ASSERT_EQ(chmod((mDir + "/shared").c_str(), 0777), 0);
             ASSERT_EQ(symlink((mDir + "/home").c_str(), (mDir + "/shared/inner").c_str()), 0);
             writeBytes(mDir + "/home/scores.dat", "the player's own file");
             ASSERT_EQ(symlink((mDir + "/shared/inner/scores.dat").c_str(), mPath.c_str()), 0);
         },
         defaults, "is a link in",
         [&] {
             expectText(mDir + "/home/scores.dat", "the player's own file");
             EXPECT_EQ(access((mDir + "/home/scores.dat.broken").c_str(), F_OK), -1);
         }},
        {"a damaged file in a folder others can write",
         [&] {
             writeBytes(mPath, "not scores");
             // A damaged file in a folder open to everyone is left where it is and reported
             // instead of renamed.
             ASSERT_EQ(chmod(mDir.c_str(), 0777), 0);
         },
         defaults, "could not be moved aside",
         [&] {
             expectText(mPath, "not scores");
             EXPECT_EQ(access((mPath + ".broken").c_str(), F_OK), -1);
         }},
        {"a score file in a folder others can write",
         [&] {
             writeBytes(mPath, good);
             ASSERT_EQ(chmod(mDir.c_str(), 0777), 0);
         },
         {900},
         nullptr,
         [&] {
             TopScores reread(20, mPath.c_str());
             reread.load();
             EXPECT_EQ(scoresOf(reread), (std::vector<uint32_t>{1000, 900})) << "a plain file is replaced as usual";
         }},
        {"a stale temporary file and a folder at the temporary name",
         [&] {
             writeBytes(mPath, good);
             // A folder sitting at the ".tmp" name does not stop the save.
             ASSERT_EQ(mkdir((mPath + ".tmp").c_str(), 0755), 0);
         },
         {900},
         nullptr,
         [&] {
             TopScores reread(20, mPath.c_str());
             reread.load();
             EXPECT_EQ(scoresOf(reread), (std::vector<uint32_t>{1000, 900}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is made private again before cleanup, because some earlier cases opened it to
        // everyone.
        ASSERT_EQ(chmod(mDir.c_str(), 0700), 0);
        // Removes everything an earlier case may have left: the score file with its ".broken" and
        // ".tmp" siblings, real.dat, later.dat, the victim and its asides, and the home and shared
        // folders.
        std::system(("rm -rf '" + mDir + "'/scores.dat* '" + mDir + "'/real.dat '" + mDir + "'/later.dat '" + victim +
                     "'* '" + mDir + "/home' '" + mDir + "/shared'")
                        .c_str());
        c.make();
        // Only load's standard error is checked here, so messages from the save below do not spoil
        // the cases that expect silence.
        testing::internal::CaptureStderr();
        TopScores table(20, mPath.c_str());
        table.load();
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(scoresOf(table), c.scores);
        if (c.message)
            EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        else
            EXPECT_EQ(errors, "");
        // A save after a new score: through links, around planted names, and
        // never over something that is not ours.
        testing::internal::CaptureStderr();
        // A full default table's lowest score is 2000, so 1000 is refused there and the saved file
        // stays the defaults. Over the one-entry table, 1000 goes in ahead of 900, which is why
        // those checks expect {1000, 900}.
        table.addScore(Score("Cy", 1000, 0, 0, 0));
        table.save();
        testing::internal::GetCapturedStderr();
        c.check();
    }
}

// As a user other than root, so that permissions apply: a score file that
// cannot be read is moved aside, and one in a folder that takes no new file
// is rewritten in place.
TEST_F(ScoreFileTest, PermissionsDecideBetweenMovingAsideAndRewritingInPlace) {
    TopScores seed(20, mPath.c_str());
    seed.addScore(Score("Anna", 900, 0.5, 0.25, 0.1));
    seed.save();
    const uid_t nobody = 65534;
    // As root, the folder and file go to the unprivileged user so that the child owns them after
    // it drops privileges. Otherwise they stay the caller's.
    ASSERT_EQ(chown(mDir.c_str(), getuid() == 0 ? nobody : getuid(), -1), 0);
    ASSERT_EQ(chown(mPath.c_str(), getuid() == 0 ? nobody : getuid(), -1), 0);

    // Runs body as the unprivileged user in a child; its exit status is the
    // number of failed checks.
    auto asUser = [&](const std::function<int()>& body) {
        // Buffered output is flushed before fork, so the child cannot write it a second time.
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            // Exit code 100 means the privilege drop failed and 200 means the child did not exit
            // normally. Both differ from a small failure count.
            if (getuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0))
                _exit(100);
            _exit(body());
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
    };

    // The folder takes no new file, the score file is writable.
    ASSERT_EQ(chmod(mDir.c_str(), 0555), 0);
    EXPECT_EQ(asUser([&] {
                  TopScores table(20, mPath.c_str());
                  table.load();
                  int failures = table.mScores.size() == 1 ? 0 : 1;
                  table.addScore(Score("Bo", 1200, 0, 0, 0));
                  table.save();
                  TopScores reread(20, mPath.c_str());
                  reread.load();
                  failures += scoresOf(reread) == std::vector<uint32_t>{1200, 900} ? 0 : 1;
                  return failures;
              }),
              0);
    EXPECT_EQ(access((mPath + ".tmp").c_str(), F_OK), -1);

    // An unreadable score file in a writable folder.
    ASSERT_EQ(chmod(mDir.c_str(), 0755), 0);
    std::vector<uint8_t> before = readFileBytes(mPath);
    // Mode 0 and, as root, owner root: the child can neither read the file nor change its mode, so
    // load has to move it aside.
    ASSERT_EQ(chmod(mPath.c_str(), 0), 0);
    if (getuid() == 0) {
        ASSERT_EQ(chown(mPath.c_str(), 0, 0), 0);  // not the child's own file
    }
    EXPECT_EQ(asUser([&] {
                  TopScores table(20, mPath.c_str());
                  table.load();
                  return table.mScores.size() == 20 ? 0 : 1;
              }),
              0);
    // The moved file keeps mode 0, so the test restores read access before comparing it with the
    // saved bytes.
    ASSERT_EQ(chmod((mPath + ".broken").c_str(), 0600), 0);
    EXPECT_EQ(readFileBytes(mPath + ".broken"), before) << "the unreadable file kept aside";
    TopScores fresh(20, mPath.c_str());
    fresh.load();
    EXPECT_EQ(fresh.mScores.size(), 20u);
}

// Killing a saving process at any moment leaves the old or the new list.
TEST_F(ScoreFileTest, KillDuringSavesNeverLosesTheList) {
    TopScores seed(20, mPath.c_str());
    for (uint32_t i = 0; i < 20; ++i)
        seed.addScore(Score(("old" + std::to_string(i)).c_str(), 5000 + i, 0.5, 0.25, 0.1));
    seed.save();
    // Each round lets a child save in an endless loop and kills it after 2 ms plus 3 ms per round,
    // up to 35 ms, so the kill lands at different points of a save. Load afterwards has to stay
    // silent and find 20 entries, none below the old 5000.
    for (int round = 0; round < 12; ++round) {
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            TopScores table(20, mPath.c_str());
            table.load();
            for (uint32_t n = 0;; ++n) {
                table.addScore(Score("new", 6000 + n, 0.5, 0.25, 0.1));
                table.save();
            }
        }
        usleep(2000 + 3000 * round);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        testing::internal::CaptureStderr();
        TopScores table(20, mPath.c_str());
        table.load();
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(errors, "") << "round " << round;
        ASSERT_EQ(table.mScores.size(), 20u) << "round " << round;
        EXPECT_GE(table.mScores.back().score, 5000u) << "round " << round;
    }
}

// Two copies of the game saving one file in a loop, and a third reading it
// all the while: every save succeeds, every read finds a whole list, and no
// temporary file is left behind.
TEST_F(ScoreFileTest, TwoGamesSavingAtOnceNeverTearTheFile) {
    TopScores seed(20, mPath.c_str());
    for (uint32_t i = 0; i < 20; ++i)
        seed.addScore(Score(("old" + std::to_string(i)).c_str(), 5000 + i, 0.5, 0.25, 0.1));
    seed.save();
    constexpr int kSaves = 250;
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        fflush(nullptr);
        writers[w] = fork();
        if (writers[w] == 0) {
            // Failures are counted from the child's standard error.
            if (!freopen((mDir + "/errors" + std::to_string(w)).c_str(), "w", stderr))
                _exit(3);
            TopScores table(20, mPath.c_str());
            table.load();
            for (uint32_t n = 0; n < kSaves; ++n) {
                table.addScore(Score(w ? "second" : "first", 6000 + n, 0.5, 0.25, 0.1));
                table.save();
            }
            _exit(0);
        }
    }
    auto wholeList = [](const std::vector<uint8_t>& bytes) {
        // Parses the bytes from memory through fmemopen. A list counts as whole only if the SCORES
        // entry is exactly 4 + 20 × 80 = 1604 bytes and all 20 records load back.
        CFLArchive* archive =
            CFLArchive::openFromFile(fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb"));
        int32_t size = 0;
        unsigned char* data = archive && archive->fileExists("SCORES") ? archive->getFile("SCORES", size) : nullptr;
        delete archive;
        TopScores table(20, "");
        const bool whole =
            data && size == 4 + 20 * 80 && table.deserialize(data, uint32_t(size)) && table.mScores.size() == 20;
        delete[] data;
        return whole;
    };
    int reads = 0;
    int torn = 0;
    int running = 2;
    while (running > 0) {
        std::vector<uint8_t> bytes = readFileBytes(mPath);
        ++reads;
        if (!wholeList(bytes))
            ++torn;
        for (pid_t& writer : writers)
            if (writer > 0 && waitpid(writer, nullptr, WNOHANG) == writer) {
                writer = 0;
                --running;
            }
    }
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_GT(reads, 10);
    for (int w = 0; w < 2; ++w) {
        std::vector<uint8_t> errors = readFileBytes(mDir + "/errors" + std::to_string(w));
        EXPECT_EQ(std::string(errors.begin(), errors.end()).substr(0, 300), "") << "writer " << w;
    }
    // Each took in what the other saved: the best of both are kept.
    TopScores last(20, mPath.c_str());
    last.load();
    ASSERT_EQ(last.mScores.size(), 20u);
    // Each writer's last score is 6000 + 249. That both lead shows each save took in the other's
    // file before writing.
    std::vector<std::string> best = {namesOf(last)[0], namesOf(last)[1]};
    std::sort(best.begin(), best.end());  // equal scores: whoever saved first leads
    EXPECT_EQ(best, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(scoresOf(last)[0], 6000u + kSaves - 1);
    EXPECT_EQ(scoresOf(last)[1], 6000u + kSaves - 1);
    std::string leftovers;
    for (const auto& entry : std::filesystem::directory_iterator(mDir))
        if (entry.path().filename().string().find(".tmp") != std::string::npos)
            leftovers += entry.path().filename().string() + " ";
    EXPECT_EQ(leftovers, "");
}

// Two copies of the game each add a score and save: neither loses the
// other's, and a submitted mark saved by one is kept by the other.
TEST_F(ScoreFileTest, SavesTakeInWhatAnotherGameSaved) {
    // Both tables start from the same default file, then save different additions one after the
    // other.
    TopScores first(20, mPath.c_str());
    TopScores second(20, mPath.c_str());
    first.load();  // writes the default table
    second.load();
    Score* anna = first.addScore(Score("Anna", 41000, 0.5, 0.25, 0.1));
    ASSERT_NE(anna, nullptr);
    anna->submitted = 1;
    first.save();
    second.addScore(Score("Bo", 39000, 0.1, 0.2, 0.3));
    second.addScore(Score("Anna", 41000, 0.5, 0.25, 0.1));  // the same fall, unmarked here
    second.save();
    TopScores reread(20, mPath.c_str());
    reread.load();
    const std::vector<uint32_t> scores = scoresOf(reread);
    ASSERT_EQ(scores.size(), 20u);
    EXPECT_EQ(namesOf(reread)[0], "Anna");
    EXPECT_EQ(reread.mScores.front().submitted, 1);
    // The identical entry added by the second table does not appear twice, and it keeps the
    // submitted mark the first table saved.
    EXPECT_EQ(std::count(scores.begin(), scores.end(), 41000u), 1) << "no copy twice";
    EXPECT_EQ(scores[2], 39000u) << "Bo's, after 41000 and 40000";
    // Two new scores above the defaults push out the two lowest, 2000 and 4000, which leaves 6000
    // last.
    EXPECT_EQ(scores.back(), 6000u) << "the two lowest defaults fell off";
}

// A save waits its turn behind another game's, but a lock held for good (by
// someone else's process, in a shared folder) ends in a message, not a hang.
TEST_F(ScoreFileTest, ASaveWaitsItsTurnButNotForEver) {
    TopScores table(20, mPath.c_str());
    table.addScore(Score("Anna", 900, 0.5, 0.25, 0.1));
    const int folder = open(mDir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    // flock locks belong to the open file description, so holding one on the folder blocks the
    // save's own lock even inside this process.
    ASSERT_EQ(flock(folder, LOCK_EX), 0);
    std::thread release([folder] {
        // The lock is released after 300 ms, so the first save has to wait and then succeed
        // without a message.
        usleep(300 * 1000);
        flock(folder, LOCK_UN);
    });
    testing::internal::CaptureStderr();
    table.save();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "saved once the lock was let go";
    release.join();

    // This time the lock is never released. The save gives up with a message, the table in memory
    // keeps both entries, and the file keeps only the first.
    ASSERT_EQ(flock(folder, LOCK_EX), 0);
    table.addScore(Score("Bo", 800, 0.5, 0.25, 0.1));
    testing::internal::CaptureStderr();
    table.save();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Unable to write top scores"), std::string::npos) << errors;
    EXPECT_NE(errors.find("another copy of the game"), std::string::npos) << errors;
    EXPECT_EQ(table.mScores.size(), 2u);
    close(folder);
    TopScores reread(20, mPath.c_str());
    reread.load();
    EXPECT_EQ(namesOf(reread), (std::vector<std::string>{"Anna"}));
}

// A temporary file of a writer killed mid-save is removed by the next save.
TEST_F(ScoreFileTest, LeftoversOfKilledSavesAreRemoved) {
    // A leftover with a six-character suffix after ".tmp." is removed by the next save, while the
    // longer, differently shaped name is not touched.
    std::ofstream(mPath + ".tmp.Ab12Cd") << "half a list";
    std::ofstream(mPath + ".tmp.keepme-not-ours") << "not a name we make";
    TopScores table(20, mPath.c_str());
    table.load();
    table.save();
    EXPECT_EQ(access((mPath + ".tmp.Ab12Cd").c_str(), F_OK), -1);
    EXPECT_EQ(access((mPath + ".tmp.keepme-not-ours").c_str(), F_OK), 0);
}

TEST_F(ScoreFileTest, SavedFileDecodesStepByStepAndLoadsBack) {
    TopScores table(20, mPath.c_str());
    Score* anna = table.addScore(Score("Anna", 51234, 1.25, -0.5, 0.3));
    table.addScore(Score("Bo", 700, 3.0, 0.2, 0.9));
    anna->submitted = 1;
    table.save();

    std::vector<uint8_t> file = readFileBytes(mPath);
    ASSERT_GE(file.size(), 28u);
    // Start magic, then the u32 directory offset at 4 and the unpacked directory size at 8. The
    // file ends with its own u32 length followed by a reversed magic.
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "CFL3");
    uint32_t directoryOffset = u32At(file, 4);
    uint32_t directorySize = u32At(file, 8);
    EXPECT_EQ(std::string(file.end() - 4, file.end()), "3CFL");
    EXPECT_EQ(u32At(file, file.size() - 8), file.size());

    // The directory: filter code, chunk, one record "SCORES" at offset 12.
    EXPECT_EQ(u32At(file, directoryOffset), 0x74000001u);
    uint32_t directoryLength = u32At(file, directoryOffset + 4);
    std::vector<uint8_t> directory = inflateChunk(unscrambleRUUk(std::vector<uint8_t>(
        file.begin() + directoryOffset + 8, file.begin() + directoryOffset + 8 + directoryLength)));
    ASSERT_EQ(directory.size(), directorySize);
    // The directory has one record: u32 entry size 164, u32 offset 12, u32 code, u16 name length 6
    // and the name itself.
    ASSERT_EQ(directorySize, 14u + 6);
    EXPECT_EQ(u32At(directory, 0), 4u + 2 * 80);
    EXPECT_EQ(u32At(directory, 4), 12u);
    EXPECT_EQ(u32At(directory, 8), 0x74000001u);
    EXPECT_EQ(directory[12] | directory[13] << 8, 6);
    EXPECT_EQ(std::string(directory.begin() + 14, directory.end()), "SCORES");

    // The entry: rUUk over a zlib chunk whose stream lacks its Adler-32.
    uint32_t chunkLength = u32At(file, 12);
    // The entry starts at 12 with its u32 stored length, and its scrambled bytes begin at 16.
    std::vector<uint8_t> chunk =
        unscrambleRUUk(std::vector<uint8_t>(file.begin() + 16, file.begin() + 16 + chunkLength));
    EXPECT_EQ(u32At(chunk, 0), 164u);
    EXPECT_EQ(chunk[4], 0x78) << "a zlib stream header follows the size";
    uLongf fullLength = 1024;
    std::vector<uint8_t> recompressed(fullLength);
    uint32_t serializedSize = 0;
    uint8_t* serialized = table.serialize(serializedSize);
    ASSERT_EQ(compress(recompressed.data(), &fullLength, serialized, serializedSize), Z_OK);
    // compress produces a full zlib stream including the 4-byte Adler-32. The stored chunk is the
    // 4-byte size plus that stream without its trailer, so both lengths match.
    EXPECT_EQ(chunkLength, 4 + fullLength - 4) << "the stored stream is four bytes short";
    std::vector<uint8_t> scores = inflateChunk(chunk);
    EXPECT_EQ(scores, std::vector<uint8_t>(serialized, serialized + serializedSize));
    delete[] serialized;

    TopScores reread(20, mPath.c_str());
    reread.load();
    EXPECT_EQ(namesOf(reread), (std::vector<std::string>{"Anna", "Bo"}));
    EXPECT_EQ(reread.mScores.front().submitted, 1);
    // The first constructor double comes back as heading, which confirms that the field survives
    // the whole archive round trip.
    EXPECT_EQ(reread.mScores.front().heading, 1.25);
}

TEST_F(ScoreFileTest, FailedSaveReportsAndKeepsTheTable) {
    // The parent folder does not exist, so the save cannot write. It reports this and leaves the
    // table in memory as it was.
    TopScores nowhere(20, (mDir + "/missing/scores.dat").c_str());
    nowhere.addScore(Score("kept", 900, 0, 0, 0));
    testing::internal::CaptureStderr();
    nowhere.save();
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Unable to write top scores to a file!"), std::string::npos);
    EXPECT_EQ(nowhere.mScores.size(), 1u) << "the table in memory is unchanged";
}

TEST(SubmissionMarkTest, MarksOnlyEntriesStillInTheirTable) {
    // Capacity 2 lets one better score push "dropped" out after marks are held for both entries. A
    // mark is applied only to an entry still in its table, and only once.
    TopScores table(2, "unused.dat");
    Score* kept = table.addScore(Score("kept", 100, 0, 0, 0));
    Score* dropped = table.addScore(Score("dropped", 50, 0, 0, 0));
    holdSubmissionMark(kept);
    holdSubmissionMark(dropped);
    table.addScore(Score("better", 200, 0, 0, 0));  // pushes "dropped" out
    EXPECT_FALSE(applySubmissionMark(dropped));
    EXPECT_TRUE(applySubmissionMark(kept));
    EXPECT_EQ(kept->submitted, 1);
    EXPECT_FALSE(applySubmissionMark(kept)) << "a mark is applied once";
}
