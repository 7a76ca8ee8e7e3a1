// The scores in a PostgreSQL database through libpq, shared by any number of
// services. The schema's version lives in schema_version; services starting
// together take turns at the migrations under an advisory lock.
#include "ScoreStore.h"

#include "model/Model.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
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

    // Counts by status, part and fingerprint, each kept in 16 rows that the
    // connections take by their process id, so concurrent writers do not
    // queue on one row; the client each score came from (for its share of
    // the verification queue); the fall's identity as the push uses it
    // (filled in and made unique by finishIdentity).
    "LOCK TABLE scores IN SHARE ROW EXCLUSIVE MODE;"
    "CREATE TABLE score_tallies (status TEXT NOT NULL, part TEXT NOT NULL, fingerprint TEXT NOT NULL,"
    " shard INTEGER NOT NULL, n BIGINT NOT NULL, PRIMARY KEY (status, part, fingerprint, shard));"
    "INSERT INTO score_tallies SELECT status, COALESCE(part, ''), COALESCE(fingerprint, ''), 0, COUNT(*)"
    " FROM scores GROUP BY 1, 2, 3;"
    "DROP TRIGGER scores_counted ON scores;"
    "DROP TRIGGER scores_counted_status ON scores;"
    "DROP FUNCTION scores_count();"
    "DROP TABLE score_counts;"
    "CREATE FUNCTION scores_tally() RETURNS trigger LANGUAGE plpgsql AS $$"
    " DECLARE own_shard INTEGER := pg_backend_pid() % 16;"
    " BEGIN"
    "  IF TG_OP IN ('UPDATE', 'DELETE') THEN"
    "   INSERT INTO score_tallies VALUES (OLD.status, COALESCE(OLD.part, ''), COALESCE(OLD.fingerprint, ''),"
    "    own_shard, -1) ON CONFLICT (status, part, fingerprint, shard) DO UPDATE SET n = score_tallies.n - 1;"
    "  END IF;"
    "  IF TG_OP IN ('UPDATE', 'INSERT') THEN"
    "   INSERT INTO score_tallies VALUES (NEW.status, COALESCE(NEW.part, ''), COALESCE(NEW.fingerprint, ''),"
    "    own_shard, 1) ON CONFLICT (status, part, fingerprint, shard) DO UPDATE SET n = score_tallies.n + 1;"
    "  END IF;"
    "  RETURN NULL;"
    " END $$;"
    // Inserts are counted once a statement, so a copy's multi-row insert
    // costs one upsert per kind, not one per row.
    "CREATE FUNCTION scores_tally_inserted() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    "  INSERT INTO score_tallies SELECT status, COALESCE(part, ''), COALESCE(fingerprint, ''),"
    "   pg_backend_pid() % 16, COUNT(*) FROM inserted GROUP BY 1, 2, 3"
    "   ON CONFLICT (status, part, fingerprint, shard) DO UPDATE SET n = score_tallies.n + EXCLUDED.n;"
    "  RETURN NULL;"
    " END $$;"
    "CREATE TRIGGER scores_tallied_insert AFTER INSERT ON scores REFERENCING NEW TABLE AS inserted"
    " FOR EACH STATEMENT EXECUTE FUNCTION scores_tally_inserted();"
    "CREATE TRIGGER scores_tallied AFTER DELETE ON scores"
    " FOR EACH ROW EXECUTE FUNCTION scores_tally();"
    "CREATE TRIGGER scores_tallied_change AFTER UPDATE OF status, part, fingerprint ON scores"
    " FOR EACH ROW WHEN (OLD.status IS DISTINCT FROM NEW.status OR OLD.part IS DISTINCT FROM NEW.part"
    " OR OLD.fingerprint IS DISTINCT FROM NEW.fingerprint) EXECUTE FUNCTION scores_tally();"
    "ALTER TABLE scores ADD COLUMN client TEXT, ADD COLUMN aim_heading DOUBLE PRECISION,"
    " ADD COLUMN aim_pitch DOUBLE PRECISION, ADD COLUMN aim_power DOUBLE PRECISION;"
    "CREATE INDEX scores_waiting_by_client ON scores(client) WHERE status IN ('pending', 'accepted');",
};
constexpr int kIdentityMigration = 4;  // its finishIdentity runs in the same transaction

