// Where the score service keeps its scores: an SQLite file (the default,
// embedded, nothing to run beside it) or a PostgreSQL database that many
// services on many machines may share. Both hold one schema, brought up to
// date by numbered migrations when the store opens, and give the same answers.
//
// Every stored score carries a status: "pending" (waiting for its check; also
// "accepted", from before checks existed), "verified" or "unverified"; any
// other status holds a score back from the list ("duplicate" marks a later
// copy of a fall stored before scores were told apart by content).
//
// A store is one connection, used from one thread at a time; the service
// holds several (its submissions, its list, its verifier), each on a thread
// of its own. A store whose database has gone away or does not answer within
// its time-out answers Failed or false and connects again on its next call.
#pragma once

#include "fall/Push.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One score as the web form gave it, checked.
struct NewScore {
    std::string name;  // without its terminator
    uint32_t score = 0;
    Push push;                // the aim as the form carries it; the form names no part
    std::string form;         // the whole form, lower-case hexadecimal
    std::string address;      // of the client that sent it
    std::string client;       // what per-client limits count (clientKeyOf); empty for none known
    int64_t submittedAt = 0;  // Unix time
};

// A fall's identity: the push as the fall uses it (the aim brought into
// range as the game's push does, so a heading h, h + 2 pi and h - 2 pi are
// one, and the heading kept to 2^-24 rad so that the rounding of such sums
// does not tell them apart), with the name and the points.
struct FallIdentity {
    double heading = 0, pitch = 0, power = 0;
};
FallIdentity fallIdentityOf(double heading, double pitch, double power);
FallIdentity fallIdentityOf(const Push& aim);

// What a submission may take from the store beside its own place.
struct SubmitLimits {
    // Submissions a client may make in a minute, counted by the store (see
    // sharesRateLimit); 0 when the service counts them itself.
    unsigned perMinute = 0;
    // Scores waiting for their check, in all and from this client; a
    // submission that would pass either is refused. 0: no bound.
    int64_t queue = 0, clientQueue = 0;
};

// A stored score whole, as --copy-db moves it.
struct StoredScore {
    int64_t id = 0;  // the source's; the copy gets its own
    NewScore score;
    std::string status, part, fingerprint;  // part, fingerprint: empty for none
};

// A stored score that still waits for its verdict.
struct PendingScore {
    int64_t id = 0;
    uint32_t score = 0;
    Push push;  // the aim as submitted; the verdict finds the part
};

struct ListedScore {
    int64_t id = 0;
    std::string name;  // as stored; may hold any byte
    int64_t score = 0;
    int64_t submittedAt = 0;  // Unix time
    // Verified section only: the aim as stored, the part whose fall gave
    // the score (empty for none) and the fingerprint of that verdict.
    Push push;
    std::string part, fingerprint;
};

// The world list: the counts and the best of each section.
struct ScoreList {
    int64_t total = 0;  // verified and unverified
    int64_t verified = 0;
    int64_t pending = 0;                        // of the total, waiting for their check
    std::vector<ListedScore> verifiedScores;    // best first, then oldest first; with their verdicts
    std::vector<ListedScore> unverifiedScores;  // pending and unverified alike
};

class ScoreStore {
public:
    enum class Stored { Added, Known, Failed };
    // A line for the operator, from migrations and the like.
    using Note = std::function<void(const std::string&)>;

    virtual ~ScoreStore() = default;

    // Connects and applies the migrations the database lacks. False with the
    // reason in error.
    virtual bool open(std::string& error) = 0;
    // What the store says on its start-up line (never a password).
    virtual std::string description() const = 0;

    // True when this fall (name, points and push) or this very form is
    // already stored. A failed look-up counts as known only through `failed`.
    virtual bool isKnown(const NewScore& score, bool& failed) = 0;
    // Stores a pending score, with no limits; its id in id when Added. Known
    // when another copy got in first.
    Stored addPending(const NewScore& score, int64_t& id);
    // Takes back a score just added that could not be queued.
    virtual bool remove(int64_t id) = 0;

