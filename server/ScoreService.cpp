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
#include "fall/FallSim.h"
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
// The list is served from memory, rendered by a thread of its own: while it
// is read, again when it is this old, so scores and verdicts from other
// services sharing the database show within about a second.
constexpr auto kListRefreshAge = std::chrono::milliseconds(500);
// Reads this recent keep that thread at work; an idle service leaves the
// database alone until the next request.
constexpr auto kListReadRecently = std::chrono::seconds(2);
// Renders come at most this often, however fast verdicts given here ask for
// them.
constexpr auto kListRenderGap = std::chrono::milliseconds(20);
// A list this old was not read for a while: the next request waits for a
// fresh one (scores other services took meanwhile), at most kStaleListWait,
// unless the database is known to be away.
constexpr auto kListLifetime = std::chrono::seconds(1);
constexpr auto kStaleListWait = std::chrono::milliseconds(250);
// A service whose list read, or verifier whose look for falls, has not been
// answered within this is not ready (a front end serves the list it has
// meanwhile).
constexpr auto kDatabaseAnswerBound = std::chrono::seconds(1);
// How long a front end keeps its first connections, and a list request,
// waiting for the first list before it answers them anyway (health checks
// included).
constexpr auto kFirstListWait = std::chrono::seconds(5);
// Submissions waiting for a free database connection, per connection.
constexpr unsigned kSubmissionsWaitingPerConnection = 8;
// Submissions a connection stores in one transaction at most.
constexpr size_t kSubmissionGroup = 16;
// How often a verifier reads how often each part is found again, for the
// order it tries them in.
constexpr auto kOrderRefresh = std::chrono::minutes(5);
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