// A submission in one statement, so a front end waits for one round trip:
// the client's rate (under a lock on its hash, so front ends take turns per
// client), the fall's identity, the queue's bounds, the insert.
const char* const kSubmitFunction =
    "CREATE FUNCTION vk_submit(p_name BYTEA, p_score BIGINT, p_heading DOUBLE PRECISION,"
    " p_pitch DOUBLE PRECISION, p_power DOUBLE PRECISION, p_aim_heading DOUBLE PRECISION,"
    " p_aim_pitch DOUBLE PRECISION, p_aim_power DOUBLE PRECISION, p_form TEXT, p_address TEXT, p_client TEXT,"
    " p_at BIGINT, p_per_minute INTEGER, p_queue BIGINT, p_client_queue BIGINT,"
    " OUT outcome TEXT, OUT new_id BIGINT) LANGUAGE plpgsql AS $$"
    " DECLARE now_s DOUBLE PRECISION := EXTRACT(EPOCH FROM clock_timestamp()); recent BIGINT;"
    " BEGIN"
    "  IF p_per_minute > 0 THEN"
    "   PERFORM pg_advisory_xact_lock(hashtext(p_client));"
    "   DELETE FROM submission_times WHERE client = p_client AND at <= now_s - 60;"
    "   SELECT COUNT(*) INTO recent FROM submission_times WHERE client = p_client;"
    "   IF recent >= p_per_minute THEN outcome := 'limited'; RETURN; END IF;"
    "   INSERT INTO submission_times VALUES (p_client, now_s);"
    "   IF random() < 0.004 THEN DELETE FROM submission_times WHERE at <= now_s - 60; END IF;"
    "  END IF;"
    "  IF EXISTS (SELECT 1 FROM scores WHERE name = p_name AND score = p_score AND aim_heading = p_aim_heading"
    "    AND aim_pitch = p_aim_pitch AND aim_power = p_aim_power AND status <> 'duplicate')"
    "   OR EXISTS (SELECT 1 FROM scores WHERE form = p_form) THEN"
    "   outcome := 'known'; RETURN;"
    "  END IF;"
    "  IF p_queue > 0 AND (SELECT COALESCE(SUM(n), 0) FROM score_tallies WHERE status = 'pending') >= p_queue THEN"
    "   outcome := 'busy'; RETURN;"
    "  END IF;"
    "  IF p_client_queue > 0 AND (SELECT COUNT(*) FROM (SELECT 1 FROM scores WHERE client = p_client"
    "    AND status IN ('pending', 'accepted') LIMIT p_client_queue) waiting) >= p_client_queue THEN"
    "   outcome := 'busy'; RETURN;"
    "  END IF;"
    "  INSERT INTO scores (name, score, heading, pitch, power, form, address, submitted_at, status, client,"
    "   aim_heading, aim_pitch, aim_power) VALUES (p_name, p_score, p_heading, p_pitch, p_power, p_form,"
    "   p_address, p_at, 'pending', NULLIF(p_client, ''), p_aim_heading, p_aim_pitch, p_aim_power)"
    "   ON CONFLICT DO NOTHING RETURNING id INTO new_id;"
    "  outcome := CASE WHEN new_id IS NULL THEN 'known' ELSE 'added' END;"
    " END $$;";
constexpr int kCurrentVersion = sizeof kMigrations / sizeof kMigrations[0];

