// The scores in a PostgreSQL database through libpq, shared by any number of
// services. The schema's version lives in schema_version; services starting
// together take turns at the migrations under an advisory lock.
#include "ScoreStore.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Any fixed number; every service migrating this database takes the same.
constexpr long long kMigrationLock = 0x566b53636f726573LL;

// One migration per entry, each applied in its own transaction. The first is
// the schema the SQLite file has reached, so either store holds the same.
const char* const kMigrations[] = {
    "CREATE TABLE scores ("
    " id BIGSERIAL PRIMARY KEY,"
    " name BYTEA NOT NULL,"
    " score BIGINT NOT NULL,"
    " heading DOUBLE PRECISION NOT NULL, pitch DOUBLE PRECISION NOT NULL, power DOUBLE PRECISION NOT NULL,"
    " form TEXT NOT NULL UNIQUE,"
    " address TEXT NOT NULL,"
    " submitted_at BIGINT NOT NULL,"
    " status TEXT NOT NULL DEFAULT 'pending',"
    " part TEXT,"
    " fingerprint TEXT);"
    "CREATE INDEX scores_by_rank ON scores(status, score DESC, id);"
    "CREATE UNIQUE INDEX scores_by_identity ON scores(name, score, heading, pitch, power)"
    " WHERE status <> 'duplicate';"
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);",

    // Who checks a waiting score (worker) and until when (Unix time).
    "ALTER TABLE scores ADD COLUMN claimed_by TEXT;"
    "ALTER TABLE scores ADD COLUMN claimed_until BIGINT;"
    "CREATE INDEX scores_waiting ON scores(id) WHERE status IN ('pending', 'accepted');",

    // The list's counts kept as data, so reading them costs the same at any
    // size, and an index for the unverified section, whose statuses are
    // several. The table is locked so no score slips between count and trigger.
    "LOCK TABLE scores IN SHARE ROW EXCLUSIVE MODE;"
    "CREATE TABLE score_counts (status TEXT PRIMARY KEY, n BIGINT NOT NULL);"
    "INSERT INTO score_counts SELECT status, COUNT(*) FROM scores GROUP BY status;"
    "CREATE FUNCTION scores_count() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    "  IF TG_OP IN ('UPDATE', 'DELETE') THEN"
    "   UPDATE score_counts SET n = n - 1 WHERE status = OLD.status;"
    "  END IF;"
    "  IF TG_OP IN ('UPDATE', 'INSERT') THEN"
    "   INSERT INTO score_counts VALUES (NEW.status, 1)"
    "    ON CONFLICT (status) DO UPDATE SET n = score_counts.n + 1;"
    "  END IF;"
    "  RETURN NULL;"
    " END $$;"
    "CREATE TRIGGER scores_counted AFTER INSERT OR DELETE ON scores"
    " FOR EACH ROW EXECUTE FUNCTION scores_count();"
    "CREATE TRIGGER scores_counted_status AFTER UPDATE OF status ON scores"
    " FOR EACH ROW WHEN (OLD.status IS DISTINCT FROM NEW.status) EXECUTE FUNCTION scores_count();"
    "CREATE INDEX scores_unverified_rank ON scores(score DESC, id)"
    " WHERE status IN ('pending', 'accepted', 'unverified');",

    // Recent submissions per client, for the rate limit all front ends share.
    "CREATE TABLE submission_times (client TEXT NOT NULL, at DOUBLE PRECISION NOT NULL);"
    "CREATE INDEX submission_times_by_client ON submission_times(client, at);",
};
constexpr int kCurrentVersion = sizeof kMigrations / sizeof kMigrations[0];

// A result, cleared on scope exit.
struct Result {
    explicit Result(PGresult* newHandle) : handle(newHandle) {}
    ~Result() { PQclear(handle); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    bool ok() const {
        ExecStatusType status = PQresultStatus(handle);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }
    int rows() const { return PQntuples(handle); }
    std::string text(int row, int column) const { return PQgetvalue(handle, row, column); }
    int64_t integer(int row, int column) const { return std::strtoll(PQgetvalue(handle, row, column), nullptr, 10); }
    double real(int row, int column) const { return std::strtod(PQgetvalue(handle, row, column), nullptr); }
    PGresult* handle;
};

// Exactly: PostgreSQL reads 17 significant digits back to the same double.
std::string realText(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string bytesOf(const Result& result, int row, int column) {
    size_t length = 0;
    unsigned char* bytes =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result.handle, row, column)), &length);
    if (!bytes)
        return std::string();
    std::string value(reinterpret_cast<const char*>(bytes), length);
    PQfreemem(bytes);
    return value;
}

