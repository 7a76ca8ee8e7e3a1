// libFuzzer target for the score client's reading of the service's answers.
// The first byte picks the HTTP status, the rest is the body. Any bytes must
// give a sound verdict: a refused or foreign answer never counts as taken,
// status texts and names are short and free of control characters, a
// refusal is never drawn as good news, and a list never grows past its
// capacity.
#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "scores/WebScores.h"

namespace {

constexpr uint32_t kCapacity = 8;
constexpr long kStatuses[] = {200, 200, 200, 200, 429, 500, 503, 404, 301, 400};

void checkText(const std::string& text, size_t limit) {
    if (text.size() > limit)
        std::abort();
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            std::abort();
}

// The first line, trimmed of blanks and tabs, reads the key line.
bool beginsWithKeyLine(const char* body, size_t size) {
    std::string text(body, size);
    text = text.substr(0, text.find('\0'));
    std::string line = text.substr(0, text.find('\n'));
    size_t first = line.find_first_not_of(" \t");
    size_t last = line.find_last_not_of(" \t");
    line = first == std::string::npos ? "" : line.substr(first, last - first + 1);
    if (line.size() != 18)
        return false;
    for (char& c : line)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return line == "vortenhalskoscores";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const long status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
    const char* body = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    WebAnswer submit = readSubmitAnswer(status, body, length);
    checkText(submit.status, 255);
    if (submit.accepted && (status != 200 || !beginsWithKeyLine(body, length)))
        std::abort();
    if (!submit.accepted && (submit.status.empty() || !submit.failure))
        std::abort();  // a refusal always says why, as a failure
    if (!submit.entries.empty())
        std::abort();

    WebAnswer list = readListAnswer(status, body, length, kCapacity);
    checkText(list.status, 255);
    if (list.accepted && status != 200)
        std::abort();
    if (!list.accepted && (list.status.empty() || !list.failure || !list.entries.empty()))
        std::abort();
    if (list.entries.size() > kCapacity)
        std::abort();
    for (const Score& entry : list.entries) {
        if (!std::memchr(entry.name, 0, sizeof entry.name))
            std::abort();
        checkText(entry.name, 31);
    }

    // The same bytes as a falls answer, paired with the list they make: a
    // code only ever lands on an entry of the list, and only a well-formed one.
    WebAnswer falls = readFallsAnswer(status, body, length, kCapacity);
    checkText(falls.status, 255);
    if (falls.accepted && status != 200)
        std::abort();
    if (!falls.accepted && (falls.status.empty() || !falls.failure || !falls.falls.empty()))
        std::abort();
    if (falls.falls.size() > kCapacity)
        std::abort();
    std::list<Score> entries(list.entries.begin(), list.entries.end());
    int refused = 0;
    std::string why;
    const std::vector<std::string> codes = matchWorldFalls(
        entries, falls.falls,
        [](const std::string& code) { return code.size() % 2 ? std::string("odd") : std::string(); }, &refused, &why);
    if (codes.size() != entries.size() || refused < 0 || size_t(refused) > falls.falls.size())
        std::abort();
    for (const std::string& code : codes) {
        if (code.size() > 64 || code.size() % 2)
            std::abort();
        for (unsigned char c : code)
            if (!std::isalnum(c) && c != '-')
                std::abort();
    }
    return 0;
}