// A result, cleared on scope exit.
struct Result {
    explicit Result(PGresult* newHandle) : handle(newHandle) {}
    ~Result() { PQclear(handle); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    bool ok() const {
        if (!handle)
            return false;
        ExecStatusType status = PQresultStatus(handle);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }
    int rows() const { return handle ? PQntuples(handle) : 0; }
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
    // A one-dimensional array literal of the texts, each quoted.
    void textArray(const std::vector<std::string>& items) {
        std::string literal = "{";
        for (const std::string& item : items) {
            if (literal.size() > 1)
                literal += ',';
            literal += '"';
            for (char c : item) {
                if (c == '"' || c == '\\')
                    literal += '\\';
                literal += c;
            }
            literal += '"';
        }
        add(literal + "}", 0);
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
    Submitted submit(const NewScore& score, const SubmitLimits& limits, int64_t& id) override;
    void submitGroup(std::vector<GroupedSubmission>& group) override;
    void setTimeout(unsigned milliseconds) override { mTimeout = milliseconds; }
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
    bool sharesRateLimit() const override { return true; }

private:
    // Connected, connecting afresh when the connection was lost.
    bool connected();
    // Runs sql (several statements when there are no params) and returns
    // its first failure, else its last result; a null result when the
    // database does not answer within the time-out, after which the
    // connection is dropped (a server that stopped answering would keep it).
    Result run(const char* sql, const Params& params = Params());
    // Runs a COPY ... FROM STDIN statement with rows as its data (COPY's
    // text format); its result as run() gives it.
    Result copyIn(const char* sql, const std::string& rows);
    // The results of what was sent, within the time-out (see run()).
    Result results();
    void disconnect(const std::string& why);
    std::string errorText() const { return mConnection ? PQerrorMessage(mConnection) : mLost; }
    bool migrate(std::string& error);
    bool migrateLocked(std::string& error);
    bool finishIdentity(std::string& error);

    std::string mConninfo;
    Note mNote;
    std::string mDescription = "PostgreSQL";
    PGconn* mConnection = nullptr;
    std::string mLost = "no connection";
    unsigned mTimeout = 0;        // milliseconds a call may wait; 0 for ever
    bool mCopyTableMade = false;  // this session's table for copyScores
};

bool PostgresScoreStore::connected() {
    if (mConnection && PQstatus(mConnection) == CONNECTION_OK)
        return true;
    if (mConnection)
        disconnect("the connection was lost");
    // The server ends a statement that runs too long itself; a server that
    // does not answer at all is left by run(). The caller's own settings,
    // if it names them, come later and win.
    std::string connectSeconds = std::to_string(mTimeout ? std::max(2u, (mTimeout + 999) / 1000) : 5u);
    std::string options = mTimeout ? "-c statement_timeout=" + std::to_string(mTimeout) : std::string();
    const char* keywords[] = {"connect_timeout", "application_name", "options", "dbname", nullptr};
    const char* values[] = {connectSeconds.c_str(), "vortenhalsko-scored", options.c_str(), mConninfo.c_str(), nullptr};
    mConnection = PQconnectdbParams(keywords, values, 1);
    if (!mConnection)
        return false;
    // Notices ("already exists, skipping") say nothing the operator needs.
    PQsetNoticeProcessor(
        mConnection, [](void*, const char*) {}, nullptr);
    return PQstatus(mConnection) == CONNECTION_OK;
}

void PostgresScoreStore::disconnect(const std::string& why) {
    if (mConnection)
        PQfinish(mConnection);
    mConnection = nullptr;
    mLost = why;
    mCopyTableMade = false;  // it went with the session
}

Result PostgresScoreStore::run(const char* sql, const Params& params) {
    if (!connected())
        return Result(nullptr);
    int sent = 0;
    if (params.values.empty()) {
        sent = PQsendQuery(mConnection, sql);
    } else {
        std::vector<const char*> values;
        std::vector<int> lengths;
        for (size_t i = 0; i < params.values.size(); ++i) {
            values.push_back(params.isNull[i] ? nullptr : params.values[i].data());
            lengths.push_back(static_cast<int>(params.values[i].size()));
        }
        sent = PQsendQueryParams(mConnection, sql, static_cast<int>(values.size()), nullptr, values.data(),
                                 lengths.data(), params.formats.data(), 0);
    }
    if (!sent) {
        disconnect(PQerrorMessage(mConnection));
        return Result(nullptr);
    }
    return results();
}

Result PostgresScoreStore::results() {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(mTimeout);
    PGresult* kept = nullptr;
    for (;;) {
        while (PQisBusy(mConnection)) {
            int wait = -1;
            if (mTimeout) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) {
                    PQclear(kept);
                    disconnect("the database did not answer within " + std::to_string(mTimeout) + " ms");
                    return Result(nullptr);
                }
                wait = static_cast<int>(left);
            }
            pollfd socket{PQsocket(mConnection), POLLIN, 0};
            if ((poll(&socket, 1, wait) < 0 && errno != EINTR) || !PQconsumeInput(mConnection)) {
                PQclear(kept);
                disconnect(PQerrorMessage(mConnection));
                return Result(nullptr);
            }
        }
        PGresult* next = PQgetResult(mConnection);
        if (!next)
            break;
        ExecStatusType status = PQresultStatus(kept);
        if (kept && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            PQclear(next);  // the first failure stands
        } else {
            PQclear(kept);
            kept = next;
        }
        // COPY waits for its data; the caller sends it.
        if (PQresultStatus(kept) == PGRES_COPY_IN)
            break;
    }
    return Result(kept);
}

