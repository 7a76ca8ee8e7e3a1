// The online score client (scores/WebScores.h): the list and its requests,
// and their transfer on a worker thread (libcurl, loaded when first used):
// the location file, then the service, within one deadline. What the answers
// say is read by WebAnswer.cpp.

#include "scores/WebScores.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CurlLibrary.h"
#include "report/Report.h"
#include "scores/TokenList.h"

#ifndef VK_SCORE_LOCATION
#define VK_SCORE_LOCATION "http://127.0.0.1:8257/score0101.txt"
#endif

WebScores* gWebScores = nullptr;

namespace {

constexpr size_t kMaxAnswerBytes = 1024 * 1024;
constexpr size_t kServiceUrlSize = 1024;
// The protocol version in the location file's name, "score0101.txt".
constexpr const char* kProtocolVersionHex = "0101";
constexpr long kConnectTimeoutMs = 10000;
constexpr long kTransferTimeoutMs = 30000;
constexpr uint32_t kDestructorWaitMs = 1000;
// The fall codes come after the list is shown and only add to it: a service
// slow to give them holds the client (and so the next submission) no longer.
constexpr long kFallCodesTimeoutMs = 10000;
constexpr const char* kLocationEnvironment = "VORTENHALSKO_SCORE_LOCATION";

const char* const kBusyMessage = "Previous request has not been completed yet.";

}  // namespace

// What a WebScores shares with its worker thread. The worker holds its own
// reference, so the session outlives the WebScores object if a request is
// still finishing when the object is deleted.
struct WebSession {
    WebSession() : mutex(SDL_CreateMutex()) { statusBuffer[0] = curlErrors[0] = '\0'; }
    ~WebSession() {
        if (mutex)
            SDL_DestroyMutex(mutex);
    }

    void lock() {
        if (!mutex || SDL_mutexP(mutex) != 0)
            reportError("Synchronization Error", "Cannot lock web score mutex!");
    }
    void unlock() {
        if (!mutex || SDL_mutexV(mutex) != 0)
            reportError("Synchronization Error", "Cannot unlock web score mutex!");
    }

    // Writes a status message and points the owner's mStatus at it; failure
    // marks it as an error rather than news. The caller holds the lock.
    void showStatusLocked(const char* text, bool failure) {
        if (!owner)
            return;
        std::snprintf(statusBuffer, sizeof statusBuffer, "%s", text);
        owner->mStatus = statusBuffer;
        owner->mStatusIsFailure = failure;
    }
    void showStatus(const char* text, bool failure) {
        lock();
        showStatusLocked(text, failure);
        unlock();
    }
    // A failed transfer's reason, after what the request was for (worker).
    void showFailure(const char* text) { showStatus((failurePrefix + text).c_str(), true); }
    void setReady(int32_t value) {
        lock();
        if (owner)
            owner->mReady = value;
        unlock();
    }

    SDL_mutex* mutex;
    WebScores* owner = nullptr;          // null once the owner is being destroyed; under lock
    std::atomic<bool> cancelled{false};  // asks a running transfer to stop
    std::atomic<bool> running{false};    // a worker is running
    char statusBuffer[256];              // the shown status text; under lock
    std::string siteRoot;                // the service's web root, once it has answered; under lock

    // Worker only.
    char curlErrors[CURL_ERROR_SIZE];
    std::string response;
    long httpStatus = 0;  // of the last transfer
    bool answerTooLarge = false;
    std::string failurePrefix;   // put before a failed transfer's reason
    bool quietFailures = false;  // a failed transfer leaves the status alone
};

// One request handed to a worker thread; the worker deletes it.
struct WebRequest {
    std::shared_ptr<WebSession> session;
    std::string location;
    std::string service;  // the service's base URL when the player named it; then no location file
    long connectTimeoutMs = kConnectTimeoutMs;
    long transferTimeoutMs = kTransferTimeoutMs;
    uint32_t capacity = 0;  // of the online list
    WebScores::FallCodeCheck fallCodeCheck;
    virtual ~WebRequest() = default;
};

// A submission: the score's web form and the local entry to mark (null for
// a score that is not in the local table).
struct ScoreSubmission : WebRequest {
    char* serializedScore = nullptr;  // owned, new[]
    Score* entry = nullptr;
    ~ScoreSubmission() override { delete[] serializedScore; }
};