// A checked submission on its way to the database.
struct SubmitJob {
    std::chrono::steady_clock::time_point queuedAt;
    NewScore score;
    SubmitLimits limits;
    bool checked = false;  // a verifier will see it: the queue bounds apply
    HttpRequest request;   // for the log
    HttpSend respond;
};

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
        stopSubmitters();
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
    // Counts and logs the answer to a deferred request, as answer() does.
    void answered(const HttpRequest& request, const HttpReply& reply, std::chrono::steady_clock::time_point started);
    std::string baseUrl() const;

    // The list and the fall codes of its verified entries, rendered together
    // from one read of the database so they always agree.
    struct Rendered {
        std::string list, falls;
        std::shared_ptr<const WebList> web;  // the same list for the web pages
    };
    // The list answer's text for data.
    std::string listText(const ScoreList& data) const;
    // Adds a score accepted here to the cached list at once (listMutex
    // held), so the player who sent it sees it in the next list without
    // a read of the database.
    void listAccepted(const ListedScore& entry);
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
    // The list for a getscores or getfalls request: null when the request
    // waits for a list (reply then says when and how it is answered).
    std::shared_ptr<const Rendered> listAnswer(const HttpRequest& request, bool falls, HttpReply& reply);
    // The list as it is, for the web pages (null before the first).
    std::shared_ptr<const Rendered> listNow();
    bool renderList(ScoreStore& from, Rendered& answer);
    void startLister();
    void stopLister();
    void listWork();
    // Answers the first list request waiting, with the list there is.
    void answerListWaiter();
    std::string fallCode(const ListedScore& entry) const;
    HttpReply submit(const std::string& form, const HttpRequest& request);
    // On a submitter thread: stores a group of submissions (one commit on
    // PostgreSQL) and answers each. False when the database failed.
    bool storeSubmissions(std::vector<SubmitJob>& jobs, ScoreStore& to);
    // Answers one submission with what the store did with it.
    void answerSubmission(SubmitJob& job, ScoreStore::Submitted outcome, int64_t id);
    void startSubmitters();
    void stopSubmitters();
    bool allowSubmission(const std::string& client);

    ServiceOptions options;
    std::unique_ptr<HttpFront> front;
    std::unique_ptr<HttpFront> metricsFront;  // --metrics-port
    std::thread metricsThread;
    std::unique_ptr<WebPages> web;

    std::mutex dbMutex;  // the store
    std::unique_ptr<ScoreStore> store;

    std::mutex listMutex;  // the list served from memory, and what waits for it
    std::shared_ptr<const Rendered> cachedList;
    std::atomic<bool> haveList{false};
    std::chrono::steady_clock::time_point cachedAt;
    std::chrono::steady_clock::time_point listReadAt;  // the last request for it
    uint64_t acceptedCount = 0;                        // scores accepted here so far
    uint64_t verdictCount = 0;                         // verdicts given here so far
    uint64_t listedVerdicts = 0;                       // of them, those the cached list holds
    struct WaitingAnswer {
        std::chrono::steady_clock::time_point since;    // waiting for the list
        std::chrono::steady_clock::time_point started;  // the request
        uint64_t accepted;  // answered once the list holds this many accepted scores (list requests: verdicts)
        HttpRequest request;
        HttpReply reply;
        HttpSend respond;
    };
    // Scores accepted here that a list read from the database may not hold
    // yet (it began before they were stored), by their number.
    std::deque<std::pair<uint64_t, ListedScore>> acceptedLately;
    std::deque<WaitingAnswer> listWaiters;  // list requests waiting for a list (a first, or a fresh one)
    bool listRendering = false;             // the lister is at the database
    std::chrono::steady_clock::time_point renderStartedAt;  // since when
    bool listAway = false;                  // its last try failed
    bool databaseReachable = true;          // the last rendering read the database
    bool archiveUsable = true;              // no archive, or one whose figure was read
    std::atomic<bool> draining{false};
    std::atomic<bool> stopRequested{false};
    std::thread lister;
    std::condition_variable listerWake;
    bool listerStopping = false;

    // Submissions wait here for one of the submitter threads, each with a
    // database connection of its own.
    std::mutex submitMutex;
    std::condition_variable submitWake;
    std::deque<SubmitJob> submissions;
    std::vector<std::thread> submitters;
    size_t idleSubmitters = 0;  // waiting for submissions
    bool submittersStopping = false;
    // After a call that failed (the database away or not answering), the
    // submissions waiting are refused at once rather than each waiting out
    // its own time-out; one try a second finds the database back.
    std::chrono::steady_clock::time_point databaseRetryAt;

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
    bool leavingClaims = false;  // the fleet's target is another fingerprint
    std::chrono::steady_clock::time_point orderReadAt;
    std::mutex claimMutex;
    std::condition_variable claimChanged;
    bool claimStopping = false;
    bool claimWanted = false;   // a score arrived here
    int claimsInFlight = 0;     // handed to the verifier, verdict not yet given
    bool databaseAway = false;  // the claimer's last look failed
    // When the claimer's look at the database began (steady clock ticks),
    // 0 while it is not looking.
    std::atomic<int64_t> claimLookSince{0};

    // Verify-only services have no front; run() waits here for stop().
    std::mutex runMutex;
    std::condition_variable runChanged;
    bool runStopping = false;
};

