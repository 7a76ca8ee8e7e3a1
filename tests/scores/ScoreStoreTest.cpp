// The two stores behind the score service, the SQLite file and PostgreSQL,
// against a real PostgreSQL server the tests start themselves: the same
// answers from either, migrations that run once, and services that share one
// database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "PostgresServer.h"
#include "ScoreStore.h"
#include "ServiceFixtures.h"
#include "ServiceProcess.h"
#include "scores/TopScores.h"

namespace {

// Flattens a list into one comparable string: the two counts, then verified entries in their
// stored order, then unverified ones. For example, one verified 300 and one unverified 200 give "2
// total, 1 verified; V[x]300 U[y]200". A mismatch then shows both lists whole in one failure
// message.
std::string listText(const ScoreList& list) {
    std::string text = std::to_string(list.total) + " total, " + std::to_string(list.verified) + " verified;";
    for (const ListedScore& entry : list.verifiedScores)
        text += " V[" + entry.name + "]" + std::to_string(entry.score);
    for (const ListedScore& entry : list.unverifiedScores)
        text += " U[" + entry.name + "]" + std::to_string(entry.score);
    return text;
}

// Runs the same story on a store and checks each answer; returns what it saw
// so the two stores can be compared whole.
std::string exercise(const std::string& database) {
    // Collects one letter per identity case and the list text before and after reopening, so the
    // SQLite and PostgreSQL runs can be compared as single strings.
    std::string seen;
    // The database string alone picks the backend; the second argument is passed as null
    // throughout this file.
    auto store = makeScoreStore(database, nullptr);
    std::string error;
    EXPECT_TRUE(store->open(error)) << error;

    // Names are bytes: Latin-1, and what a hostile form may leave in them.
    const std::string oddName("\xA0\xFFZ\x01'\\", 6);
    // The third to fifth arguments come back as the claimed push's heading, pitch and power, and
    // the last is the form, as the checks below show.
    NewScore anna = fall("Anna", 100, 0.1, 1e-300, -0.7, "aa01");
    NewScore odd = fall(oddName, 300, 3.14159265358979, 5.5e-17, 1.0, "aa02");
    // Cid and Dee share score and push but differ in name, so both are added; the name is part of
    // a fall's identity.
    NewScore cid = fall("Cid", 200, 1, 2, 3, "aa03");
    NewScore dee = fall("Dee", 200, 1, 2, 3, "aa04");
    int64_t idAnna = 0, idOdd = 0, idCid = 0, idDee = 0;
    // Each addPending writes the new row's id through its second argument.
    EXPECT_EQ(store->addPending(anna, idAnna), ScoreStore::Stored::Added);
    EXPECT_EQ(store->addPending(odd, idOdd), ScoreStore::Stored::Added);
    EXPECT_EQ(store->addPending(cid, idCid), ScoreStore::Stored::Added);
    EXPECT_EQ(store->addPending(dee, idDee), ScoreStore::Stored::Added);
    // Ids grow in insertion order; the claim checks below depend on Anna being the oldest.
    EXPECT_LT(idAnna, idOdd);

    // One fall is one entry, whatever form carries it and however its aim
    // was written, as long as the push it makes is the same; one form is one
    // entry.
    struct KnownCase {
        NewScore score;
        bool known;
    };
    // One full turn, 2π; headings a whole number of turns apart count as the same fall.
    const double turn = 6.283185307179586;
    // Every case except "Other" and the last oddName case differs from a stored score only in its
    // form or push. "Other" reuses the stored form aa02 and is known by form alone. Score 101 is
    // never known, because the score is part of the identity.
    const KnownCase cases[] = {
        {fall("Anna", 100, 0.1, 1e-300, -0.7, "ffff"), true},
        {fall("Anna", 100, 0.1, 1e-300, -0.69999999999999996, "fffe"), true},  // the same double
        {fall("Anna", 100, 0.1 + turn, 1e-300, -0.7, "fff1"), true},           // a turn on
        {fall("Anna", 100, 0.1 - 2 * turn, 1e-300, -0.7, "fff2"), true},       // two back
        {fall("Anna", 100, 0.1, 1e-300, -0.7000000000000001, "fffd"), true},   // the push takes both as 0
        {fall("Anna", 100, 0.1, 3e-300, 0.0, "fff3"), true},                   // a pitch below single precision
        {fall("Anna", 100, 0.1 + 1e-6, 1e-300, -0.7, "fff4"), false},          // another heading
        {fall("Anna", 100, 0.1, 0.01, -0.7, "fff5"), false},                   // another pitch
        {fall("Anna", 100, 0.1, 1e-300, 0.5, "fff6"), false},                  // another power
        {fall("Other", 1, 0, 0, 0, "aa02"), true},
        {fall(oddName, 300, 3.14159265358979, 5.5e-17, 1.0, "fffc"), true},
        {fall(oddName, 300, 3.14159265358979 - turn, 5.5e-17, 1.0, "fff7"), true},
        {fall("Anna", 101, 0.1, 1e-300, -0.7, "fffb"), false},
    };
    for (const KnownCase& known : cases) {
        // Starting at true shows that isKnown itself clears the flag when the lookup works, rather
        // than the flag staying at its initial value.
        bool failed = true;
        EXPECT_EQ(store->isKnown(known.score, failed), known.known) << known.score.form;
        EXPECT_FALSE(failed);
        // The second call records the answer, giving thirteen K or - letters in case order for the
        // cross-store comparison.
        seen += store->isKnown(known.score, failed) ? "K" : "-";
    }
    int64_t ignored = 0;
    // Both a repeat of Anna's fall under a new form and a new fall under Anna's form return Known
    // and store nothing, so the pending count below stays at four.
    EXPECT_EQ(store->addPending(fall("Anna", 100, 0.1, 1e-300, -0.7, "ffff"), ignored), ScoreStore::Stored::Known);
    EXPECT_EQ(store->addPending(fall("New", 5, 0, 0, 0, "aa01"), ignored), ScoreStore::Stored::Known);

    // Claims take the oldest waiting score no lease holds, push exact.
    EXPECT_EQ(store->countPending(), 4);
    PendingScore pending;
    bool failed = true;
    // The arguments are worker name, lease seconds, the output score and the error flag. The
    // oldest unleased pending score is handed out first.
    EXPECT_TRUE(store->claimPending("w1", 30, pending, failed));
    EXPECT_FALSE(failed);
    EXPECT_EQ(pending.id, idAnna);
    EXPECT_EQ(pending.score, 100u);
    EXPECT_EQ(pending.push.heading, 0.1);
    EXPECT_EQ(pending.push.pitch, 1e-300);
    EXPECT_EQ(pending.push.power, -0.7);
    EXPECT_TRUE(store->claimPending("w2", 30, pending, failed));
    EXPECT_EQ(pending.id, idOdd);
    EXPECT_EQ(pending.push.heading, 3.14159265358979);
    EXPECT_EQ(pending.push.pitch, 5.5e-17);
    EXPECT_TRUE(store->claimPending("w3", 30, pending, failed));
    EXPECT_EQ(pending.id, idCid);
    // One worker may hold several leases at once; w3 gets Dee after Cid.
    EXPECT_TRUE(store->claimPending("w3", 30, pending, failed));
    EXPECT_EQ(pending.id, idDee);
    // A false return with failed left false means "nothing to claim", not a database error.
    EXPECT_FALSE(store->claimPending("w4", 30, pending, failed)) << "every score is held";
    EXPECT_FALSE(failed);
    // A worker that stopped lets go; a lease that ran out is taken over.
    EXPECT_TRUE(store->releaseClaims("w1"));
    // A lease of zero seconds expires at once, so w5 can take Anna over straight after.
    EXPECT_TRUE(store->claimPending("w4", 0, pending, failed));
    EXPECT_EQ(pending.id, idAnna);
    EXPECT_TRUE(store->claimPending("w5", 30, pending, failed));
    EXPECT_EQ(pending.id, idAnna);
    // Anna is leased by w5 and the rest are still held, so w6 gets nothing.
    EXPECT_FALSE(store->claimPending("w6", 30, pending, failed));
    seen += " claims";

    // A verdict is given once; a later one does not overwrite it.
    EXPECT_TRUE(store->recordVerdict(idOdd, "head", "fp1", error)) << error;
    // This second verdict for the same score, with another fingerprint, is accepted but ignored;
    // the fp1 count below proves the first one stands.
    EXPECT_TRUE(store->recordVerdict(idOdd, "", "fp2", error)) << error;
    EXPECT_TRUE(store->recordVerdict(idCid, "", "fp1", error)) << error;
    EXPECT_TRUE(store->remove(idDee));
    // Only Anna is still waiting: odd and Cid have verdicts and Dee was removed.
    EXPECT_EQ(store->countPending(), 1);
    // Releasing w5 frees Anna, and she is the only claimable row, so w6 must get her.
    EXPECT_TRUE(store->releaseClaims("w5"));
    EXPECT_TRUE(store->claimPending("w6", 30, pending, failed));
    EXPECT_EQ(pending.id, idAnna) << "judged scores are never claimed";
    // Both stored verdicts carry fp1, so none counts as outside it, while both count against fp3.
    EXPECT_EQ(store->countVerdictsNotUnder("fp1"), 0);
    EXPECT_EQ(store->countVerdictsNotUnder("fp3"), 2);

    ScoreList list;
    // The limit applies to each section separately: with 2, the verified section holds one entry
    // and the unverified section two. Pending Anna is listed as unverified, below Cid by score,
    // and counted in the total of 3.
    EXPECT_TRUE(store->readList(2, list));
    EXPECT_EQ(listText(list), "3 total, 1 verified; V[" + oddName + "]300 U[Cid]200 U[Anna]100");
    seen += listText(list);
    // With a limit of 1, each section is cut to its top entry, but the totals still count every
    // listed score.
    EXPECT_TRUE(store->readList(1, list));
    EXPECT_EQ(listText(list), "3 total, 1 verified; V[" + oddName + "]300 U[Cid]200");

    // A missing setting reads as an empty string, and setSetting overwrites an existing key.
    EXPECT_EQ(store->setting("fingerprint"), "");
    EXPECT_TRUE(store->setSetting("fingerprint", "one"));
    EXPECT_TRUE(store->setSetting("fingerprint", "two"));
    EXPECT_EQ(store->setting("fingerprint"), "two");

    // Opened again, the migrations find nothing to do and everything stays.
    store.reset();
    auto again = makeScoreStore(database, nullptr);
    EXPECT_TRUE(again->open(error)) << error;
    EXPECT_TRUE(again->readList(2, list));
    seen += " / " + listText(list);
    EXPECT_EQ(again->setting("fingerprint"), "two");
    return seen;
}

}  // namespace

