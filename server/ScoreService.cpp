#include "ScoreService.h"

#include "FallVerifier.h"
#include "HttpFront.h"
#include "base/Bytes.h"
#include "model/Model.h"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kFormDigits = 148;
constexpr size_t kFormBytes = 74;
constexpr const char* kLocationPath = "/score0101.txt";
constexpr const char* kServicePath = "/scores";
// The rendered list is reused for this long unless a score arrives or is
// checked meanwhile; entries changed by other means show after it.
constexpr auto kListCacheLifetime = std::chrono::seconds(10);
// Statuses listed as unverified: waiting for a check (also from before checks
// existed) or checked and not reproduced.
constexpr const char* kUnverifiedStatuses = "('pending', 'accepted', 'unverified')";


int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Printable ASCII and the printable half of Latin-1.
bool isNameCharacter(unsigned char c)
{
    return (c >= 0x20 && c < 0x7F) || c >= 0xA0;
}

// Control characters would break the line format of the answers.
std::string withoutControlCharacters(const std::string& text)
{
    std::string clean;
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7F)
            clean += static_cast<char>(c);
    return clean;
}

std::string printableForLog(const std::string& text, size_t limit)
{
    std::string clean;
    for (unsigned char c : text.substr(0, limit))
        clean += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    if (text.size() > limit)
        clean += "...";
    return clean;
}

int64_t unixNow()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// One statement, finalized on scope exit.
struct Statement {
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &handle, nullptr); }
    ~Statement() { sqlite3_finalize(handle); }
    sqlite3_stmt* handle = nullptr;
};

} // namespace

std::string checkWebForm(const std::string& hex, SubmittedScore& result)
{
    if (hex.size() != kFormDigits)
        return "Score rejected: the score form has the wrong length.";
    uint8_t form[kFormBytes];
    for (size_t i = 0; i < kFormBytes; ++i) {
        int high = hexValue(hex[2 * i]);
        int low = hexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return "Score rejected: the score form is not hexadecimal.";
        form[i] = static_cast<uint8_t>(high << 4 | low);
    }
    if (form[0] != 0x01 || form[1] != 0x01)
        return "Score rejected: unknown score form version.";
    uint32_t hash = 0;
    for (size_t i = 0; i < 70; ++i)
        hash = (hash * 137447u + form[i]) & 0x0FFFFFFFu;
    if (hash != readLe32(form + 70))
        return "Score rejected: the score form is damaged.";

    const uint8_t* name = form + 2;
    const void* end = std::memchr(name, 0, 32);
    if (!end || end == name)
        return "Score rejected: the name is missing or too long.";
    size_t nameLength = static_cast<const uint8_t*>(end) - name;
    for (size_t i = 0; i < nameLength; ++i)
        if (!isNameCharacter(name[i]))
            return "Score rejected: the name holds characters that are not allowed.";

    uint32_t score = readLe32(form + 34);
    double heading = readLeDouble(form + 38);
    double pitch = readLeDouble(form + 46);
    double power = readLeDouble(form + 54);
    double check = readLeDouble(form + 62);
    if (score == 0)
        return "Score rejected: a score of 0 cannot be entered.";
    // The push brings any finite aim into range itself (heading wrapped,
    // pitch and power limited), so such a form describes a real fall; only
    // values no aim can hold are refused.
    if (!std::isfinite(heading) || !std::isfinite(pitch) || !std::isfinite(power))
        return "Score rejected: the push is out of range.";
    // The client works in 80-bit extended precision; a small relative margin
    // lets clients on machines without it take part.
    long double expected = (static_cast<long double>(heading) + 1.0L) *
                           (static_cast<long double>(pitch) + 5.0L) *
                           (static_cast<long double>(power) + 1.0L) /
                           static_cast<long double>(static_cast<uint32_t>(score + 10u));
    double expectedCheck = static_cast<double>(expected);
    // A heading of -1 or a score whose divisor wraps to 0 makes the expected
    // value 0/0 or x/0: no check value can match it, and a NaN would make the
    // comparison below pass whatever was sent.
    if (!std::isfinite(expectedCheck) || !std::isfinite(check) ||
        std::fabs(check - expectedCheck) > 1e-12 * std::fabs(expectedCheck) + 1e-300)
        return "Score rejected: the check value does not match.";

    result.name.assign(reinterpret_cast<const char*>(name), nameLength);
    result.score = score;
    result.heading = heading;
    result.pitch = pitch;
    result.power = power;
    return std::string();
}

