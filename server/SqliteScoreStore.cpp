// The scores in one SQLite file. The schema's version is the file's
// user_version; files from before it was kept start at 0 and the first two
// migrations take whatever shape they have up to date.
#include "ScoreStore.h"

#include "model/Model.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>

namespace {

// One statement, finalized on scope exit.
struct Statement {
    // An unprepared statement keeps a null handle, and finalizing a null handle does nothing in
    // SQLite, so a default-built or failed Statement can still be destroyed.
    Statement() = default;
    // A failed prepare leaves handle null, and any later step on it fails, so callers see the
    // failure at their first step rather than here.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &handle, nullptr); }
    ~Statement() { sqlite3_finalize(handle); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* handle = nullptr;
};

// Reads a column as raw bytes, so a name holding a zero byte comes back whole; a NULL column gives
// an empty string.
std::string columnBytes(sqlite3_stmt* statement, int column) {
    // The blob pointer is fetched before its length, the order SQLite asks for so that the length
    // matches the bytes returned.
    const char* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
    return std::string(bytes ? bytes : "", sqlite3_column_bytes(statement, column));
}

// Text stops at its first zero byte and a NULL column reads as empty, so empty and NULL look the
// same to callers.
std::string columnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// One SQLite connection with the schema's migrations, its one cached insert statement and its busy
// time-out; open() must succeed before any other call, since every method uses mDb directly.
class SqliteScoreStore : public ScoreStore {
public:
    SqliteScoreStore(const std::string& path, Note note) : mPath(path), mNote(std::move(note)) {}
    // The cached insert is finalized by hand and its handle cleared before the close, because
    // sqlite3_close refuses to close a connection with statements still open; clearing it keeps
    // the member's own destructor from finalizing it a second time.
    ~SqliteScoreStore() override {
        sqlite3_finalize(mInsert.handle);
        mInsert.handle = nullptr;
        if (mDb)
            sqlite3_close(mDb);
    }

    bool open(std::string& error) override;
    std::string description() const override { return mPath; }
    bool isKnown(const NewScore& score, bool& failed) override;
    Submitted submit(const NewScore& score, const SubmitLimits& limits, int64_t& id) override;
    // Kept for open() when the database is not yet connected, and applied to the live connection
    // at once when it is.
    void setTimeout(unsigned milliseconds) override {
        mTimeout = milliseconds;
        if (mDb)
            sqlite3_busy_timeout(mDb, static_cast<int>(milliseconds));
    }
    bool remove(int64_t id) override;
    int64_t countPending() override;
    bool claimPending(const std::string& worker, int leaseSeconds, PendingScore& score, bool& failed,
                      const std::string& fingerprint) override;
    bool releaseClaims(const std::string& worker) override;
    bool recordVerdict(int64_t id, const std::string& part, const std::string& fingerprint,
                       std::string& error) override;
    int64_t countVerdictsNotUnder(const std::string& fingerprint) override;
    bool countVerifiedByPart(std::vector<int64_t>& counts) override;
    std::string setting(const std::string& key) override;
    bool setSetting(const std::string& key, const std::string& value) override;
    bool readList(unsigned listSize, ScoreList& list) override;
    bool readScores(int64_t afterId, unsigned limit, std::vector<StoredScore>& scores) override;
    bool copyScores(const std::vector<StoredScore>& scores, int64_t& added, int64_t& judged) override;

private:
    bool exec(const char* sql, std::string& error);
    bool migrateToFirst(std::string& error);
    bool migrateToIdentity(std::string& error);
    bool migrateToClaims(std::string& error);
    bool migrateToCounts(std::string& error);
    bool migrateToSubmissionTimes(std::string& error);
    bool migrateToTallies(std::string& error);
    // Stores one score (inside the caller's transaction): Added, Known
    // (form or fall here already) or Failed.
    Stored insert(const NewScore& score, const std::string& status, const std::string& part,
                  const std::string& fingerprint, int64_t& id);
    // Ends the transaction without its changes; false, for the caller to return.
    bool rollback() {
        std::string ignored;
        exec("ROLLBACK", ignored);
        return false;
    }