namespace {

size_t appendResponse(char* data, size_t size, size_t count, void* user) {
    WebSession* session = static_cast<WebSession*>(user);
    size_t bytes = size * count;
    if (bytes > kMaxAnswerBytes - session->response.size()) {
        session->answerTooLarge = true;
        return 0;  // a short count aborts the transfer
    }
    session->response.append(data, bytes);
    return bytes;
}

int checkCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<WebSession*>(user)->cancelled.load() ? 1 : 0;
}

using Clock = std::chrono::steady_clock;

// "30 seconds", "1 second", "0.5 seconds": a time limit for the player.
std::string secondsText(long ms) {
    char text[32];
    if (ms % 1000 == 0)
        std::snprintf(text, sizeof text, "%ld second%s", ms / 1000, ms == 1000 ? "" : "s");
    else
        std::snprintf(text, sizeof text, "%.1f seconds", double(ms) / 1000.0);
    return text;
}

// What the player reads when a limit ran out: the limit itself, not the
// milliseconds libcurl had left of it.
std::string timeoutText(bool connecting, long limitMs) {
    if (connecting)
        return "Request timed out: the score service could not be reached within " + secondsText(limitMs) + ".";
    return "Request timed out: the score service did not answer within " + secondsText(limitMs) + ".";
}

// One GET within what is left of the request's deadline (deadlineMs after
// its start). Returns 1 when an HTTP answer arrived (whatever its status),
// else 0 with the status set.
int performTransfer(WebSession& session, CURL* curl, const char* url, Clock::time_point deadline, long deadlineMs,
                    long connectTimeoutMs) {
    session.response.clear();
    session.answerTooLarge = false;
    session.httpStatus = 0;
    session.curlErrors[0] = '\0';
    long remainingMs =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (remainingMs <= 0) {
        session.showFailure(timeoutText(false, deadlineMs).c_str());
        return 0;
    }
    const bool connectLimited = connectTimeoutMs < remainingMs;
    curlLibrary().easy_setopt(curl, CURLOPT_URL, url);
    curlLibrary().easy_setopt(curl, CURLOPT_TIMEOUT_MS, remainingMs);
    curlLibrary().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(connectTimeoutMs, remainingMs));
    CURLcode result = curlLibrary().easy_perform(curl);
    if (result == CURLE_OK) {
        curlLibrary().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &session.httpStatus);
        return 1;
    }
    if (result == CURLE_OPERATION_TIMEDOUT && !session.answerTooLarge) {
        // The connect limit ran out when no connection was made before it.
        curl_off_t connected = 0;
        curlLibrary().easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
        const bool connecting = connectLimited && connected == 0;
        session.showFailure(timeoutText(connecting, connecting ? connectTimeoutMs : deadlineMs).c_str());
        return 0;
    }
    if (session.answerTooLarge)
        session.showFailure("The score service's answer is too large.");
    else if (session.curlErrors[0])
        session.showFailure(session.curlErrors);
    else
        session.showFailure(curlLibrary().easy_strerror(result));
    return 0;
}

