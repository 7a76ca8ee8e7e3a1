#include "ScoreService.h"

#include <httplib.h>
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
constexpr int64_t kWeekSeconds = 7 * 24 * 3600;
// The rendered list is reused for this long unless a new score arrives; it
// keeps "this week" current without querying the database per request.
constexpr auto kListCacheLifetime = std::chrono::seconds(10);

uint32_t readU32(const uint8_t* in)
{
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

double readF64(const uint8_t* in)
{
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= uint64_t(in[i]) << (8 * i);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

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
    if (hash != readU32(form + 70))
        return "Score rejected: the score form is damaged.";

    const uint8_t* name = form + 2;
    const void* end = std::memchr(name, 0, 32);
    if (!end || end == name)
        return "Score rejected: the name is missing or too long.";
    size_t nameLength = static_cast<const uint8_t*>(end) - name;
    for (size_t i = 0; i < nameLength; ++i)
        if (!isNameCharacter(name[i]))
            return "Score rejected: the name holds characters that are not allowed.";

    uint32_t score = readU32(form + 34);
    double heading = readF64(form + 38);
    double pitch = readF64(form + 46);
    double power = readF64(form + 54);
    double check = readF64(form + 62);
    if (score == 0)
        return "Score rejected: a score of 0 cannot be entered.";
    // The game keeps its aim in these ranges (heading wrapped into [0, 2 pi),
    // pitch limited to pi/2 in single precision, power 0 to 1).
    if (!(heading >= 0.0 && heading < 6.2831854) || !(std::fabs(pitch) <= 1.5707964) ||
        !(power >= 0.0 && power <= 1.0))
        return "Score rejected: the push is out of range.";
    // The client works in 80-bit extended precision; a small relative margin
    // lets clients on machines without it take part.
    long double expected = (static_cast<long double>(heading) + 1.0L) *
                           (static_cast<long double>(pitch) + 5.0L) *
                           (static_cast<long double>(power) + 1.0L) /
                           static_cast<long double>(static_cast<uint32_t>(score + 10u));
    double expectedCheck = static_cast<double>(expected);
    if (!std::isfinite(check) ||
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
        if (db)
            sqlite3_close(db);
    }

    bool openDatabase(std::string& error);
    void route();
    void log(const httplib::Request& request, const httplib::Response& response);
    std::string baseUrl(const httplib::Request& request) const;

    void answerLocation(const httplib::Request& request, httplib::Response& response);
    void answerService(const httplib::Request& request, httplib::Response& response);
    std::shared_ptr<const std::string> listAnswer();
    std::string renderList();
    std::string submit(const std::string& form, const std::string& address, int& status);
    bool allowSubmission(const std::string& address);

    ServiceOptions options;
    httplib::Server server;
    int boundPort = -1;

    std::mutex dbMutex; // the connection and the list cache
    sqlite3* db = nullptr;
    std::shared_ptr<const std::string> cachedList;
    std::chrono::steady_clock::time_point cachedAt;

    std::mutex rateMutex;
    std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> recentSubmissions;

    std::mutex logMutex;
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
        " status TEXT NOT NULL DEFAULT 'accepted');"
        "CREATE INDEX IF NOT EXISTS scores_by_rank ON scores(status, score DESC, id);";
    char* message = nullptr;
    if (sqlite3_exec(db, schema, nullptr, nullptr, &message) != SQLITE_OK) {
        error = "cannot set up database " + options.database + ": " + (message ? message : "?");
        sqlite3_free(message);
        return false;
    }
    return true;
}

std::string ScoreService::Impl::baseUrl(const httplib::Request& request) const
{
    if (!options.publicUrl.empty())
        return options.publicUrl + kServicePath;
    // The host the client used reaches us; accept only what a host name and
    // port can hold so the line stays clean.
    std::string host = request.get_header_value("Host");
    bool usable = !host.empty() && host.size() < 256;
    for (unsigned char c : host)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
            usable = false;
    if (!usable)
        host = options.bind + ":" + std::to_string(boundPort);
    return "http://" + host + kServicePath;
}

void ScoreService::Impl::answerLocation(const httplib::Request& request, httplib::Response& response)
{
    response.set_content("vortenhalskoservice\n" + baseUrl(request) + "\n", "text/plain");
}

void ScoreService::Impl::answerService(const httplib::Request& request, httplib::Response& response)
{
    std::string op = request.get_param_value("op");
    if (op == "getscores") {
        response.set_content(*listAnswer(), "text/plain"); // copied outside the lock
    } else if (op == "submit") {
        int status = 200;
        std::string answer = submit(request.get_param_value("value"), request.remote_addr, status);
        response.status = status;
        response.set_content(answer, "text/plain");
    } else {
        response.status = 400;
        response.set_content("info\nUnknown request.\n", "text/plain");
    }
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
    int64_t weekStart = unixNow() - kWeekSeconds;

    int64_t total = 0, thisWeek = 0;
    {
        Statement count(db, "SELECT COUNT(*), COALESCE(SUM(submitted_at >= ?), 0)"
                            " FROM scores WHERE status = 'accepted'");
        sqlite3_bind_int64(count.handle, 1, weekStart);
        if (sqlite3_step(count.handle) == SQLITE_ROW) {
            total = sqlite3_column_int64(count.handle, 0);
            thisWeek = sqlite3_column_int64(count.handle, 1);
        }
    }
    answer += "info\nWorld list: " + std::to_string(total) + " scores, " +
              std::to_string(thisWeek) + " this week.\n";

    auto section = [&](const char* heading, int64_t since) {
        answer += "score\n0\nname\n";
        answer += heading;
        answer += "\n";
        Statement rows(db, "SELECT name, score FROM scores WHERE status = 'accepted'"
                           " AND submitted_at >= ? ORDER BY score DESC, id ASC LIMIT ?");
        sqlite3_bind_int64(rows.handle, 1, since);
        sqlite3_bind_int64(rows.handle, 2, options.listSize);
        while (sqlite3_step(rows.handle) == SQLITE_ROW) {
            const char* name = static_cast<const char*>(sqlite3_column_blob(rows.handle, 0));
            std::string text(name ? name : "", sqlite3_column_bytes(rows.handle, 0));
            answer += "score\n" + std::to_string(sqlite3_column_int64(rows.handle, 1)) +
                      "\nname\n" + withoutControlCharacters(text) + "\n";
        }
    };
    section("All-time best", 0);
    section("This week's best", weekStart);
    return answer;
}

bool ScoreService::Impl::allowSubmission(const std::string& address)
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
    auto& times = recentSubmissions[address];
    while (!times.empty() && now - times.front() >= std::chrono::minutes(1))
        times.pop_front();
    if (times.size() >= options.submissionsPerMinute)
        return false;
    times.push_back(now);
    return true;
}

