#include "ScoreStore.h"

#include "fall/FallWorld.h"

#include <cctype>
#include <cmath>
#include <vector>

std::unique_ptr<ScoreStore> makeSqliteScoreStore(const std::string& path, ScoreStore::Note note);
std::unique_ptr<ScoreStore> makePostgresScoreStore(const std::string& conninfo, ScoreStore::Note note);

bool isPostgresDatabase(const std::string& database) {
    if (database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0)
        return true;
    // "host=/run/pg dbname=scores": a keyword of letters and underscores, then
    // '='. A file name rarely looks like that; "./host=x" still names a file.
    size_t i = 0;
    while (i < database.size() && (std::isalpha(static_cast<unsigned char>(database[i])) || database[i] == '_'))
        ++i;
    return i > 0 && i < database.size() && database[i] == '=';
}

std::unique_ptr<ScoreStore> makeScoreStore(const std::string& database, ScoreStore::Note note) {
    if (isPostgresDatabase(database))
        return makePostgresScoreStore(database, std::move(note));
    return makeSqliteScoreStore(database, std::move(note));
}

FallIdentity fallIdentityOf(double heading, double pitch, double power) {
    normalizeAim(heading, pitch, power);
    // The pitch is single precision already, the power exact; the heading
    // to a grid fine enough that no two aims a player can set meet on it,
    // and coarse enough that h + 2 pi - 2 pi lands where h does.
    constexpr double kGrid = 16777216.0;  // 2^24 steps a radian
    constexpr double kFullTurn = 6.283185307179586;
    double heading24 = std::nearbyint(heading * kGrid) / kGrid;
    if (heading24 >= kFullTurn)
        heading24 = 0;  // just below a full turn is just above 0
    FallIdentity identity;
    identity.heading = heading24;
    identity.pitch = pitch;
    identity.power = power;
    return identity;
}

FallIdentity fallIdentityOf(const Push& aim) {
    return fallIdentityOf(aim.heading, aim.pitch, aim.power);
}

ScoreStore::Stored ScoreStore::addPending(const NewScore& score, int64_t& id) {
    switch (submit(score, SubmitLimits(), id)) {
    case Submitted::Added:
        return Stored::Added;
    case Submitted::Known:
        return Stored::Known;
    default:
        return Stored::Failed;
    }
}

bool copyScores(ScoreStore& from, ScoreStore& to, CopyCounts& counts, std::string& error) {
    std::string fingerprint = from.setting("fingerprint");
    if (!fingerprint.empty() && to.setting("fingerprint").empty() && !to.setSetting("fingerprint", fingerprint)) {
        error = "cannot write the fingerprint setting";
        return false;
    }
    std::string target = from.setting(kTargetFingerprint);
    if (!target.empty() && to.setting(kTargetFingerprint).empty() && !to.setSetting(kTargetFingerprint, target)) {
        error = "cannot write the target fingerprint setting";
        return false;
    }
    // In batches, each one transaction: memory stays small at any size, an
    // interrupted copy leaves whole batches behind, and a second run finds
    // each batch with one look-up.
    constexpr unsigned kBatch = 2000;
    std::vector<StoredScore> batch;
    int64_t after = 0;
    for (;;) {
        if (!from.readScores(after, kBatch, batch)) {
            error = "cannot read scores after id " + std::to_string(after);
            return false;
        }
        if (batch.empty())
            return true;
        if (!to.copyScores(batch, counts.added, counts.judged)) {
            error = "cannot write the scores after id " + std::to_string(after);
            return false;
        }
        counts.read += static_cast<int64_t>(batch.size());
        after = batch.back().id;
    }
}