// The two-step exchange: the location file, then the service with `query`,
// both within one deadline. Returns 1 with the service's answer in
// session.response and its HTTP status in session.httpStatus, or 0 with the
// status set and the request marked ready again.
int performRequest(const WebRequest& request, const char* query) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(request.transferTimeoutMs);
    WebSession& session = *request.session;
    CURL* curl = curlLibrary().easy_init();
    if (!curl) {
        session.showStatus("Curl init error!", true);
        session.setReady(1);
        return 0;
    }
    curlLibrary().easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curlLibrary().easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curlLibrary().easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curlLibrary().easy_setopt(curl, CURLOPT_ERRORBUFFER, session.curlErrors);
    curlLibrary().easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendResponse);
    curlLibrary().easy_setopt(curl, CURLOPT_WRITEDATA, &session);
    // A location file comes from the network: it must not send us to local
    // files or other protocols, not even through a redirect.
    curlLibrary().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curlLibrary().easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curlLibrary().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM on a thread
    curlLibrary().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curlLibrary().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkCancelled);
    curlLibrary().easy_setopt(curl, CURLOPT_XFERINFODATA, &session);

    int succeeded = 0;
    std::string base;  // the service's base URL, once known
    if (!request.service.empty()) {
        base = request.service;
        const std::string serviceUrl = request.service + query;
        if (serviceUrl.size() >= kServiceUrlSize)
            session.showFailure("The score service's address is too long.");
        else
            succeeded = performTransfer(session, curl, serviceUrl.c_str(), deadline, request.transferTimeoutMs,
                                        request.connectTimeoutMs);
    } else if (performTransfer(session, curl, request.location.c_str(), deadline, request.transferTimeoutMs,
                               request.connectTimeoutMs)) {
        TokenList tokens;
        tokens.split(session.response.c_str(), "\n");
        if (tokens.count() >= 2 && tokens.equalsNoCase(0, "vortenhalskoservice")) {
            char serviceUrl[kServiceUrlSize];
            int length = std::snprintf(serviceUrl, sizeof serviceUrl, "%s%s", tokens.token(1), query);
            if (length < 0 || static_cast<size_t>(length) >= sizeof serviceUrl)
                session.showFailure("The score service's address is too long.");
            else
                succeeded = performTransfer(session, curl, serviceUrl, deadline, request.transferTimeoutMs,
                                            request.connectTimeoutMs);
            base = tokens.token(1);
        } else {
            session.showFailure("Unable to get score service location.");
        }
    }
    curlLibrary().easy_cleanup(curl);
    if (succeeded) {
        // Its pages, for the share links of falls.
        const std::string root = serviceSiteRoot(base);
        session.lock();
        session.siteRoot = root;
        session.unlock();
    }
    if (!succeeded)
        session.setReady(1);
    return succeeded;
}

}  // namespace

namespace {

// An answer to "?op=getfalls" that says the service has no such request:
// an older service (400, 404, 405, 501), or a page that is not the
// protocol at all (200 not understood).
bool fallCodesNotOffered(long httpStatus) {
    return httpStatus == 200 || httpStatus == 400 || httpStatus == 404 || httpStatus == 405 || httpStatus == 501;
}

void finishRequest(WebRequest* request) {
    std::shared_ptr<WebSession> session = request->session;
    delete request;
    session->running = false;
}

// The fall codes of the list just shown, asked for once it is in place: the
// list shows at once and its verified entries become watchable when (and
// if) their codes arrive.
void fetchFallCodes(WebRequest& request) {
    WebSession& session = *request.session;
    session.failurePrefix = "World falls cannot be watched: ";
    request.transferTimeoutMs = std::min(request.transferTimeoutMs, kFallCodesTimeoutMs);
    if (!performRequest(request, "?op=getfalls"))
        return;  // the status says why; the request is over
    WebAnswer answer =
        readFallsAnswer(session.httpStatus, session.response.data(), session.response.size(), request.capacity);
    session.lock();
    if (WebScores* owner = session.owner) {
        if (!answer.accepted) {
            // A service that does not offer fall codes is no failure of the
            // list: its own info line stays. Only a service that has them and
            // cannot give them now (busy, failing) is worth a word.
            if (!fallCodesNotOffered(session.httpStatus))
                session.showStatusLocked(answer.status.c_str(), true);
        } else {
            int refused = 0;
            std::string why;
            owner->mFallCodes = matchWorldFalls(owner->mScores, answer.falls, request.fallCodeCheck, &refused, &why);
            if (refused > 0) {
                char line[256];
                std::snprintf(line, sizeof line, "%d world fall%s cannot be watched: %s.", refused,
                              refused == 1 ? "" : "s", why.c_str());
                session.showStatusLocked(line, true);
            }
        }
        owner->mReady = 1;
    }
    session.unlock();
}

int fetchScoresFromWeb(void* data) {
    WebRequest* request = static_cast<WebRequest*>(data);
    WebSession& session = *request->session;
    session.failurePrefix.clear();
    if (performRequest(*request, "?op=getscores")) {
        WebAnswer answer =
            readListAnswer(session.httpStatus, session.response.data(), session.response.size(), request->capacity);
        // The new list replaces the old one at once, so the screen never shows
        // it half read; a refused answer leaves the old list in place.
        bool listed = false;
        session.lock();
        if (WebScores* owner = session.owner) {
            if (answer.accepted) {
                owner->mScores.clear();
                owner->mFallCodes.clear();
                for (const Score& entry : answer.entries)
                    if (!owner->addScore(entry))
                        break;
                listed = true;
            }
            if (!answer.status.empty())
                session.showStatusLocked(answer.status.c_str(), answer.failure);
            if (!listed)
                owner->mReady = 1;
        }
        session.unlock();
        if (listed)
            fetchFallCodes(*request);
    }
    finishRequest(request);
    return 0;
}

int submitScoreToWeb(void* data) {
    ScoreSubmission* submission = static_cast<ScoreSubmission*>(data);
    WebSession& session = *submission->session;
    session.failurePrefix.clear();
    std::string query = std::string("?op=submit&value=") + submission->serializedScore;
    bool taken = false;
    if (performRequest(*submission, query.c_str())) {
        WebAnswer answer = readSubmitAnswer(session.httpStatus, session.response.data(), session.response.size());
        taken = answer.accepted;
        session.showStatus(answer.status.c_str(), answer.failure);
    }
    // The mark is settled before the request counts as finished, so a caller
    // that sees the client ready again sees the entry as it will stay.
    if (submission->entry) {
        if (taken)
            applySubmissionMark(submission->entry);
        else
            releaseSubmissionMark(submission->entry);
    }
    session.setReady(1);
    finishRequest(submission);
    return 0;
}

std::string defaultLocation() {
    const char* location = std::getenv(kLocationEnvironment);
    return location && *location ? location : VK_SCORE_LOCATION;
}

}  // namespace

