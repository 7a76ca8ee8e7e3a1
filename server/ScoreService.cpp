#include "ScoreService.h"

#include "FallVerifier.h"
#include "HttpFront.h"
#include "Log.h"
#include "Metrics.h"
#include "ScoreStore.h"
#include "WebPages.h"
#include "base/Bytes.h"
#include "fall/Fall.h"
#include "fall/FallCode.h"
#include "model/Model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unistd.h>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kFormDigits = 148;
constexpr size_t kFormBytes = 74;
constexpr const char* kLocationPath = "/score0101.txt";
constexpr const char* kServicePath = "/scores";
// The list is served from memory and rendered afresh at most this often,
// whatever the load: scores and verdicts from here or from other services
// sharing the database show within it.
constexpr auto kListLifetime = std::chrono::seconds(1);
// While the list is being read, a thread of its own renders it again when it
// is this old, before it expires: a request that had to render it would hold
// up every connection of its event loop while the database answers.
constexpr auto kListRefreshAge = std::chrono::milliseconds(500);
// Reads this recent keep that thread at work; an idle service leaves the
// database alone, and its next request renders the list itself.
constexpr auto kListReadRecently = std::chrono::seconds(2);
// How long a front end keeps its first connections waiting for the first
// list before it answers them anyway (health checks included).
constexpr auto kFirstListWait = std::chrono::seconds(5);
// The game keeps at most 1000 lines of the list, so codes for entries
// further down could never be matched: the falls answer stops there, and
// stays about 100 kB whatever --list-size says.
constexpr size_t kMaxFallCodes = 1000;
constexpr const char* kBusyAnswer = "vortenhalskoscores\n257\ninfo\nThe score service is busy; please try again later.\n";

// Asks a thread that waits on wake for its stopping flag to end, and waits
// for it.
void stopThread(std::mutex& mutex, bool& stopping, std::condition_variable& wake, std::thread& thread) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
}

// Printable ASCII and the printable half of Latin-1.
bool isNameCharacter(unsigned char c) {
    return (c >= 0x20 && c < 0x7F) || c >= 0xA0;
}

// Control characters would break the line format of the answers.
std::string withoutControlCharacters(const std::string& text) {
    std::string clean;
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7F)
            clean += static_cast<char>(c);
    return clean;
}

std::string printableForLog(const std::string& text, size_t limit) {
    std::string clean;
    for (unsigned char c : text.substr(0, limit))
        clean += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    if (text.size() > limit)
        clean += "...";
    return clean;
}

// A verifying process as a claimant: its host and process id.
std::string processName(long processId) {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    return std::string(host) + ":" + std::to_string(processId);
}

