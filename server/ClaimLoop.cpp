// Verification in the score service: the verifier is started, waiting scores
// are claimed from the database one at a time with a lease and handed to
// it, and its verdicts are recorded for the list to show.

#include "ScoreServiceImpl.h"

#include "Metrics.h"
#include "fall/FallWorld.h"
#include "fall/FallSim.h"
#include "model/Model.h"

#include <unistd.h>

using namespace serviceImpl;

namespace {

// How often a verifier reads how often each part is found again, for the
// order it tries them in.
constexpr auto kOrderRefresh = std::chrono::minutes(5);

}  // namespace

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
                note("the fleet's target fingerprint is this verifier's again (" + fingerprint + "); verifying", true);
            leavingClaims = leaving;
        }
        if (claimed) {
            if (leavingClaims)
                note("the fleet's target fingerprint is this verifier's again (" + fingerprint + "); verifying", true);
            leavingClaims = false;
            VerifyJob job;
            job.id = pending.id;
            job.score = pending.score;
            job.push = pending.push;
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