TEST(ScoreStoreTest, DatabaseNamesPickTheStore) {
    const std::pair<const char*, bool> cases[] = {
        {"scores.db", false},
        {"/var/lib/vortenhalsko/scores.db", false},
        {"./host=x", false},
        {"", false},
        {"=x", false},
        {"postgresql://scores@db.example.org/scores", true},
        {"postgres:///scores?host=/run/postgresql", true},
        {"host=/run/postgresql dbname=scores", true},
        {"dbname=scores", true},
        {"service=vortenhalsko", true},
    };
    for (auto [name, postgres] : cases)
        EXPECT_EQ(isPostgresDatabase(name), postgres) << name;
}

TEST(ScoreStoreTest, SqliteAndPostgresGiveTheSameAnswers) {
    // mkdtemp replaces the X's in place, so the array must be writable.
    char pattern[] = "/tmp/vk-store-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    std::string folder = pattern;
    std::string fromSqlite = exercise(folder + "/scores.db");
    // The SQLite folder is removed before the PostgreSQL run starts.
    std::system(("rm -rf '" + folder + "'").c_str());

    PostgresServer server;
    REQUIRE_POSTGRES(server);
    std::string fromPostgres = exercise(server.database("same_answers"));
    // Identity letters, claim results and lists before and after reopening must match character
    // for character.
    EXPECT_EQ(fromSqlite, fromPostgres);
}

