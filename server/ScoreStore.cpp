#include "ScoreStore.h"

#include <cctype>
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

bool copyScores(ScoreStore& from, ScoreStore& to, CopyCounts& counts, std::string& error) {
    std::string fingerprint = from.setting("fingerprint");
    if (!fingerprint.empty() && to.setting("fingerprint").empty() && !to.setSetting("fingerprint", fingerprint)) {
        error = "cannot write the fingerprint setting";
        return false;
    }
    // In pages, each one transaction: memory stays small at any size, and
    // an interrupted copy leaves whole pages behind.
    std::vector<StoredScore> page;
    int64_t after = 0;
    for (;;) {
        if (!from.readScores(after, 1000, page)) {
            error = "cannot read scores after id " + std::to_string(after);
            return false;
        }
        if (page.empty())
            return true;
        if (!to.beginBatch()) {
            error = "cannot begin writing";
            return false;
        }
        for (const StoredScore& stored : page) {
            bool judged = false;
            ScoreStore::Stored result = to.copyScore(stored, judged);
            if (result == ScoreStore::Stored::Failed) {
                error = "cannot write the score with id " + std::to_string(stored.id);
                return false;
            }
            ++counts.read;
            counts.added += result == ScoreStore::Stored::Added;
            counts.judged += judged;
        }
        if (!to.endBatch()) {
            error = "cannot finish writing";
            return false;
        }
        after = page.back().id;
    }
}
