// Reading the score service's answers (scores/WebScores.h): the line format
// of "vortenhalskoscores", "info", "score" and "fall" entries, what a
// submission, list or falls answer means for the client, and pairing the
// falls with the list's entries. Pure functions of the bytes received; the
// transfer is WebScores.cpp.

#include "scores/WebScores.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scores/TokenList.h"

namespace {

constexpr uint32_t kProtocolVersion = 257;

// Removes control characters so that text from the network draws cleanly.
void stripControlCharacters(char* text) {
    char* out = text;
    for (const char* in = text; *in; ++in) {
        unsigned char c = static_cast<unsigned char>(*in);
        if (c >= 0x20 && c != 0x7F)
            *out++ = *in;
    }
    *out = '\0';
}

// The key lines of one answer, read in order as the protocol lays them out.
struct ParsedAnswer {
    bool keyFirst = false;         // the first line is the key line
    bool speaksProtocol = false;   // some line is one of the protocol's keys
    std::string status;            // the last status an answer line set
    bool statusIsWarning = false;  // that status is the data format warning
    std::vector<Score> entries;    // "score" entries, at most the capacity
    std::vector<WorldFall> falls;  // "fall" entries, at most the capacity
};

enum class AnswerKind { Submit, List, Falls };

constexpr size_t kMaxFallCodeLength = 64;

// A decimal number of at most 9 digits and nothing else, so it cannot wrap.
bool readCount(const char* text, uint32_t& value) {
    size_t length = std::strlen(text);
    if (length == 0 || length > 9 || std::strspn(text, "0123456789") != length)
        return false;
    value = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    return true;
}

bool looksLikeFallCode(const char* text) {
    size_t length = std::strlen(text);
    if (length == 0 || length > kMaxFallCodeLength)
        return false;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!(std::isalnum(c) || c == '-'))
            return false;
    }
    return true;
}

ParsedAnswer parseAnswer(const char* body, size_t size, AnswerKind kind, uint32_t capacity) {
    const bool withScores = kind == AnswerKind::List;
    ParsedAnswer parsed;
    // The line format has no use for NUL bytes: the text ends at the first.
    std::string text(body ? body : "", body ? size : 0);
    TokenList tokens;
    tokens.split(text.c_str(), "\n");
    const int count = tokens.count();
    parsed.keyFirst = tokens.equalsNoCase(0, "vortenhalskoscores");
    for (int i = 0; i < count;) {
        if (tokens.equalsNoCase(i, "vortenhalskoscores") || tokens.equalsNoCase(i, "info") ||
            tokens.equalsNoCase(i, "score") || (kind == AnswerKind::Falls && tokens.equalsNoCase(i, "fall")))
            parsed.speaksProtocol = true;
        if (tokens.equalsNoCase(i, "vortenhalskoscores") && i <= count - 2) {
            unsigned long version = std::strtoul(tokens.token(i + 1), nullptr, 10);
            if (version != kProtocolVersion) {
                char line[64];
                std::snprintf(line, sizeof line, "Warning! Server uses %s score data format.",
                              version < kProtocolVersion ? "older" : "newer");
                parsed.status = line;
                parsed.statusIsWarning = true;
            }
            i += 2;
        } else if (tokens.equalsNoCase(i, "info") && i <= count - 2) {
            const char* info = tokens.token(i + 1);
            if (std::strlen(info) > 1) {
                char line[256];
                std::snprintf(line, sizeof line, "%s", info);  // first 255 characters
                stripControlCharacters(line);
                parsed.status = line;
                parsed.statusIsWarning = false;
            }
            i += 2;
        } else if (withScores && tokens.equalsNoCase(i, "score") && tokens.equalsNoCase(i + 2, "name") &&
                   i <= count - 4) {
            if (parsed.entries.size() < capacity) {
                uint32_t points = static_cast<uint32_t>(std::strtoul(tokens.token(i + 1), nullptr, 10));
                Score entry(tokens.token(i + 3), points, 0.0, 0.0, 0.0);
                stripControlCharacters(entry.name);
                parsed.entries.push_back(entry);
            }
            i += 4;
        } else if (kind == AnswerKind::Falls && tokens.equalsNoCase(i, "fall") && i <= count - 5) {
            WorldFall fall;
            if (parsed.falls.size() < capacity && readCount(tokens.token(i + 1), fall.rank) && fall.rank > 0 &&
                readCount(tokens.token(i + 2), fall.score) && fall.score > 0 &&
                looksLikeFallCode(tokens.token(i + 4))) {
                fall.name = tokens.token(i + 3);
                fall.code = tokens.token(i + 4);
                parsed.falls.push_back(std::move(fall));
            }
            i += 5;
        } else {
            ++i;
        }
    }
    return parsed;
}