// Concurrent opens must apply each of the five migrations exactly once, and a database marked with
// a later version must be refused.
TEST(ScoreStoreTest, PostgresMigrationsRunOnceAndANewerSchemaIsRefused) {
    PostgresServer server;
    REQUIRE_POSTGRES(server);
    std::string database = server.database("migrations");
    // Services starting together take turns; the schema is made once.
    std::vector<std::thread> starters;
    // Results are kept as ints rather than a vector of bools, whose packed bits would make writes
    // from different threads to neighbouring elements a data race.
    std::vector<std::string> errors(4);
    std::vector<int> opened(4, 0);
    for (int i = 0; i < 4; ++i)
        starters.emplace_back([&, i] { opened[i] = makeScoreStore(database, nullptr)->open(errors[i]); });
    for (std::thread& starter : starters)
        starter.join();
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(opened[i]) << errors[i];
    // Exactly five version rows, numbered up to 5, show that no migration ran twice despite the
    // four racing opens.
    EXPECT_EQ(server.query(database, "SELECT COUNT(*) || ' ' || MAX(version) FROM schema_version"), "5 5");

    // A version above any the store knows must make open fail with an error mentioning "newer".
    server.query(database, "INSERT INTO schema_version VALUES (99)");
    std::string error;
    EXPECT_FALSE(makeScoreStore(database, nullptr)->open(error));
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

// A database as a service of the previous schema (version 4) left it: the
// schema that version made, and what it stored, kept here as it was.
const char* const kSchemaFourDatabase =
    "CREATE TABLE scores (id BIGSERIAL PRIMARY KEY, name BYTEA NOT NULL, score BIGINT NOT NULL,"
    " heading DOUBLE PRECISION NOT NULL, pitch DOUBLE PRECISION NOT NULL, power DOUBLE PRECISION NOT NULL,"
    " form TEXT NOT NULL UNIQUE, address TEXT NOT NULL, submitted_at BIGINT NOT NULL,"
    " status TEXT NOT NULL DEFAULT 'pending', part TEXT, fingerprint TEXT);"
    "CREATE INDEX scores_by_rank ON scores(status, score DESC, id);"
    "CREATE UNIQUE INDEX scores_by_identity ON scores(name, score, heading, pitch, power)"
    " WHERE status <> 'duplicate';"
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "ALTER TABLE scores ADD COLUMN claimed_by TEXT;"
    "ALTER TABLE scores ADD COLUMN claimed_until BIGINT;"
    "CREATE INDEX scores_waiting ON scores(id) WHERE status IN ('pending', 'accepted');"
    "CREATE TABLE score_counts (status TEXT PRIMARY KEY, n BIGINT NOT NULL);"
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
    " WHERE status IN ('pending', 'accepted', 'unverified');"
    "CREATE TABLE submission_times (client TEXT NOT NULL, at DOUBLE PRECISION NOT NULL);"
    "CREATE INDEX submission_times_by_client ON submission_times(client, at);"
    "CREATE TABLE schema_version (version INTEGER NOT NULL);"
    "INSERT INTO schema_version VALUES (1), (2), (3), (4);"
    "INSERT INTO settings VALUES ('fingerprint', 'fp4');"
    // Two copies of one push, its heading a whole turn apart: the verified
    // one stays listed once the identity knows them for one fall.
    "INSERT INTO scores (name, score, heading, pitch, power, form, address, submitted_at, status, part, fingerprint)"
    " VALUES ('\\x416e6e61', 900, 0.5, 0.25, 0.125, 'f1', '192.0.2.1', 1700000001, 'unverified', NULL, 'fp4'),"
    " ('\\x416e6e61', 900, 6.783185307179586, 0.25, 0.125, 'f2', '192.0.2.1', 1700000002, 'verified',"
    " 'kroppa', 'fp4'),"
    " ('\\x426f', 700, 1, 0.5, 0.5, 'f3', '192.0.2.2', 1700000003, 'verified', 'paa', 'fp4'),"
    " ('\\x436964', 500, 2, 0.5, 0.5, 'f4', '192.0.2.3', 1700000004, 'pending', NULL, NULL);";

namespace {

// What both upgrade tests expect of the upgraded store: the old rows listed,
// the old settings kept, a copy of the set-aside push known as the same fall
// and a new fall taken.
void expectUpgradedListAndIdentity(ScoreStore& store, const char* fingerprint) {
    // Expects three listed scores with two verified, because the unverified copy of Anna's fall is
    // set aside as a duplicate. A third copy, a turn below the first, is Known, and a fresh fall
    // is Added.
    ScoreList list;
    ASSERT_TRUE(store.readList(10, list));
    EXPECT_EQ(listText(list), "3 total, 2 verified; V[Anna]900 V[Bo]700 U[Cid]500");
    EXPECT_EQ(store.setting("fingerprint"), fingerprint);
    int64_t id = 0;
    EXPECT_EQ(store.addPending(fall("Anna", 900, 0.5 - 6.283185307179586, 0.25, 0.125, "f5"), id),
              ScoreStore::Stored::Known);
    EXPECT_EQ(store.addPending(fall("Dee", 300, 0.1, 0.2, 0.3, "f6"), id), ScoreStore::Stored::Added);
}

}  // namespace

// A database of the previous schema is brought up to date in place by the
// first service that opens it: its scores, verdicts and settings stay, the
// counts agree with the rows, copies of one fall are set aside, and it
// takes new submissions and claims.
TEST(ScoreStoreTest, APostgresOfThePreviousSchemaIsUpgradedInPlace) {
    PostgresServer server;
    REQUIRE_POSTGRES(server);
    const std::string database = server.database("upgrade");
    // An empty result shows that the whole old schema and its rows loaded.
    ASSERT_EQ(server.query(database, kSchemaFourDatabase), "");
    // Before the upgrade, the old trigger-kept count table holds the two verified rows.
    ASSERT_EQ(server.query(database, "SELECT n FROM score_counts WHERE status = 'verified'"), "2");

    auto store = makeScoreStore(database, nullptr);
    std::string error;
    // Opening runs the upgrade from version 4 to 5 in place.
    ASSERT_TRUE(store->open(error)) << error;
    EXPECT_EQ(server.query(database, "SELECT MAX(version) FROM schema_version"), "5");
    // The old score_counts table no longer exists once upgraded.
    EXPECT_EQ(server.query(database, "SELECT to_regclass('score_counts') IS NULL"), "t");
    // f1 and f2 are one fall, their headings a turn apart; the verified f2 keeps its part, and f1
    // becomes a duplicate.
    EXPECT_EQ(server.query(database,
                           "SELECT string_agg(form || ':' || status || ':' || COALESCE(part, '-'), ' ' ORDER BY id)"
                           " FROM scores"),
              "f1:duplicate:- f2:verified:kroppa f3:verified:paa f4:pending:-");
    // The kept counts agree with the rows, kind by kind.
    EXPECT_EQ(server.query(database,
                           "SELECT COUNT(*) FROM (SELECT status, COALESCE(part, '') AS part,"
                           " COALESCE(fingerprint, '') AS fingerprint, COUNT(*) AS n FROM scores GROUP BY 1, 2, 3) r"
                           " FULL JOIN (SELECT status, part, fingerprint, SUM(n) AS n FROM score_tallies"
                           " GROUP BY 1, 2, 3 HAVING SUM(n) <> 0) t USING (status, part, fingerprint)"
                           " WHERE r.n IS DISTINCT FROM t.n"),
              "0");
    expectUpgradedListAndIdentity(*store, "fp4");
    PendingScore pending;
    bool failed = false;
    // With the target fingerprint set to fp4 and passed to the claim, the old pending row f4
    // (score 500) is the one handed out.
    ASSERT_TRUE(store->setSetting("target_fingerprint", "fp4"));
    ASSERT_TRUE(store->claimPending("upgrade-test", 30, pending, failed, "fp4")) << failed;
    EXPECT_EQ(pending.score, 500u);

    // Opened again, nothing is migrated twice.
    ASSERT_TRUE(makeScoreStore(database, nullptr)->open(error)) << error;
    EXPECT_EQ(server.query(database, "SELECT COUNT(*) FROM schema_version"), "5");
    // Five rows: the four old ones plus Dee; the Known copy was not stored.
    EXPECT_EQ(server.query(database, "SELECT COUNT(*) FROM scores"), "5");
}

// An SQLite file as a service of the previous schema (version 5) left it.
const char* const kSchemaFiveFile =
    "CREATE TABLE scores (id INTEGER PRIMARY KEY, name BLOB NOT NULL, score INTEGER NOT NULL,"
    " heading REAL NOT NULL, pitch REAL NOT NULL, power REAL NOT NULL, form TEXT NOT NULL UNIQUE,"
    " address TEXT NOT NULL, submitted_at INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'pending',"
    " part TEXT, fingerprint TEXT);"
    "CREATE INDEX scores_by_rank ON scores(status, score DESC, id);"
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE UNIQUE INDEX scores_by_identity ON scores(name, score, heading, pitch, power)"
    " WHERE status <> 'duplicate';"
    "ALTER TABLE scores ADD COLUMN claimed_by TEXT;"
    "ALTER TABLE scores ADD COLUMN claimed_until INTEGER;"
    "CREATE INDEX scores_waiting ON scores(id) WHERE status IN ('pending', 'accepted');"
    "CREATE TABLE score_counts (status TEXT PRIMARY KEY, n INTEGER NOT NULL);"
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
    "CREATE TABLE submission_times (client TEXT NOT NULL, at REAL NOT NULL);"
    "CREATE INDEX submission_times_by_client ON submission_times(client, at);"
    "INSERT INTO settings VALUES ('fingerprint', 'fp5');"
    "INSERT INTO scores (name, score, heading, pitch, power, form, address, submitted_at, status, part, fingerprint)"
    " VALUES (X'416e6e61', 900, 0.5, 0.25, 0.125, 'f1', '192.0.2.1', 1700000001, 'unverified', NULL, 'fp5'),"
    " (X'416e6e61', 900, 6.783185307179586, 0.25, 0.125, 'f2', '192.0.2.1', 1700000002, 'verified', 'kroppa',"
    " 'fp5'),"
    " (X'426f', 700, 1, 0.5, 0.5, 'f3', '192.0.2.2', 1700000003, 'verified', 'paa', 'fp5'),"
    " (X'436964', 500, 2, 0.5, 0.5, 'f4', '192.0.2.3', 1700000004, 'pending', NULL, NULL);"
    "PRAGMA user_version = 5;";

// The same for an SQLite file of the previous schema.
TEST(ScoreStoreTest, AnSqliteFileOfThePreviousSchemaIsUpgradedInPlace) {
    char pattern[] = "/tmp/vk-upgrade-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string folder = pattern;
    const std::string file = folder + "/scores.db";
    // Opens the file afresh for each query and returns the first column of the first row. An empty
    // string means no row or a NULL, and a failed prepare yields the text "<error: ...>".
    auto query = [&](const std::string& sql) {
        sqlite3* db = nullptr;
        std::string value;
        if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
                value = std::string("<error: ") + sqlite3_errmsg(db) + ">";
            else if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
                value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            sqlite3_finalize(statement);
        }
        // Called even when the open failed, since sqlite3_open can still hand back a handle that
        // must be closed.
        sqlite3_close(db);
        return value;
    };
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, kSchemaFiveFile, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    auto store = makeScoreStore(file, nullptr);
    std::string error;
    ASSERT_TRUE(store->open(error)) << error;
    // The upgrade raises user_version from 5 to 6.
    EXPECT_EQ(query("PRAGMA user_version"), "6");
    EXPECT_EQ(query("SELECT COUNT(*) FROM sqlite_master WHERE name = 'score_counts'"), "0");
    EXPECT_EQ(query("SELECT group_concat(form || ':' || status || ':' || COALESCE(part, '-'), ' ')"
                    " FROM (SELECT * FROM scores ORDER BY id)"),
              "f1:duplicate:- f2:verified:kroppa f3:verified:paa f4:pending:-");
    // The same tally check as for PostgreSQL, with SQLite's null-safe IS NOT in place of IS
    // DISTINCT FROM.
    EXPECT_EQ(query("SELECT COUNT(*) FROM (SELECT status, COALESCE(part, '') AS part,"
                    " COALESCE(fingerprint, '') AS fingerprint, COUNT(*) AS n FROM scores GROUP BY 1, 2, 3) r"
                    " FULL JOIN (SELECT status, part, fingerprint, SUM(n) AS n FROM score_tallies"
                    " GROUP BY 1, 2, 3 HAVING SUM(n) <> 0) t USING (status, part, fingerprint)"
                    " WHERE r.n IS NOT t.n"),
              "0");
    expectUpgradedListAndIdentity(*store, "fp5");
    // Closed before reopening, so the second open meets the upgraded file and must change nothing.
    store.reset();
    ASSERT_TRUE(makeScoreStore(file, nullptr)->open(error)) << error;
    // The four old rows plus Dee; nothing was copied or migrated twice.
    EXPECT_EQ(query("SELECT COUNT(*) FROM scores"), "5");
    std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(ScoreStoreTest, ServicesSharingPostgresListWhatEitherTook) {
    PostgresServer server;
    REQUIRE_POSTGRES(server);
    ServiceOptions options;
    options.dataArchive.clear();
    options.log = false;
    // This service is built before options.database is set, so it runs on the default store and
    // serves as the reference for the two that share PostgreSQL.
    RealService onSqlite(options, "");
    options.database = server.database("shared");
    RealService first(options, "");
    RealService second(options, "");

    // Returns "status body", or "no answer" when the request got no reply, so a dead service shows
    // up in the comparison.
    auto get = [](const RealService& service, const std::string& target) {
        httplib::Client client("127.0.0.1", service.port());
        auto result = client.Get(target.c_str());
        return result ? std::to_string(result->status) + " " + result->body : std::string("no answer");
    };
    const Score falls[] = {Score("Anna", 120, 10, 20, 0.5), Score("Bo\xE9", 340, -3, 7, 0.9),
                           Score("Cid", 120, 1, 1, 1)};
    // Submissions alternate between the two shared front ends; each answer must equal the SQLite
    // reference for the same request.
    for (size_t i = 0; i < 3; ++i) {
        std::string target = "/scores?op=submit&value=" + webForm(falls[i]);
        std::string expected = get(onSqlite, target);
        EXPECT_EQ(get(i % 2 ? second : first, target), expected);
    }
    // The same fall through the other front end is already there.
    std::string again = "/scores?op=submit&value=" + webForm(falls[0]);
    // Anna's fall was taken by the first front end, yet the second already reports it as known.
    EXPECT_EQ(get(second, again), get(onSqlite, again));
    EXPECT_NE(get(second, again).find("already in the world list"), std::string::npos);

    // What another front end took shows within a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::string list = get(onSqlite, "/scores?op=getscores");
    // Three scores, none verified: these services check no falls here, so every submission stays
    // unverified.
    EXPECT_NE(list.find("World list: 3 scores, 0 verified."), std::string::npos) << list;
    EXPECT_EQ(get(first, "/scores?op=getscores"), list);
    EXPECT_EQ(get(second, "/scores?op=getscores"), list);
}

namespace {

struct Reply {
    // -1 marks a request that got no reply at all.
    int status = -1;
    std::string body;
};

Reply fetch(const RealService& service, const std::string& target) {
    httplib::Client client("127.0.0.1", service.port());
    // A 20-second read timeout, so slow answers are measured instead of being cut off early.
    client.set_read_timeout(20, 0);
    auto result = client.Get(target.c_str());
    return result ? Reply{result->status, result->body} : Reply{};
}

}  // namespace

TEST(ScoreStoreTest, RateLimitHoldsAcrossFrontEndsSharingPostgres) {
    PostgresServer server;
    REQUIRE_POSTGRES(server);
    ServiceOptions options;
    options.dataArchive.clear();
    options.log = false;
    // Four submissions per minute; every request comes from the same local address, so all six
    // count against one limit.
    options.submissionsPerMinute = 4;
    options.database = server.database("rate");
    RealService first(options, "");
    RealService second(options, "");

    std::vector<int> statuses;
    // Odd i goes to the first front end and even i to the second, so the limit holds only if both
    // count in the shared database.
    for (uint32_t i = 1; i <= 6; ++i)
        statuses.push_back(
            fetch(i % 2 ? first : second, "/scores?op=submit&value=" + webForm(Score("Rae", i, 0.5, 0.5, 0.5))).status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 429, 429}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Only the four accepted submissions were stored.
    EXPECT_NE(fetch(first, "/scores?op=getscores").body.find("World list: 4 scores"), std::string::npos);
}

// Submissions stored as a group (one commit for all) are judged as one by
// one: in their order for one client, each seeing those before it. A group
// that cannot be stored whole stores nothing and says so for every one of
// them, so none is acknowledged that is not stored.
TEST(ScoreStoreTest, APostgresGroupOfSubmissionsIsAllOrNothing) {
    PostgresServer server;
    REQUIRE_POSTGRES(server);
    const std::string database = server.database("grouped");
    auto store = makeScoreStore(database, nullptr);
    std::string error;
    ASSERT_TRUE(store->open(error)) << error;
    using Submitted = ScoreStore::Submitted;
    // Each group entry points into the caller's vector, which must stay alive and unresized until
    // submitGroup returns; the outcomes are read back in group order.
    auto submitAll = [&](std::vector<NewScore>& scores) {
        std::vector<ScoreStore::GroupedSubmission> group(scores.size());
        for (size_t i = 0; i < scores.size(); ++i) {
            group[i].score = &scores[i];
            group[i].limits.perMinute = 3;
        }
        store->submitGroup(group);
        std::vector<Submitted> outcomes;
        for (const auto& one : group)
            outcomes.push_back(one.outcome);
        return outcomes;
    };
    // The heading scales with the points so each point value is its own fall, and the form is the
    // name plus the points, such as "Z3".
    auto scoreOf = [](const std::string& name, uint32_t points, const std::string& client) {
        NewScore score = fall(name, points, 0.1 * points, 0.2, 0.3, name + std::to_string(points));
        score.client = client;
        return score;
    };

    // One stored value the database refuses (not UTF-8) spoils the group.
    std::vector<NewScore> spoilt{scoreOf("A", 1, "c1"), scoreOf("B", 2, "c2"), scoreOf("C", 3, "c3")};
    // PostgreSQL rejects this non-UTF-8 text, which must roll back the whole group.
    spoilt[1].address = "\xff";
    EXPECT_EQ(submitAll(spoilt), (std::vector<Submitted>(3, Submitted::Failed)));
    EXPECT_EQ(server.query(database, "SELECT COUNT(*) FROM scores"), "0");
    // The rate-limit records are rolled back with the scores, so failed submissions do not use up
    // a client's allowance.
    EXPECT_EQ(server.query(database, "SELECT COUNT(*) FROM submission_times"), "0");

    // Clients interleaved: each one's own order holds for its limit of 3, a
    // copy of a fall earlier in the group is known.
    std::vector<NewScore> mixed{scoreOf("Z", 1, "zed"), scoreOf("A", 1, "amy"), scoreOf("Z", 2, "zed"),
                                scoreOf("Z", 3, "zed"), scoreOf("A", 1, "amy"), scoreOf("Z", 4, "zed")};
    // Entry 4 repeats amy's first fall under a new form, so it is Known. Entry 5 is zed's fourth
    // in the group, past the limit of 3, so it is Limited.
    mixed[4].form = "another form";
    EXPECT_EQ(submitAll(mixed), (std::vector<Submitted>{Submitted::Added, Submitted::Added, Submitted::Added,
                                                        Submitted::Added, Submitted::Known, Submitted::Limited}));
    // Ids put A1 before Z1 although Z1 came first in the group, so only each client's own order is
    // kept.
    EXPECT_EQ(server.query(database, "SELECT string_agg(form, ' ' ORDER BY id) FROM scores"), "A1 Z1 Z2 Z3");
}

TEST(ScoreStoreTest, FrontEndsSayBusyWhileTheDatabaseIsAwayAndRecover) {
    PostgresServer server;
    REQUIRE_POSTGRES(server);
    ServiceOptions options;
    options.dataArchive.clear();
    options.log = false;
    options.database = server.database("away");
    RealService service(options, "");
    auto submit = [&](uint32_t points) {
        return fetch(service, "/scores?op=submit&value=" + webForm(Score("Away", points, 0.1, 0.2, 0.3)));
    };
    ASSERT_EQ(submit(10).status, 200);
    std::string before = fetch(service, "/scores?op=getscores").body;
    ASSERT_NE(before.find("World list: 1 scores"), std::string::npos) << before;

    // With the database down, a submission gets 503 and the "busy" text.
    server.stop();
    Reply refused = submit(11);
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find("busy; please try again later"), std::string::npos) << refused.body;
    // The list in memory still stands.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The list is still served from memory, unchanged, after its usual refresh interval.
    EXPECT_EQ(fetch(service, "/scores?op=getscores").body, before);

    ASSERT_TRUE(server.start());
    // The same service, not restarted, stores again once the database is back.
    EXPECT_EQ(submit(12).status, 200) << "the front end reconnects by itself";
    // Score 11 is Added rather than Known, proving the refused attempt left nothing behind.
    EXPECT_EQ(submit(11).status, 200) << "the refused score was not half stored";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::string after = fetch(service, "/scores?op=getscores").body;
    EXPECT_NE(after.find("World list: 3 scores"), std::string::npos) << after;
}

