// The online score list: a TopScores whose entries come from the online score
// service over HTTP, fetched and submitted on a worker thread so the frame
// loop never waits for the network.
//
// Usage (main thread): gWebScores = new WebScores(1000); load() starts a list
// fetch and submitScore(entry) a submission, each only when isReady(). The
// score screen takes lock() while it walks mScores and reads mStatus.
//
// Protocol: the location file (the built-in URL, or the environment variable
// VORTENHALSKO_SCORE_LOCATION) reads "vortenhalskoservice" and the service's
// base URL on its second line, unless the player named the service's base URL
// itself (setService); the client then asks base URL + "?op=getscores"
// or "?op=submit&value=" + the 148-digit web form of a score. Answers are key
// lines ("vortenhalskoscores", "info", "score") followed by value lines. A list
// fetch then asks "?op=getfalls" for the fall codes of the verified entries
// ("fall" followed by rank, score, name and code), so they can be watched.
//
// Threads: at most one worker at a time. The worker touches this object only
// under the lock, and not at all once the destructor has begun, so the object
// may be deleted while a request runs; the destructor cancels the transfer and
// waits for it for about a second at most.
#pragma once

#include <SDL/SDL.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "scores/TopScores.h"

struct WebSession;
struct WebRequest;

class WebScores : public TopScores {
public:
    // An online list of at most `capacity` entries holding the two text lines
    // that invite the player to fetch the list.
    explicit WebScores(uint32_t capacity);
    ~WebScores() override;

    // Appends a copy (no validity test, no ordering); null when full.
    Score* addScore(const Score& entry) override;
    // Skips at most 4 leading text lines; 0 when no score follows.
    uint32_t getTopScore() override;
    // Always 0: any score may be submitted.
    uint32_t getLowestScore() override;
    // Starts a list fetch.
    void load() override;
    // The online list is never saved: reports "Net Access Error".
    void save() override;
    // Score at rank n (from 1) of the first section of the list, after at
    // most 4 leading text lines; 0 when that section has fewer than n scores.
    virtual uint32_t getRankScore(uint32_t n);

    // Starts submitting `entry`, an entry of the local table, unless it is
    // already marked submitted or is a placeholder of the default table. The worker marks it once the service has
    // taken it (and only while it is still in its table).
    void submitScore(Score& entry);
    // Starts submitting a score that has no entry in the local table (it
    // beat the world list's tenth score but not the local list): nothing is
    // marked afterwards.
    void submitUnlistedScore(const Score& score);

    // True while no request runs.
    bool isReady() const { return mReady.load() != 0; }
    // Sets the request state under the lock.
    void setReady(int32_t value);

    // The lock over mScores, mReady and mStatus; a failure is reported as a
    // "Synchronization Error".
    void lock();
    void unlock();

    // Replaces the location file's URL (tools and tests).
    void setLocation(const char* url);
    // The service the player named (the "service" setting or --service),
    // in place of the built-in location file: a bare address such as
    // http://scores.example.org:8257 reads that service's own location file
    // (/score0101.txt), a URL ending in ".txt" is a location file, and any
    // other URL with a path is the service's base URL, asked directly.
    // Empty goes back to the default. Main thread, between requests.
    void setService(const std::string& url);
    // What the game accepts as a fall code it can replay: empty when code is
    // good, else the reason. Set on the main thread before any request; a
    // list fetch keeps only the codes it accepts. Null accepts every code.
    using FallCodeCheck = std::function<std::string(const std::string& code)>;
    void setFallCodeCheck(FallCodeCheck check);
    // The address of the fall's web page (the service's root + "/fall/" +
    // code) once the service has answered a request in this run; empty
    // before, or for an empty code.
    std::string shareUrl(const std::string& code);
    // Shows text on the status line (main thread); failure: it reports
    // something that did not work (drawn as an error).
    void showStatus(const char* text, bool failure = true);

    // Replaces the connect time-out and the deadline of a whole request
    // (location file and service together), in milliseconds (10000 and 30000
    // by default; tests shorten them).
    void setTimeouts(long connectMs, long transferMs);

    std::atomic<int32_t> mReady;  // 1 while idle, 0 while a request runs
    SDL_mutex* mMutex;            // owned by the shared session below
    const char* mStatus;          // status text for the screen, or null
    bool mStatusIsFailure;        // mStatus reports a failure or a refusal, not news
    // For each entry of mScores in order, the code of its fall when it can
    // be watched, else empty; may be shorter than mScores (the rest empty).
    // Under the lock.
    std::vector<std::string> mFallCodes;

private:
    friend struct WebSession;
    // Clears the status and marks a request as running; false, with the
    // "not completed yet" status shown, while another one still runs.
    bool claimRequest();
    // Starts `work` on a new thread with `request` (a WebRequest the worker
    // deletes); false, with the status set, when no thread could be made.
    bool startWorker(int (*work)(void*), WebRequest* request);
    void startSubmission(const Score& score, Score* entry);

    std::shared_ptr<WebSession> mSession;  // shared with the running worker
    SDL_Thread* mWorker;                   // the last worker started
    std::string mLocation;                 // copied into each request
    std::string mService;                  // when set, used instead of the location file
    long mConnectTimeoutMs;
    long mTransferTimeoutMs;
    FallCodeCheck mFallCodeCheck;
};

extern WebScores* gWebScores;

// The web root of a service from its base URL ("http://host:8257/scores" gives
// "http://host:8257"); empty when it is no http(s) URL with a plain host.
std::string serviceSiteRoot(const std::string& serviceUrl);

// What the client makes of one answer of the service (pure functions of the
// HTTP status and the body, any bytes; used by the worker, the tests and the
// fuzz target).
//
// A submission counts as taken only from an HTTP 200 answer whose first line
// is the key line "vortenhalskoscores"; anything else leaves the score
// unsubmitted, and the status says why: the answer's "info" text when it has
// one, else a plain reason. A list answer must be HTTP 200 and speak the
// protocol (hold at least one of its key lines); otherwise the list is kept.
//
// A falls answer, like a list answer, must be HTTP 200 and speak the
// protocol; its "fall" entries with a malformed rank or score, or a code
// that is no code at all (too long, or with other characters than letters,
// digits and '-'), are dropped.
struct WorldFall {
    uint32_t rank = 0;  // in the list's first section (the verified falls), from 1
    uint32_t score = 0;
    std::string name;
    std::string code;
};
struct WebAnswer {
    bool accepted = false;         // submission taken / list to be replaced
    std::string status;            // text for the status line; empty for none
    bool failure = false;          // status reports a failure, refusal or warning
    std::vector<Score> entries;    // list answers: the entries, in order
    std::vector<WorldFall> falls;  // falls answers: the watchable entries
};
WebAnswer readSubmitAnswer(long httpStatus, const char* body, size_t size);
WebAnswer readListAnswer(long httpStatus, const char* body, size_t size, uint32_t capacity);
WebAnswer readFallsAnswer(long httpStatus, const char* body, size_t size, uint32_t capacity);

// Pairs the falls with the entries of a list: entry i gets a fall's code
// when the fall's rank names it within the list's first section (after at
// most 4 leading text lines, as getRankScore counts) and its score and name
// are the entry's. A code that check refuses is left out; refused counts
// them and why keeps the first reason. The result has one text per entry.
std::vector<std::string> matchWorldFalls(const std::list<Score>& entries, const std::vector<WorldFall>& falls,
                                         const WebScores::FallCodeCheck& check, int* refused, std::string* why);