    enum class Submitted { Added, Known, Limited, QueueFull, Failed };
    // A submission whole: counts it against the client's rate (when the
    // store keeps it), looks for the fall, checks the queue bounds and
    // stores it pending, at once (one round trip on PostgreSQL). Known when
    // the fall or its form is stored already; id set when Added.
    virtual Submitted submit(const NewScore& score, const SubmitLimits& limits, int64_t& id) = 0;
    // One submission of a group (see submitGroup): what submit() takes, and
    // what it gave.
    struct GroupedSubmission {
        const NewScore* score = nullptr;
        SubmitLimits limits;
        int64_t id = 0;
        Submitted outcome = Submitted::Failed;
    };
    // Several submissions, each as submit() takes it and in their order for
    // one client; where the store can, in one transaction, so that one
    // flush to disk makes them all durable (PostgreSQL). Should the group
    // not be made durable, every outcome is Failed: nothing is acknowledged
    // before it is stored for good. This one submits them one by one, and
    // after a failure leaves the rest Failed without waiting for the
    // database again.
    virtual void submitGroup(std::vector<GroupedSubmission>& group) {
        bool failed = false;
        for (GroupedSubmission& one : group) {
            one.outcome = failed ? Submitted::Failed : submit(*one.score, one.limits, one.id);
            failed = one.outcome == Submitted::Failed;
        }
    }
    // Bounds how long one call may wait for the database (0: for ever).
    virtual void setTimeout(unsigned milliseconds) { (void)milliseconds; }

    // Scores waiting for a verdict ("pending"), claimed or not; -1 when the
    // look-up failed.
    virtual int64_t countPending() = 0;
    // Claims the oldest waiting score that no live lease holds: worker names
    // the claimant, and its claim lapses leaseSeconds from now (by the
    // database's clock) so that another worker takes the score over if this
    // one dies. Concurrent claimants never get the same score while a lease
    // runs. With a fingerprint, only while the fleet's target (the setting
    // kTargetFingerprint) is that fingerprint. False when there is none;
    // failed tells a database fault apart.
    virtual bool claimPending(const std::string& worker, int leaseSeconds, PendingScore& score, bool& failed,
                              const std::string& fingerprint = std::string()) = 0;
    // Lets go of every claim worker still holds (it stopped or died).
    virtual bool releaseClaims(const std::string& worker) = 0;
    // Gives a pending score its verdict: part is the name of the part whose
    // push reproduced it, or empty for none. The first verdict stands,
    // whoever gives it: a score already judged, or held back meanwhile, keeps
    // what it has. False with the reason on failure.
    virtual bool recordVerdict(int64_t id, const std::string& part, const std::string& fingerprint,
                               std::string& error) = 0;
    // Verdicts given under a fingerprint other than this one (from the kept
    // tallies, not a scan).
    virtual int64_t countVerdictsNotUnder(const std::string& fingerprint) = 0;
    // Verified scores by the part whose push reproduced them, in the parts'
    // order (kBodyPartCount entries; from the kept tallies). False on failure.
    virtual bool countVerifiedByPart(std::vector<int64_t>& counts) = 0;

    // A named value kept with the scores; empty when unset.
    virtual std::string setting(const std::string& key) = 0;
    virtual bool setSetting(const std::string& key, const std::string& value) = 0;

    // True when the store keeps the submission rate limit itself, shared by
    // every service on the database; false leaves it to each service.
    virtual bool sharesRateLimit() const { return false; }

    // Up to limit stored scores with id > afterId, in id order.
    virtual bool readScores(int64_t afterId, unsigned limit, std::vector<StoredScore>& scores) = 0;
    // Stores copies of scores from another store, in one transaction: a
    // score whose form (or fall) is here already is not stored again, and a
    // copy still waiting here takes the other's verdict. Adds to added and
    // judged. False (and nothing stored) on failure.
    virtual bool copyScores(const std::vector<StoredScore>& scores, int64_t& added, int64_t& judged) = 0;

    // The counts and the best listSize scores of each section.
    virtual bool readList(unsigned listSize, ScoreList& list) = 0;
};

// The setting holding the fingerprint of the verifiers whose verdicts the
// fleet takes: a verifier with another claims nothing.
constexpr const char* kTargetFingerprint = "target_fingerprint";

// True when database names a PostgreSQL database: a postgresql:// or
// postgres:// URI, or a libpq "key=value" connection string. Anything else is
// the path of an SQLite file.
bool isPostgresDatabase(const std::string& database);

// The store for database (not yet open). note receives the operator's lines.
std::unique_ptr<ScoreStore> makeScoreStore(const std::string& database, ScoreStore::Note note);

// What copyScores did.
struct CopyCounts {
    int64_t read = 0;    // scores in the source
    int64_t added = 0;   // stored anew
    int64_t judged = 0;  // already there and waiting; took the source's verdict
};

// Copies every score, verdict and fingerprint setting from one open store to
// another, in batches of one transaction each; what is there already is not
// copied again, so a copy can be run twice or resumed after a failure. False
// with the reason in error.
bool copyScores(ScoreStore& from, ScoreStore& to, CopyCounts& counts, std::string& error);