struct ScoreService::Impl {
    explicit Impl(const ServiceOptions& newOptions) : options(newOptions) {}
    ~Impl()
    {
        front.reset();    // its threads answer from the database
        verifier.reset(); // its thread writes verdicts to the database
        if (db)
            sqlite3_close(db);
    }

    bool openDatabase(std::string& error);
    bool setUpIdentity(std::string& error);
    void startVerifier();
    void recordVerdict(const VerifyJob& job, int part, const std::string& verdictFingerprint);
    bool nextBacklogJob(VerifyJob& job);
    // A line on standard error: start-up findings always, the rest (one
    // line per verdict) only when logging.
    void note(const std::string& message, bool always = false);
    HttpReply answer(const HttpRequest& request);
    void log(const HttpRequest& request, const HttpReply& reply);
    std::string baseUrl(const HttpRequest& request) const;

    HttpReply answerService(const HttpRequest& request);
    std::shared_ptr<const std::string> listAnswer();
    std::string renderList();
    std::string submit(const std::string& form, const HttpRequest& request, int& status);
    bool allowSubmission(const std::string& client);
    // A score is one fall: its name, points and push as decoded. What else
    // the form holds (bytes after the name's terminator, the check value's
    // last bits) does not make another one. Under dbMutex.
    bool isKnown(const SubmittedScore& entry);
    bool isKnownForm(const std::string& lowerForm);

    ServiceOptions options;
    std::unique_ptr<HttpFront> front;

    std::mutex dbMutex; // the connection and the list cache
    sqlite3* db = nullptr;
    std::shared_ptr<const std::string> cachedList;
    std::chrono::steady_clock::time_point cachedAt;

    std::mutex rateMutex;
    std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> recentSubmissions;

    std::mutex logMutex;

    // Created by open; null when falls are not verified. Enqueues happen
    // under dbMutex only, so a room test there holds until the enqueue.
    // The verifier's thread may deliver verdicts while open() still sets
    // these up, so it touches neither of them.
    std::unique_ptr<FallVerifier> verifier;
    std::string fingerprint;
    int64_t backlogLastId = 0; // entries up to backlogEndId left unchecked by
    int64_t backlogEndId = 0;  // an earlier run are checked when idle
};