    // The file name as given, also the store's description.
    std::string mPath;
    Note mNote;
    sqlite3* mDb = nullptr;
    // Milliseconds a statement waits on another connection's lock before failing with a busy
    // error; applied in open().
    unsigned mTimeout = 2000;
    // Reused for every insert so a copy of thousands of scores prepares it once; reset and rebound
    // on each use.
    Statement mInsert;  // prepared on first use; finalized before the database closes
    // Set once the larger page cache has been granted; a refused request leaves it false, so the
    // next batch asks again.
    bool mCopyCacheSet = false;
};

// sqlite3_exec runs each statement of a string in turn and stops at the first error, so a
// migration written as one string fails at the first statement that breaks.
bool SqliteScoreStore::exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(mDb, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    // The message from sqlite3_exec is SQLite's own allocation and must go back through
    // sqlite3_free; without one the connection's last error stands in.
    error = message ? message : sqlite3_errmsg(mDb);
    sqlite3_free(message);
    return false;
}

// Opens the file, sets WAL journaling so readers of the list go on while one writer holds the
// lock, then runs each migration from the file's user_version to the newest.
bool SqliteScoreStore::open(std::string& error) {
    if (sqlite3_open(mPath.c_str(), &mDb) != SQLITE_OK) {
        error = "cannot open database " + mPath + ": " + sqlite3_errmsg(mDb);
        return false;
    }
    sqlite3_busy_timeout(mDb, static_cast<int>(mTimeout));
    std::string problem;
    if (!exec("PRAGMA journal_mode=WAL", problem)) {
        error = "cannot set up database " + mPath + ": " + problem;
        return false;
    }
    // A file with no user_version row stays at 0 and receives every migration.
    int version = 0;
    {
        Statement read(mDb, "PRAGMA user_version");
        if (sqlite3_step(read.handle) == SQLITE_ROW)
            version = sqlite3_column_int(read.handle, 0);
    }
    using Migration = bool (SqliteScoreStore::*)(std::string&);
    // The order here is the schema's version order: migrations[n] takes a file from version n to n
    // + 1, so a new migration goes at the end and no entry may move.
    const Migration migrations[] = {&SqliteScoreStore::migrateToFirst,           &SqliteScoreStore::migrateToIdentity,
                                    &SqliteScoreStore::migrateToClaims,          &SqliteScoreStore::migrateToCounts,
                                    &SqliteScoreStore::migrateToSubmissionTimes, &SqliteScoreStore::migrateToTallies};
    constexpr int kCurrent = sizeof migrations / sizeof migrations[0];
    // A file migrated by a newer build is refused rather than used with columns this code does not
    // know.
    if (version > kCurrent) {
        error = "database " + mPath + " has schema version " + std::to_string(version) +
                ", newer than this service knows (" + std::to_string(kCurrent) + ")";
        return false;
    }
    // Each step's version is written right after it succeeds; for example a file at 3 runs
    // migrations[3], [4] and [5], setting user_version to 4, 5 and 6, so a failure at [4] leaves
    // it at 4 and the next open resumes there.
    for (int next = version; next < kCurrent; ++next) {
        if (!(this->*migrations[next])(problem) ||
            !exec(("PRAGMA user_version = " + std::to_string(next + 1)).c_str(), problem)) {
            error = "cannot update database " + mPath + ": " + problem;
            return false;
        }
    }
    return true;
}

// The tables; files from before verification lack the verdict's columns.
bool SqliteScoreStore::migrateToFirst(std::string& error) {
    const char* schema = "CREATE TABLE IF NOT EXISTS scores ("
                         " id INTEGER PRIMARY KEY,"
                         " name BLOB NOT NULL,"
                         " score INTEGER NOT NULL,"
                         " heading REAL NOT NULL, pitch REAL NOT NULL, power REAL NOT NULL,"
                         " form TEXT NOT NULL UNIQUE,"  // the whole submission
                         " address TEXT NOT NULL,"
                         " submitted_at INTEGER NOT NULL,"
                         " status TEXT NOT NULL DEFAULT 'pending',"
                         " part TEXT,"          // the part whose fall reproduced the score
                         " fingerprint TEXT);"  // the archive and physics of the verdict
                         "CREATE INDEX IF NOT EXISTS scores_by_rank ON scores(status, score DESC, id);"
                         "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
    // IF NOT EXISTS lets this run on files made before versioning, which already hold these tables
    // in an older shape.
    if (!exec(schema, error))
        return false;
    bool hasPart = false, hasFingerprint = false;
    {
        // Column 1 of table_info is the column's name; the scan finds which of the verdict's
        // columns an old file already has.
        Statement columns(mDb, "PRAGMA table_info(scores)");
        while (sqlite3_step(columns.handle) == SQLITE_ROW) {
            const char* column = reinterpret_cast<const char*>(sqlite3_column_text(columns.handle, 1));
            hasPart = hasPart || (column && std::strcmp(column, "part") == 0);
            hasFingerprint = hasFingerprint || (column && std::strcmp(column, "fingerprint") == 0);
        }
    }
    // Each column is added only when missing, since adding an existing column is an error in
    // SQLite.
    return (hasPart || exec("ALTER TABLE scores ADD COLUMN part TEXT", error)) &&
           (hasFingerprint || exec("ALTER TABLE scores ADD COLUMN fingerprint TEXT", error));
}

// Files from before told scores apart by the text of their form, so one fall
// may be stored several times. The first copy stays; the later ones are set
// aside (kept, not listed) before the identity becomes unique.
bool SqliteScoreStore::migrateToIdentity(std::string& error) {
    {
        // A file from before versioning may carry this index already; then its copies were set
        // aside earlier and nothing is done.
        Statement index(mDb, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'scores_by_identity'");
        if (sqlite3_step(index.handle) == SQLITE_ROW)
            return true;
    }
    // IMMEDIATE takes the write lock at the start, so no other process can store a new copy
    // between the marking and the index that forbids it.
    if (!exec("BEGIN IMMEDIATE", error))
        return false;
    std::string ignored;
    // Of each group with the same name, score and aim the lowest id stays; for ids 4, 9 and 12 of
    // one fall, 9 and 12 become duplicates.
    if (!exec("UPDATE scores SET status = 'duplicate' WHERE status <> 'duplicate' AND id NOT IN ("
              " SELECT MIN(id) FROM scores WHERE status <> 'duplicate'"
              " GROUP BY name, score, heading, pitch, power)",
              error)) {
        exec("ROLLBACK", ignored);
        return false;
    }
    // Read before the index is built, since sqlite3_changes reports the last UPDATE and is what
    // the operator's note counts.
    int64_t setAside = sqlite3_changes(mDb);
    // Partial, so duplicates set aside may share an identity while no two listed scores can.
    if (!exec("CREATE UNIQUE INDEX scores_by_identity ON scores(name, score, heading, pitch, power)"
              " WHERE status <> 'duplicate'",
              error) ||
        !exec("COMMIT", error)) {
        exec("ROLLBACK", ignored);
        return false;
    }
    if (setAside > 0 && mNote)
        mNote(std::to_string(setAside) + " stored copies of scores already in the list set aside as duplicates");
    return true;
}

bool SqliteScoreStore::isKnown(const NewScore& score, bool& failed) {
    // The stored form is unique too: a copy set aside as a duplicate still
    // holds its own.
    FallIdentity aim = fallIdentityOf(score.push);
    // Matches the normalized aim columns, not the raw heading, pitch and power, so two pushes that
    // fall alike are one; the form matches whatever its status, since form is UNIQUE over the
    // whole table.
    Statement known(mDb, "SELECT 1 FROM scores WHERE (name = ?1 AND score = ?2 AND aim_heading = ?3"
                         " AND aim_pitch = ?4 AND aim_power = ?5 AND status <> 'duplicate') OR form = ?6 LIMIT 1");
    // The name goes in as a blob because it is stored as one; bound as text it would not equal the
    // stored value.
    sqlite3_bind_blob(known.handle, 1, score.name.data(), static_cast<int>(score.name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(known.handle, 2, score.score);
    sqlite3_bind_double(known.handle, 3, aim.heading);
    sqlite3_bind_double(known.handle, 4, aim.pitch);
    sqlite3_bind_double(known.handle, 5, aim.power);
    sqlite3_bind_text(known.handle, 6, score.form.c_str(), -1, SQLITE_TRANSIENT);
    int step = sqlite3_step(known.handle);
    // Only a row or a clean end count as answers; any other step result, such as a busy time-out,
    // sets failed and returns false.
    failed = step != SQLITE_ROW && step != SQLITE_DONE;
    return step == SQLITE_ROW;
}

ScoreStore::Stored SqliteScoreStore::insert(const NewScore& score, const std::string& status, const std::string& part,
                                            const std::string& fingerprint, int64_t& id) {
    // Both the push as submitted and its normalized identity are stored: the raw columns go back
    // to the verifier and copies, the aim columns feed the unique index.
    FallIdentity aim = fallIdentityOf(score.push);
    // Prepared once: copies store many in a row.
    if (!mInsert.handle)
        sqlite3_prepare_v2(mDb,
                           "INSERT OR IGNORE INTO scores (name, score, heading, pitch, power,"
                           " form, address, submitted_at, status, part, fingerprint, client,"
                           " aim_heading, aim_pitch, aim_power)"
                           " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &mInsert.handle, nullptr);
    Statement& insert = mInsert;
    // The statement must be reset before it is bound again and run, and its old bindings cleared
    // so that nothing from the last score stays behind.
    sqlite3_reset(insert.handle);
    sqlite3_clear_bindings(insert.handle);
    // Empty strings are stored as NULL, the schema's mark for no part, no fingerprint or no known
    // client; the tally triggers read NULL back as an empty string.
    auto bindText = [&](int index, const std::string& text) {
        if (text.empty())
            sqlite3_bind_null(insert.handle, index);
        else
            sqlite3_bind_text(insert.handle, index, text.c_str(), -1, SQLITE_TRANSIENT);
    };
    sqlite3_bind_blob(insert.handle, 1, score.name.data(), static_cast<int>(score.name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert.handle, 2, score.score);
    sqlite3_bind_double(insert.handle, 3, score.push.heading);
    sqlite3_bind_double(insert.handle, 4, score.push.pitch);
    sqlite3_bind_double(insert.handle, 5, score.push.power);
    sqlite3_bind_text(insert.handle, 6, score.form.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.handle, 7, score.address.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert.handle, 8, score.submittedAt);
    sqlite3_bind_text(insert.handle, 9, status.c_str(), -1, SQLITE_TRANSIENT);
    bindText(10, part);
    bindText(11, fingerprint);
    bindText(12, score.client);
    sqlite3_bind_double(insert.handle, 13, aim.heading);
    sqlite3_bind_double(insert.handle, 14, aim.pitch);
    sqlite3_bind_double(insert.handle, 15, aim.power);
    // Insert triggers add this row to score_tallies in the same step, so the counts move with the
    // row.
    if (sqlite3_step(insert.handle) != SQLITE_DONE)
        return Stored::Failed;
    // No change after a clean step means the row was ignored for a clash, so a copy of this form
    // or fall is already stored.
    if (sqlite3_changes(mDb) == 0)
        return Stored::Known;
    id = sqlite3_last_insert_rowid(mDb);
    return Stored::Added;
}

ScoreStore::Submitted SqliteScoreStore::submit(const NewScore& score, const SubmitLimits& limits, int64_t& id) {
    // One SQLite file is one service's: its rate limit is kept in memory.
    std::string error;
    // IMMEDIATE takes the write lock first, so no other process can insert the same fall between
    // isKnown and the insert below.
    if (!exec("BEGIN IMMEDIATE", error))
        return Submitted::Failed;
    bool failed = false;
    if (isKnown(score, failed)) {
        // Nothing was written, so the commit only ends the transaction and frees the lock.
        exec("COMMIT", error);
        return Submitted::Known;
    }
    if (failed) {
        rollback();
        return Submitted::Failed;
    }
    // Returns -1 when the count cannot be read, which the callers below turn into Failed rather
    // than a full queue.
    auto countOf = [&](const char* sql, const std::string* client) -> int64_t {
        Statement count(mDb, sql);
        if (client)
            sqlite3_bind_text(count.handle, 1, client->c_str(), -1, SQLITE_TRANSIENT);
        return sqlite3_step(count.handle) == SQLITE_ROW ? sqlite3_column_int64(count.handle, 0) : -1;
    };
    if (limits.queue > 0) {
        // The global bound reads the tallies, a few rows whatever the table's size; only the
        // 'pending' status is summed.
        int64_t waiting = countOf("SELECT COALESCE(SUM(n), 0) FROM score_tallies WHERE status = 'pending'", nullptr);
        // The bound is reached at equality: with queue 100 and 100 waiting, this submission would
        // be the 101st and is refused.
        if (waiting < 0 || waiting >= limits.queue) {
            rollback();
            return waiting < 0 ? Submitted::Failed : Submitted::QueueFull;
        }
    }
    if (limits.clientQueue > 0) {
        // Per-client waiting scores, pending or accepted, counted from the table through the
        // partial index on client.
        int64_t waiting = countOf("SELECT COUNT(*) FROM scores WHERE client = ?1 AND status IN ('pending', 'accepted')",
                                  &score.client);
        if (waiting < 0 || waiting >= limits.clientQueue) {
            rollback();
            return waiting < 0 ? Submitted::Failed : Submitted::QueueFull;
        }
    }
    // Can still come back Known if the insert clashes on its unique indexes; that outcome is
    // committed and reported as Known.
    Stored stored = insert(score, "pending", "", "", id);
    // Rolling back after a failed COMMIT ends a transaction SQLite may still hold open; an Added
    // row whose commit failed is reported as Failed.
    if (stored == Stored::Failed || !exec("COMMIT", error)) {
        rollback();
        return Submitted::Failed;
    }
    return stored == Stored::Added ? Submitted::Added : Submitted::Known;
}

// The delete trigger takes the row back out of its tally, so the counts stay right.
bool SqliteScoreStore::remove(int64_t id) {
    Statement undo(mDb, "DELETE FROM scores WHERE id = ?");
    sqlite3_bind_int64(undo.handle, 1, id);
    return sqlite3_step(undo.handle) == SQLITE_DONE;
}

// Who checks a waiting score (worker) and until when (Unix time).
bool SqliteScoreStore::migrateToClaims(std::string& error) {
    // The partial index holds only waiting scores in id order, which is the set and order
    // claimPending searches.
    return exec("ALTER TABLE scores ADD COLUMN claimed_by TEXT;"
                "ALTER TABLE scores ADD COLUMN claimed_until INTEGER;"
                "CREATE INDEX scores_waiting ON scores(id) WHERE status IN ('pending', 'accepted');",
                error);
}

// The list's counts kept as data, so reading them costs the same at any
// size, and an index for the unverified section, whose statuses are several.
bool SqliteScoreStore::migrateToCounts(std::string& error) {
    // The count table, its filling and its triggers go in together, so the counts never exist
    // without the triggers that keep them.
    std::string ignored;
    if (!exec("BEGIN IMMEDIATE", error))
        return false;
    // The three triggers keep score_counts equal to the rows per status; a status change moves one
    // from the old status to the new.
    if (!exec("CREATE TABLE score_counts (status TEXT PRIMARY KEY, n INTEGER NOT NULL);"
              "INSERT INTO score_counts SELECT status, COUNT(*) FROM scores GROUP BY status;"
              "CREATE TRIGGER scores_counted_insert AFTER INSERT ON scores BEGIN"
              " INSERT INTO score_counts VALUES (NEW.status, 1) ON CONFLICT (status) DO UPDATE SET n = n + 1;"
              " END;"
              "CREATE TRIGGER scores_counted_delete AFTER DELETE ON scores BEGIN"
              " UPDATE score_counts SET n = n - 1 WHERE status = OLD.status;"
              " END;"
              "CREATE TRIGGER scores_counted_status AFTER UPDATE OF status ON scores"
              " WHEN OLD.status IS NOT NEW.status BEGIN"
              " UPDATE score_counts SET n = n - 1 WHERE status = OLD.status;"
              " INSERT INTO score_counts VALUES (NEW.status, 1) ON CONFLICT (status) DO UPDATE SET n = n + 1;"
              " END;"
              "CREATE INDEX scores_unverified_rank ON scores(score DESC, id)"
              " WHERE status IN ('pending', 'accepted', 'unverified');"
              "COMMIT",
              error)) {
        // Ends the transaction the failed string may have left open.
        exec("ROLLBACK", ignored);
        return false;
    }
    return true;
}

// The schema's table for a shared rate limit; one SQLite file is one
// service's, which keeps its limit in memory, so it stays empty here.
bool SqliteScoreStore::migrateToSubmissionTimes(std::string& error) {
    // Created so both back ends share one schema version; nothing in this file writes to it.
    return exec("CREATE TABLE submission_times (client TEXT NOT NULL, at REAL NOT NULL);"
                "CREATE INDEX submission_times_by_client ON submission_times(client, at);",
                error);
}

// Counts by status, part and fingerprint (one file has one writer at a time,
// so a single row per kind is no queue here), the client each score came
// from (for its share of the verification queue), and the fall's identity
// as the push uses it: copies stored under the earlier identity (a heading
// 2 pi apart, a pitch apart below single precision) are set aside, the
// first verified one, else the first, staying listed.
bool SqliteScoreStore::migrateToTallies(std::string& error) {
    // The tallies replace the per-status counts in one transaction, so at no point are both or
    // neither kept.
    if (!exec("BEGIN IMMEDIATE", error))
        return false;
    // Each tally row is keyed by status, part and fingerprint, with NULL read as empty and shard
    // always 0; the seed counts every existing row before the old triggers go.
    if (!exec("CREATE TABLE score_tallies (status TEXT NOT NULL, part TEXT NOT NULL, fingerprint TEXT NOT NULL,"
              " shard INTEGER NOT NULL, n INTEGER NOT NULL, PRIMARY KEY (status, part, fingerprint, shard));"
              "INSERT INTO score_tallies SELECT status, COALESCE(part, ''), COALESCE(fingerprint, ''), 0, COUNT(*)"
              " FROM scores GROUP BY 1, 2, 3;"
              "DROP TRIGGER scores_counted_insert; DROP TRIGGER scores_counted_delete;"
              "DROP TRIGGER scores_counted_status; DROP TABLE score_counts;"
              "CREATE TRIGGER scores_tallied_insert AFTER INSERT ON scores BEGIN"
              " INSERT INTO score_tallies VALUES (NEW.status, COALESCE(NEW.part, ''), COALESCE(NEW.fingerprint, ''),"
              " 0, 1) ON CONFLICT DO UPDATE SET n = n + 1;"
              " END;"
              "CREATE TRIGGER scores_tallied_delete AFTER DELETE ON scores BEGIN"
              " INSERT INTO score_tallies VALUES (OLD.status, COALESCE(OLD.part, ''), COALESCE(OLD.fingerprint, ''),"
              " 0, -1) ON CONFLICT DO UPDATE SET n = n - 1;"
              " END;"
              "CREATE TRIGGER scores_tallied_update AFTER UPDATE OF status, part, fingerprint ON scores"
              " WHEN OLD.status IS NOT NEW.status OR OLD.part IS NOT NEW.part"
              " OR OLD.fingerprint IS NOT NEW.fingerprint BEGIN"
              " INSERT INTO score_tallies VALUES (OLD.status, COALESCE(OLD.part, ''), COALESCE(OLD.fingerprint, ''),"
              " 0, -1) ON CONFLICT DO UPDATE SET n = n - 1;"
              " INSERT INTO score_tallies VALUES (NEW.status, COALESCE(NEW.part, ''), COALESCE(NEW.fingerprint, ''),"
              " 0, 1) ON CONFLICT DO UPDATE SET n = n + 1;"
              " END;"
              "ALTER TABLE scores ADD COLUMN client TEXT;"
              "CREATE INDEX scores_waiting_by_client ON scores(client) WHERE status IN ('pending', 'accepted');"
              "ALTER TABLE scores ADD COLUMN aim_heading REAL;"
              "ALTER TABLE scores ADD COLUMN aim_pitch REAL;"
              "ALTER TABLE scores ADD COLUMN aim_power REAL;",
              error))
        return rollback();
    {
        // Fills the new aim columns for every stored row with the same fallIdentityOf that insert
        // uses, so old and new rows compare alike.
        Statement rows(mDb, "SELECT id, heading, pitch, power FROM scores");
        Statement update(mDb, "UPDATE scores SET aim_heading = ?, aim_pitch = ?, aim_power = ? WHERE id = ?");
        int step;
        while ((step = sqlite3_step(rows.handle)) == SQLITE_ROW) {
            FallIdentity aim =
                fallIdentityOf(sqlite3_column_double(rows.handle, 1), sqlite3_column_double(rows.handle, 2),
                               sqlite3_column_double(rows.handle, 3));
            // Reset before rebinding; each row's update reuses one prepared statement.
            sqlite3_reset(update.handle);
            sqlite3_bind_double(update.handle, 1, aim.heading);
            sqlite3_bind_double(update.handle, 2, aim.pitch);
            sqlite3_bind_double(update.handle, 3, aim.power);
            sqlite3_bind_int64(update.handle, 4, sqlite3_column_int64(rows.handle, 0));
            // A failed update stops the loop by faking an error step, so the check below rolls
            // back.
            if (sqlite3_step(update.handle) != SQLITE_DONE)
                step = SQLITE_ERROR;
        }
        // Either a read error or a failed update ends here; a clean pass leaves step at
        // SQLITE_DONE.
        if (step != SQLITE_DONE) {
            error = sqlite3_errmsg(mDb);
            return rollback();
        }
    }
    // Ranks each group by verified first, then lowest id; with ids 3 pending and 7 verified for
    // one fall, 7 stays listed and 3 is set aside.
    if (!exec("UPDATE scores SET status = 'duplicate' WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER ("
              " PARTITION BY name, score, aim_heading, aim_pitch, aim_power ORDER BY status = 'verified' DESC, id)"
              " AS copy FROM scores WHERE status <> 'duplicate') ranked WHERE copy > 1)",
              error))
        return rollback();
    // Counts the rows this UPDATE marked; the update trigger has already moved each one from its
    // old tally to 'duplicate'.
    int64_t setAside = sqlite3_changes(mDb);
    // The old identity index goes before the new one, which excludes duplicates just as it did.
    if (!exec("DROP INDEX scores_by_identity;"
              "CREATE UNIQUE INDEX scores_by_aim ON scores(name, score, aim_heading, aim_pitch, aim_power)"
              " WHERE status <> 'duplicate';"
              "PRAGMA user_version = 6;"  // with the change, should the process die before the caller sets it
              "COMMIT",
              error))
        return rollback();
    if (setAside > 0 && mNote)
        mNote(std::to_string(setAside) + " stored copies of falls already in the list (the same push as the fall"
                                         " uses it) set aside as duplicates");
    return true;
}

// Sums only the 'pending' tallies; -1 tells a failed read apart from an empty queue.
int64_t SqliteScoreStore::countPending() {
    Statement count(mDb, "SELECT COALESCE(SUM(n), 0) FROM score_tallies WHERE status = 'pending'");
    return sqlite3_step(count.handle) == SQLITE_ROW ? sqlite3_column_int64(count.handle, 0) : -1;
}

// The lease is Unix seconds: claimed at 1000 with 30 seconds, claimed_until is 1030, and from
// second 1030 any worker may take the score again.
bool SqliteScoreStore::claimPending(const std::string& worker, int leaseSeconds, PendingScore& score, bool& failed,
                                    const std::string& fingerprint) {
    // One statement, so SQLite's single writer makes the claim atomic across
    // the processes sharing the file.
    Statement claim(mDb, "UPDATE scores SET claimed_by = ?1,"
                         " claimed_until = CAST(strftime('%s', 'now') AS INTEGER) + ?2"
                         " WHERE id = (SELECT id FROM scores WHERE status IN ('pending', 'accepted')"
                         "  AND (claimed_until IS NULL OR claimed_until <= CAST(strftime('%s', 'now') AS INTEGER))"
                         "  ORDER BY id LIMIT 1)"
                         " AND (?3 IS NULL OR ?3 = (SELECT value FROM settings WHERE key = 'target_fingerprint'))"
                         " RETURNING id, score, heading, pitch, power");
    sqlite3_bind_text(claim.handle, 1, worker.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(claim.handle, 2, leaseSeconds);
    // An empty fingerprint binds NULL, which makes the target check always pass.
    if (fingerprint.empty())
        sqlite3_bind_null(claim.handle, 3);
    else
        sqlite3_bind_text(claim.handle, 3, fingerprint.c_str(), -1, SQLITE_TRANSIENT);
    int step = sqlite3_step(claim.handle);
    failed = step != SQLITE_ROW && step != SQLITE_DONE;
    if (step != SQLITE_ROW)
        return false;
    score.id = sqlite3_column_int64(claim.handle, 0);
    // Stored scores come from a uint32_t, so the cast back does not lose range for rows this store
    // wrote.
    score.score = static_cast<uint32_t>(sqlite3_column_int64(claim.handle, 1));
    score.push.heading = sqlite3_column_double(claim.handle, 2);
    score.push.pitch = sqlite3_column_double(claim.handle, 3);
    score.push.power = sqlite3_column_double(claim.handle, 4);
    // The change is made only once the statement has run to its end.
    failed = sqlite3_step(claim.handle) != SQLITE_DONE;
    return !failed;
}

// Only the lease ends; claimed_by stays, and judged rows are left as they are.
bool SqliteScoreStore::releaseClaims(const std::string& worker) {
    Statement release(mDb, "UPDATE scores SET claimed_until = NULL WHERE claimed_by = ?"
                           " AND status IN ('pending', 'accepted')");
    sqlite3_bind_text(release.handle, 1, worker.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(release.handle) == SQLITE_DONE;
}

// Turns a waiting score into verified (with its part) or unverified (no part); a score already
// judged or set aside matches no row and the call still returns true.
bool SqliteScoreStore::recordVerdict(int64_t id, const std::string& part, const std::string& fingerprint,
                                     std::string& error) {
    Statement update(mDb, "UPDATE scores SET status = ?, part = ?, fingerprint = ?"
                          " WHERE id = ? AND status IN ('pending', 'accepted')");
    sqlite3_bind_text(update.handle, 1, part.empty() ? "unverified" : "verified", -1, SQLITE_STATIC);
    if (part.empty())
        sqlite3_bind_null(update.handle, 2);
    else
        sqlite3_bind_text(update.handle, 2, part.c_str(), -1, SQLITE_TRANSIENT);
    // The fingerprint is bound as text even when empty, and the tally triggers key it as an empty
    // string either way.
    sqlite3_bind_text(update.handle, 3, fingerprint.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(update.handle, 4, id);
    if (sqlite3_step(update.handle) == SQLITE_DONE)
        return true;
    error = sqlite3_errmsg(mDb);
    return false;
}

// Sums judged tallies whose fingerprint is set and differs; an unreadable count reads as 0 here.
int64_t SqliteScoreStore::countVerdictsNotUnder(const std::string& fingerprint) {
    Statement count(mDb, "SELECT COALESCE(SUM(n), 0) FROM score_tallies WHERE status IN ('verified', 'unverified')"
                         " AND fingerprint <> '' AND fingerprint <> ?");
    sqlite3_bind_text(count.handle, 1, fingerprint.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(count.handle) == SQLITE_ROW ? sqlite3_column_int64(count.handle, 0) : 0;
}

bool SqliteScoreStore::countVerifiedByPart(std::vector<int64_t>& counts) {
    // Starts every part at zero, so parts with no verified score report 0.
    counts.assign(kBodyPartCount, 0);
    Statement rows(mDb, "SELECT part, SUM(n) FROM score_tallies WHERE status = 'verified' GROUP BY part");
    int step;
    while ((step = sqlite3_step(rows.handle)) == SQLITE_ROW) {
        std::string part = columnText(rows.handle, 0);
        // A tallied part whose name is not in kBodyPartTable, or the empty part, adds to no entry.
        for (int i = 0; i < kBodyPartCount; ++i)
            if (part == kBodyPartTable[i].name)
                counts[i] = sqlite3_column_int64(rows.handle, 1);
    }
    return step == SQLITE_DONE;
}

// A missing key and a NULL value both give an empty string, so an empty value cannot be told from
// an unset key.
std::string SqliteScoreStore::setting(const std::string& key) {
    Statement read(mDb, "SELECT value FROM settings WHERE key = ?");
    sqlite3_bind_text(read.handle, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(read.handle) != SQLITE_ROW)
        return std::string();
    const unsigned char* value = sqlite3_column_text(read.handle, 0);
    return value ? reinterpret_cast<const char*>(value) : "";
}

bool SqliteScoreStore::setSetting(const std::string& key, const std::string& value) {
    // OR REPLACE overwrites the value of a key already set.
    Statement write(mDb, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)");
    sqlite3_bind_text(write.handle, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(write.handle, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(write.handle) == SQLITE_DONE;
}

// Counts come from the tallies and the two sections from their rank indexes, so the cost follows
// listSize, not the table's size.
bool SqliteScoreStore::readList(unsigned listSize, ScoreList& list) {
    list = ScoreList();
    {
        // The total includes 'accepted' beside the judged and pending statuses; the pending figure
        // sums only 'pending'.
        Statement count(mDb, "SELECT COALESCE(SUM(n), 0), COALESCE(SUM(CASE WHEN status = 'verified' THEN n END), 0),"
                             " COALESCE(SUM(CASE WHEN status = 'pending' THEN n END), 0) FROM score_tallies WHERE "
                             "status IN ('verified', 'pending', 'accepted', 'unverified')");
        if (sqlite3_step(count.handle) != SQLITE_ROW)
            return false;
        list.total = sqlite3_column_int64(count.handle, 0);
        list.verified = sqlite3_column_int64(count.handle, 1);
        list.pending = sqlite3_column_int64(count.handle, 2);
    }
    auto section = [&](const char* sql, std::vector<ListedScore>& scores) {
        Statement rows(mDb, sql);
        // listSize binds the LIMIT, so 0 gives both sections empty while the counts are still
        // filled.
        sqlite3_bind_int64(rows.handle, 1, listSize);
        int step;
        while ((step = sqlite3_step(rows.handle)) == SQLITE_ROW) {
            ListedScore entry;
            entry.name = columnBytes(rows.handle, 0);
            entry.score = sqlite3_column_int64(rows.handle, 1);
            entry.id = sqlite3_column_int64(rows.handle, 2);
            // The last column is the time it was submitted.
            entry.submittedAt = sqlite3_column_int64(rows.handle, sqlite3_column_count(rows.handle) - 1);
            // Only the verified query has more than four columns, so its extra columns fill the
            // aim and the verdict; the unverified rows keep them empty.
            if (sqlite3_column_count(rows.handle) > 4) {
                entry.push.heading = sqlite3_column_double(rows.handle, 3);
                entry.push.pitch = sqlite3_column_double(rows.handle, 4);
                entry.push.power = sqlite3_column_double(rows.handle, 5);
                entry.part = columnText(rows.handle, 6);
                entry.fingerprint = columnText(rows.handle, 7);
            }
            scores.push_back(std::move(entry));
        }
        return step == SQLITE_DONE;
    };
    // The sections run in order and the second is skipped when the first fails.
    return section("SELECT name, score, id, heading, pitch, power, part, fingerprint, submitted_at"
                   " FROM scores WHERE status = 'verified'"
                   " ORDER BY score DESC, id ASC LIMIT ?",
                   list.verifiedScores) &&
           section(
               "SELECT name, score, id, submitted_at FROM scores WHERE status IN ('pending', 'accepted', 'unverified')"
               " ORDER BY score DESC, id ASC LIMIT ?",
               list.unverifiedScores);
}

// Paging by id: the caller passes the last id of the previous batch, so each batch starts where
// the last ended even while rows are added.
bool SqliteScoreStore::readScores(int64_t afterId, unsigned limit, std::vector<StoredScore>& scores) {
    scores.clear();
    Statement rows(mDb, "SELECT id, name, score, heading, pitch, power, form, address, submitted_at, status, part,"
                        " fingerprint, client FROM scores WHERE id > ? ORDER BY id LIMIT ?");
    sqlite3_bind_int64(rows.handle, 1, afterId);
    // limit caps the rows read, which keeps one batch in memory at a time.
    sqlite3_bind_int64(rows.handle, 2, limit);
    int step;
    while ((step = sqlite3_step(rows.handle)) == SQLITE_ROW) {
        StoredScore stored;
        stored.id = sqlite3_column_int64(rows.handle, 0);
        stored.score.name = columnBytes(rows.handle, 1);
        stored.score.score = static_cast<uint32_t>(sqlite3_column_int64(rows.handle, 2));
        stored.score.push.heading = sqlite3_column_double(rows.handle, 3);
        stored.score.push.pitch = sqlite3_column_double(rows.handle, 4);
        stored.score.push.power = sqlite3_column_double(rows.handle, 5);
        stored.score.form = columnText(rows.handle, 6);
        stored.score.address = columnText(rows.handle, 7);
        stored.score.submittedAt = sqlite3_column_int64(rows.handle, 8);
        stored.status = columnText(rows.handle, 9);
        stored.part = columnText(rows.handle, 10);
        stored.fingerprint = columnText(rows.handle, 11);
        stored.score.client = columnText(rows.handle, 12);
        scores.push_back(stored);
    }
    return step == SQLITE_DONE;
}

// Stores one batch in its own transaction; added and judged grow only after the commit, so a
// failed batch adds nothing to them.
bool SqliteScoreStore::copyScores(const std::vector<StoredScore>& scores, int64_t& added, int64_t& judged) {
    std::string error;
    // A copy writes all over the indexes of a table that grows past the
    // default cache of 2 MB, and would read most pages back from the file
    // once per batch: let this connection keep up to 256 MB of them.
    if (!mCopyCacheSet) {
        // A negative cache_size counts in kibibytes: 262144 KiB is the 256 MB above; the error is
        // cleared so it is not taken for the batch's.
        mCopyCacheSet = exec("PRAGMA cache_size = -262144", error);
        error.clear();
    }
    if (!exec("BEGIN IMMEDIATE", error))
        return false;
    int64_t batchAdded = 0, batchJudged = 0;
    // A copy that finds its form still waiting here takes the source's status, part and
    // fingerprint, but only while the row is still waiting.
    Statement judge(mDb, "UPDATE scores SET status = ?1, part = ?2, fingerprint = ?3"
                         " WHERE form = ?4 AND status IN ('pending', 'accepted')");
    for (const StoredScore& stored : scores) {
        int64_t id = 0;
        // Stored with the source's own status and verdict, so a judged score arrives judged.
        Stored result = insert(stored.score, stored.status, stored.part, stored.fingerprint, id);
        if (result == Stored::Failed)
            return rollback();
        if (result == Stored::Added) {
            ++batchAdded;
            continue;
        }
        // A source score still waiting, or set aside, brings no verdict to pass on.
        if (stored.status != "verified" && stored.status != "unverified")
            continue;
        sqlite3_reset(judge.handle);
        sqlite3_bind_text(judge.handle, 1, stored.status.c_str(), -1, SQLITE_TRANSIENT);
        if (stored.part.empty())
            sqlite3_bind_null(judge.handle, 2);
        else
            sqlite3_bind_text(judge.handle, 2, stored.part.c_str(), -1, SQLITE_TRANSIENT);
        if (stored.fingerprint.empty())
            sqlite3_bind_null(judge.handle, 3);
        else
            sqlite3_bind_text(judge.handle, 3, stored.fingerprint.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(judge.handle, 4, stored.score.form.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(judge.handle) != SQLITE_DONE)
            return rollback();
        // Counts a score as judged only when a row changed; a copy that clashed only by its fall,
        // with another form, matches no row by form and is not counted.
        batchJudged += sqlite3_changes(mDb) > 0;
    }
    if (!exec("COMMIT", error))
        return rollback();
    added += batchAdded;
    judged += batchJudged;
    return true;
}

}  // namespace

// The store comes back unopened: open() must run before any other call.
std::unique_ptr<ScoreStore> makeSqliteScoreStore(const std::string& path, ScoreStore::Note note) {
    return std::unique_ptr<ScoreStore>(new SqliteScoreStore(path, std::move(note)));
}