TEST(ScoreStoreTest, CopyDbMovesEverythingUpAndBackAndRunsTwiceWithoutCopies) {
    PostgresServer server;
    REQUIRE_POSTGRES(server);
    char pattern[] = "/tmp/vk-copy-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string folder = pattern;
    const std::string file = folder + "/scores.db";
    const std::string postgres = server.database("copy");
    int64_t idA = 0, idB = 0, idC = 0;
    {
        auto sqlite = makeScoreStore(file, nullptr);
        std::string error;
        ASSERT_TRUE(sqlite->open(error)) << error;
        ASSERT_EQ(sqlite->addPending(fall("A\xE9", 30, 0.1, 0.2, 0.3, "c1"), idA), ScoreStore::Stored::Added);
        ASSERT_EQ(sqlite->addPending(fall("B", 20, 0.4, 0.5, 0.6, "c2"), idB), ScoreStore::Stored::Added);
        // What COPY's text format reads as escapes, field and row ends.
        NewScore escapes = fall("C\\\t\n\r", 10, 0.7, 0.8, 0.9, "c\\3\t");
        escapes.client = "\\N";
        ASSERT_EQ(sqlite->addPending(escapes, idC), ScoreStore::Stored::Added);
        // Only A gets a part, making it the one verified score.
        ASSERT_TRUE(sqlite->recordVerdict(idA, "head", "fp", error));
        ASSERT_TRUE(sqlite->setSetting("fingerprint", "fp"));
    }
    // readlink does not write a terminator; the zeroed buffer and size minus one keep the path
    // terminated.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The service binary is expected beside the running test binary.
    std::string program = std::string(self).substr(0, std::string(self).rfind('/')) + "/vortenhalsko-scored";
    auto copy = [&](const std::string& from, const std::string& to) {
        std::string log = folder + "/copy.log";
        // stderr goes to a log that is returned for the checks below; a non-zero exit fails with
        // the log as its message.
        int status = std::system(("'" + program + "' --copy-db '" + from + "' '" + to + "' 2>'" + log + "'").c_str());
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(status, 0) << text;
        return text;
    };
    EXPECT_NE(copy(file, postgres).find("3 scores read, 3 copied, 0 already there"), std::string::npos);
    // The second run finds all three rows already there and copies nothing.
    EXPECT_NE(copy(file, postgres).find("3 scores read, 0 copied, 3 already there, 0 of those given"),
              std::string::npos);
    EXPECT_EQ(server.query(postgres, "SELECT COUNT(*) FROM scores"), "3");

    // A verdict given since reaches the copy that still waits for it.
    {
        auto sqlite = makeScoreStore(file, nullptr);
        std::string error;
        ASSERT_TRUE(sqlite->open(error));
        // An empty part gives B an unverified verdict, in the source file only.
        ASSERT_TRUE(sqlite->recordVerdict(idB, "", "fp", error));
    }
    // The third run gives that verdict to the copy still waiting for one.
    EXPECT_NE(copy(file, postgres).find("1 of those given their verdict"), std::string::npos);

    // And back into a new file: the same list, the same fingerprint.
    const std::string back = folder + "/back.db";
    // Copying back the other way, from PostgreSQL into a fresh file.
    EXPECT_NE(copy(postgres, back).find("3 copied"), std::string::npos);
    ScoreList original, copied;
    std::string error;
    auto from = makeScoreStore(file, nullptr);
    auto to = makeScoreStore(back, nullptr);
    ASSERT_TRUE(from->open(error) && to->open(error)) << error;
    ASSERT_TRUE(from->readList(10, original) && to->readList(10, copied));
    EXPECT_EQ(listText(copied), listText(original));
    // A verified, B unverified, and C still pending but listed as unverified, with every escape
    // byte intact.
    EXPECT_EQ(listText(copied), "3 total, 1 verified; V[A\xE9]30 U[B]20 U[C\\\t\n\r]10");
    std::vector<StoredScore> stored;
    ASSERT_TRUE(to->readScores(0, 10, stored));
    ASSERT_EQ(stored.size(), 3u);
    // Entry 2 is C, whose form and backslash-N client must round-trip unchanged.
    EXPECT_EQ(stored[2].score.form, "c\\3\t");
    EXPECT_EQ(stored[2].score.client, "\\N");
    EXPECT_EQ(to->setting("fingerprint"), "fp");
    // Only C is still waiting for a verdict after the copy back.
    EXPECT_EQ(to->countPending(), 1);
    std::system(("rm -rf '" + folder + "'").c_str());
}