// --- WebScores ---------------------------------------------------------------

WebScores::WebScores(uint32_t capacity)
    : TopScores(capacity, nullptr), mReady(1), mMutex(nullptr), mStatus(nullptr), mStatusIsFailure(false),
      mSession(std::make_shared<WebSession>()), mWorker(nullptr), mLocation(defaultLocation()),
      mConnectTimeoutMs(kConnectTimeoutMs), mTransferTimeoutMs(kTransferTimeoutMs) {

    mMutex = mSession->mutex;
    mSession->owner = this;
    mScores.emplace_back("Press \"Update Scores\" to", 0, 0.0, 0.0, 0.0);
    mScores.emplace_back("fetch online score list.", 0, 0.0, 0.0, 0.0);
}

WebScores::~WebScores() {
    lock();
    mSession->owner = nullptr;  // from here on the worker leaves this object alone
    mReady = 0;
    unlock();
    mSession->cancelled = true;
    for (uint32_t waited = 0; mSession->running && waited < kDestructorWaitMs; waited += 5)
        SDL_Delay(5);
    // A worker that is still busy (say, in a name lookup) finishes on its own
    // with its own reference to the session.
    if (mWorker && !mSession->running)
        SDL_WaitThread(mWorker, nullptr);
}

Score* WebScores::addScore(const Score& entry) {
    mScores.push_back(entry);
    if (mScores.size() > mCapacity) {
        mScores.pop_back();
        return nullptr;
    }
    return &mScores.back();
}

uint32_t WebScores::getTopScore() {
    lock();
    uint32_t top = 0;
    int skipped = 0;
    for (const Score& entry : mScores) {
        if (entry.score == 0 && skipped < 4) {
            ++skipped;
            continue;
        }
        top = entry.score;
        break;
    }
    unlock();
    return top;
}

uint32_t WebScores::getLowestScore() {
    return 0;
}

uint32_t WebScores::getRankScore(uint32_t n) {
    lock();
    auto it = mScores.begin();
    for (int skipped = 0; skipped < 4 && it != mScores.end() && it->score == 0; ++skipped)
        ++it;
    uint32_t walked = 0;
    uint32_t last = 0;
    for (; walked < n && it != mScores.end() && it->score != 0; ++it) {
        last = it->score;
        ++walked;
    }
    unlock();
    return n >= 1 && walked == n ? last : 0;
}

void WebScores::load() {
    if (!claimRequest())
        return;
    startWorker(fetchScoresFromWeb, new WebRequest);
}

void WebScores::save() {
    reportError("Net Access Error", "Illegal call to web savescores!");
}

void WebScores::submitScore(Score& entry) {
    // A placeholder of the default table is nobody's score.
    if (readSubmitted(entry) || entry.isDefaultEntry())
        return;
    startSubmission(entry, &entry);
}

void WebScores::submitUnlistedScore(const Score& score) {
    startSubmission(score, nullptr);
}

