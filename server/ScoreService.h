// vortenhalsko-scored: the online score service the game's score client talks
// to. It serves the location file "/score0101.txt", which names the service's
// base URL, and answers at that URL:
//
//   ?op=getscores          "vortenhalskoscores", 257, an "info" line, then the
//                          world list as "score"/"name" entries: a heading
//                          line (score 0) "Verified falls" and the verified
//                          scores best first, then a heading line
//                          "Unverified" and the rest, best first
//   ?op=getfalls           "vortenhalskoscores", 257, an "info" line, then
//                          for each verified entry of that list whose fall
//                          can be replayed, a "fall" key line followed by its
//                          rank in the verified section, its score, its name
//                          (as the list gives them) and its fall code, made
//                          with the figure of the service's data archive
//   ?op=submit&value=HEX   checks the 148-digit web form of a score, stores it
//                          and queues its fall for verification; answers with
//                          an "info" line saying what happened
//
// Verification re-runs the fall with the game's own physics and figure (read
// from the game's data archive): the form does not say which part was
// pushed, so the 13 parts are tried in order and the first whose fall scores
// exactly the submitted score is recorded. A fall that no part reproduces is
// listed as unverified. Without a usable archive the service still takes
// scores; they wait, listed as unverified, for a run that can check them.
//
// Storage is an SQLite file or a PostgreSQL database (see ScoreStore.h for
// the statuses a stored score carries). A score is one fall: name, points and
// push; a second submission of the same fall is "already in the list". Each verdict records the part and the
// fingerprint of the archive and physics that gave it; verdicts given under another fingerprint are kept when the
// figure changes.
//
// Threads: requests are served by a few event loops on threads of their own
// (see HttpFront.h for the limits that keep slow and flooding clients from
// holding them) and never wait for a fall or the database. The list and the
// fall codes are rendered by a thread of their own and served from memory;
// submissions go to a bounded pool of database connections, each call with a
// time-out, and are refused with "busy" once the pool is full, so a database
// that is slow or away slows only submissions. Submissions are stored as
// pending; a verifying service claims them from the database one at a time,
// with a lease, and checks each on the verifier's own thread, so front ends
// and verifiers on many machines can share one PostgreSQL database. Only
// verifiers whose fingerprint is the fleet's target (see ScoreStore.h) claim
// falls, so verifiers on different archives never judge the same list
// differently. stop() may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ClientAddress.h"

// What one service process does. Any number of each may share one database.
enum class ServiceRole {
    All,     // answers requests and verifies
    Web,     // answers requests; what it takes waits for a verifier
    Verify,  // verifies what the front ends took; answers nobody
};

struct ServiceOptions {
    ServiceRole role = ServiceRole::All;
    std::string bind = "127.0.0.1";       // address to listen on
    int port = 8257;                      // 0 picks a free port
    std::string database = "scores.db";   // a file, or a PostgreSQL database (ScoreStore.h)
    std::string publicUrl;                // base of the URLs handed out; empty: from bind and port
    unsigned listSize = 499;              // entries per section of the list
    unsigned submissionsPerMinute = 20;   // per client: IPv4 address or IPv6 /64
    unsigned maxConnections = 1024;       // open at once, in total
    unsigned connectionsPerClient = 128;  // open at once, per client
    unsigned requestSeconds = 5;          // to send a request and take its answer
    unsigned connectionsPerSecond = 50;   // new connections per client, in bursts of twice that
    unsigned drainSeconds = 10;           // at most, for the requests under way when draining
    // Load balancers whose word on the client is taken (HttpFront.h).
    AddressSet trustedProxies;
    bool log = true;  // one line per request on standard error
    // The game's data archive with the figure; empty: verify nothing.
    std::string dataArchive = "vortenhalsko.dat";
    // Submissions waiting for verification in the database, those under way
    // included; a submission beyond this is refused with "try again later".
    unsigned verifyQueue = 60;
    // How long a verifier's claim on a score holds; a score whose verifier
    // died is taken over once it runs out.
    unsigned claimLeaseSeconds = 30;
    // False when other processes (worker processes, see WorkerPool.h) verify
    // for this one: it starts no verifier of its own, and in the verify role
    // only holds the database for releaseClaimsOf.
    bool verifyHere = true;
    // Of the verification queue, what one client may hold; 0: an eighth of
    // it (at least one).
    unsigned verifyQueuePerClient = 0;
    // Database connections for submissions, and how long one call to the
    // database may take before it counts as failed.
    unsigned databaseConnections = 4;
    unsigned databaseMilliseconds = 3000;
    // Whether a verifier makes its fingerprint the fleet's target when it
    // starts (a database without a target takes the first verifier's):
    // ByRole adopts in the all role (one service is its own fleet) and
    // follows in the verify role.
    enum class Fingerprint { ByRole, Adopt, Follow };
    Fingerprint fingerprintTarget = Fingerprint::ByRole;
    // Who may read /metrics; empty: loopback addresses only.
    AddressSet metricsAllowed;
    // A port of its own for /healthz, /readyz and /metrics (0 picks one, -1
    // none): how a verify-only service is watched.
    int metricsPort = -1;
    // The web pages: their files (scripts, style, the 3D library; empty:
    // pages without them), the program that runs falls for them (this
    // service's own, started with --fall-maker), and the bounds on those runs.
    std::string webFolder;
    std::string fallProgram;
    size_t fallCacheBytes = 64u << 20;
    unsigned fallQueue = 16;
    unsigned fallRunsPerMinute = 30;
};

class ScoreService {
public:
    explicit ScoreService(const ServiceOptions& options);
    ~ScoreService();

    // Opens the database and binds the listening socket. False with a message
    // in `error` on failure.
    bool open(std::string& error);
    // Which database the scores are in, for the operator (after open).
    std::string databaseDescription() const;
    // The port actually bound (after open).
    int port() const;
    // The metrics port actually bound (after open), else -1.
    int metricsPort() const;
    // False once the service's request loop has stopped turning: what a
    // watchdog asks.
    bool alive() const;
    // True when submitted falls are being verified (after open).
    bool verifying() const;
    // The fingerprint of the archive and physics that verify falls (empty
    // when not verifying).
    std::string fingerprint() const;
    // True once the list has been rendered from the database at least once
    // (requests before that wait for it); any thread.
    bool listReady() const;
    // Lets go of the claims of a verifying process that has gone (its
    // process id on this host), so others take its falls over at once.
    void releaseClaimsOf(long processId);
    // Serves requests until stop(). False if the server could not run.
    bool run();
    // Ends run(); any thread.
    void stop();
    // Turns readiness off, stops taking connections and ends run() once the
    // requests under way are answered, within drainSeconds; any thread.
    void drain();
    // Ready to serve: the database answers, the archive (if there is one) is
    // read and the first list is rendered; false from drain() on.
    bool ready() const;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};