// A plain reason for an HTTP status that is not 200.
std::string refusalReason(const char* what, long httpStatus) {
    char line[160];
    if (httpStatus == 429)
        std::snprintf(line, sizeof line, "%s: too many requests; try again in a minute.", what);
    else if (httpStatus >= 500 && httpStatus <= 599)
        std::snprintf(line, sizeof line, "%s: the score service failed (HTTP %ld); try again later.", what, httpStatus);
    else
        std::snprintf(line, sizeof line, "%s: the score service answered HTTP %ld.", what, httpStatus);
    return line;
}

}  // namespace

WebAnswer readSubmitAnswer(long httpStatus, const char* body, size_t size) {
    const char* const what = "Score not submitted";
    ParsedAnswer parsed = parseAnswer(body, size, AnswerKind::Submit, 0);
    WebAnswer answer;
    if (httpStatus != 200) {
        answer.status = parsed.status.empty() ? refusalReason(what, httpStatus) : parsed.status;
    } else if (!parsed.keyFirst) {
        // Not the service speaking (a proxy's page, a captive portal...):
        // whatever it says, the score was not taken.
        answer.status = std::string(what) + ": the score service's answer was not understood.";
    } else {
        answer.accepted = true;
        answer.status = parsed.status.empty() ? "Score submitted to the world list." : parsed.status;
    }
    answer.failure = !answer.accepted || parsed.statusIsWarning;
    return answer;
}

WebAnswer readListAnswer(long httpStatus, const char* body, size_t size, uint32_t capacity) {
    const char* const what = "World list not updated";
    ParsedAnswer parsed = parseAnswer(body, size, AnswerKind::List, capacity);
    WebAnswer answer;
    if (httpStatus != 200) {
        answer.status = parsed.status.empty() ? refusalReason(what, httpStatus) : parsed.status;
    } else if (!parsed.speaksProtocol) {
        answer.status = std::string(what) + ": the score service's answer was not understood.";
    } else {
        answer.accepted = true;
        answer.status = parsed.status;
        answer.entries = std::move(parsed.entries);
    }
    answer.failure = !answer.accepted || parsed.statusIsWarning;
    return answer;
}

WebAnswer readFallsAnswer(long httpStatus, const char* body, size_t size, uint32_t capacity) {
    const char* const what = "World falls cannot be watched";
    ParsedAnswer parsed = parseAnswer(body, size, AnswerKind::Falls, capacity);
    WebAnswer answer;
    if (httpStatus != 200) {
        // An older service does not know the request: say so plainly rather
        // than pass on its "Unknown request.".
        answer.status = refusalReason(what, httpStatus);
    } else if (!parsed.speaksProtocol) {
        answer.status = std::string(what) + ": the score service's answer was not understood.";
    } else {
        answer.accepted = true;
        answer.status = parsed.status;
        answer.falls = std::move(parsed.falls);
    }
    answer.failure = !answer.accepted || parsed.statusIsWarning;
    return answer;
}

std::vector<std::string> matchWorldFalls(const std::list<Score>& entries, const std::vector<WorldFall>& falls,
                                         const WebScores::FallCodeCheck& check, int* refused, std::string* why) {
    std::vector<std::string> codes(entries.size());
    if (refused)
        *refused = 0;
    // The first section: after at most 4 leading text lines, up to the next.
    std::vector<size_t> ranked;  // list index of rank 1, 2, ...
    std::vector<const Score*> rankedEntries;
    size_t index = 0;
    int skipped = 0;
    auto it = entries.begin();
    for (; it != entries.end() && it->score == 0 && skipped < 4; ++it, ++index, ++skipped) {
    }
    for (; it != entries.end() && it->score != 0; ++it, ++index) {
        ranked.push_back(index);
        rankedEntries.push_back(&*it);
    }
    for (const WorldFall& fall : falls) {
        if (fall.rank == 0 || fall.rank > ranked.size())
            continue;
        const Score& entry = *rankedEntries[fall.rank - 1];
        // The name as the list entry holds it: cut to 31 bytes, cleaned.
        Score named(fall.name.c_str(), fall.score, 0.0, 0.0, 0.0);
        stripControlCharacters(named.name);
        if (entry.score != fall.score || std::strcmp(entry.name, named.name) != 0)
            continue;  // the list changed between the two answers
        std::string problem = check ? check(fall.code) : std::string();
        if (!problem.empty()) {
            if (refused && (*refused)++ == 0 && why)
                *why = problem;
            continue;
        }
        codes[ranked[fall.rank - 1]] = fall.code;
    }
    return codes;
}
