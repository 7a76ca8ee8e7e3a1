// The score service (ScoreService.h): answering requests, taking
// submissions, and starting and stopping it all. The world list served from
// memory is ListCache.cpp, verification (the claim loop) ClaimLoop.cpp; the
// state they share is ScoreServiceImpl.h.

#include "ScoreServiceImpl.h"

#include "Log.h"
#include "Metrics.h"
#include "base/Bytes.h"
#include "fall/FallWorld.h"
#include "fall/FallCode.h"
#include "fall/FallSim.h"
#include "model/Model.h"
#include "scoreform/ScoreForm.h"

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

using namespace serviceImpl;

namespace {

constexpr const char* kLocationPath = "/score0101.txt";
constexpr const char* kServicePath = "/scores";
// A service whose list read, or verifier whose look for falls, has not been
// answered within this is not ready (a front end serves the list it has
// meanwhile).
constexpr auto kDatabaseAnswerBound = std::chrono::seconds(1);
// Submissions waiting for a free database connection, per connection.
constexpr unsigned kSubmissionsWaitingPerConnection = 8;
// Submissions a connection stores in one transaction at most.
constexpr size_t kSubmissionGroup = 16;

std::string printableForLog(const std::string& text, size_t limit) {
    std::string clean;
    for (unsigned char c : text.substr(0, limit))
        clean += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    if (text.size() > limit)
        clean += "...";
    return clean;
}

int64_t unixNow() {
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

namespace serviceImpl {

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

// A verifying process as a claimant: its host and process id.
std::string processName(long processId) {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    return std::string(host) + ":" + std::to_string(processId);
}

}  // namespace serviceImpl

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
    ScoreFormEntry entry;
    std::string problem = decodeScoreForm(form, entry);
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
    score.push = entry.push;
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
    std::string who = request.peer.empty() || request.peer == request.address
                          ? request.address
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
