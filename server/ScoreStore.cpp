#include "ScoreStore.h"

#include <cctype>

std::unique_ptr<ScoreStore> makeSqliteScoreStore(const std::string& path, ScoreStore::Note note);
std::unique_ptr<ScoreStore> makePostgresScoreStore(const std::string& conninfo, ScoreStore::Note note);

bool isPostgresDatabase(const std::string& database)
{
    if (database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0)
        return true;
    // "host=/run/pg dbname=scores": a keyword of letters and underscores, then
    // '='. A file name rarely looks like that; "./host=x" still names a file.
    size_t i = 0;
    while (i < database.size() && (std::isalpha(static_cast<unsigned char>(database[i])) || database[i] == '_'))
        ++i;
    return i > 0 && i < database.size() && database[i] == '=';
}

std::unique_ptr<ScoreStore> makeScoreStore(const std::string& database, ScoreStore::Note note)
{
    if (isPostgresDatabase(database))
        return makePostgresScoreStore(database, std::move(note));
    return makeSqliteScoreStore(database, std::move(note));
}
