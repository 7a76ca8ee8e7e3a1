// The inside of the score service (ScoreService::Impl), shared by the files
// that make it up: ScoreService.cpp (requests, submissions, start and stop),
// ListCache.cpp (the world list served from memory, and the thread that
// renders it) and ClaimLoop.cpp (the verifier: claiming waiting falls from
// the database and recording their verdicts). Internal to the service
// library; nothing else includes it.
#pragma once

#include "ScoreService.h"

#include "FallVerifier.h"
#include "HttpFront.h"
#include "ScoreStore.h"
#include "WebPages.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace serviceImpl {

// How long a front end keeps its first connections, and a list request,
// waiting for the first list before it answers them anyway (health checks
// included).
inline constexpr auto kFirstListWait = std::chrono::seconds(5);
inline constexpr const char* kBusyAnswer =
    "vortenhalskoscores\n257\ninfo\nThe score service is busy; please try again later.\n";

// Asks a thread that waits on wake for its stopping flag to end, and waits
// for it.
void stopThread(std::mutex& mutex, bool& stopping, std::condition_variable& wake, std::thread& thread);

// A verifying process as a claimant: its host and process id.
std::string processName(long processId);

}  // namespace serviceImpl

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
    bool listAway = false;                                  // its last try failed
    bool databaseReachable = true;                          // the last rendering read the database
    bool archiveUsable = true;                              // no archive, or one whose figure was read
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