std::string ScoreService::Impl::submit(const std::string& form, const std::string& address,
                                       int& status)
{
    const std::string header = "vortenhalskoscores\n257\n";
    if (!allowSubmission(address)) {
        status = 429;
        return header + "info\nToo many submissions from your address; try again in a minute.\n";
    }
    SubmittedScore entry;
    std::string problem = checkWebForm(form, entry);
    if (!problem.empty()) {
        status = 400;
        return header + "info\n" + problem + "\n";
    }

    std::lock_guard<std::mutex> guard(dbMutex);
    Statement insert(db, "INSERT OR IGNORE INTO scores"
                         " (name, score, heading, pitch, power, form, address, submitted_at)"
                         " VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    sqlite3_bind_blob(insert.handle, 1, entry.name.data(), static_cast<int>(entry.name.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert.handle, 2, entry.score);
    sqlite3_bind_double(insert.handle, 3, entry.heading);
    sqlite3_bind_double(insert.handle, 4, entry.pitch);
    sqlite3_bind_double(insert.handle, 5, entry.power);
    std::string lowerForm = form;
    for (char& c : lowerForm)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    sqlite3_bind_text(insert.handle, 6, lowerForm.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.handle, 7, address.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert.handle, 8, unixNow());
    if (sqlite3_step(insert.handle) != SQLITE_DONE) {
        status = 500;
        return header + "info\nThe score service could not store your score; try again later.\n";
    }
    if (sqlite3_changes(db) == 0)
        return header + "info\nThis score is already in the world list.\n";
    cachedList.reset();

    int64_t rank = 0;
    Statement better(db, "SELECT COUNT(*) FROM scores WHERE status = 'accepted' AND score > ?");
    sqlite3_bind_int64(better.handle, 1, entry.score);
    if (sqlite3_step(better.handle) == SQLITE_ROW)
        rank = sqlite3_column_int64(better.handle, 0) + 1;
    return header + "info\nScore " + std::to_string(entry.score) + " by " +
           withoutControlCharacters(entry.name) + " entered the world list at rank " +
           std::to_string(rank) + ".\n";
}

void ScoreService::Impl::log(const httplib::Request& request, const httplib::Response& response)
{
    if (!options.log)
        return;
    char when[32];
    std::time_t now = std::time(nullptr);
    std::tm parts;
    gmtime_r(&now, &parts);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &parts);
    std::string target = printableForLog(request.target.empty() ? request.path : request.target, 200);
    std::lock_guard<std::mutex> guard(logMutex);
    std::fprintf(stderr, "%s %s %s %s %d %zu\n", when, request.remote_addr.c_str(),
                 request.method.c_str(), target.c_str(), response.status, response.body.size());
}

void ScoreService::Impl::route()
{
    server.Get(kLocationPath, [this](const httplib::Request& request, httplib::Response& response) {
        answerLocation(request, response);
    });
    server.Get(kServicePath, [this](const httplib::Request& request, httplib::Response& response) {
        answerService(request, response);
    });
    server.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
        log(request, response);
    });
    // Requests are small GETs: nothing needs a body, and slow clients must
    // not hold a worker for long.
    server.set_payload_max_length(4096);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_max_count(1000);
    // Headers and body go out in separate writes; without this, delayed
    // acknowledgements hold every answer back by tens of milliseconds.
    server.set_tcp_nodelay(true);
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
}

ScoreService::ScoreService(const ServiceOptions& options) : mImpl(new Impl(options)) {}

ScoreService::~ScoreService() = default;

bool ScoreService::open(std::string& error)
{
    if (!mImpl->openDatabase(error))
        return false;
    mImpl->route();
    const ServiceOptions& options = mImpl->options;
    if (options.port == 0) {
        mImpl->boundPort = mImpl->server.bind_to_any_port(options.bind);
    } else if (mImpl->server.bind_to_port(options.bind.c_str(), options.port)) {
        mImpl->boundPort = options.port;
    }
    if (mImpl->boundPort <= 0) {
        error = "cannot listen on " + options.bind + ":" + std::to_string(options.port);
        return false;
    }
    return true;
}

int ScoreService::port() const
{
    return mImpl->boundPort;
}

bool ScoreService::run()
{
    return mImpl->server.listen_after_bind();
}

void ScoreService::stop()
{
    mImpl->server.stop();
}