int64_t unixNow() {
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

std::string checkWebForm(const std::string& hex, SubmittedScore& result) {
    if (hex.size() != kFormDigits)
        return "Score rejected: the score form has the wrong length.";
    uint8_t form[kFormBytes];
    for (size_t i = 0; i < kFormBytes; ++i) {
        int high = hexDigit(hex[2 * i]);
        int low = hexDigit(hex[2 * i + 1]);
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
    long double expected = (static_cast<long double>(heading) + 1.0L) * (static_cast<long double>(pitch) + 5.0L) *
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
    ~Impl() {
        if (metricsFront)
            metricsFront->stop();
        if (metricsThread.joinable())
            metricsThread.join();
        metricsFront.reset();
        front.reset();  // its threads answer from the database
        web.reset();    // after the front: the replies it still owes are sent
        stopLister();
        stopClaiming();
        verifier.reset();  // its thread writes verdicts to the database
        if (verifier == nullptr && store && !workerName.empty())
            store->releaseClaims(workerName);
    }

    bool openDatabase(std::string& error);
    void startVerifier();
    void recordVerdict(const VerifyJob& job, int part, const std::string& verdictFingerprint);
    // Claims waiting scores from the store, one at a time, and hands each to
    // the verifier; on a thread of its own.
    void claimWork();
    void stopClaiming();
    void wakeClaimer();
    // A line on standard error: start-up findings always, the rest (one
    // line per verdict) only when logging.
    void note(const std::string& message, bool always = false);
    HttpReply answer(const HttpRequest& request);
    void log(const HttpRequest& request, const HttpReply& reply);
    std::string baseUrl() const;

    // The list and the fall codes of its verified entries, rendered together
    // from one read of the database so they always agree.
    struct Rendered {
        std::string list, falls;
        std::shared_ptr<const WebList> web;  // the same list for the web pages
    };
    void loadFigure();
    void startWeb();
    HttpReply answerService(const HttpRequest& request);
    // /healthz, /readyz and /metrics, for the operator and the load balancer.
    HttpReply answerOperator(const HttpRequest& request);
    bool metricsAllowed(const HttpRequest& request) const;
    // Ready to serve (ScoreService::ready); brings the gauge up to date.
    bool ready();
    // A request for the list (or a readiness check) came: the list thread
    // keeps it fresh.
    void noteListRead();
    std::shared_ptr<const Rendered> listAnswer();
    bool renderList(Rendered& answer);
    // Renders the list into the cache unless another thread is rendering it.
    void refreshList(std::unique_lock<std::mutex>& listLock);
    void startLister();
    void stopLister();
    std::string fallCode(const ListedScore& entry) const;
    std::string submit(const std::string& form, const HttpRequest& request, int& status);
    bool allowSubmission(const std::string& client);

    ServiceOptions options;
    std::unique_ptr<HttpFront> front;
    std::unique_ptr<HttpFront> metricsFront;  // --metrics-port
    std::thread metricsThread;
    std::unique_ptr<WebPages> web;

    std::mutex dbMutex;  // the store
    std::unique_ptr<ScoreStore> store;

    std::mutex listMutex;  // the list served from memory
    std::shared_ptr<const Rendered> cachedList;
    std::chrono::steady_clock::time_point cachedAt;
    std::chrono::steady_clock::time_point listReadAt;  // the last request for it
    bool listRendering = false;                        // one thread renders; requests serve the last
    bool databaseReachable = true;                     // the last rendering read the database
    bool archiveUsable = true;                         // no archive, or one whose figure was read
    std::atomic<bool> draining{false};
    std::atomic<bool> stopRequested{false};
    std::thread lister;
    std::condition_variable listerWake;
    bool listerStopping = false;

    std::mutex rateMutex;
    std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> recentSubmissions;

    std::mutex logMutex;

    // The figure of the data archive, read by the front for the fall codes
    // of the list; fixed after open. A verdict is given a code only when it
    // was reached with this very archive (its fingerprint begins with the
    // archive's hash), so the code replays the fall that was verified.
    bool haveFigure = false;
    uint32_t figure = 0;
    std::string figureArchiveHash;

    // Created by open; null when falls are not verified here. Its one job at
    // a time comes from the claimer, which claims it from the store with a
    // lease, so any number of services sharing the database check each
    // score once, and a score whose checker died is taken over when its
    // lease runs out.
    std::unique_ptr<FallVerifier> verifier;
    std::string fingerprint;
    std::string workerName;  // this service as a claimant: host, process, instance
    std::thread claimer;
    std::mutex claimMutex;
    std::condition_variable claimChanged;
    bool claimStopping = false;
    bool claimWanted = false;   // a score arrived here
    int claimsInFlight = 0;     // handed to the verifier, verdict not yet given
    bool databaseAway = false;  // the claimer's last look failed

    // Verify-only services have no front; run() waits here for stop().
    std::mutex runMutex;
    std::condition_variable runChanged;
    bool runStopping = false;
};

bool ScoreService::Impl::openDatabase(std::string& error) {
    store = makeScoreStore(options.database, [this](const std::string& line) { note(line, true); });
    return store->open(error);
}

void ScoreService::Impl::note(const std::string& message, bool always) {
    if (!options.log && !always)
        return;
    // A failure is an error, a missing piece a warning; an outage that
    // repeats its line (every list rendering, every claim) is written once,
    // with a count when it ends.
    LogLevel level = LogLevel::Info;
    if (message.find("cannot") != std::string::npos || message.find("failed") != std::string::npos ||
        message.find("error") != std::string::npos)
        level = LogLevel::Error;
    else if (message.rfind("no ", 0) == 0 || message.rfind("without", 0) == 0)
        level = LogLevel::Warning;
    logRepeatable(level, message);
}

void ScoreService::Impl::startVerifier() {
    if (options.dataArchive.empty()) {
        note("no data archive given: falls are not verified; new scores are listed as unverified", true);
        return;
    }
    verifier.reset(new FallVerifier(
        // Room for the next job while the last one's worker turns round.
        options.dataArchive, 2, [this](const VerifyJob& job, int part, const std::string& verdictFingerprint) {
            recordVerdict(job, part, verdictFingerprint);
            {
                std::lock_guard<std::mutex> guard(claimMutex);
                --claimsInFlight;
            }
            claimChanged.notify_all();
        }));
    std::string error;
    if (!verifier->waitUntilReady(error)) {
        verifier.reset();
        note("cannot verify falls (" + error + "); new scores are listed as unverified", true);
        return;
    }
    fingerprint = verifier->fingerprint();
    note("verifying falls with the figure from " + options.dataArchive + ", fingerprint " + fingerprint, true);

    std::lock_guard<std::mutex> guard(dbMutex);
    std::string previous = store->setting("fingerprint");
    if (previous != fingerprint) {
        if (!previous.empty()) {
            int64_t kept = store->countVerdictsNotUnder(fingerprint);
            note("the data archive or the physics changed (fingerprint " + previous + " before, " + fingerprint +
                     " now); " + std::to_string(kept) + " scores checked before keep their verdict",
                 true);
        }
        store->setSetting("fingerprint", fingerprint);
    }
    // What releaseClaimsOf names; a second verifier in one process (tests
    // only) tells itself apart.
    static std::atomic<unsigned> instances{0};
    unsigned instance = ++instances;
    workerName = processName(getpid()) + (instance > 1 ? ":" + std::to_string(instance) : "");
    claimer = std::thread(&Impl::claimWork, this);
}

void ScoreService::Impl::wakeClaimer() {
    {
        std::lock_guard<std::mutex> guard(claimMutex);
        claimWanted = true;
    }
    claimChanged.notify_all();
}

void ScoreService::Impl::stopClaiming() {
    stopThread(claimMutex, claimStopping, claimChanged, claimer);
}

void ScoreService::Impl::claimWork() {
    for (;;) {
        {
            // One fall at a time: the next claim waits for the last verdict.
            std::unique_lock<std::mutex> lock(claimMutex);
            claimChanged.wait(lock, [this] { return claimStopping || claimsInFlight == 0; });
            if (claimStopping)
                return;
            claimWanted = false;
        }
        PendingScore pending;
        bool claimed = false, failed = false;
        {
            std::lock_guard<std::mutex> guard(dbMutex);
            claimed = store->claimPending(workerName, static_cast<int>(options.claimLeaseSeconds), pending, failed);
        }
        if (claimed) {
            VerifyJob job;
            job.id = pending.id;
            job.score = pending.score;
            job.heading = pending.heading;
            job.pitch = pending.pitch;
            job.power = pending.power;
            {
                std::lock_guard<std::mutex> guard(claimMutex);
                ++claimsInFlight;
            }
            if (verifier->tryEnqueue(job))
                continue;
            {
                std::lock_guard<std::mutex> guard(claimMutex);
                --claimsInFlight;
            }
            std::lock_guard<std::mutex> guard(dbMutex);
            store->releaseClaims(workerName);
        }
        // Nothing waits (or the database is away): look again soon, at once
        // when a score arrives here. Scores other services take are found by
        // looking.
        std::unique_lock<std::mutex> lock(claimMutex);
        claimChanged.wait_for(lock, failed ? std::chrono::seconds(1) : std::chrono::milliseconds(250),
                              [this] { return claimStopping || claimWanted; });
        // Said once an outage, not once a second.
        if (failed && !databaseAway && !claimStopping)
            note("the database cannot be reached; verifying waits until it is back", true);
        else if (!failed && databaseAway)
            note("the database is back; verifying again", true);
        databaseAway = failed;
    }
}

void ScoreService::Impl::recordVerdict(const VerifyJob& job, int part, const std::string& verdictFingerprint) {
    std::lock_guard<std::mutex> guard(dbMutex);
    // Only entries still waiting take a verdict; one held back meanwhile by
    // other means stays as it is.
    std::string error;
    if (!store->recordVerdict(job.id, part >= 0 ? kBodyPartTable[part].name : "", verdictFingerprint, error)) {
        // Its lease runs out and it is checked again, here or elsewhere.
        note("cannot store the verdict on entry " + std::to_string(job.id) + ": " + error, true);
        serviceMetrics::databaseErrors().inc({"verdict"});
        return;
    }
    serviceMetrics::verdicts().inc({part >= 0 ? "verified" : "unverified"});
    if (part >= 0)
        note("entry " + std::to_string(job.id) + ", score " + std::to_string(job.score) + ": verified, a push on " +
             kBodyPartTable[part].name);
    else
        note("entry " + std::to_string(job.id) + ", score " + std::to_string(job.score) +
             ": no part reproduces it, listed as unverified");
}

std::string ScoreService::Impl::baseUrl() const {
    if (!options.publicUrl.empty())
        return options.publicUrl + kServicePath;
    // Never the Host the client sent: a cache in front would keep whatever
    // one client made it say. The address the service listens on reaches it
    // at least from its own machine.
    std::string host = options.bind;
    if (host.empty() || host == "0.0.0.0" || host == "*")
        host = "127.0.0.1";
    else if (host == "::" || host == "[::]")
        host = "::1";
    if (host.find(':') != std::string::npos && host.front() != '[')
        host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(front->port()) + kServicePath;
}

HttpReply ScoreService::Impl::answer(const HttpRequest& request) {
    const auto started = std::chrono::steady_clock::now();
    HttpReply reply;
    bool get = request.method == "GET" || request.method == "HEAD";
    const char* kind = "other";
    if (get && request.path == kLocationPath) {
        kind = "location";
        reply.body = "vortenhalskoservice\n" + baseUrl() + "\n";
        reply.contentType = "text/plain";
    } else if (get && request.path == kServicePath) {
        std::string op = request.param("op");
        for (const char* known : {"getscores", "getfalls", "submit"})
            if (op == known)
                kind = known;
        reply = answerService(request);
    } else if (get && (request.path == "/healthz" || request.path == "/readyz" || request.path == "/metrics")) {
        kind = request.path == "/metrics" ? "metrics" : "health";
        reply = answerOperator(request);
    } else if (web && WebPages::handles(request.path)) {
        kind = WebPages::kindOf(request.path);
        std::shared_ptr<const Rendered> rendered = listAnswer();
        reply = web->answer(request, rendered ? rendered->web : nullptr);
    } else {
        reply.status = 404;
    }
    if (reply.later) {
        // Counted and logged when its answer goes out.
        auto answerLater = std::move(reply.later);
        reply.later = [this, request, kind, started, answerLater](HttpSend send) {
            answerLater([this, request, kind, started, send](const HttpReply& late) {
                serviceMetrics::requests().inc({kind, std::to_string(late.status)});
                serviceMetrics::requestSeconds().observe(
                    {kind}, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
                log(request, late);
                send(late);
            });
        };
        return reply;
    }
    serviceMetrics::requests().inc({kind, std::to_string(reply.status)});
    serviceMetrics::requestSeconds().observe(
        {kind}, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    log(request, reply);
    return reply;
}

bool ScoreService::Impl::metricsAllowed(const HttpRequest& request) const {
    sockaddr_storage client{};
    if (!parseIpAddress(request.address, client))
        return false;
    if (!options.metricsAllowed.empty())
        return options.metricsAllowed.contains(reinterpret_cast<const sockaddr*>(&client));
    AddressSet loopback;
    loopback.add("127.0.0.0/8");
    loopback.add("::1");
    return loopback.contains(reinterpret_cast<const sockaddr*>(&client));
}

bool ScoreService::Impl::ready() {
    bool isReady = false;
    if (draining) {
        isReady = false;
    } else if (options.role == ServiceRole::Verify && !options.verifyHere) {
        // Worker processes verify; each says whether it is ready.
        serviceMetrics::ready().set(0);
        return metrics().sum("vortenhalsko_ready") > 0;
    } else if (options.role == ServiceRole::Verify) {
        std::lock_guard<std::mutex> guard(claimMutex);
        isReady = verifier && !databaseAway;
    } else {
        std::lock_guard<std::mutex> guard(listMutex);
        isReady = cachedList && databaseReachable && archiveUsable;
    }
    serviceMetrics::ready().set(isReady ? 1 : 0);
    return isReady;
}

void ScoreService::Impl::noteListRead() {
    std::lock_guard<std::mutex> guard(listMutex);
    listReadAt = std::chrono::steady_clock::now();
    listerWake.notify_all();
}

HttpReply ScoreService::Impl::answerOperator(const HttpRequest& request) {
    HttpReply reply;
    reply.contentType = "text/plain";
    if (request.path == "/healthz") {
        reply.body = "ok\n";
    } else if (request.path == "/readyz") {
        // Keeps the list thread at work, so the database is looked at as
        // often as the balancer asks.
        if (options.role != ServiceRole::Verify)
            noteListRead();
        bool isReady = ready();
        reply.status = isReady ? 200 : 503;
        // Not busy: a balancer's check that is told to wait learns nothing.
        reply.headers.push_back({"Retry-After", "1"});
        reply.body = isReady ? "ready\n" : "not ready\n";
    } else if (!metricsAllowed(request)) {
        reply.status = 403;
        reply.body = "metrics are not served to this address\n";
    } else {
        ready();  // brings the gauge up to date
        reply.contentType = "text/plain; version=0.0.4; charset=utf-8";
        reply.body = metrics().render();
    }
    return reply;
}

HttpReply ScoreService::Impl::answerService(const HttpRequest& request) {
    HttpReply reply;
    reply.contentType = "text/plain";
    std::string op = request.param("op");
    if (op == "getscores" || op == "getfalls") {
        std::shared_ptr<const Rendered> rendered = listAnswer();
        if (rendered) {
            reply.body = op == "getscores" ? rendered->list : rendered->falls;  // copied outside the lock
        } else {
            reply.status = 503;
            reply.body = kBusyAnswer;
        }
    } else if (op == "submit") {
        reply.body = submit(request.param("value"), request, reply.status);
    } else {
        reply.status = 400;
        reply.body = "info\nUnknown request.\n";
    }
    return reply;
}

std::shared_ptr<const ScoreService::Impl::Rendered> ScoreService::Impl::listAnswer() {
    std::unique_lock<std::mutex> lock(listMutex);
    const auto now = std::chrono::steady_clock::now();
    listReadAt = now;
    if (!cachedList || now - cachedAt >= kListLifetime) {
        refreshList(lock);
        listerWake.notify_all();  // reads again after a quiet spell: back to work
    }
    return cachedList;
}

void ScoreService::Impl::refreshList(std::unique_lock<std::mutex>& listLock) {
    if (listRendering)
        return;
    listRendering = true;
    listLock.unlock();
    Rendered text;
    bool rendered = false;
    {
        std::lock_guard<std::mutex> guard(dbMutex);
        const auto started = std::chrono::steady_clock::now();
        rendered = renderList(text);
        if (rendered)
            serviceMetrics::listRenderSeconds().observe(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        else
            serviceMetrics::databaseErrors().inc({"list"});
    }
    auto fresh = rendered ? std::make_shared<const Rendered>(std::move(text)) : nullptr;
    listLock.lock();
    listRendering = false;
    databaseReachable = rendered;
    // With the database away the last list stands (null if there is none).
    if (fresh) {
        cachedList = std::move(fresh);
        cachedAt = std::chrono::steady_clock::now();
        listerWake.notify_all();  // run() may wait for the first list
    }
}

void ScoreService::Impl::startLister() {
    lister = std::thread([this] {
        std::unique_lock<std::mutex> lock(listMutex);
        while (!listerStopping) {
            const auto now = std::chrono::steady_clock::now();
            if (!cachedList) {
                // The first list is rendered at once: the service is not
                // ready without it. Until the database answers, again soon.
                refreshList(lock);
                if (cachedList)
                    cachedAt = {};  // served until the first request renders it afresh, as before
                else if (!listerStopping)
                    listerWake.wait_for(lock, kListRefreshAge);
            } else if (now - listReadAt >= kListReadRecently) {
                listerWake.wait(lock);  // until a request renders the list again
            } else if (now - cachedAt < kListRefreshAge) {
                listerWake.wait_until(lock, cachedAt + kListRefreshAge);
            } else {
                const auto renderedAt = cachedAt;
                refreshList(lock);
                // Not rendered (the database is away, or a request is at it):
                // look again later.
                if (cachedAt == renderedAt)
                    listerWake.wait_for(lock, kListRefreshAge);
            }
        }
    });
}

void ScoreService::Impl::stopLister() {
    stopThread(listMutex, listerStopping, listerWake, lister);
}

bool ScoreService::Impl::renderList(Rendered& rendered) {
    std::string& answer = rendered.list;
    answer = "vortenhalskoscores\n257\n";
    ScoreList list;
    if (!store->readList(options.listSize, list)) {
        note("cannot read the world list from the database", true);
        return false;
    }
    answer += "info\nWorld list: " + std::to_string(list.total) + " scores, " + std::to_string(list.verified) +
              " verified.\n";
    auto section = [&](const char* heading, const std::vector<ListedScore>& scores) {
        answer += "score\n0\nname\n";
        answer += heading;
        answer += "\n";
        for (const ListedScore& entry : scores)
            answer +=
                "score\n" + std::to_string(entry.score) + "\nname\n" + withoutControlCharacters(entry.name) + "\n";
    };
    section("Verified falls", list.verifiedScores);
    section("Unverified", list.unverifiedScores);

    // The falls answer: for each verified entry that has a code, its rank
    // in the verified section, its score and name as the list shows them,
    // and the code.
    std::string falls;
    size_t watchable = 0;
    auto pages = std::make_shared<WebList>();
    pages->verifiedCodes.resize(list.verifiedScores.size());
    for (size_t i = 0; i < list.verifiedScores.size(); ++i) {
        const ListedScore& entry = list.verifiedScores[i];
        std::string code = fallCode(entry);
        if (code.empty())
            continue;
        pages->verifiedCodes[i] = code;
        pages->rankOfCode.emplace(code, i);
        if (i >= kMaxFallCodes)
            continue;
        ++watchable;
        falls += "fall\n" + std::to_string(i + 1) + "\n" + std::to_string(entry.score) + "\n" +
                 withoutControlCharacters(entry.name) + "\n" + code + "\n";
    }
    std::string info;
    if (!haveFigure)
        info = "This score service has no figure to make fall codes with.";
    else
        info = "World falls: " + std::to_string(watchable) + " of " + std::to_string(list.verifiedScores.size()) +
               " listed verified falls can be watched.";
    rendered.falls = "vortenhalskoscores\n257\ninfo\n" + info + "\n" + falls;
    pages->scores = std::move(list);
    rendered.web = std::move(pages);
    return true;
}

std::string ScoreService::Impl::fallCode(const ListedScore& entry) const {
    // A verdict from another archive (the figure changed since) or without
    // a part (none recorded, or a part this figure does not have) names no
    // fall that replays to this score here.
    if (!haveFigure || entry.fingerprint.compare(0, figureArchiveHash.size() + 1, figureArchiveHash + "-") != 0)
        return std::string();
    int part = -1;
    for (int i = 0; i < kBodyPartCount; ++i)
        if (entry.part == kBodyPartTable[i].name)
            part = i;
    if (part < 0 || !std::isfinite(entry.heading) || !std::isfinite(entry.pitch) || !std::isfinite(entry.power))
        return std::string();
    FallCode code;
    code.part = part;
    code.heading = entry.heading;
    code.pitch = entry.pitch;
    code.power = entry.power;
    // The push brings the aim into range before it is applied, so the fall
    // verified is the fall of the aim in range.
    normalizeAim(code.heading, code.pitch, code.power);
    return makeFallCode(code, figure);
}

void ScoreService::Impl::loadFigure() {
    if (options.dataArchive.empty())
        return;
    std::string error;
    std::unique_ptr<Model> model = readFigure(options.dataArchive, figureArchiveHash, error);
    if (!model) {
        note("no fall codes for the world list (" + error + ")", true);
        // An archive that is there but cannot be read is a fault to mend
        // before this service takes players; one that is not there at all
        // is a front end set up without fall codes.
        archiveUsable = access(options.dataArchive.c_str(), F_OK) != 0;
        return;
    }
    figure = figurePrint(*model);
    haveFigure = true;
}

void ScoreService::Impl::startWeb() {
    WebOptions web;
    web.folder = options.webFolder;
    web.haveFigure = haveFigure;
    web.figure = figure;
    web.maker.program = options.fallProgram;
    web.maker.archive = options.dataArchive;
    web.maker.cacheBytes = options.fallCacheBytes;
    web.maker.queue = options.fallQueue;
    web.maker.runsPerMinute = options.fallRunsPerMinute;
    if (!haveFigure)
        note("without a usable data archive the web pages show the list only: no fall pages (/fall/CODE), no fall "
             "data (/api/fall/CODE), no links to falls",
             true);
    this->web.reset(new WebPages(web, [this](const std::string& line) { note(line, true); }));
}

bool ScoreService::Impl::allowSubmission(const std::string& client) {
    // Shared by every front end on the database when it keeps the limit;
    // while it cannot, each front end holds its own.
    if (store->sharesRateLimit()) {
        int counted = -1;
        {
            std::lock_guard<std::mutex> guard(dbMutex);
            counted = store->countSubmission(client, options.submissionsPerMinute);
        }
        if (counted >= 0)
            return counted == 1;
    }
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

std::string ScoreService::Impl::submit(const std::string& form, const HttpRequest& request, int& status) {
    const std::string header = "vortenhalskoscores\n257\n";
    // Per client, not per address: one host may hold a whole IPv6 /64.
    if (!allowSubmission(request.client)) {
        serviceMetrics::rateLimited().inc({"submission"});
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

    NewScore score;
    score.name = entry.name;
    score.score = entry.score;
    score.heading = entry.heading;
    score.pitch = entry.pitch;
    score.power = entry.power;
    score.form = lowerForm;
    score.address = request.address;
    score.submittedAt = unixNow();

    std::lock_guard<std::mutex> guard(dbMutex);
    // A score is one fall: its name, points and push as decoded. What else
    // the form holds (bytes after the name's terminator, the check value's
    // last bits) does not make another one.
    bool failed = false;
    if (store->isKnown(score, failed))
        return header + "info\nThis score is already in the world list.\n";
    if (failed) {
        serviceMetrics::databaseErrors().inc({"is_known"});
        status = 503;
        return header + "info\nThe score service is busy; please try again later.\n";
    }
    // A score that cannot be checked soon is not taken: storing it unchecked
    // would let a flood of submissions skip verification. The scores waiting
    // in the database count, whichever service took them.
    bool checked = verifier || options.role == ServiceRole::Web || !options.verifyHere;
    if (checked) {
        int64_t waiting = store->countPending();
        if (waiting >= 0)
            serviceMetrics::pendingFalls().set(static_cast<double>(waiting));
        else
            serviceMetrics::databaseErrors().inc({"count_pending"});
        if (waiting < 0) {
            status = 503;
            return header + "info\nThe score service is busy; please try again later.\n";
        }
        if (waiting >= static_cast<int64_t>(options.verifyQueue)) {
            status = 503;
            return header + "info\nThe score service is busy checking other falls; please try again later.\n";
        }
    }
    int64_t id = 0;
    switch (store->addPending(score, id)) {
    case ScoreStore::Stored::Failed:
        serviceMetrics::databaseErrors().inc({"add_pending"});
        status = 503;
        return header + "info\nThe score service is busy; please try again later.\n";
    case ScoreStore::Stored::Known:
        return header + "info\nThis score is already in the world list.\n";
    case ScoreStore::Stored::Added:
        break;
    }
    if (verifier)
        wakeClaimer();
    if (!checked)
        return header + "info\nScore received; it is listed as unverified until the service can check it.\n";
    return header + "info\nScore received; verifying your fall.\n";
}

void ScoreService::Impl::log(const HttpRequest& request, const HttpReply& reply) {
    if (!options.log)
        return;
    std::string target = printableForLog(request.target.empty() ? request.path : request.target, 200);
    std::string method = printableForLog(request.method, 16);
    std::string when = logTimestamp();
    // Behind a proxy, the client it named and the proxy itself.
    std::string who = request.peer.empty() || request.peer == request.address ? request.address
                                                                              : request.address + " via " + request.peer;
    std::lock_guard<std::mutex> guard(logMutex);
    std::fprintf(stderr, "%s %s %s %s %s %d %zu\n", when.c_str(), logLevelName(LogLevel::Info), who.c_str(),
                 method.c_str(), target.c_str(), reply.status,
                 reply.sharedBody ? reply.sharedBody->size() : reply.body.size());
}

ScoreService::ScoreService(const ServiceOptions& options) : mImpl(new Impl(options)) {}

ScoreService::~ScoreService() = default;

bool ScoreService::open(std::string& error) {
    if (!mImpl->openDatabase(error))
        return false;
    const ServiceOptions& options = mImpl->options;
    if (options.role != ServiceRole::Web && options.verifyHere)
        mImpl->startVerifier();
    Impl* impl = mImpl.get();
    if (options.metricsPort >= 0) {
        HttpLimits operatorLimits;
        operatorLimits.maxConnections = 64;
        operatorLimits.connectionsPerClient = 16;
        mImpl->metricsFront.reset(new HttpFront(
            [impl](const HttpRequest& request) {
                HttpReply reply;
                if ((request.method == "GET" || request.method == "HEAD") &&
                    (request.path == "/healthz" || request.path == "/readyz" || request.path == "/metrics"))
                    reply = impl->answerOperator(request);
                else
                    reply.status = 404;
                return reply;
            },
            operatorLimits));
        if (!mImpl->metricsFront->open(options.bind, options.metricsPort, error))
            return false;
    }
    if (options.role == ServiceRole::Verify) {
        if (!mImpl->verifier && options.verifyHere) {
            error = "cannot verify falls: no usable data archive";
            return false;
        }
        return true;  // no front: it answers nobody
    }
    mImpl->loadFigure();
    mImpl->startWeb();
    HttpLimits limits;
    limits.maxConnections = options.maxConnections;
    limits.connectionsPerClient = options.connectionsPerClient;
    limits.requestSeconds = options.requestSeconds;
    limits.connectionsPerSecond = options.connectionsPerSecond;
    limits.trustedProxies = options.trustedProxies;
    mImpl->front.reset(new HttpFront([impl](const HttpRequest& request) { return impl->answer(request); }, limits));
    if (!mImpl->front->open(options.bind, options.port, error))
        return false;
    mImpl->startLister();
    return true;
}

std::string ScoreService::databaseDescription() const {
    return mImpl->store ? mImpl->store->description() : mImpl->options.database;
}

void ScoreService::releaseClaimsOf(long processId) {
    if (!mImpl->store)
        return;
    std::lock_guard<std::mutex> guard(mImpl->dbMutex);
    mImpl->store->releaseClaims(processName(processId));
}

int ScoreService::port() const {
    return mImpl->front ? mImpl->front->port() : -1;
}

bool ScoreService::verifying() const {
    return mImpl->verifier != nullptr;
}

std::string ScoreService::fingerprint() const {
    return mImpl->fingerprint;
}

int ScoreService::metricsPort() const {
    return mImpl->metricsFront ? mImpl->metricsFront->port() : -1;
}

bool ScoreService::alive() const {
    return !mImpl->front || mImpl->front->turning();
}

bool ScoreService::run() {
    if (mImpl->metricsFront && !mImpl->metricsThread.joinable()) {
        HttpFront* metricsFront = mImpl->metricsFront.get();
        mImpl->metricsThread = std::thread([metricsFront] { metricsFront->run(); });
    }
    if (mImpl->options.role == ServiceRole::Verify) {
        if (!mImpl->verifier && mImpl->options.verifyHere)
            return false;
        std::unique_lock<std::mutex> lock(mImpl->runMutex);
        mImpl->runChanged.wait(lock, [this] { return mImpl->runStopping; });
        return true;
    }
    if (!mImpl->front)
        return false;
    {
        // Connections wait in the listening queue until the first list is
        // there, rather than be told the service is busy: a front end that
        // has just been started again behind a balancer that still counts
        // it as up gets requests at once. A database that does not answer
        // for long does not keep the health checks out for good.
        std::unique_lock<std::mutex> lock(mImpl->listMutex);
        mImpl->listerWake.wait_for(lock, kFirstListWait,
                                   [this] { return mImpl->cachedList || mImpl->stopRequested || mImpl->draining; });
    }
    return mImpl->front->run();
}

void ScoreService::drain() {
    {
        std::lock_guard<std::mutex> guard(mImpl->listMutex);
        mImpl->draining = true;
    }
    mImpl->listerWake.notify_all();
    serviceMetrics::ready().set(0);
    if (mImpl->front)
        mImpl->front->drain(mImpl->options.drainSeconds);
    else
        stop();
}

bool ScoreService::ready() const {
    return mImpl->ready();
}

void ScoreService::stop() {
    {
        std::lock_guard<std::mutex> guard(mImpl->listMutex);
        mImpl->stopRequested = true;
    }
    mImpl->listerWake.notify_all();
    {
        std::lock_guard<std::mutex> guard(mImpl->runMutex);
        mImpl->runStopping = true;
    }
    mImpl->runChanged.notify_all();
    if (mImpl->front)
        mImpl->front->stop();
    if (mImpl->metricsFront)
        mImpl->metricsFront->stop();
}
