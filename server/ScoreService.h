// vortenhalsko-scored: the online score service the game's score client talks
// to. It serves the location file "/score0101.txt", which names the service's
// base URL, and answers at that URL:
//
//   ?op=getscores          "vortenhalskoscores", 257, an "info" line, then the
//                          world list as "score"/"name" entries, best first,
//                          in sections headed by entries of score 0
//   ?op=submit&value=HEX   checks the 148-digit web form of a score and stores
//                          it; answers with an "info" line saying what happened
//
// Storage is one SQLite file. Every stored score carries a status; only
// "accepted" scores are listed, so later checks can hold scores back.
//
// Threads: requests are served by a pool of threads; stop() may be called
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct ServiceOptions {
    std::string bind = "127.0.0.1";  // address to listen on
    int port = 8257;                 // 0 picks a free port
    std::string database = "scores.db";
    std::string publicUrl;           // base of the URLs handed out; empty: from the request
    unsigned listSize = 499;         // entries per section of the list
    unsigned submissionsPerMinute = 20; // per client address
    bool log = true;                 // one line per request on standard error
};

// What a web form of a score holds, once checked.
struct SubmittedScore {
    std::string name; // without its terminator
    uint32_t score = 0;
    double heading = 0, pitch = 0, power = 0;
};

// Checks the web form (148 hex digits: version 0101, name, score, push, check
// value, hash). Returns an empty text and fills `result` when the form is
// sound, else the reason to give the player.
std::string checkWebForm(const std::string& hex, SubmittedScore& result);

class ScoreService {
public:
    explicit ScoreService(const ServiceOptions& options);
    ~ScoreService();

    // Opens the database and binds the listening socket. False with a message
    // in `error` on failure.
    bool open(std::string& error);
    // The port actually bound (after open).
    int port() const;
    // Serves requests until stop(). False if the server could not run.
    bool run();
    // Ends run(); any thread.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};