namespace {

// Elapsed seconds on the steady clock, which wall-clock changes cannot move.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// A database that stops answering (its processes frozen, as on a stalled
// machine) while submissions arrive slows neither the list nor the other
// requests: the list in memory is served at once throughout, submissions are
// refused with "busy" within the time-out, readiness turns off, and all is
// well once it answers.
TEST(ScoreStoreTest, AStalledPostgresDoesNotSlowTheList) {
    PostgresServer server;
    REQUIRE_POSTGRES(server);
    ServiceOptions options;
    options.dataArchive.clear();
    options.log = false;
    options.role = ServiceRole::Web;
    options.submissionsPerMinute = 1000;
    // A one-second database time-out, so frozen calls are given up well within the three seconds
    // checked below.
    options.databaseMilliseconds = 1000;
    options.connectionsPerSecond = 100000;  // every request here is a new connection from one address
    options.database = server.database("stalled");
    RealService service(options, "");
    auto submit = [&](uint32_t points) {
        return fetch(service, "/scores?op=submit&value=" + webForm(Score("Stall", points, 0.1, 0.2, 0.3)));
    };
    for (uint32_t points = 1; points <= 3; ++points)
        ASSERT_EQ(submit(points).status, 200);
    const std::string before = fetch(service, "/scores?op=getscores").body;
    ASSERT_NE(before.find("World list: 3 scores"), std::string::npos) << before;

    // Freezes the server, which then stops answering without closing its connections.
    server.pause();
    std::atomic<bool> submitting{true};
    std::mutex mutex;
    std::vector<std::pair<int, double>> refused;  // status and seconds taken
    std::vector<std::thread> submitters;
    // Four threads keep submitting new falls (point values 100 + 1000·c + i) until the flag
    // clears, recording each reply's status and duration under the mutex.
    for (int c = 0; c < 4; ++c) {
        submitters.emplace_back([&, c] {
            for (uint32_t i = 0; submitting; ++i) {
                auto start = std::chrono::steady_clock::now();
                Reply reply = submit(100 + 1000 * c + i);
                std::lock_guard<std::mutex> guard(mutex);
                refused.push_back({reply.status, secondsSince(start)});
            }
        });
    }
    double worst = 0;
    // A hundred list requests 25 ms apart; the slowest is kept and must stay under a quarter
    // second.
    for (int i = 0; i < 100; ++i) {
        auto start = std::chrono::steady_clock::now();
        Reply list = fetch(service, "/scores?op=getscores");
        worst = std::max(worst, secondsSince(start));
        EXPECT_EQ(list.status, 200);
        EXPECT_EQ(list.body, before);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // A balancer should send players elsewhere meanwhile: the front end
    // says it is not ready, though it goes on serving the list it has.
    bool unready = false;
    // Polls /readyz for up to five seconds until it reports 503.
    for (int i = 0; i < 50 && !unready; ++i) {
        unready = fetch(service, "/readyz").status == 503;
        if (!unready)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(unready) << "ready with the database stopped";
    // The submitters are stopped before the server resumes, so every recorded reply came while it
    // was frozen.
    submitting = false;
    for (std::thread& submitter : submitters)
        submitter.join();
    server.resume();
    bool ready = false;
    // Polls for up to ten seconds for readiness to return.
    for (int i = 0; i < 100 && !ready; ++i) {
        ready = fetch(service, "/readyz").status == 200;
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ready) << "not ready again once the database answers";

    EXPECT_LT(worst, 0.25) << "a list request waited for the stopped database";
    ASSERT_FALSE(refused.empty());
    // Every reply during the stall must be 503, and each must come back in under three seconds,
    // the one-second time-out plus a margin.
    for (auto [status, seconds] : refused) {
        EXPECT_EQ(status, 503);
        EXPECT_LT(seconds, 3.0) << "a submission waited past its time-out";
    }
    // Back: the pool connects again by itself.
    Reply again{};
    // Retries for up to ten seconds while the pool reconnects.
    for (int i = 0; i < 50 && again.status != 200; ++i) {
        again = submit(50);
        if (again.status != 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(again.status, 200) << again.body;
    // The list puts a score on its own line followed by its name, so this finds the new 50-point
    // entry for Stall.
    EXPECT_NE(fetch(service, "/scores?op=getscores").body.find("\n50\nname\nStall\n"), std::string::npos);
}

// A verify-only service (its falls checked by a worker process) whose
// database stops answering says it is not ready within a few seconds, though
// its look for falls is still waiting for the database, and ready again once
// the database answers.
TEST(ScoreStoreTest, AVerifierIsNotReadyWhileItsPostgresIsStopped) {
    PostgresServer server;
    REQUIRE_POSTGRES(server);
    const std::string archive = programDir() + "/vortenhalsko.dat";
    if (access(archive.c_str(), R_OK) != 0)
        GTEST_SKIP() << "no data archive beside the tests";
    char pattern[] = "/tmp/vk-verify-stall-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string folder = pattern;
    const int port = freePort();
    const std::string database = server.database("stall");
    // The child sends stderr to a log file and replaces itself with the service in the verify
    // role, with one worker and readiness served on the metrics port.
    pid_t pid = fork();
    if (pid == 0) {
        int log = open((folder + "/scored.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, 2);
        std::string program = programDir() + "/vortenhalsko-scored";
        std::string portText = std::to_string(port);
        execl(program.c_str(), program.c_str(), "--role", "verify", "--verify-workers", "1", "--metrics-port",
              portText.c_str(), "--db", database.c_str(), "--data", archive.c_str(), static_cast<char*>(nullptr));
        // Runs only if execl failed; _exit leaves the child without running the parent's cleanup
        // or test code.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Returns 0 when no answer arrives within the two-second read timeout.
    auto readiness = [&] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(2, 0);
        auto result = client.Get("/readyz");
        return result ? result->status : 0;
    };
    // Tries 150 times, 100 ms apart plus each request's own time, about 15 seconds or more.
    auto waitFor = [&](int status) {
        for (int i = 0; i < 150; ++i) {
            if (readiness() == status)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    EXPECT_TRUE(waitFor(200)) << "never ready";
    server.pause();
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFor(503)) << "ready with the database stopped";
    // Sooner than its time-out (3 s) would end the waiting look.
    EXPECT_LT(secondsSince(stopped), 3.0);
    server.resume();
    EXPECT_TRUE(waitFor(200)) << "not ready again once the database answers";
    // SIGTERM must bring a clean exit with status 0; the log is shown otherwise.
    kill(pid, SIGTERM);
    int status = -1;
    waitpid(pid, &status, 0);
    std::ifstream in(folder + "/scored.log");
    std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    std::system(("rm -rf '" + folder + "'").c_str());
}

// The first list of a service just started is waited for: a burst of
// concurrent list requests at start gets the list, never "busy".
TEST(ScoreStoreTest, ConcurrentFirstRequestsWaitForTheFirstList) {
    PostgresServer server;
    REQUIRE_POSTGRES(server);
    const std::string database = server.database("first");
    {
        auto store = makeScoreStore(database, nullptr);
        std::string error;
        ASSERT_TRUE(store->open(error)) << error;
        int64_t id = 0;
        for (uint32_t i = 1; i <= 50; ++i)
            ASSERT_EQ(
                store->addPending(fall("F" + std::to_string(i), i, 0.1 * i, 0.2, 0.3, "f" + std::to_string(i)), id),
                ScoreStore::Stored::Added);
    }
    // Three fresh services on the same database, each hit at start by 32 concurrent list requests.
    for (int restart = 0; restart < 3; ++restart) {
        ServiceOptions options;
        options.dataArchive.clear();
        options.log = false;
        options.role = ServiceRole::Web;
        options.database = database;
        RealService service(options, "");
        std::vector<std::thread> clients;
        std::vector<Reply> replies(32);
        for (size_t c = 0; c < replies.size(); ++c)
            clients.emplace_back([&, c] { replies[c] = fetch(service, "/scores?op=getscores"); });
        for (std::thread& client : clients)
            client.join();
        for (const Reply& reply : replies) {
            EXPECT_EQ(reply.status, 200) << reply.body;
            EXPECT_NE(reply.body.find("World list: 50 scores"), std::string::npos);
        }
        // Once every request has its answer, the service reports its list as ready.
        EXPECT_TRUE(service.service().listReady());
    }
}

// A copy cut short by a database restart is finished by running it again:
// every row ends up in the copy once, and a run after that writes nothing.
TEST(ScoreStoreTest, CopyDbInterruptedByARestartResumesWithEveryRowOnce) {
    PostgresServer server;
    REQUIRE_POSTGRES(server);
    char pattern[] = "/tmp/vk-copy-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    const std::string folder = pattern;
    const std::string file = folder + "/scores.db";
    const std::string postgres = server.database("resume");
    constexpr int kRows = 150000;
    {
        auto sqlite = makeScoreStore(file, nullptr);
        std::string error;
        ASSERT_TRUE(sqlite->open(error)) << error;
        std::vector<StoredScore> batch;
        int64_t added = 0, judged = 0;
        // Every third row, starting at 0, is verified with part "head"; the rest are unverified.
        // Headings cycle every 5000 rows, and the names keep every row distinct.
        for (int i = 0; i < kRows; ++i) {
            StoredScore stored;
            stored.score = fall("R" + std::to_string(i), static_cast<uint32_t>(1 + i % 9000), 0.001 * (i % 5000), 0.3,
                                0.5, "r" + std::to_string(i));
            stored.status = i % 3 ? "unverified" : "verified";
            stored.part = i % 3 ? "" : "head";
            batch.push_back(stored);
            if (batch.size() == 5000) {
                // Writes in batches of 5000; the added and judged counts accumulate across calls.
                ASSERT_TRUE(sqlite->copyScores(batch, added, judged));
                batch.clear();
            }
        }
        ASSERT_EQ(added, kRows);
    }
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string program = std::string(self).substr(0, std::string(self).rfind('/')) + "/vortenhalsko-scored";
    // Appends with 2>> so every run's output lands in one log.
    const std::string command =
        "'" + program + "' --copy-db '" + file + "' '" + postgres + "' 2>>'" + folder + "/copy.log'";
    // The server restarts while the copy runs.
    std::thread copying([&] { std::system(command.c_str()); });
    std::string copied = "0";
    // Polls every 5 ms until the copy has written some rows; an empty result or one starting with
    // '<' is not a count yet.
    for (int i = 0; i < 2000 && (copied == "0" || copied.empty() || copied[0] == '<'); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        copied = server.query(postgres, "SELECT COUNT(*) FROM scores");
    }
    // Stopping the server mid-copy makes the running copy fail; the thread is joined before
    // restarting.
    server.stop();
    copying.join();
    ASSERT_TRUE(server.start());
    long before = std::atol(server.query(postgres, "SELECT COUNT(*) FROM scores").c_str());
    // Fails if the copy had already finished before the stop.
    EXPECT_LT(before, kRows) << "the restart came too late to cut the copy short";

    // Rerunning completes the copy with no repeats: the count and the distinct forms both equal
    // kRows.
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(server.query(postgres, "SELECT COUNT(*) || ' ' || COUNT(DISTINCT form) FROM scores"),
              std::to_string(kRows) + " " + std::to_string(kRows));
    // (150000 + 2) / 3 = 50000, the number of rows with i divisible by 3.
    EXPECT_EQ(server.query(postgres, "SELECT COUNT(*) FROM scores WHERE status = 'verified'"),
              std::to_string((kRows + 2) / 3));
    // The log is cleared so that only the last run's report is searched.
    std::remove((folder + "/copy.log").c_str());
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(folder + "/copy.log");
    std::string log((std::istreambuf_iterator<char>(in)), {});
    // A run after the finished copy reads every row and writes none.
    EXPECT_NE(log.find(std::to_string(kRows) + " scores read, 0 copied"), std::string::npos) << log;
    std::system(("rm -rf '" + folder + "'").c_str());
}