// A statement's parameters: texts, and byte strings sent as they are.
struct Params {
    void text(const std::string& value) { add(value, 0); }
    void bytes(const std::string& value) { add(value, 1); }
    void integer(int64_t value) { add(std::to_string(value), 0); }
    void real(double value) { add(realText(value), 0); }
    void null() {
        values.emplace_back();
        isNull.push_back(true);
        formats.push_back(0);
    }
    void add(const std::string& value, int format) {
        values.push_back(value);
        isNull.push_back(false);
        formats.push_back(format);
    }
    std::vector<std::string> values;
    std::vector<bool> isNull;
    std::vector<int> formats;
};

class PostgresScoreStore : public ScoreStore {
public:
    PostgresScoreStore(const std::string& conninfo, Note note) : mConninfo(conninfo), mNote(std::move(note)) {}
    ~PostgresScoreStore() override {
        if (mConnection)
            PQfinish(mConnection);
    }

    bool open(std::string& error) override;
    std::string description() const override { return mDescription; }
    bool isKnown(const NewScore& score, bool& failed) override;
    Stored addPending(const NewScore& score, int64_t& id) override;
    bool remove(int64_t id) override;
    int64_t countPending() override;
    bool claimPending(const std::string& worker, int leaseSeconds, PendingScore& score, bool& failed) override;
    bool releaseClaims(const std::string& worker) override;
    bool recordVerdict(int64_t id, const std::string& part, const std::string& fingerprint,
                       std::string& error) override;
    int64_t countVerdictsNotUnder(const std::string& fingerprint) override;
    std::string setting(const std::string& key) override;
    bool setSetting(const std::string& key, const std::string& value) override;
    bool readList(unsigned listSize, ScoreList& list) override;
    bool readScores(int64_t afterId, unsigned limit, std::vector<StoredScore>& scores) override;
    Stored copyScore(const StoredScore& score, bool& judged) override;
    bool beginBatch() override { return run("BEGIN").ok(); }
    bool endBatch() override { return run("COMMIT").ok(); }
    bool sharesRateLimit() const override { return true; }
    int countSubmission(const std::string& client, unsigned perMinute) override;

private:
    // Connected, reconnecting once when the connection was lost.
    bool connected();
    Result run(const char* sql, const Params& params = Params());
    bool migrate(std::string& error);

    std::string mConninfo;
    Note mNote;
    std::string mDescription = "PostgreSQL";
    PGconn* mConnection = nullptr;
    unsigned mSubmissionsCounted = 0;
};

bool PostgresScoreStore::connected() {
    if (mConnection && PQstatus(mConnection) == CONNECTION_OK)
        return true;
    if (mConnection) {
        PQreset(mConnection);
        return PQstatus(mConnection) == CONNECTION_OK;
    }
    // The caller's own connect_timeout, if it names one, comes later and wins.
    const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"5", "vortenhalsko-scored", mConninfo.c_str(), nullptr};
    mConnection = PQconnectdbParams(keywords, values, 1);
    if (!mConnection)
        return false;
    // Notices ("already exists, skipping") say nothing the operator needs.
    PQsetNoticeProcessor(
        mConnection, [](void*, const char*) {}, nullptr);
    return PQstatus(mConnection) == CONNECTION_OK;
}

Result PostgresScoreStore::run(const char* sql, const Params& params) {
    if (!connected())
        return Result(nullptr);
    if (params.values.empty())  // may hold several statements
        return Result(PQexec(mConnection, sql));
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (size_t i = 0; i < params.values.size(); ++i) {
        values.push_back(params.isNull[i] ? nullptr : params.values[i].data());
        lengths.push_back(static_cast<int>(params.values[i].size()));
    }
    return Result(PQexecParams(mConnection, sql, static_cast<int>(values.size()), nullptr, values.data(),
                               lengths.data(), params.formats.data(), 0));
}

bool PostgresScoreStore::open(std::string& error) {
    if (!connected()) {
        error = "cannot connect to the PostgreSQL database: ";
        error += mConnection ? PQerrorMessage(mConnection) : "out of memory";
        while (!error.empty() && (error.back() == '\n' || error.back() == ' '))
            error.pop_back();
        return false;
    }
    mDescription = std::string("PostgreSQL database ") + PQdb(mConnection) + " on " + PQhost(mConnection) + ":" +
                   PQport(mConnection);
    if (!migrate(error)) {
        error = "cannot update the PostgreSQL database: " + error;
        return false;
    }
    return true;
}

