// The local top-score table and its file "scores.dat", and the `Score` record
// shared with the online list (scores/WebScores.h).
//
// Usage: main creates gTopScores = new TopScores(20), calls load() (never
// fails visibly: without a usable file the default table is written), adds
// qualifying rounds with addScore() and saves with save(). The score screen
// walks mScores from the best entry to the last. Main thread only, except
// that a running online submission marks one entry as submitted.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

// One score entry. An entry whose score is 0 is a text line (a heading).
struct Score {
    char name[32];      // NUL-terminated, at most 31 characters, zero-filled
    uint32_t score;     // points of the round, compared unsigned
    double heading;     // push heading, radians
    double pitch;       // push pitch, radians
    double power;       // push power, 0 (strongest) to 1
    double checkValue;  // integrity value over the fields above
    uint8_t submitted;  // 1 once the online service has answered a submission

    // Copies at most 31 bytes of `name` (null reads as ""), zero-fills the
    // rest, clears `submitted` and sets `checkValue`.
    Score(const char* name, uint32_t score, double heading, double pitch, double power);

    // The integrity value of the current fields.
    double computeCheckValue() const;

    // True when the stored checkValue matches the fields to one part in a
    // million; false for a stored value that is 0, negative or NaN, and for a
    // name without a terminator in its 32 bytes.
    bool isValid() const;

    // True for an entry of the default table ("rUUk hallitsee", a multiple
    // of 2000 and no push): a placeholder, never the player's own score.
    bool isDefaultEntry() const;

    // The web form: 148 lowercase hexadecimal digits and a NUL in a new
    // 1024-byte buffer the caller frees with delete[].
    char* serializeForWeb() const;
};

class TopScores {
public:
    // An empty table of at most `capacity` entries, stored in `fileName`
    // (relative to the working folder) by load and save. An empty name keeps
    // the table in memory only: save writes nothing.
    explicit TopScores(uint32_t capacity, const char* fileName = "scores.dat");
    virtual ~TopScores();
    TopScores(const TopScores&) = delete;
    TopScores& operator=(const TopScores&) = delete;

    // Adds the default entries ("rUUk hallitsee", 2000 x rank) to the table
    // (load has emptied it just before), then saves.
    virtual void resetScores();

    // Inserts a copy of a valid entry after all entries of equal score (text
    // lines first). Returns the stored entry, or null when the entry is
    // invalid or falls off the end of a full table. The pointer stays valid
    // until the entry leaves the table.
    virtual Score* addScore(const Score& entry);

    // Score of the first entry; 0 for an empty table.
    virtual uint32_t getTopScore();

    // The score to beat: 0 while the table has room, else the last score.
    virtual uint32_t getLowestScore();

    // Reads the file, opening nothing but a regular file (a link is
    // followed). Without a file, resetScores writes a fresh one. A folder,
    // FIFO or device there gives the default table in memory, a message, and
    // no saving over it. A file that cannot be used (unreadable, not a score
    // file, another version) is moved aside to name.broken (or .broken.1,
    // ...) with a message before the default table is written; one cut short
    // keeps its whole records and is moved aside too.
    virtual void load();

    // Writes the file (through a link, to its target) via an exclusively
    // created temporary file renamed over the old one, so a kill or a failure
    // leaves the previous file intact; rewrites it in place when its folder
    // takes no new file. Saves of one file by two copies of the game take
    // turns, and each first takes in the scores the other saved meanwhile
    // (those that make the table), so neither loses the other's. Reports
    // "File Error" on failure; the table in memory is unchanged then.
    virtual void save();

    // The "SCORES" data of the table (u16 version 1, u16 count, 80-byte
    // records best first) in a new buffer the caller frees with delete[].
    uint8_t* serialize(uint32_t& size) const;

    // Empties the table, then reads "SCORES" data of `size` bytes: nothing for
    // a version other than 1; only whole records present; each record through
    // addScore, so damaged ones are dropped and order and capacity hold.
    // False when the data is no version-1 table at all.
    bool deserialize(const uint8_t* data, uint32_t size);

    std::list<Score> mScores;  // best first; entries never move in memory
    uint32_t mCapacity;

protected:
    // The ordered insert of addScore, without the validity test.
    Score* insertOrdered(const Score& entry);
    // Removes one entry or all of them; the only ways entries leave a table.
    std::list<Score>::iterator removeScore(std::list<Score>::iterator position);
    void clearScores();

private:
    // The default entries, in memory only.
    void fillDefaultTable();
    // Adds the entries of a score file's bytes that this table lacks (as
    // addScore does) and their submitted marks.
    void takeInSaved(const std::vector<uint8_t>& fileBytes);
    // The archive bytes of the table; false when they cannot be made.
    bool encodeFile(std::vector<uint8_t>& bytes) const;
    // Moves an unusable file aside and starts the default table, or, when it
    // cannot be moved, keeps it untouched and refuses to save over it.
    void setAsideUnusable(const std::string& path, const std::string& why);

    char* mFileName;
    std::string mSaveRefusal;  // why saving is refused this session; empty: allowed
};

extern TopScores* gTopScores;

// Marks for a running online submission. holdSubmissionMark registers the
// entry; applySubmissionMark sets its `submitted` to 1 if the entry is still
// in its table (an entry that left the table in the meantime is not touched)
// and releases the mark; releaseSubmissionMark drops it unapplied. Any thread.
void holdSubmissionMark(Score* entry);
bool applySubmissionMark(Score* entry);
void releaseSubmissionMark(Score* entry);
// Reads `submitted` consistently with a worker that may be marking it.
uint8_t readSubmitted(const Score& entry);
