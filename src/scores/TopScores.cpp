/*
 * Keeps a score table in descending order, capped at a capacity, whose entries are each guarded by
 * a check value, and stores it as one "SCORES" entry of an archive file. load resolves links and
 * reads the file. On trouble it either moves the file aside and writes the default table, or keeps
 * the defaults in memory and records in mSaveRefusal why save must not write. save runs inside a
 * file-update callback: it first merges what another copy saved (takeInSaved), then encodes the
 * archive through an anonymous file. A mutex-guarded list of held entries lets an online
 * submission on another thread mark an entry only while it is still in the table; removeScore
 * forgets the mark before each erase.
 */
#include "scores/TopScores.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "report/Report.h"
#include "archive/Archive.h"
#include "base/Bytes.h"
#include "files/SafeFile.h"
#include "scoreform/ScoreForm.h"

TopScores* gTopScores = nullptr;

namespace {

constexpr uint16_t kFileVersion = 1;
// Record layout: name in bytes 0 to 31, score as u32 at 32, heading, pitch, power and checkValue
// as doubles at 40, 48, 56 and 64, and the submitted byte at 72. The rest stays zero.
constexpr uint32_t kRecordSize = 80;
// The header is a u16 version followed by a u16 record count.
constexpr uint32_t kHeaderSize = 4;
constexpr uint32_t kScoresFilter = 0x74000001u;  // rUUk over zlib
constexpr const char* kScoresEntry = "SCORES";

// The entries a running online submission will mark. Guarded by its own
// mutex because the worker thread marks while the main thread may be
// dropping entries from the table.
struct SubmissionMarks {
    std::mutex mutex;
    // The same pointer may be held more than once. forgetSubmissionMark removes all copies of it,
    // applySubmissionMark removes one.
    std::vector<Score*> held;
};

SubmissionMarks& submissionMarks() {
    // A function-local static is built on first use, and its initialization is thread-safe, so
    // either thread may call first.
    static SubmissionMarks marks;
    return marks;
}

void forgetSubmissionMark(const Score* entry) {
    SubmissionMarks& marks = submissionMarks();
    std::lock_guard<std::mutex> guard(marks.mutex);
    // This runs before an entry is erased, so a later applySubmissionMark finds no mark and does
    // not write into the erased entry.
    marks.held.erase(std::remove(marks.held.begin(), marks.held.end(), entry), marks.held.end());
}

// Sets an entry's submitted mark, as a running submission would.
void markSubmitted(Score& entry) {
    SubmissionMarks& marks = submissionMarks();
    std::lock_guard<std::mutex> guard(marks.mutex);
    // The lock is taken only so that this write does not race readSubmitted or applySubmissionMark
    // on the worker thread.
    entry.submitted = 1;
}

// The same fall under the same name: every stored field but the mark.
bool sameRecord(const Score& a, const Score& b) {
    // The doubles are compared by their bytes, so 0.0 and -0.0 count as different, and a NaN
    // matches the same NaN.
    return std::memcmp(a.name, b.name, sizeof a.name) == 0 && a.score == b.score &&
           std::memcmp(&a.heading, &b.heading, sizeof a.heading) == 0 &&
           std::memcmp(&a.pitch, &b.pitch, sizeof a.pitch) == 0 &&
           std::memcmp(&a.power, &b.power, sizeof a.power) == 0 &&
           std::memcmp(&a.checkValue, &b.checkValue, sizeof a.checkValue) == 0;
}

// The "SCORES" data of a score file's bytes; empty when they hold none.
std::vector<uint8_t> scoresEntryOf(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> entry;
    if (bytes.empty())
        return entry;
    // fmemopen needs a non-const buffer, but "rb" mode only reads it.
    CFLArchive* archive = CFLArchive::openFromFile(fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb"));
    int32_t size = 0;
    // getFile's buffer is freed with delete[] whether or not it is kept. A size of 0 or less
    // leaves the result empty.
    unsigned char* data = archive && archive->fileExists(kScoresEntry) ? archive->getFile(kScoresEntry, size) : nullptr;
    delete archive;
    if (data && size > 0)
        entry.assign(data, data + size);
    delete[] data;
    return entry;
}

size_t nameLength(const char (&name)[32]) {
    // strnlen stops at 32, so a name without a terminator gives 32 instead of reading into the
    // numbers.
    return strnlen(name, sizeof name);
}

constexpr const char* kDefaultName = "rUUk hallitsee";
constexpr uint32_t kDefaultStep = 2000;

// An anonymous file to build the archive in: the writer seeks back to fill
// in its header, which a plain memory stream cannot give back.
int anonymousFile() {
    int fd = ::memfd_create("scores", MFD_CLOEXEC);
    if (fd >= 0)
        return fd;
    if (FILE* file = std::tmpfile()) {
        // The dup keeps the temporary file open after fclose. Returns -1 when both ways fail.
        fd = ::dup(fileno(file));
        std::fclose(file);
    }
    return fd;
}

}  // namespace

// --- Score ------------------------------------------------------------------

Score::Score(const char* newName, uint32_t newScore, double newHeading, double newPitch, double newPower)
    : score(newScore), heading(newHeading), pitch(newPitch), power(newPower), submitted(0) {
    std::memset(name, 0, sizeof name);
    if (newName)
        std::strncpy(name, newName, sizeof name - 1);
    checkValue = computeCheckValue();
}

double Score::computeCheckValue() const {
    // Each step is stored in a double so every build rounds alike.
    double t = heading + 1.0;
    // Example: Score("ab", 99, 0, 0, 0) gives t = 1, then 10, then 10, then 100 x 10 = 1000, and
    // 1000 / (2 + 1) ≈ 333.33.
    t = (pitch + 10.0) * t;
    t = (power + 1.0) * t;
    // score + 1u wraps, so a score of 0xFFFFFFFF gives a check value of 0, which isValid rejects.
    t = static_cast<double>(static_cast<uint32_t>(score + 1u)) * t;
    return t / static_cast<double>(nameLength(name) + 1);
}

bool Score::isValid() const {
    if (nameLength(name) == sizeof name)
        return false;  // no terminator: the name would run into the numbers
    // The tolerance is relative to the stored value. A stored 333.33 accepts a recomputed value
    // within about 0.00033 of it.
    return checkValue / 1000000.0 > std::fabs(computeCheckValue() - checkValue);
}

bool Score::isDefaultEntry() const {
    // score != 0 excludes text lines. The default scores run from 2000 up to 2000 x capacity.
    return std::strcmp(name, kDefaultName) == 0 && score != 0 && score % kDefaultStep == 0 && heading == 0.0 &&
           pitch == 0.0 && power == 0.0;
}

char* Score::serializeForWeb() const {
    Push push;
    push.heading = heading;
    push.pitch = pitch;
    push.power = power;
    const std::string form = scoreFormHex(encodeScoreForm(name, score, push));
    char* text = new char[1024];
    assert(text);
    std::memcpy(text, form.c_str(), form.size() + 1);
    return text;
}

// --- Submission marks -------------------------------------------------------

void holdSubmissionMark(Score* entry) {
    SubmissionMarks& marks = submissionMarks();
    std::lock_guard<std::mutex> guard(marks.mutex);
    marks.held.push_back(entry);
}

// The entry is written under the same lock that readSubmitted takes. The result is false once the
// mark was released, applied, or forgotten because the entry left the table.
bool applySubmissionMark(Score* entry) {
    SubmissionMarks& marks = submissionMarks();
    std::lock_guard<std::mutex> guard(marks.mutex);
    auto found = std::find(marks.held.begin(), marks.held.end(), entry);
    if (found == marks.held.end())
        return false;
    marks.held.erase(found);
    entry->submitted = 1;
    return true;
}

void releaseSubmissionMark(Score* entry) {
    forgetSubmissionMark(entry);
}

uint8_t readSubmitted(const Score& entry) {
    SubmissionMarks& marks = submissionMarks();
    std::lock_guard<std::mutex> guard(marks.mutex);
    return entry.submitted;
}

// --- TopScores --------------------------------------------------------------

TopScores::TopScores(uint32_t capacity, const char* fileName) : mCapacity(capacity) {
    // A null name falls back to "scores.dat". An empty name is kept as given, and save then treats
    // the table as memory-only.
    const char* path = fileName ? fileName : "scores.dat";
    mFileName = new char[std::strlen(path) + 1];
    std::strcpy(mFileName, path);
}

TopScores::~TopScores() {
    clearScores();
    delete[] mFileName;
}

std::list<Score>::iterator TopScores::removeScore(std::list<Score>::iterator position) {
    // The entry's address is forgotten while it is still valid, before erase frees it.
    forgetSubmissionMark(&*position);
    return mScores.erase(position);
}

void TopScores::clearScores() {
    for (auto it = mScores.begin(); it != mScores.end();)
        it = removeScore(it);
}

Score* TopScores::insertOrdered(const Score& entry) {
    uint32_t position = 0;
    auto it = mScores.begin();
    // A text line (score 0) skips the walk and goes first. Other entries pass every entry with an
    // equal or higher score. For example, with 5000, 3000, 3000 stored, a new 3000 lands at
    // position 3.
    if (entry.score != 0) {
        while (it != mScores.end() && !(it->score < entry.score)) {
            ++it;
            ++position;
        }
    }
    auto inserted = mScores.insert(it, entry);
    // When the table overflows, the last entry is dropped, and that may be the new one. With
    // capacity 20 and 20 entries, a new lowest score lands at position 20 and is removed, so the
    // result is null.
    if (mScores.size() > mCapacity)
        removeScore(std::prev(mScores.end()));
    return position < mCapacity ? &*inserted : nullptr;
}

void TopScores::fillDefaultTable() {
    // Nothing is emptied here; load and setAsideUnusable clear the table first. Each larger score
    // lands at the front, so capacity 20 yields 40000 down to 2000.
    for (uint32_t i = 0; i < mCapacity; ++i)
        insertOrdered(Score(kDefaultName, kDefaultStep * (i + 1), 0.0, 0.0, 0.0));
}

void TopScores::resetScores() {
    fillDefaultTable();
    save();
}

Score* TopScores::addScore(const Score& entry) {
    if (!entry.isValid())
        return nullptr;
    return insertOrdered(entry);
}

uint32_t TopScores::getTopScore() {
    return mScores.empty() ? 0 : mScores.front().score;
}

uint32_t TopScores::getLowestScore() {
    // While the table has room, any score qualifies. The empty test covers a capacity of 0.
    if (mScores.size() < mCapacity)
        return 0;
    return mScores.empty() ? 0 : mScores.back().score;
}

void TopScores::load() {
    clearScores();
    mSaveRefusal.clear();
    std::string refusal;
    // An empty result means the link was refused; refusal says why.
    const std::string path = safefile::resolveLinks(mFileName, refusal);
    if (path.empty()) {
        // A link in a folder others can write may be someone else's trap:
        // neither read nor written through.
        fillDefaultTable();
        mSaveRefusal = refusal;
        reportError("File Error", "%s: using the default top scores, kept in memory for this run.", refusal.c_str());
        return;
    }
    std::vector<uint8_t> bytes;
    std::string why;
    switch (safefile::readRegularFile(path, bytes, why)) {
    case safefile::ReadResult::Missing:
        resetScores();
        return;
    case safefile::ReadResult::NotRegular:
        // Never read from or written over: it is not ours.
        fillDefaultTable();
        mSaveRefusal = path + " " + why;
        reportError("File Error", "%s %s: using the default top scores, which will not be saved.", path.c_str(),
                    why.c_str());
        return;
    case safefile::ReadResult::Unusable:
        setAsideUnusable(path, why);
        return;
    case safefile::ReadResult::Read:
        break;
    }

    // An empty entry covers both an empty file and an archive without a "SCORES" entry.
    const std::vector<uint8_t> entry = scoresEntryOf(bytes);
    if (entry.empty()) {
        setAsideUnusable(path, bytes.empty() ? "it is empty" : "it is not a score file");
        return;
    }
    const uint32_t length = static_cast<uint32_t>(entry.size());
    // deserialize fails only on a short header or another version; it has already emptied the
    // table.
    if (!deserialize(entry.data(), length)) {
        setAsideUnusable(path, "it holds another version of the score table");
        return;
    }
    // deserialize succeeded, so length is at least kHeaderSize. Example: a header announcing 20
    // records over 1000 bytes gives (1000 - 4) / 80 = 12 whole records, so the file counts as cut
    // short. Records dropped as invalid do not count here.
    const uint32_t whole = (length - kHeaderSize) / kRecordSize;
    const uint32_t announced = readLe16(entry.data() + 2);
    if (whole < announced) {
        // Keep what is there, and the original beside it.
        std::string moveWhy;
        std::string aside = safefile::moveAside(path, ".broken", moveWhy);
        if (aside.empty()) {
            mSaveRefusal = path + " was cut short and could not be moved aside";
            reportError("File Error",
                        "%s was cut short: kept %u of its %u scores, in memory for this run (it could not be moved "
                        "aside: %s).",
                        path.c_str(), whole, announced, moveWhy.c_str());
        } else {
            reportError("File Error", "%s was cut short: kept %u of its %u scores; the file was moved to %s.",
                        path.c_str(), whole, announced, aside.c_str());
            // The moved-aside original is kept, and a fresh file holds the whole records that were
            // kept. In the other branch, mSaveRefusal makes later saves refuse.
            save();
        }
    }
}

void TopScores::setAsideUnusable(const std::string& path, const std::string& why) {
    // This drops any entries a partial deserialize added.
    clearScores();
    std::string moveWhy;
    std::string aside = safefile::moveAside(path, ".broken", moveWhy);
    if (aside.empty()) {
        fillDefaultTable();
        mSaveRefusal = path + " cannot be used and could not be moved aside";
        reportError("File Error",
                    "%s cannot be used (%s) and could not be moved aside (%s): using the default top scores, kept "
                    "in memory for this run and not saved over it.",
                    path.c_str(), why.c_str(), moveWhy.c_str());
        return;
    }
    reportError("File Error", "%s cannot be used (%s): moved it to %s and started a new top scores list.", path.c_str(),
                why.c_str(), aside.c_str());
    resetScores();
}

void TopScores::takeInSaved(const std::vector<uint8_t>& fileBytes) {
    const std::vector<uint8_t> entry = scoresEntryOf(fileBytes);
    // The empty name keeps this table off disk. The same capacity makes its addScore cap the same
    // way, and its destructor forgets its own entries' marks.
    TopScores saved(mCapacity, "");  // in memory only
    if (entry.empty() || !saved.deserialize(entry.data(), static_cast<uint32_t>(entry.size())))
        return;
    // Unmatched records go through addScore, with its validity test and cap. Matched records can
    // only gain a submitted mark, never lose one.
    for (const Score& theirs : saved.mScores) {
        auto ours =
            std::find_if(mScores.begin(), mScores.end(), [&](const Score& mine) { return sameRecord(mine, theirs); });
        if (ours == mScores.end())
            addScore(theirs);  // ordered and capped as always
        else if (theirs.submitted && !readSubmitted(*ours))
            markSubmitted(*ours);
    }
}

bool TopScores::encodeFile(std::vector<uint8_t>& bytes) const {
    int fd = anonymousFile();
    if (fd < 0)
        return false;
    // The writer gets a duplicate descriptor, so fd stays open for the fstat and pread below
    // however the stream is closed.
    int writerFd = ::dup(fd);
    FILE* stream = writerFd >= 0 ? fdopen(writerFd, "w+b") : nullptr;
    if (!stream && writerFd >= 0)
        ::close(writerFd);
    bool ok = false;
    if (CFLArchiveWriter* writer = CFLArchiveWriter::createOnStream(stream)) {
        uint32_t size = 0;
        uint8_t* data = serialize(size);
        uint32_t stored = writer->addFile(kScoresEntry, data, size, kScoresFilter);
        delete[] data;
        // A stored size of 0 means the entry was not added: the writer is deleted without
        // finishing, and ok stays false.
        if (stored == 0)
            delete writer;
        else
            ok = writer->finish(kScoresFilter) == 1;
    }
    struct stat info;
    if (ok && ::fstat(fd, &info) == 0) {
        bytes.resize(static_cast<size_t>(info.st_size));
        // pread from offset 0 does not depend on where the writer's stream left the shared file
        // position.
        ok = ::pread(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    } else {
        ok = false;
    }
    ::close(fd);
    return ok;
}

void TopScores::save() {
    if (!*mFileName)
        return;  // a table kept in memory only
    // A refusal recorded by load skips writing and goes straight to the report with that reason.
    std::string why = mSaveRefusal;
    if (why.empty()) {
        // An empty path: why names a link that is not followed.
        const std::string path = safefile::resolveLinks(mFileName, why);
        struct stat info;
        std::vector<uint8_t> bytes;
        if (!path.empty()) {
            // A path that lstat finds but that is no regular file is refused. A missing path goes
            // on to updateFile, which receives a null current.
            if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
                why = path + " is not a regular file";
            else if (safefile::updateFile(
                         path,
                         [this](const std::vector<uint8_t>* current, std::vector<uint8_t>& out, std::string& failure) {
                             // Merging before encoding puts the other copy's scores into the bytes
                             // written.
                             if (current)
                                 takeInSaved(*current);
                             if (encodeFile(out))
                                 return true;
                             failure = "cannot encode the top scores";
                             return false;
                         },
                         why))
                return;
        }
    }
    // This is reached on a recorded refusal, an unfollowed link, a non-regular target, or a failed
    // update.
    reportError("File Error", "Unable to write top scores to a file!");
    reportError("File Error", "(%s)", why.c_str());
}

uint8_t* TopScores::serialize(uint32_t& size) const {
    // The header count is 16 bits wide, so at most 65535 records are written.
    uint32_t count = static_cast<uint32_t>(std::min<size_t>(mScores.size(), 0xFFFF));
    size = kHeaderSize + kRecordSize * count;
    // The () zero-fills the buffer, so bytes 36 to 39 and 73 to 79 of each record are zero.
    uint8_t* data = new uint8_t[size]();
    writeLe16(data, kFileVersion);
    writeLe16(data + 2, static_cast<uint16_t>(count));
    uint8_t* record = data + kHeaderSize;
    uint32_t written = 0;
    for (const Score& entry : mScores) {
        if (written++ == count)
            break;
        std::memcpy(record, entry.name, sizeof entry.name);
        writeLe32(record + 32, entry.score);
        writeLeDouble(record + 40, entry.heading);
        writeLeDouble(record + 48, entry.pitch);
        writeLeDouble(record + 56, entry.power);
        writeLeDouble(record + 64, entry.checkValue);
        // The mark is read through readSubmitted so that it does not race a worker that is marking
        // it.
        record[72] = readSubmitted(entry);
        record += kRecordSize;
    }
    return data;
}

bool TopScores::deserialize(const uint8_t* data, uint32_t size) {
    clearScores();
    if (!data || size < kHeaderSize || readLe16(data) != kFileVersion)
        return false;
    // The count is capped by the bytes present. For example, 20 announced over 404 bytes gives 400
    // / 80 = 5 records, so nothing is read past size.
    uint32_t count = std::min<uint32_t>(readLe16(data + 2), (size - kHeaderSize) / kRecordSize);
    const uint8_t* record = data + kHeaderSize;
    for (uint32_t i = 0; i < count; ++i, record += kRecordSize) {
        Score entry("", readLe32(record + 32), readLeDouble(record + 40), readLeDouble(record + 48),
                    readLeDouble(record + 56));
        // The 32 name bytes are copied raw; a name without a terminator is rejected by addScore's
        // isValid.
        std::memcpy(entry.name, record, sizeof entry.name);
        // The stored check value replaces the computed one, so isValid compares the file's value
        // with a fresh computation.
        entry.checkValue = readLeDouble(record + 64);
        entry.submitted = record[72];
        // The result is ignored: invalid records and those past capacity are dropped, and the
        // order is rebuilt whatever the file's order.
        addScore(entry);
    }
    return true;
}