Result PostgresScoreStore::copyIn(const char* sql, const std::string& rows) {
    Result start(run(sql));
    if (!start.handle || PQresultStatus(start.handle) != PGRES_COPY_IN)
        return Result(nullptr);
    // The connection blocks while the server reads, so each call sends its
    // share whole. In pieces well under libpq's limit of an int.
    constexpr size_t kPiece = 1 << 20;
    for (size_t at = 0; at < rows.size(); at += kPiece) {
        size_t size = std::min(kPiece, rows.size() - at);
        if (PQputCopyData(mConnection, rows.data() + at, static_cast<int>(size)) != 1) {
            disconnect(PQerrorMessage(mConnection));
            return Result(nullptr);
        }
    }
    if (PQputCopyEnd(mConnection, nullptr) != 1) {
        disconnect(PQerrorMessage(mConnection));
        return Result(nullptr);
    }
    return results();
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
    // Migrations of a large table take their time: no time-out for them.
    unsigned timeout = mTimeout;
    mTimeout = 0;
    Result noLimit(run("SET statement_timeout = 0"));
    bool done = migrateLocked(error);
    Result limit(run("RESET statement_timeout"));
    mTimeout = timeout;
    return done;
}

bool PostgresScoreStore::migrateLocked(std::string& error) {
    Params lockKey;
    lockKey.integer(kMigrationLock);
    Result lock(run("SELECT pg_advisory_lock($1)", lockKey));
    if (!lock.ok()) {
        error = errorText();
        return false;
    }
    bool done = false;
    {
        Result table(run("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
        Result read(run("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
        if (!table.ok() || !read.ok() || read.rows() != 1) {
            error = errorText();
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
                bool finished = begin.ok() && step.ok() && (next != kIdentityMigration || finishIdentity(error));
                Result record(run("INSERT INTO schema_version (version) VALUES ($1)", reached));
                if (!finished || !record.ok()) {
                    if (error.empty())
                        error = errorText();
                    Result rollback(run("ROLLBACK"));
                    done = false;
                } else {
                    Result commit(run("COMMIT"));
                    done = commit.ok();
                    if (!done)
                        error = errorText();
                }
            }
        }
    }
    Result unlock(run("SELECT pg_advisory_unlock($1)", lockKey));
    while (!error.empty() && error.back() == '\n')
        error.pop_back();
    return done;
}

std::string realArray(const std::vector<double>& values) {
    std::string literal = "{";
    for (double value : values)
        literal += (literal.size() > 1 ? "," : "") + realText(value);
    return literal + "}";
}

bool PostgresScoreStore::finishIdentity(std::string& error) {
    // Each stored fall's identity, worked out here as for new submissions,
    // in batches so memory stays small at any size.
    int64_t after = 0;
    for (;;) {
        Params page;
        page.integer(after);
        Result rows(run("SELECT id, heading, pitch, power FROM scores WHERE id > $1 ORDER BY id LIMIT 10000", page));
        if (!rows.ok()) {
            error = errorText();
            return false;
        }
        if (rows.rows() == 0)
            break;
        std::vector<std::string> ids;
        std::vector<double> headings, pitches, powers;
        for (int row = 0; row < rows.rows(); ++row) {
            FallIdentity aim = fallIdentityOf(rows.real(row, 1), rows.real(row, 2), rows.real(row, 3));
            ids.push_back(rows.text(row, 0));
            headings.push_back(aim.heading);
            pitches.push_back(aim.pitch);
            powers.push_back(aim.power);
        }
        after = rows.integer(rows.rows() - 1, 0);
        Params update;
        update.textArray(ids);
        update.add(realArray(headings), 0);
        update.add(realArray(pitches), 0);
        update.add(realArray(powers), 0);
        Result updated(run("UPDATE scores SET aim_heading = v.h, aim_pitch = v.p, aim_power = v.w"
                           " FROM unnest($1::bigint[], $2::float8[], $3::float8[], $4::float8[]) AS v(id, h, p, w)"
                           " WHERE scores.id = v.id",
                           update));
        if (!updated.ok()) {
            error = errorText();
            return false;
        }
    }
    // Copies stored under the earlier identity are set aside; the first
    // verified one, else the first, stays listed.
    Result setAside(run("UPDATE scores SET status = 'duplicate' WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER()"
                        " OVER (PARTITION BY name, score, aim_heading, aim_pitch, aim_power"
                        " ORDER BY status = 'verified' DESC, id) AS copy FROM scores WHERE status <> 'duplicate')"
                        " ranked WHERE copy > 1)"));
    Result index(run("DROP INDEX scores_by_identity;"
                     "CREATE UNIQUE INDEX scores_by_aim ON scores(name, score, aim_heading, aim_pitch, aim_power)"
                     " WHERE status <> 'duplicate'"));
    Result function(run(kSubmitFunction));
    if (!setAside.ok() || !index.ok() || !function.ok()) {
        error = errorText();
        return false;
    }
    long copies = std::atol(PQcmdTuples(setAside.handle));
    if (copies > 0 && mNote)
        mNote(std::to_string(copies) + " stored copies of falls already in the list (the same push as the fall"
                                       " uses it) set aside as duplicates");
    return true;
}

bool PostgresScoreStore::isKnown(const NewScore& score, bool& failed) {
    FallIdentity aim = fallIdentityOf(score.push);
    Params params;
    params.bytes(score.name);
    params.integer(score.score);
    params.real(aim.heading);
    params.real(aim.pitch);
    params.real(aim.power);
    params.text(score.form);
    // A copy set aside as a duplicate still holds its own form.
    Result known(run("SELECT 1 FROM scores WHERE (name = $1 AND score = $2 AND aim_heading = $3 AND aim_pitch = $4"
                     " AND aim_power = $5 AND status <> 'duplicate') OR form = $6 LIMIT 1",
                     params));
    failed = !known.ok();
    return known.ok() && known.rows() > 0;
}

void PostgresScoreStore::submitGroup(std::vector<GroupedSubmission>& group) {
    if (group.size() <= 1) {
        ScoreStore::submitGroup(group);
        return;
    }
    auto fail = [&] {
        // A connection dropped for want of an answer took its transaction
        // along; connecting again just to roll back would wait once more.
        if (mConnection && PQstatus(mConnection) == CONNECTION_OK) {
            Result undone(run("ROLLBACK"));
        }
        for (GroupedSubmission& one : group)
            one.outcome = Submitted::Failed;
    };
    // Each submission takes its client's lock until the commit; taken in
    // the clients' order, two groups never wait for each other's.
    std::vector<size_t> order(group.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return group[a].score->client < group[b].score->client; });
    Result begin(run("BEGIN"));
    if (!begin.ok()) {
        fail();
        return;
    }
    for (size_t i : order) {
        GroupedSubmission& one = group[i];
        one.outcome = submit(*one.score, one.limits, one.id);
        if (one.outcome == Submitted::Failed) {
            fail();
            return;
        }
    }
    Result commit(run("COMMIT"));
    if (!commit.ok())
        fail();
}

ScoreStore::Submitted PostgresScoreStore::submit(const NewScore& score, const SubmitLimits& limits, int64_t& id) {
    FallIdentity aim = fallIdentityOf(score.push);
    Params params;
    params.bytes(score.name);
    params.integer(score.score);
    params.real(score.push.heading);
    params.real(score.push.pitch);
    params.real(score.push.power);
    params.real(aim.heading);
    params.real(aim.pitch);
    params.real(aim.power);
    params.text(score.form);
    params.text(score.address);
    params.text(score.client);
    params.integer(score.submittedAt);
    params.integer(score.client.empty() ? 0 : limits.perMinute);
    params.integer(limits.queue);
    params.integer(score.client.empty() ? 0 : limits.clientQueue);
    Result result(run("SELECT outcome, new_id FROM vk_submit($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12,"
                      " $13, $14, $15)",
                      params));
    if (!result.ok() || result.rows() != 1)
        return Submitted::Failed;
    std::string outcome = result.text(0, 0);
    if (outcome == "added") {
        id = result.integer(0, 1);
        return Submitted::Added;
    }
    if (outcome == "known")
        return Submitted::Known;
    if (outcome == "limited")
        return Submitted::Limited;
    return Submitted::QueueFull;
}

bool PostgresScoreStore::remove(int64_t id) {
    Params params;
    params.integer(id);
    return run("DELETE FROM scores WHERE id = $1", params).ok();
}

int64_t PostgresScoreStore::countPending() {
    Result count(run("SELECT COALESCE(SUM(n), 0) FROM score_tallies WHERE status = 'pending'"));
    return count.ok() && count.rows() == 1 ? count.integer(0, 0) : -1;
}

bool PostgresScoreStore::claimPending(const std::string& worker, int leaseSeconds, PendingScore& score, bool& failed,
                                      const std::string& fingerprint) {
    Params params;
    params.text(worker);
    params.integer(leaseSeconds);
    if (fingerprint.empty())
        params.null();
    else
        params.text(fingerprint);
    // SKIP LOCKED: a score another worker is claiming this very moment is
    // passed over, not waited for; the lease is re-checked on the row locked.
    Result claim(run("UPDATE scores SET claimed_by = $1,"
                     " claimed_until = EXTRACT(EPOCH FROM clock_timestamp())::BIGINT + $2::BIGINT"
                     " WHERE id = (SELECT id FROM scores WHERE status IN ('pending', 'accepted')"
                     "  AND (claimed_until IS NULL OR claimed_until <= EXTRACT(EPOCH FROM clock_timestamp())::BIGINT)"
                     "  AND ($3::TEXT IS NULL OR EXISTS (SELECT 1 FROM settings"
                     "   WHERE key = 'target_fingerprint' AND value = $3::TEXT))"
                     "  ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED)"
                     " RETURNING id, score, heading, pitch, power",
                     params));
    failed = !claim.ok();
    if (failed || claim.rows() != 1)
        return false;
    score.id = claim.integer(0, 0);
    score.score = static_cast<uint32_t>(claim.integer(0, 1));
    score.push.heading = claim.real(0, 2);
    score.push.pitch = claim.real(0, 3);
    score.push.power = claim.real(0, 4);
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
    error = errorText();
    return false;
}

int64_t PostgresScoreStore::countVerdictsNotUnder(const std::string& fingerprint) {
    Params params;
    params.text(fingerprint);
    Result count(run("SELECT COALESCE(SUM(n), 0) FROM score_tallies WHERE status IN ('verified', 'unverified')"
                     " AND fingerprint <> '' AND fingerprint <> $1",
                     params));
    return count.ok() && count.rows() == 1 ? count.integer(0, 0) : 0;
}

bool PostgresScoreStore::countVerifiedByPart(std::vector<int64_t>& counts) {
    counts.assign(kBodyPartCount, 0);
    Result rows(run("SELECT part, SUM(n) FROM score_tallies WHERE status = 'verified' GROUP BY part"));
    if (!rows.ok())
        return false;
    for (int row = 0; row < rows.rows(); ++row)
        for (int i = 0; i < kBodyPartCount; ++i)
            if (rows.text(row, 0) == kBodyPartTable[i].name)
                counts[i] = rows.integer(row, 1);
    return true;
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

bool PostgresScoreStore::readList(unsigned listSize, ScoreList& list) {
    list = ScoreList();
    Result count(run("SELECT COALESCE(SUM(n), 0), COALESCE(SUM(n) FILTER (WHERE status = 'verified'), 0),"
                     " COALESCE(SUM(n) FILTER (WHERE status = 'pending'), 0)"
                     " FROM score_tallies WHERE status IN ('verified', 'pending', 'accepted', 'unverified')"));
    if (!count.ok() || count.rows() != 1)
        return false;
    list.total = count.integer(0, 0);
    list.verified = count.integer(0, 1);
    list.pending = count.integer(0, 2);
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
            entry.id = rows.integer(row, 2);
            // The last column is the time it was submitted.
            entry.submittedAt = rows.integer(row, PQnfields(rows.handle) - 1);
            if (PQnfields(rows.handle) > 4) {
                entry.push.heading = rows.real(row, 3);
                entry.push.pitch = rows.real(row, 4);
                entry.push.power = rows.real(row, 5);
                entry.part = rows.text(row, 6);
                entry.fingerprint = rows.text(row, 7);
            }
            scores.push_back(std::move(entry));
        }
        return true;
    };
    return section("SELECT name, score, id, heading, pitch, power, COALESCE(part, ''), COALESCE(fingerprint, ''),"
                   " submitted_at FROM scores WHERE status = 'verified'"
                   " ORDER BY score DESC, id ASC LIMIT $1",
                   list.verifiedScores) &&
           section(
               "SELECT name, score, id, submitted_at FROM scores WHERE status IN ('pending', 'accepted', 'unverified')"
               " ORDER BY score DESC, id ASC LIMIT $1",
               list.unverifiedScores);
}

bool PostgresScoreStore::readScores(int64_t afterId, unsigned limit, std::vector<StoredScore>& scores) {
    scores.clear();
    Params params;
    params.integer(afterId);
    params.integer(limit);
    Result rows(run("SELECT id, name, score, heading, pitch, power, form, address, submitted_at, status,"
                    " COALESCE(part, ''), COALESCE(fingerprint, ''), COALESCE(client, '') FROM scores WHERE id > $1"
                    " ORDER BY id LIMIT $2",
                    params));
    if (!rows.ok())
        return false;
    for (int row = 0; row < rows.rows(); ++row) {
        StoredScore stored;
        stored.id = rows.integer(row, 0);
        stored.score.name = bytesOf(rows, row, 1);
        stored.score.score = static_cast<uint32_t>(rows.integer(row, 2));
        stored.score.push.heading = rows.real(row, 3);
        stored.score.push.pitch = rows.real(row, 4);
        stored.score.push.power = rows.real(row, 5);
        stored.score.form = rows.text(row, 6);
        stored.score.address = rows.text(row, 7);
        stored.score.submittedAt = rows.integer(row, 8);
        stored.status = rows.text(row, 9);
        stored.part = rows.text(row, 10);
        stored.fingerprint = rows.text(row, 11);
        stored.score.client = rows.text(row, 12);
        scores.push_back(stored);
    }
    return true;
}

namespace {

// A text in COPY's text format: the characters it would read as the end of
// a field or row, and its escape character, escaped.
void appendCopyText(std::string& row, const std::string& text) {
    for (char c : text) {
        switch (c) {
        case '\\':
            row += "\\\\";
            break;
        case '\t':
            row += "\\t";
            break;
        case '\n':
            row += "\\n";
            break;
        case '\r':
            row += "\\r";
            break;
        default:
            row += c;
        }
    }
}

// An empty text as NULL, as the service stores a missing part, fingerprint
// or client.
void appendCopyTextOrNull(std::string& row, const std::string& text) {
    if (text.empty())
        row += "\\N";
    else
        appendCopyText(row, text);
}

// Bytes as a bytea in hexadecimal ("\x..."), its backslash escaped for COPY.
void appendCopyBytes(std::string& row, const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    row += "\\\\x";
    for (unsigned char byte : bytes) {
        row += kDigits[byte >> 4];
        row += kDigits[byte & 15];
    }
}

}  // namespace

bool PostgresScoreStore::copyScores(const std::vector<StoredScore>& scores, int64_t& added, int64_t& judged) {
    if (scores.empty())
        return true;
    // One transaction a batch. The forms already here are looked up at once
    // (a second run finds them all and writes nothing); the rest, and the
    // verdicts for copies that wait here, go into a table of this session
    // with COPY (no statement to parse, no parameters to bind), from which
    // the new ones are inserted in the source's order and the verdicts set.
    Result begin(run("BEGIN"));
    if (!begin.ok())
        return false;
    auto rollback = [this] {
        Result undone(run("ROLLBACK"));
        return false;
    };
    std::vector<std::string> forms;
    for (const StoredScore& stored : scores)
        forms.push_back(stored.score.form);
    Params lookup;
    lookup.textArray(forms);
    Result found(
        run("SELECT form, status IN ('pending', 'accepted') FROM scores WHERE form = ANY($1::TEXT[])", lookup));
    if (!found.ok())
        return rollback();
    std::vector<std::string> here, waiting;
    for (int row = 0; row < found.rows(); ++row)
        (found.text(row, 1) == "t" ? waiting : here).push_back(found.text(row, 0));
    std::sort(here.begin(), here.end());
    std::sort(waiting.begin(), waiting.end());
    std::vector<const StoredScore*> wanted;  // to insert, or to give their verdict
    for (const StoredScore& stored : scores) {
        const std::string& form = stored.score.form;
        bool judged = stored.status == "verified" || stored.status == "unverified";
        bool waits = std::binary_search(waiting.begin(), waiting.end(), form);
        bool isHere = waits || std::binary_search(here.begin(), here.end(), form);
        if (!isHere || (waits && judged))
            wanted.push_back(&stored);
    }
    if (wanted.empty()) {
        Result commit(run("COMMIT"));
        return commit.ok();
    }

    if (!mCopyTableMade) {
        Result made(run("CREATE TEMPORARY TABLE IF NOT EXISTS copied_scores (seq INTEGER NOT NULL, name BYTEA NOT NULL,"
                        " score BIGINT NOT NULL, heading DOUBLE PRECISION NOT NULL, pitch DOUBLE PRECISION NOT NULL,"
                        " power DOUBLE PRECISION NOT NULL, form TEXT NOT NULL, address TEXT NOT NULL,"
                        " submitted_at BIGINT NOT NULL, status TEXT NOT NULL, part TEXT, fingerprint TEXT,"
                        " client TEXT, aim_heading DOUBLE PRECISION NOT NULL, aim_pitch DOUBLE PRECISION NOT NULL,"
                        " aim_power DOUBLE PRECISION NOT NULL) ON COMMIT DELETE ROWS"));
        if (!made.ok())
            return rollback();
        mCopyTableMade = true;
    }
    std::string rows;
    rows.reserve(wanted.size() * 320);
    int seq = 0;
    for (const StoredScore* stored : wanted) {
        const NewScore& score = stored->score;
        FallIdentity aim = fallIdentityOf(score.push);
        rows += std::to_string(seq++);
        rows += '\t';
        appendCopyBytes(rows, score.name);
        rows += '\t';
        rows += std::to_string(score.score);
        for (double value : {score.push.heading, score.push.pitch, score.push.power}) {
            rows += '\t';
            rows += realText(value);
        }
        rows += '\t';
        appendCopyText(rows, score.form);
        rows += '\t';
        appendCopyText(rows, score.address);
        rows += '\t';
        rows += std::to_string(score.submittedAt);
        rows += '\t';
        appendCopyText(rows, stored->status);
        rows += '\t';
        appendCopyTextOrNull(rows, stored->part);
        rows += '\t';
        appendCopyTextOrNull(rows, stored->fingerprint);
        rows += '\t';
        appendCopyTextOrNull(rows, score.client);
        for (double value : {aim.heading, aim.pitch, aim.power}) {
            rows += '\t';
            rows += realText(value);
        }
        rows += '\n';
    }
    Result sent(copyIn("COPY copied_scores FROM STDIN", rows));
    if (!sent.ok())
        return rollback();
    // The table's figures lag behind a copy that is filling it, and the
    // planner would join each batch by scanning all of it: each form is
    // looked up in its index instead.
    Result plan(run("SET LOCAL enable_hashjoin = off; SET LOCAL enable_mergejoin = off"));
    if (!plan.ok())
        return rollback();
    // The verdicts first, to the copies already here that wait: what the
    // insert below adds carries its status already.
    Result judge(run("UPDATE scores SET status = c.status, part = c.part, fingerprint = c.fingerprint"
                     " FROM copied_scores c WHERE scores.form = c.form AND c.status IN ('verified', 'unverified')"
                     " AND scores.status IN ('pending', 'accepted')"));
    if (!judge.ok())
        return rollback();
    // What is here already (waiting for its verdict, or stored meanwhile by
    // another copy) stays as it is, and so does a fall stored here under
    // another form.
    Result inserted(run("INSERT INTO scores (name, score, heading, pitch, power, form, address, submitted_at, status,"
                        " part, fingerprint, client, aim_heading, aim_pitch, aim_power)"
                        " SELECT name, score, heading, pitch, power, form, address, submitted_at, status, part,"
                        " fingerprint, client, aim_heading, aim_pitch, aim_power FROM copied_scores ORDER BY seq"
                        " ON CONFLICT DO NOTHING"));
    if (!inserted.ok())
        return rollback();
    Result commit(run("COMMIT"));
    if (!commit.ok())
        return false;
    added += std::atoll(PQcmdTuples(inserted.handle));
    judged += std::atoll(PQcmdTuples(judge.handle));
    return true;
}

}  // namespace

std::unique_ptr<ScoreStore> makePostgresScoreStore(const std::string& conninfo, ScoreStore::Note note) {
    return std::unique_ptr<ScoreStore>(new PostgresScoreStore(conninfo, std::move(note)));
}