bool ScoreService::Impl::openDatabase(std::string& error)
{
    if (sqlite3_open(options.database.c_str(), &db) != SQLITE_OK) {
        error = "cannot open database " + options.database + ": " + sqlite3_errmsg(db);
        return false;
    }
    sqlite3_busy_timeout(db, 2000);
    // status: "accepted" scores are listed; other values hold a score back
    // (left for checks that come later). form keeps the whole submission.
    const char* schema =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE IF NOT EXISTS scores ("
        " id INTEGER PRIMARY KEY,"
        " name BLOB NOT NULL,"
        " score INTEGER NOT NULL,"
        " heading REAL NOT NULL, pitch REAL NOT NULL, power REAL NOT NULL,"
        " form TEXT NOT NULL UNIQUE,"
        " address TEXT NOT NULL,"
        " submitted_at INTEGER NOT NULL,"
        " status TEXT NOT NULL DEFAULT 'pending',"
        " part TEXT,"          // the part whose fall reproduced the score
        " fingerprint TEXT);"  // the archive and physics of the verdict
        "CREATE INDEX IF NOT EXISTS scores_by_rank ON scores(status, score DESC, id);"
        "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
    char* message = nullptr;
    if (sqlite3_exec(db, schema, nullptr, nullptr, &message) != SQLITE_OK) {
        error = "cannot set up database " + options.database + ": " + (message ? message : "?");
        sqlite3_free(message);
        return false;
    }
    // Databases from before verification lack the verdict's columns.
    bool hasPart = false, hasFingerprint = false;
    {
        Statement columns(db, "PRAGMA table_info(scores)");
        while (sqlite3_step(columns.handle) == SQLITE_ROW) {
            const char* column = reinterpret_cast<const char*>(sqlite3_column_text(columns.handle, 1));
            hasPart = hasPart || (column && std::strcmp(column, "part") == 0);
            hasFingerprint = hasFingerprint || (column && std::strcmp(column, "fingerprint") == 0);
        }
    }
    if ((!hasPart && sqlite3_exec(db, "ALTER TABLE scores ADD COLUMN part TEXT", nullptr, nullptr,
                                  &message) != SQLITE_OK) ||
        (!hasFingerprint && sqlite3_exec(db, "ALTER TABLE scores ADD COLUMN fingerprint TEXT", nullptr,
                                         nullptr, &message) != SQLITE_OK)) {
        error = "cannot update database " + options.database + ": " + (message ? message : "?");
        sqlite3_free(message);
        return false;
    }
    return setUpIdentity(error);
}

bool ScoreService::Impl::setUpIdentity(std::string& error)
{
    bool indexed = false;
    {
        Statement index(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'scores_by_identity'");
        indexed = sqlite3_step(index.handle) == SQLITE_ROW;
    }
    if (indexed)
        return true;
    // Databases from before told scores apart by the text of their form, so
    // one fall may be stored several times. The first copy stays; the later
    // ones are set aside (kept, not listed) before the identity becomes
    // unique.
    const char* steps[] = {
        "BEGIN IMMEDIATE",
        "UPDATE scores SET status = 'duplicate' WHERE status <> 'duplicate' AND id NOT IN ("
        " SELECT MIN(id) FROM scores WHERE status <> 'duplicate'"
        " GROUP BY name, score, heading, pitch, power)",
        "CREATE UNIQUE INDEX scores_by_identity ON scores(name, score, heading, pitch, power)"
        " WHERE status <> 'duplicate'",
        "COMMIT",
    };
    int64_t setAside = 0;
    for (const char* step : steps) {
        char* message = nullptr;
        if (sqlite3_exec(db, step, nullptr, nullptr, &message) != SQLITE_OK) {
            error = "cannot update database " + options.database + ": " + (message ? message : "?");
            sqlite3_free(message);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
        if (std::strncmp(step, "UPDATE", 6) == 0)
            setAside = sqlite3_changes(db);
    }
    if (setAside > 0)
        note(std::to_string(setAside) + " stored copies of scores already in the list set aside as duplicates",
             true);
    return true;
}

bool ScoreService::Impl::isKnown(const SubmittedScore& entry)
{
    Statement known(db, "SELECT 1 FROM scores WHERE name = ? AND score = ? AND heading = ? AND pitch = ?"
                        " AND power = ? AND status <> 'duplicate'");
    sqlite3_bind_blob(known.handle, 1, entry.name.data(), static_cast<int>(entry.name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(known.handle, 2, entry.score);
    sqlite3_bind_double(known.handle, 3, entry.heading);
    sqlite3_bind_double(known.handle, 4, entry.pitch);
    sqlite3_bind_double(known.handle, 5, entry.power);
    return sqlite3_step(known.handle) == SQLITE_ROW;
}

bool ScoreService::Impl::isKnownForm(const std::string& lowerForm)
{
    // The stored form is unique too: a copy set aside as a duplicate still
    // holds its own.
    Statement known(db, "SELECT 1 FROM scores WHERE form = ?");
    sqlite3_bind_text(known.handle, 1, lowerForm.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(known.handle) == SQLITE_ROW;
}

void ScoreService::Impl::note(const std::string& message, bool always)
{
    if (!options.log && !always)
        return;
    std::lock_guard<std::mutex> guard(logMutex);
    std::fprintf(stderr, "vortenhalsko-scored: %s\n", message.c_str());
}

void ScoreService::Impl::startVerifier()
{
    if (options.dataArchive.empty()) {
        note("no data archive given: falls are not verified; new scores are listed as unverified", true);
        return;
    }
    {
        Statement last(db, "SELECT COALESCE(MAX(id), 0) FROM scores");
        if (sqlite3_step(last.handle) == SQLITE_ROW)
            backlogEndId = sqlite3_column_int64(last.handle, 0);
    }
    verifier.reset(new FallVerifier(
        options.dataArchive, options.verifyQueue ? options.verifyQueue : 1,
        [this](const VerifyJob& job, int part, const std::string& verdictFingerprint) {
            recordVerdict(job, part, verdictFingerprint);
        },
        [this](VerifyJob& job) { return nextBacklogJob(job); }));
    std::string error;
    if (!verifier->waitUntilReady(error)) {
        verifier.reset();
        note("cannot verify falls (" + error + "); new scores are listed as unverified", true);
        return;
    }
    fingerprint = verifier->fingerprint();
    note("verifying falls with the figure from " + options.dataArchive + ", fingerprint " + fingerprint, true);

    std::lock_guard<std::mutex> guard(dbMutex);
    std::string previous;
    {
        Statement read(db, "SELECT value FROM settings WHERE key = 'fingerprint'");
        if (sqlite3_step(read.handle) == SQLITE_ROW)
            previous = reinterpret_cast<const char*>(sqlite3_column_text(read.handle, 0));
    }
    if (previous != fingerprint) {
        if (!previous.empty()) {
            int64_t kept = 0;
            Statement count(db, "SELECT COUNT(*) FROM scores WHERE status IN ('verified', 'unverified')"
                                " AND fingerprint IS NOT NULL AND fingerprint <> ?");
            sqlite3_bind_text(count.handle, 1, fingerprint.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(count.handle) == SQLITE_ROW)
                kept = sqlite3_column_int64(count.handle, 0);
            note("the data archive or the physics changed (fingerprint " + previous + " before, " +
                 fingerprint + " now); " + std::to_string(kept) +
                 " scores checked before keep their verdict", true);
        }
        Statement write(db, "INSERT OR REPLACE INTO settings (key, value) VALUES ('fingerprint', ?)");
        sqlite3_bind_text(write.handle, 1, fingerprint.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(write.handle);
    }
}

bool ScoreService::Impl::nextBacklogJob(VerifyJob& job)
{
    std::lock_guard<std::mutex> guard(dbMutex);
    Statement next(db, "SELECT id, score, heading, pitch, power FROM scores"
                       " WHERE status IN ('pending', 'accepted') AND id > ? AND id <= ?"
                       " ORDER BY id LIMIT 1");
    sqlite3_bind_int64(next.handle, 1, backlogLastId);
    sqlite3_bind_int64(next.handle, 2, backlogEndId);
    if (sqlite3_step(next.handle) != SQLITE_ROW)
        return false;
    job.id = sqlite3_column_int64(next.handle, 0);
    int64_t score = sqlite3_column_int64(next.handle, 1);
    job.score = static_cast<uint32_t>(score);
    job.heading = sqlite3_column_double(next.handle, 2);
    job.pitch = sqlite3_column_double(next.handle, 3);
    job.power = sqlite3_column_double(next.handle, 4);
    backlogLastId = job.id;
    return true;
}

void ScoreService::Impl::recordVerdict(const VerifyJob& job, int part,
                                       const std::string& verdictFingerprint)
{
    std::lock_guard<std::mutex> guard(dbMutex);
    // Only entries still waiting take a verdict; one held back meanwhile by
    // other means stays as it is.
    Statement update(db, "UPDATE scores SET status = ?, part = ?, fingerprint = ?"
                         " WHERE id = ? AND status IN ('pending', 'accepted')");
    sqlite3_bind_text(update.handle, 1, part >= 0 ? "verified" : "unverified", -1, SQLITE_STATIC);
    if (part >= 0)
        sqlite3_bind_text(update.handle, 2, kBodyPartTable[part].name, -1, SQLITE_STATIC);
    else
        sqlite3_bind_null(update.handle, 2);
    sqlite3_bind_text(update.handle, 3, verdictFingerprint.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(update.handle, 4, job.id);
    if (sqlite3_step(update.handle) != SQLITE_DONE) {
        note("cannot store the verdict on entry " + std::to_string(job.id) + ": " + sqlite3_errmsg(db), true);
        return;
    }
    cachedList.reset();
    if (part >= 0)
        note("entry " + std::to_string(job.id) + ", score " + std::to_string(job.score) +
             ": verified, a push on " + kBodyPartTable[part].name);
    else
        note("entry " + std::to_string(job.id) + ", score " + std::to_string(job.score) +
             ": no part reproduces it, listed as unverified");
}

std::string ScoreService::Impl::baseUrl(const HttpRequest& request) const
{
    if (!options.publicUrl.empty())
        return options.publicUrl + kServicePath;
    // The host the client used reaches us; accept only what a host name and
    // port can hold so the line stays clean.
    std::string host = request.host;
    bool usable = !host.empty() && host.size() < 256;
    for (unsigned char c : host)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
            usable = false;
    if (!usable)
        host = options.bind + ":" + std::to_string(front->port());
    return "http://" + host + kServicePath;
}

HttpReply ScoreService::Impl::answer(const HttpRequest& request)
{
    HttpReply reply;
    bool get = request.method == "GET" || request.method == "HEAD";
    if (get && request.path == kLocationPath) {
        reply.body = "vortenhalskoservice\n" + baseUrl(request) + "\n";
        reply.contentType = "text/plain";
    } else if (get && request.path == kServicePath) {
        reply = answerService(request);
    } else {
        reply.status = 404;
    }
    log(request, reply);
    return reply;
}

HttpReply ScoreService::Impl::answerService(const HttpRequest& request)
{
    HttpReply reply;
    reply.contentType = "text/plain";
    std::string op = request.param("op");
    if (op == "getscores") {
        reply.body = *listAnswer(); // copied outside the lock
    } else if (op == "submit") {
        reply.body = submit(request.param("value"), request, reply.status);
    } else {
        reply.status = 400;
        reply.body = "info\nUnknown request.\n";
    }
    return reply;
}

std::shared_ptr<const std::string> ScoreService::Impl::listAnswer()
{
    std::lock_guard<std::mutex> guard(dbMutex);
    auto now = std::chrono::steady_clock::now();
    if (!cachedList || now - cachedAt > kListCacheLifetime) {
        cachedList = std::make_shared<const std::string>(renderList());
        cachedAt = now;
    }
    return cachedList;
}

std::string ScoreService::Impl::renderList()
{
    std::string answer = "vortenhalskoscores\n257\n";
    const std::string unverified = kUnverifiedStatuses;

    int64_t total = 0, verified = 0;
    {
        Statement count(db, ("SELECT COUNT(*), COALESCE(SUM(status = 'verified'), 0) FROM scores"
                             " WHERE status = 'verified' OR status IN " + unverified).c_str());
        if (sqlite3_step(count.handle) == SQLITE_ROW) {
            total = sqlite3_column_int64(count.handle, 0);
            verified = sqlite3_column_int64(count.handle, 1);
        }
    }
    answer += "info\nWorld list: " + std::to_string(total) + " scores, " +
              std::to_string(verified) + " verified.\n";

    auto section = [&](const char* heading, const std::string& statuses) {
        answer += "score\n0\nname\n";
        answer += heading;
        answer += "\n";
        Statement rows(db, ("SELECT name, score FROM scores WHERE status IN " + statuses +
                            " ORDER BY score DESC, id ASC LIMIT ?").c_str());
        sqlite3_bind_int64(rows.handle, 1, options.listSize);
        while (sqlite3_step(rows.handle) == SQLITE_ROW) {
            const char* name = static_cast<const char*>(sqlite3_column_blob(rows.handle, 0));
            std::string text(name ? name : "", sqlite3_column_bytes(rows.handle, 0));
            answer += "score\n" + std::to_string(sqlite3_column_int64(rows.handle, 1)) +
                      "\nname\n" + withoutControlCharacters(text) + "\n";
        }
    };
    section("Verified falls", "('verified')");
    section("Unverified", unverified);
    return answer;
}

bool ScoreService::Impl::allowSubmission(const std::string& client)
{
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(rateMutex);
    if (recentSubmissions.size() > 10000) {
        for (auto it = recentSubmissions.begin(); it != recentSubmissions.end();) {
            if (it->second.empty() || now - it->second.back() > std::chrono::minutes(1))
                it = recentSubmissions.erase(it);
            else
                ++it;
        }
    }
    auto& times = recentSubmissions[client];
    while (!times.empty() && now - times.front() >= std::chrono::minutes(1))
        times.pop_front();
    if (times.size() >= options.submissionsPerMinute)
        return false;
    times.push_back(now);
    return true;
}

std::string ScoreService::Impl::submit(const std::string& form, const HttpRequest& request, int& status)
{
    const std::string header = "vortenhalskoscores\n257\n";
    // Per client, not per address: one host may hold a whole IPv6 /64.
    if (!allowSubmission(request.client)) {
        status = 429;
        return header + "info\nToo many submissions from your address; try again in a minute.\n";
    }
    SubmittedScore entry;
    std::string problem = checkWebForm(form, entry);
    if (!problem.empty()) {
        status = 400;
        return header + "info\n" + problem + "\n";
    }

    std::string lowerForm = form;
    for (char& c : lowerForm)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    std::lock_guard<std::mutex> guard(dbMutex);
    if (isKnown(entry) || isKnownForm(lowerForm))
        return header + "info\nThis score is already in the world list.\n";
    // A score that cannot be checked now is not taken: storing it unchecked
    // would let a flood of submissions skip verification.
    if (verifier && !verifier->hasRoom()) {
        status = 503;
        return header + "info\nThe score service is busy checking other falls; please try again later.\n";
    }
    Statement insert(db, "INSERT OR IGNORE INTO scores"
                         " (name, score, heading, pitch, power, form, address, submitted_at, status)"
                         " VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'pending')");
    sqlite3_bind_blob(insert.handle, 1, entry.name.data(), static_cast<int>(entry.name.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert.handle, 2, entry.score);
    sqlite3_bind_double(insert.handle, 3, entry.heading);
    sqlite3_bind_double(insert.handle, 4, entry.pitch);
    sqlite3_bind_double(insert.handle, 5, entry.power);
    sqlite3_bind_text(insert.handle, 6, lowerForm.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.handle, 7, request.address.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert.handle, 8, unixNow());
    if (sqlite3_step(insert.handle) != SQLITE_DONE) {
        status = 500;
        return header + "info\nThe score service could not store your score; try again later.\n";
    }
    if (sqlite3_changes(db) == 0)
        return header + "info\nThis score is already in the world list.\n";
    cachedList.reset();
    if (!verifier)
        return header + "info\nScore received; it is listed as unverified until the service can check it.\n";

    VerifyJob job;
    job.id = sqlite3_last_insert_rowid(db);
    job.score = entry.score;
    job.heading = entry.heading;
    job.pitch = entry.pitch;
    job.power = entry.power;
    if (!verifier->tryEnqueue(job)) {
        // Only possible while the verifier shuts down; take nothing half-done.
        Statement undo(db, "DELETE FROM scores WHERE id = ?");
        sqlite3_bind_int64(undo.handle, 1, job.id);
        sqlite3_step(undo.handle);
        status = 503;
        return header + "info\nThe score service is busy checking other falls; please try again later.\n";
    }
    return header + "info\nScore received; verifying your fall.\n";
}

void ScoreService::Impl::log(const HttpRequest& request, const HttpReply& reply)
{
    if (!options.log)
        return;
    char when[32];
    std::time_t now = std::time(nullptr);
    std::tm parts;
    gmtime_r(&now, &parts);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &parts);
    std::string target = printableForLog(request.target.empty() ? request.path : request.target, 200);
    std::string method = printableForLog(request.method, 16);
    std::lock_guard<std::mutex> guard(logMutex);
    std::fprintf(stderr, "%s %s %s %s %d %zu\n", when, request.address.c_str(), method.c_str(),
                 target.c_str(), reply.status, reply.body.size());
}

ScoreService::ScoreService(const ServiceOptions& options) : mImpl(new Impl(options)) {}

ScoreService::~ScoreService() = default;

bool ScoreService::open(std::string& error)
{
    if (!mImpl->openDatabase(error))
        return false;
    mImpl->startVerifier();
    const ServiceOptions& options = mImpl->options;
    HttpLimits limits;
    limits.maxConnections = options.maxConnections;
    limits.connectionsPerClient = options.connectionsPerClient;
    limits.requestSeconds = options.requestSeconds;
    Impl* impl = mImpl.get();
    mImpl->front.reset(new HttpFront([impl](const HttpRequest& request) { return impl->answer(request); }, limits));
    return mImpl->front->open(options.bind, options.port, error);
}

int ScoreService::port() const
{
    return mImpl->front ? mImpl->front->port() : -1;
}

bool ScoreService::verifying() const
{
    return mImpl->verifier != nullptr;
}

std::string ScoreService::fingerprint() const
{
    return mImpl->fingerprint;
}

bool ScoreService::run()
{
    return mImpl->front && mImpl->front->run();
}

void ScoreService::stop()
{
    if (mImpl->front)
        mImpl->front->stop();
}