bool ScoreService::Impl::openDatabase(std::string& error) {
    store = makeScoreStore(options.database, [this](const std::string& line) { note(line, true); });
    if (!store->open(error))
        return false;
    // After the migrations, which take their time.
    store->setTimeout(std::max(options.databaseMilliseconds, 10000u));
    return true;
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
    // The fleet's target: set by the operator, taken by a verifier told to
    // (or by the first one a database sees); a verifier with another
    // fingerprint leaves the falls to those that have it.
    std::string target = store->setting(kTargetFingerprint);
    bool adopt = options.fingerprintTarget == ServiceOptions::Fingerprint::Adopt ||
                 (options.fingerprintTarget == ServiceOptions::Fingerprint::ByRole && options.role == ServiceRole::All);
    if (target != fingerprint && (target.empty() || adopt)) {
        if (store->setSetting(kTargetFingerprint, fingerprint))
            note("the fleet's target fingerprint is now " + fingerprint +
                     (target.empty() ? std::string() : " (it was " + target + ")"),
                 true);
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
        std::string target;
        std::vector<int64_t> partCounts;
        bool orderRead = false;
        {
            std::lock_guard<std::mutex> guard(dbMutex);
            auto now = std::chrono::steady_clock::now();
            claimLookSince = now.time_since_epoch().count();
            // Parts most often found first: read from the kept tallies now
            // and then, not per fall.
            if (orderReadAt == std::chrono::steady_clock::time_point{} || now - orderReadAt >= kOrderRefresh) {
                orderRead = store->countVerifiedByPart(partCounts);
                if (orderRead)
                    orderReadAt = now;
            }
            claimed = store->claimPending(workerName, static_cast<int>(options.claimLeaseSeconds), pending, failed,
                                          fingerprint);
            if (!claimed && !failed) {
                int64_t waiting = store->countPending();
                if (waiting >= 0)
                    serviceMetrics::pendingFalls().set(static_cast<double>(waiting));
                target = store->setting(kTargetFingerprint);
                // Falls waiting that this verifier leaves to another archive's.
                if (waiting > 0 && !target.empty() && target != fingerprint)
                    serviceMetrics::verdicts().inc({"other_archive"});
                if (target.empty() && store->setSetting(kTargetFingerprint, fingerprint)) {
                    note("the fleet had no target fingerprint; it is now this verifier's, " + fingerprint, true);
                    target = fingerprint;
                }
            }
            claimLookSince = 0;
        }
        if (orderRead)
            verifier->setOrder(verifyOrder(partCounts.data()));
        if (failed)
            serviceMetrics::databaseErrors().inc({"claim"});
        if (!claimed && !failed) {
            // Said once when it starts and once when it ends, not per look.
            bool leaving = target != fingerprint;
            if (leaving && !leavingClaims)
                note("the fleet's target fingerprint is " + target + ", not this verifier's (" + fingerprint +
                         "): leaving every fall to the verifiers that have it",
                     true);
            else if (!leaving && leavingClaims)
                note("the fleet's target fingerprint is this verifier's again (" + fingerprint + "); verifying",
                     true);
            leavingClaims = leaving;
        }
        if (claimed) {
            if (leavingClaims)
                note("the fleet's target fingerprint is this verifier's again (" + fingerprint + "); verifying", true);
            leavingClaims = false;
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
    {
        // The next list shows it; list requests wait for that list.
        std::lock_guard<std::mutex> listGuard(listMutex);
        ++verdictCount;
    }
    listerWake.notify_all();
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
        if (reply.later)
            return reply;  // counted and logged when it is answered (answered())
    } else if (get && (request.path == "/healthz" || request.path == "/readyz" || request.path == "/metrics")) {
        kind = request.path == "/metrics" ? "metrics" : "health";
        reply = answerOperator(request);
    } else if (web && WebPages::handles(request.path)) {
        kind = WebPages::kindOf(request.path);
        std::shared_ptr<const Rendered> rendered = listNow();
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

void ScoreService::Impl::answered(const HttpRequest& request, const HttpReply& reply,
                                  std::chrono::steady_clock::time_point started) {
    std::string op = request.param("op");
    const char* kind = op == "submit" ? "submit" : op == "getfalls" ? "getfalls" : "getscores";
    serviceMetrics::requests().inc({kind, std::to_string(reply.status)});
    serviceMetrics::requestSeconds().observe(
        {kind}, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    log(request, reply);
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
        // A look that the database has not answered within the bound counts
        // as an outage already (a stopped server may keep it waiting until
        // its time-out, or for ever).
        const int64_t since = claimLookSince;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        bool stalled = since != 0 && now - since > std::chrono::steady_clock::duration(kDatabaseAnswerBound).count();
        isReady = verifier && !databaseAway && !stalled;
    } else {
        std::lock_guard<std::mutex> guard(listMutex);
        // A database that takes this long over the list is as good as away
        // (stopped, or its machine stalled), though no time-out has ended
        // the read yet.
        bool stalled = listRendering && std::chrono::steady_clock::now() - renderStartedAt > kDatabaseAnswerBound;
        isReady = cachedList && databaseReachable && archiveUsable && !stalled;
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
        std::shared_ptr<const Rendered> rendered = listAnswer(request, op == "getfalls", reply);
        if (rendered)
            reply.body = op == "getscores" ? rendered->list : rendered->falls;  // copied outside the lock
    } else if (op == "submit") {
        reply = submit(request.param("value"), request);
    } else {
        reply.status = 400;
        reply.body = "info\nUnknown request.\n";
    }
    return reply;
}

std::shared_ptr<const ScoreService::Impl::Rendered> ScoreService::Impl::listAnswer(const HttpRequest& request,
                                                                                   bool falls, HttpReply& reply) {
    std::lock_guard<std::mutex> guard(listMutex);
    const auto now = std::chrono::steady_clock::now();
    bool idle = now - listReadAt >= kListReadRecently;
    listReadAt = now;
    if (idle)
        listerWake.notify_all();  // read again after a quiet spell: render afresh
    // A list that nobody read for a while may miss what other services took
    // meanwhile, and a service just started has none yet: the request waits
    // for the next list, off its event loop. Not while the database is away
    // or a render is under way already: then the list in memory is served.
    // Nor while a verdict given here is not in it yet.
    bool fresh = cachedList && (listAway || (listedVerdicts >= verdictCount &&
                                             (now - cachedAt < kListLifetime || listRendering)));
    if (fresh || (cachedList && listWaiters.size() >= 4096))
        return cachedList;
    reply.status = 503;
    reply.body = kBusyAnswer;
    if (listWaiters.size() >= 4096)
        return nullptr;
    WaitingAnswer waiting;
    waiting.since = now;
    waiting.started = now;
    waiting.accepted = verdictCount;  // the verdicts it waits for
    waiting.request = request;
    waiting.reply.contentType = "text/plain";
    waiting.reply.status = falls ? 1 : 2;  // which answer; set when it is sent
    reply.later = [this, waiting](HttpSend send) mutable {
        waiting.respond = std::move(send);
        std::lock_guard<std::mutex> guard(listMutex);
        listWaiters.push_back(std::move(waiting));
        listerWake.notify_all();
    };
    return nullptr;
}

std::shared_ptr<const ScoreService::Impl::Rendered> ScoreService::Impl::listNow() {
    std::lock_guard<std::mutex> guard(listMutex);
    const auto now = std::chrono::steady_clock::now();
    if (now - listReadAt >= kListReadRecently)
        listerWake.notify_all();
    listReadAt = now;
    return cachedList;
}

void ScoreService::Impl::startLister() {
    lister = std::thread(&Impl::listWork, this);
}

void ScoreService::Impl::listWork() {
    using Clock = std::chrono::steady_clock;
    // A connection of its own, so the list never waits for a submission.
    std::unique_ptr<ScoreStore> from = makeScoreStore(options.database, nullptr);
    from->setTimeout(options.databaseMilliseconds);
    bool opened = false;
    Clock::time_point renderedAt{}, failedAt{};
    bool away = false;
    std::unique_lock<std::mutex> lock(listMutex);
    while (!listerStopping) {
        const auto now = Clock::now();
        // List requests that waited too long are answered with the list
        // there is ("busy" before the first).
        auto listWait = cachedList ? std::chrono::duration_cast<std::chrono::milliseconds>(kStaleListWait)
                                   : std::chrono::duration_cast<std::chrono::milliseconds>(kFirstListWait);
        while (!listWaiters.empty() && now - listWaiters.front().since >= listWait)
            answerListWaiter();
        bool wanted = !cachedList || listedVerdicts < verdictCount ||
                      (now - listReadAt < kListReadRecently && now - cachedAt >= kListRefreshAge);
        Clock::time_point next = std::max(renderedAt + kListRenderGap, failedAt + std::chrono::milliseconds(500));
        if (!wanted || now < next) {
            // Asleep until the list needs rendering; an idle service leaves
            // the database alone until a request wakes this thread.
            Clock::time_point until = Clock::time_point::max();
            if (wanted)
                until = next;
            else if (cachedList && now - listReadAt < kListReadRecently)
                until = cachedAt + kListRefreshAge;
            if (!listWaiters.empty())
                until = std::min(until, listWaiters.front().since + listWait);
            if (until == Clock::time_point::max())
                listerWake.wait(lock);
            else
                listerWake.wait_until(lock, std::max(until, now + std::chrono::milliseconds(1)));
            continue;
        }
        const uint64_t accepted = acceptedCount, verdicts = verdictCount;
        listRendering = true;
        renderStartedAt = now;
        lock.unlock();
        std::string error;
        if (!opened)
            opened = from->open(error);
        Rendered text;
        const auto started = Clock::now();
        bool rendered = opened && renderList(*from, text);
        if (rendered)
            serviceMetrics::listRenderSeconds().observe(std::chrono::duration<double>(Clock::now() - started).count());
        else
            serviceMetrics::databaseErrors().inc({"list"});
        if (rendered == away)
            note(rendered ? "the database answers again; the list is rendered afresh"
                          : "cannot read the world list from the database; serving the last one",
                 true);
        away = !rendered;
        auto fresh = rendered ? std::make_shared<const Rendered>(std::move(text)) : nullptr;
        lock.lock();
        listRendering = false;
        listAway = !fresh;
        databaseReachable = rendered;
        renderedAt = Clock::now();
        if (!fresh) {
            failedAt = renderedAt;  // the last list stands, and is served at once
            while (cachedList && !listWaiters.empty())
                answerListWaiter();
            continue;
        }
        cachedList = std::move(fresh);
        haveList = true;
        cachedAt = renderedAt;
        listerWake.notify_all();  // run() may wait for the first list
        // Scores accepted here since the read began may be missing from it.
        while (!acceptedLately.empty() && acceptedLately.front().first <= accepted)
            acceptedLately.pop_front();
        for (const auto& late : acceptedLately)
            listAccepted(late.second);
        listedVerdicts = std::max(listedVerdicts, verdicts);
        while (!listWaiters.empty() && listWaiters.front().accepted <= listedVerdicts)
            answerListWaiter();
    }
    // Stopping: what still waits is answered as it stands.
    while (!listWaiters.empty())
        answerListWaiter();
}

void ScoreService::Impl::answerListWaiter() {
    WaitingAnswer waiting = std::move(listWaiters.front());
    listWaiters.pop_front();
    if (cachedList) {
        waiting.reply.body = waiting.reply.status == 1 ? cachedList->falls : cachedList->list;
        waiting.reply.status = 200;
    } else {
        waiting.reply.status = 503;
        waiting.reply.body = kBusyAnswer;
    }
    answered(waiting.request, waiting.reply, waiting.started);
    waiting.respond(waiting.reply);
}

void ScoreService::Impl::stopLister() {
    stopThread(listMutex, listerStopping, listerWake, lister);
}

std::string ScoreService::Impl::listText(const ScoreList& list) const {
    std::string answer = "vortenhalskoscores\n257\ninfo\nWorld list: " + std::to_string(list.total) + " scores, " +
                         std::to_string(list.verified) + " verified.\n";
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
    return answer;
}

void ScoreService::Impl::listAccepted(const ListedScore& entry) {
    if (!cachedList)
        return;  // the first list, read after the score was stored, holds it
    if (!cachedList->web)
        return;
    for (const auto* section : {&cachedList->web->scores.verifiedScores, &cachedList->web->scores.unverifiedScores})
        for (const ListedScore& listed : *section)
            if (listed.id == entry.id)
                return;
    auto next = std::make_shared<Rendered>();
    next->falls = cachedList->falls;  // a waiting score has no code
    auto pages = std::make_shared<WebList>(*cachedList->web);
    ScoreList& data = pages->scores;
    ++data.total;
    ++data.pending;
    // Best first, then oldest first: after every score as high.
    std::vector<ListedScore>& scores = data.unverifiedScores;
    auto at = std::find_if(scores.begin(), scores.end(),
                           [&](const ListedScore& listed) { return listed.score < entry.score; });
    if (static_cast<size_t>(at - scores.begin()) < options.listSize) {
        scores.insert(at, entry);
        if (scores.size() > options.listSize)
            scores.pop_back();
    }
    next->list = listText(data);
    next->web = std::move(pages);
    cachedList = std::move(next);
}

bool ScoreService::Impl::renderList(ScoreStore& from, Rendered& rendered) {
    ScoreList list;
    if (!from.readList(options.listSize, list))
        return false;
    serviceMetrics::pendingFalls().set(static_cast<double>(list.pending));
    rendered.list = listText(list);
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

HttpReply ScoreService::Impl::submit(const std::string& form, const HttpRequest& request) {
    const std::string header = "vortenhalskoscores\n257\n";
    HttpReply reply;
    reply.contentType = "text/plain";
    // Per client, not per address: one host may hold a whole IPv6 /64. A
    // database shared by several front ends keeps the limit for all of them;
    // else it is kept here, in memory.
    if (!store->sharesRateLimit() && !allowSubmission(request.client)) {
        serviceMetrics::rateLimited().inc({"submission"});
        reply.status = 429;
        reply.body = header + "info\nToo many submissions from your address; try again in a minute.\n";
        return reply;
    }
    SubmittedScore entry;
    std::string problem = checkWebForm(form, entry);
    if (!problem.empty()) {
        reply.status = 400;
        reply.body = header + "info\n" + problem + "\n";
        return reply;
    }

    std::string lowerForm = form;
    for (char& c : lowerForm)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    SubmitJob job;
    NewScore& score = job.score;
    score.name = entry.name;
    score.score = entry.score;
    score.heading = entry.heading;
    score.pitch = entry.pitch;
    score.power = entry.power;
    score.form = lowerForm;
    score.address = request.address;
    score.client = request.client;
    score.submittedAt = unixNow();
    // A score that cannot be checked soon is not taken: storing it unchecked
    // would let a flood of submissions skip verification. The scores waiting
    // in the database count, whichever service took them, and one client
    // may hold only its share of them.
    job.checked = verifier || options.role == ServiceRole::Web || !options.verifyHere;
    if (store->sharesRateLimit())
        job.limits.perMinute = options.submissionsPerMinute;
    if (job.checked) {
        job.limits.queue = options.verifyQueue;
        job.limits.clientQueue =
            options.verifyQueuePerClient ? options.verifyQueuePerClient : std::max(1u, (options.verifyQueue + 7) / 8);
    }
    job.request = request;
    job.queuedAt = std::chrono::steady_clock::now();

    // The database is asked on a submitter thread; the event loop goes on.
    reply.status = 503;
    reply.body = kBusyAnswer;
    {
        std::lock_guard<std::mutex> guard(submitMutex);
        if (submitters.empty() || submissions.size() >= submitters.size() * kSubmissionsWaitingPerConnection)
            return reply;  // every connection busy and the line full: try again later
    }
    auto waiting = std::make_shared<SubmitJob>(std::move(job));
    reply.later = [this, waiting](HttpSend send) {
        waiting->respond = std::move(send);
        std::lock_guard<std::mutex> guard(submitMutex);
        submissions.push_back(std::move(*waiting));
        submitWake.notify_one();
    };
    return reply;
}

bool ScoreService::Impl::storeSubmissions(std::vector<SubmitJob>& jobs, ScoreStore& to) {
    std::vector<ScoreStore::GroupedSubmission> group(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        group[i].score = &jobs[i].score;
        group[i].limits = jobs[i].limits;
    }
    to.submitGroup(group);
    bool answered = false;
    for (size_t i = 0; i < jobs.size(); ++i) {
        answerSubmission(jobs[i], group[i].outcome, group[i].id);
        answered = answered || group[i].outcome != ScoreStore::Submitted::Failed;
    }
    return answered;
}

void ScoreService::Impl::answerSubmission(SubmitJob& job, ScoreStore::Submitted outcome, int64_t id) {
    const std::string header = "vortenhalskoscores\n257\n";
    HttpReply reply;
    reply.contentType = "text/plain";
    switch (outcome) {
    case ScoreStore::Submitted::Failed:
        serviceMetrics::databaseErrors().inc({"submit"});
        reply.status = 503;
        reply.body = header + "info\nThe score service is busy; please try again later.\n";
        break;
    case ScoreStore::Submitted::Limited:
        serviceMetrics::rateLimited().inc({"submission"});
        reply.status = 429;
        reply.body = header + "info\nToo many submissions from your address; try again in a minute.\n";
        break;
    case ScoreStore::Submitted::QueueFull:
        reply.status = 503;
        reply.body = header + "info\nThe score service is busy checking other falls; please try again later.\n";
        break;
    case ScoreStore::Submitted::Known:
        reply.body = header + "info\nThis score is already in the world list.\n";
        break;
    case ScoreStore::Submitted::Added:
        reply.body = header + (job.checked ? "info\nScore received; verifying your fall.\n"
                                           : "info\nScore received; it is listed as unverified until the service"
                                             " can check it.\n");
        break;
    }
    if (outcome == ScoreStore::Submitted::Added) {
        if (verifier)
            wakeClaimer();
        ListedScore entry;
        entry.id = id;
        entry.name = job.score.name;
        entry.score = job.score.score;
        std::lock_guard<std::mutex> guard(listMutex);
        acceptedLately.emplace_back(++acceptedCount, entry);
        if (acceptedLately.size() > 4096)
            acceptedLately.pop_front();
        listAccepted(entry);
    }
    answered(job.request, reply, job.queuedAt);
    job.respond(reply);
}

void ScoreService::Impl::startSubmitters() {
    // One SQLite file takes one writer at a time: more connections would
    // only wait for each other.
    unsigned count = isPostgresDatabase(options.database) ? std::max(1u, options.databaseConnections) : 1;
    std::lock_guard<std::mutex> guard(submitMutex);
    for (unsigned i = 0; i < count; ++i) {
        submitters.emplace_back([this] {
            std::unique_ptr<ScoreStore> to = makeScoreStore(options.database, nullptr);
            to->setTimeout(options.databaseMilliseconds);
            bool opened = false;
            std::unique_lock<std::mutex> lock(submitMutex);
            for (;;) {
                ++idleSubmitters;
                submitWake.wait(lock, [this] { return submittersStopping || !submissions.empty(); });
                --idleSubmitters;
                if (submissions.empty())
                    return;  // stopping, and nothing left to answer
                // What waits goes in groups, one commit for each: with each
                // commit a flush to disk, a connection that committed one at
                // a time would take a few dozen a second. Shared with the
                // connections that are free, so a few at a time still go
                // side by side.
                const size_t share = (submissions.size() + idleSubmitters) / (idleSubmitters + 1);
                const size_t most = std::min(kSubmissionGroup, std::max<size_t>(1, share));
                const auto now = std::chrono::steady_clock::now();
                const bool tryIt = !submittersStopping && now >= databaseRetryAt;
                std::vector<SubmitJob> group, refused;
                while (!submissions.empty() && group.size() < most) {
                    SubmitJob job = std::move(submissions.front());
                    submissions.pop_front();
                    // A client waiting this long has had its answer's worth.
                    if (tryIt && now - job.queuedAt < std::chrono::milliseconds(options.databaseMilliseconds))
                        group.push_back(std::move(job));
                    else
                        refused.push_back(std::move(job));
                }
                lock.unlock();
                const bool tried = !group.empty();
                std::string error;
                if (!opened && tried)
                    opened = to->open(error);
                bool stored = false;
                if (opened && tried)
                    stored = storeSubmissions(group, *to);
                else
                    std::move(group.begin(), group.end(), std::back_inserter(refused));
                for (SubmitJob& job : refused) {
                    HttpReply reply;
                    reply.status = 503;
                    reply.contentType = "text/plain";
                    reply.body = kBusyAnswer;
                    answered(job.request, reply, job.queuedAt);
                    job.respond(reply);
                }
                lock.lock();
                // A database that failed, or could not even be reached, is
                // left alone for a second.
                if (tried)
                    databaseRetryAt = opened && stored ? std::chrono::steady_clock::time_point{}
                                                       : std::chrono::steady_clock::now() + std::chrono::seconds(1);
            }
        });
    }
}

void ScoreService::Impl::stopSubmitters() {
    {
        std::lock_guard<std::mutex> guard(submitMutex);
        submittersStopping = true;
    }
    submitWake.notify_all();
    for (std::thread& submitter : submitters)
        submitter.join();
    submitters.clear();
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
    mImpl->startSubmitters();
    mImpl->startLister();
    if (!mImpl->front->open(options.bind, options.port, error))
        return false;
    return true;
}

bool ScoreService::listReady() const {
    return mImpl->haveList;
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