bool PostgresScoreStore::migrate(std::string& error) {
    Params lockKey;
    lockKey.integer(kMigrationLock);
    Result lock(run("SELECT pg_advisory_lock($1)", lockKey));
    if (!lock.ok()) {
        error = PQerrorMessage(mConnection);
        return false;
    }
    bool done = false;
    {
        Result table(run("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
        Result read(run("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
        if (!table.ok() || !read.ok() || read.rows() != 1) {
            error = PQerrorMessage(mConnection);
        } else {
            int version = static_cast<int>(read.integer(0, 0));
            done = true;
            if (version > kCurrentVersion) {
                error = "its schema version " + std::to_string(version) + " is newer than this service knows (" +
                        std::to_string(kCurrentVersion) + ")";
                done = false;
            }
            for (int next = version; done && next < kCurrentVersion; ++next) {
                Result begin(run("BEGIN"));
                Result step(run(kMigrations[next]));
                Params reached;
                reached.integer(next + 1);
                Result record(run("INSERT INTO schema_version (version) VALUES ($1)", reached));
                if (!begin.ok() || !step.ok() || !record.ok()) {
                    error = PQerrorMessage(mConnection);
                    Result rollback(run("ROLLBACK"));
                    done = false;
                } else {
                    Result commit(run("COMMIT"));
                    done = commit.ok();
                    if (!done)
                        error = PQerrorMessage(mConnection);
                }
            }
        }
    }
    Result unlock(run("SELECT pg_advisory_unlock($1)", lockKey));
    while (!error.empty() && error.back() == '\n')
        error.pop_back();
    return done;
}

bool PostgresScoreStore::isKnown(const NewScore& score, bool& failed) {
    Params params;
    params.bytes(score.name);
    params.integer(score.score);
    params.real(score.heading);
    params.real(score.pitch);
    params.real(score.power);
    params.text(score.form);
    // A copy set aside as a duplicate still holds its own form.
    Result known(run("SELECT 1 FROM scores WHERE (name = $1 AND score = $2 AND heading = $3 AND pitch = $4"
                     " AND power = $5 AND status <> 'duplicate') OR form = $6 LIMIT 1",
                     params));
    failed = !known.ok();
    return known.ok() && known.rows() > 0;
}

ScoreStore::Stored PostgresScoreStore::addPending(const NewScore& score, int64_t& id) {
    Params params;
    params.bytes(score.name);
    params.integer(score.score);
    params.real(score.heading);
    params.real(score.pitch);
    params.real(score.power);
    params.text(score.form);
    params.text(score.address);
    params.integer(score.submittedAt);
    Result insert(run("INSERT INTO scores (name, score, heading, pitch, power, form, address, submitted_at, status)"
                      " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 'pending') ON CONFLICT DO NOTHING RETURNING id",
                      params));
    if (!insert.ok())
        return Stored::Failed;
    if (insert.rows() == 0)
        return Stored::Known;
    id = insert.integer(0, 0);
    return Stored::Added;
}

bool PostgresScoreStore::remove(int64_t id) {
    Params params;
    params.integer(id);
    return run("DELETE FROM scores WHERE id = $1", params).ok();
}

int64_t PostgresScoreStore::countPending() {
    Result count(run("SELECT COALESCE(SUM(n), 0) FROM score_counts WHERE status = 'pending'"));
    return count.ok() && count.rows() == 1 ? count.integer(0, 0) : -1;
}

bool PostgresScoreStore::claimPending(const std::string& worker, int leaseSeconds, PendingScore& score, bool& failed) {
    Params params;
    params.text(worker);
    params.integer(leaseSeconds);
    // SKIP LOCKED: a score another worker is claiming this very moment is
    // passed over, not waited for; the lease is re-checked on the row locked.
    Result claim(run("UPDATE scores SET claimed_by = $1,"
                     " claimed_until = EXTRACT(EPOCH FROM clock_timestamp())::BIGINT + $2::BIGINT"
                     " WHERE id = (SELECT id FROM scores WHERE status IN ('pending', 'accepted')"
                     "  AND (claimed_until IS NULL OR claimed_until <= EXTRACT(EPOCH FROM clock_timestamp())::BIGINT)"
                     "  ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED)"
                     " RETURNING id, score, heading, pitch, power",
                     params));
    failed = !claim.ok();
    if (failed || claim.rows() != 1)
        return false;
    score.id = claim.integer(0, 0);
    score.score = static_cast<uint32_t>(claim.integer(0, 1));
    score.heading = claim.real(0, 2);
    score.pitch = claim.real(0, 3);
    score.power = claim.real(0, 4);
    return true;
}

bool PostgresScoreStore::releaseClaims(const std::string& worker) {
    Params params;
    params.text(worker);
    return run("UPDATE scores SET claimed_until = NULL WHERE claimed_by = $1"
               " AND status IN ('pending', 'accepted')",
               params)
        .ok();
}

bool PostgresScoreStore::recordVerdict(int64_t id, const std::string& part, const std::string& fingerprint,
                                       std::string& error) {
    Params params;
    params.text(part.empty() ? "unverified" : "verified");
    if (part.empty())
        params.null();
    else
        params.text(part);
    params.text(fingerprint);
    params.integer(id);
    Result update(run("UPDATE scores SET status = $1, part = $2, fingerprint = $3"
                      " WHERE id = $4 AND status IN ('pending', 'accepted')",
                      params));
    if (update.ok())
        return true;
    error = mConnection ? PQerrorMessage(mConnection) : "no connection";
    return false;
}

int64_t PostgresScoreStore::countVerdictsNotUnder(const std::string& fingerprint) {
    Params params;
    params.text(fingerprint);
    Result count(run("SELECT COUNT(*) FROM scores WHERE status IN ('verified', 'unverified')"
                     " AND fingerprint IS NOT NULL AND fingerprint <> $1",
                     params));
    return count.ok() && count.rows() == 1 ? count.integer(0, 0) : 0;
}

std::string PostgresScoreStore::setting(const std::string& key) {
    Params params;
    params.text(key);
    Result read(run("SELECT value FROM settings WHERE key = $1", params));
    return read.ok() && read.rows() == 1 ? read.text(0, 0) : std::string();
}

bool PostgresScoreStore::setSetting(const std::string& key, const std::string& value) {
    Params params;
    params.text(key);
    params.text(value);
    return run("INSERT INTO settings (key, value) VALUES ($1, $2)"
               " ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
               params)
        .ok();
}

int PostgresScoreStore::countSubmission(const std::string& client, unsigned perMinute) {
    // One client's submissions are counted one front end at a time: the
    // lock is the transaction's, on the client's hash.
    Params params;
    params.text(client);
    params.integer(perMinute);
    Result begin(run("BEGIN"));
    if (!begin.ok())
        return -1;
    Result lock(run("SELECT pg_advisory_xact_lock(hashtext($1))", [&] {
        Params one;
        one.text(client);
        return one;
    }()));
    Result counted(run("WITH now AS (SELECT EXTRACT(EPOCH FROM clock_timestamp()) AS t),"
                       " gone AS (DELETE FROM submission_times WHERE client = $1 AND at <= (SELECT t FROM now) - 60),"
                       " recent AS (SELECT COUNT(*) AS n FROM submission_times"
                       "  WHERE client = $1 AND at > (SELECT t FROM now) - 60)"
                       " INSERT INTO submission_times (client, at)"
                       " SELECT $1, (SELECT t FROM now) FROM recent WHERE n < $2::BIGINT RETURNING 1",
                       params));
    if (!lock.ok() || !counted.ok()) {
        Result rollback(run("ROLLBACK"));
        return -1;
    }
    int allowed = counted.rows() > 0 ? 1 : 0;
    // Now and then, clients that have gone quiet.
    if (++mSubmissionsCounted % 256 == 0)
        Result swept(run("DELETE FROM submission_times WHERE at <= EXTRACT(EPOCH FROM clock_timestamp()) - 60"));
    Result commit(run("COMMIT"));
    return commit.ok() ? allowed : -1;
}

bool PostgresScoreStore::readList(unsigned listSize, ScoreList& list) {
    list = ScoreList();
    Result count(run("SELECT COALESCE(SUM(n), 0), COALESCE(SUM(n) FILTER (WHERE status = 'verified'), 0)"
                     " FROM score_counts WHERE status IN ('verified', 'pending', 'accepted', 'unverified')"));
    if (!count.ok() || count.rows() != 1)
        return false;
    list.total = count.integer(0, 0);
    list.verified = count.integer(0, 1);
    Params limit;
    limit.integer(listSize);
    auto section = [&](const char* sql, std::vector<ListedScore>& scores) {
        Result rows(run(sql, limit));
        if (!rows.ok())
            return false;
        for (int row = 0; row < rows.rows(); ++row) {
            ListedScore entry;
            entry.name = bytesOf(rows, row, 0);
            entry.score = rows.integer(row, 1);
            // The last column is the time it was submitted.
            entry.submittedAt = rows.integer(row, PQnfields(rows.handle) - 1);
            if (PQnfields(rows.handle) > 3) {
                entry.heading = rows.real(row, 2);
                entry.pitch = rows.real(row, 3);
                entry.power = rows.real(row, 4);
                entry.part = rows.text(row, 5);
                entry.fingerprint = rows.text(row, 6);
            }
            scores.push_back(std::move(entry));
        }
        return true;
    };
    return section("SELECT name, score, heading, pitch, power, COALESCE(part, ''), COALESCE(fingerprint, ''),"
                   " submitted_at FROM scores WHERE status = 'verified'"
                   " ORDER BY score DESC, id ASC LIMIT $1",
                   list.verifiedScores) &&
           section("SELECT name, score, submitted_at FROM scores WHERE status IN ('pending', 'accepted', 'unverified')"
                   " ORDER BY score DESC, id ASC LIMIT $1",
                   list.unverifiedScores);
}

bool PostgresScoreStore::readScores(int64_t afterId, unsigned limit, std::vector<StoredScore>& scores) {
    scores.clear();
    Params params;
    params.integer(afterId);
    params.integer(limit);
    Result rows(run("SELECT id, name, score, heading, pitch, power, form, address, submitted_at, status,"
                    " COALESCE(part, ''), COALESCE(fingerprint, '') FROM scores WHERE id > $1 ORDER BY id LIMIT $2",
                    params));
    if (!rows.ok())
        return false;
    for (int row = 0; row < rows.rows(); ++row) {
        StoredScore stored;
        stored.id = rows.integer(row, 0);
        stored.score.name = bytesOf(rows, row, 1);
        stored.score.score = static_cast<uint32_t>(rows.integer(row, 2));
        stored.score.heading = rows.real(row, 3);
        stored.score.pitch = rows.real(row, 4);
        stored.score.power = rows.real(row, 5);
        stored.score.form = rows.text(row, 6);
        stored.score.address = rows.text(row, 7);
        stored.score.submittedAt = rows.integer(row, 8);
        stored.status = rows.text(row, 9);
        stored.part = rows.text(row, 10);
        stored.fingerprint = rows.text(row, 11);
        scores.push_back(stored);
    }
    return true;
}

ScoreStore::Stored PostgresScoreStore::copyScore(const StoredScore& stored, bool& judged) {
    judged = false;
    const NewScore& score = stored.score;
    Params params;
    params.bytes(score.name);
    params.integer(score.score);
    params.real(score.heading);
    params.real(score.pitch);
    params.real(score.power);
    params.text(score.form);
    params.text(score.address);
    params.integer(score.submittedAt);
    params.text(stored.status);
    params.text(stored.part);
    params.text(stored.fingerprint);
    Result insert(run("INSERT INTO scores (name, score, heading, pitch, power, form, address, submitted_at, status,"
                      " part, fingerprint) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, NULLIF($10, ''),"
                      " NULLIF($11, '')) ON CONFLICT DO NOTHING RETURNING id",
                      params));
    if (!insert.ok())
        return Stored::Failed;
    if (insert.rows() > 0)
        return Stored::Added;
    if (stored.status != "verified" && stored.status != "unverified")
        return Stored::Known;
    Params verdict;
    verdict.text(stored.status);
    verdict.text(stored.part);
    verdict.text(stored.fingerprint);
    verdict.text(score.form);
    Result judge(run("UPDATE scores SET status = $1, part = NULLIF($2, ''), fingerprint = NULLIF($3, '')"
                     " WHERE form = $4 AND status IN ('pending', 'accepted') RETURNING id",
                     verdict));
    if (!judge.ok())
        return Stored::Failed;
    judged = judge.rows() > 0;
    return Stored::Known;
}

}  // namespace

std::unique_ptr<ScoreStore> makePostgresScoreStore(const std::string& conninfo, ScoreStore::Note note) {
    return std::unique_ptr<ScoreStore>(new PostgresScoreStore(conninfo, std::move(note)));
}