void WebScores::startSubmission(const Score& score, Score* entry) {
    if (!claimRequest())
        return;
    ScoreSubmission* submission = new ScoreSubmission;
    submission->serializedScore = score.serializeForWeb();
    submission->entry = entry;
    if (entry)
        holdSubmissionMark(entry);
    if (!startWorker(submitScoreToWeb, submission) && entry)
        releaseSubmissionMark(entry);
}

bool WebScores::claimRequest() {
    lock();
    mStatus = nullptr;
    const bool idle = isReady();
    if (idle)
        mReady = 0;
    else
        mSession->showStatusLocked(kBusyMessage, true);
    unlock();
    return idle;
}

bool WebScores::startWorker(int (*work)(void*), WebRequest* request) {
    // libcurl is loaded on the first request, here on the main thread (its
    // global set-up is not thread-safe), before any worker exists.
    std::string why;
    if (!loadCurlLibrary(why)) {
        delete request;
        lock();
        mSession->showStatusLocked(why.c_str(), true);
        mReady = 1;
        unlock();
        return false;
    }
    // The previous worker has set the ready flag and is at its very end:
    // collect its thread so that finished threads do not pile up.
    if (mWorker) {
        SDL_WaitThread(mWorker, nullptr);
        mWorker = nullptr;
    }
    request->session = mSession;
    request->location = mLocation;
    request->service = mService;
    request->connectTimeoutMs = mConnectTimeoutMs;
    request->transferTimeoutMs = mTransferTimeoutMs;
    request->capacity = mCapacity;
    request->fallCodeCheck = mFallCodeCheck;
    mSession->running = true;
    mWorker = SDL_CreateThread(work, request);
    if (mWorker)
        return true;
    mSession->running = false;
    delete request;
    lock();
    mSession->showStatusLocked("Unable to start a network request.", true);
    mReady = 1;
    unlock();
    return false;
}

void WebScores::setReady(int32_t value) {
    lock();
    mReady = value;
    unlock();
}

void WebScores::lock() {
    mSession->lock();
}

void WebScores::unlock() {
    mSession->unlock();
}

void WebScores::setLocation(const char* url) {
    mLocation = url ? url : "";
}

void WebScores::setService(const std::string& url) {
    mService.clear();
    if (url.empty()) {
        mLocation = defaultLocation();
        return;
    }
    std::string trimmed = url;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const std::string::size_type scheme = trimmed.find("://");
    const std::string::size_type path = trimmed.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path == std::string::npos) {
        // A service's address as its operator publishes it: the service
        // serves its own location file there, naming its public base URL.
        mLocation = trimmed + "/score" + kProtocolVersionHex + ".txt";
    } else if (trimmed.size() > 4 && trimmed.compare(trimmed.size() - 4, 4, ".txt") == 0) {
        mLocation = trimmed;  // a location file
    } else {
        mService = trimmed;  // the service's base URL itself
    }
}

void WebScores::setFallCodeCheck(FallCodeCheck check) {
    mFallCodeCheck = std::move(check);
}

void WebScores::showStatus(const char* text, bool failure) {
    mSession->showStatus(text, failure);
}

void WebScores::setTimeouts(long connectMs, long transferMs) {
    mConnectTimeoutMs = connectMs;
    mTransferTimeoutMs = transferMs;
}

std::string serviceSiteRoot(const std::string& serviceUrl) {
    size_t scheme = serviceUrl.find("://");
    if (scheme == std::string::npos ||
        (serviceUrl.compare(0, scheme, "http") != 0 && serviceUrl.compare(0, scheme, "https") != 0))
        return std::string();
    size_t end = serviceUrl.find_first_of("/?#", scheme + 3);
    std::string root = serviceUrl.substr(0, end);
    if (root.size() == scheme + 3 || root.size() > 255)
        return std::string();
    // What a host and port hold, and nothing that could break a line.
    for (size_t i = scheme + 3; i < root.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(root[i]);
        if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']')
            return std::string();
    }
    return root;
}

std::string WebScores::shareUrl(const std::string& code) {
    if (code.empty())
        return std::string();
    mSession->lock();
    std::string root = mSession->siteRoot;
    mSession->unlock();
    return root.empty() ? std::string() : root + "/fall/" + code;
}
