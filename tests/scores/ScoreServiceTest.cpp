// vortenhalsko-scored: what it accepts, what it refuses, and how it lists.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ServiceFixtures.h"
#include "scores/TopScores.h"

namespace {

std::string webForm(const Score& entry)
{
    char* form = entry.serializeForWeb();
    std::string text(form);
    delete[] form;
    return text;
}

std::vector<uint8_t> bytesOf(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Hex of the bytes with the running hash written afresh, so a test can change
// a field and still pass the hash check.
std::string hexWithHash(std::vector<uint8_t> bytes)
{
    uint32_t hash = 0;
    for (int i = 0; i < 70; ++i)
        hash = (hash * 137447u + bytes[i]) & 0x0FFFFFFFu;
    for (int i = 0; i < 4; ++i)
        bytes[70 + i] = static_cast<uint8_t>(hash >> (8 * i));
    std::string hex;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    return hex;
}

struct Answer {
    int status;
    std::string body;
};

Answer get(const RealService& service, const std::string& target)
{
    httplib::Client client("127.0.0.1", service.port());
    auto result = client.Get(target.c_str());
    if (!result)
        return {-1, ""};
    return {result->status, result->body};
}

Answer submit(const RealService& service, const std::string& form)
{
    return get(service, "/scores?op=submit&value=" + form);
}

std::string infoOf(const Answer& answer)
{
    size_t at = answer.body.find("info\n");
    if (at == std::string::npos)
        return "";
    size_t start = at + 5;
    return answer.body.substr(start, answer.body.find('\n', start) - start);
}

} // namespace

TEST(ScoreServiceTest, LocationFileNamesTheServiceBaseUrl)
{
    RealService service;
    Answer answer = get(service, "/score0101.txt");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "vortenhalskoservice\n" + service.url("/scores") + "\n");
    EXPECT_EQ(get(service, "/scores?op=dance").status, 400);
    EXPECT_EQ(get(service, "/elsewhere").status, 404);
}

TEST(ScoreServiceTest, RefusesDamagedOrForgedForms)
{
    RealService service;
    std::string good = webForm(Score("Anna", 1234, 0.5, 0.25, 0.1));
    std::vector<uint8_t> bytes = bytesOf(good);

    auto withByte = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> changed = bytes;
        changed[at] = value;
        return hexWithHash(changed);
    };
    std::string flippedName = good;
    flippedName[5] = flippedName[5] == '0' ? '1' : '0';
    std::string badCheck = withByte(67, static_cast<uint8_t>(bytes[67] ^ 0x10));
    std::string newScore = withByte(34, static_cast<uint8_t>(bytes[34] + 1)); // check value now wrong

    struct Case {
        const char* what;
        std::string form;
        const char* info;
    } cases[] = {
        {"too short", good.substr(0, 146), "Score rejected: the score form has the wrong length."},
        {"too long", good + "00", "Score rejected: the score form has the wrong length."},
        {"not hexadecimal", "zz" + good.substr(2), "Score rejected: the score form is not hexadecimal."},
        {"version 0102", withByte(1, 0x02), "Score rejected: unknown score form version."},
        {"bad hash", flippedName, "Score rejected: the score form is damaged."},
        {"bad check value", badCheck, "Score rejected: the check value does not match."},
        {"score changed", newScore, "Score rejected: the check value does not match."},
        {"name with a newline", webForm(Score("An\nna", 1234, 0.5, 0.25, 0.1)),
         "Score rejected: the name holds characters that are not allowed."},
        {"empty name", webForm(Score("", 1234, 0.5, 0.25, 0.1)),
         "Score rejected: the name is missing or too long."},
        {"name without terminator", [&] {
             std::vector<uint8_t> changed = bytes;
             std::memset(&changed[2], 'a', 32);
             return hexWithHash(changed);
         }(), "Score rejected: the name is missing or too long."},
        {"score 0", webForm(Score("Anna", 0, 0.5, 0.25, 0.1)), "Score rejected: a score of 0 cannot be entered."},
        {"NaN heading", webForm(Score("Anna", 10, std::nan(""), 0.25, 0.5)), "Score rejected: the push is out of range."},
        {"infinite pitch", webForm(Score("Anna", 10, 0.5, HUGE_VAL, 0.5)), "Score rejected: the push is out of range."},
    };
    for (const Case& c : cases) {
        Answer answer = submit(service, c.form);
        EXPECT_EQ(answer.status, 400) << c.what;
        EXPECT_EQ(answer.body.rfind("vortenhalskoscores\n257\n", 0), 0u) << c.what;
        EXPECT_EQ(infoOf(answer), c.info) << c.what;
    }
    Answer list = get(service, "/scores?op=getscores");
    EXPECT_EQ(list.body.find("\nAnna\n"), std::string::npos) << "nothing was stored";

    Answer accepted = submit(service, good);
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(infoOf(accepted), "Score received; it is listed as unverified until the service can check it.");
    EXPECT_EQ(infoOf(submit(service, good)), "This score is already in the world list.");
}

TEST(ScoreServiceTest, LimitsSubmissionsPerAddressAndMinute)
{
    RealService service;
    for (uint32_t i = 1; i <= 20; ++i)
        ASSERT_EQ(submit(service, webForm(Score("Anna", i, 0, 0, 0))).status, 200) << i;
    Answer refused = submit(service, webForm(Score("Anna", 21, 0, 0, 0)));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(infoOf(refused), "Too many submissions from your address; try again in a minute.");
    EXPECT_EQ(get(service, "/scores?op=getscores").body.find("score\n21\n"), std::string::npos);
}

TEST(ScoreServiceTest, ListsVerifiedThenUnverifiedBestFirstWithCleanNames)
{
    RealService service(3);
    for (auto [name, points] : std::vector<std::pair<const char*, uint32_t>>{
             {"Low", 10}, {"High", 500}, {"TieA", 200}, {"TieB", 200}})
        ASSERT_EQ(submit(service, webForm(Score(name, points, 0.1, 0.2, 0.3))).status, 200);

    // An entry stored by other means must still not break the line format.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(service.database().c_str(), &db), SQLITE_OK);
    const char* insert = "INSERT INTO scores (name, score, heading, pitch, power, form, address, submitted_at)"
                         " VALUES (CAST('Evil' || char(10) || 'score' || char(13) AS BLOB), 300, 0, 0, 0,"
                         " 'x', 'here', strftime('%s','now'))";
    ASSERT_EQ(sqlite3_exec(db, insert, nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO scores (name, score, heading, pitch, power, form, address,"
                               " submitted_at, status) VALUES (CAST('Held' AS BLOB), 999, 0, 0, 0, 'y',"
                               " 'here', 0, 'held')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Verdicts given earlier, and an entry from before verification existed.
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO scores (name, score, heading, pitch, power, form, address,"
                               " submitted_at, status) VALUES"
                               " (CAST('Best' AS BLOB), 700, 0, 0, 0, 'b', 'here', 0, 'verified'),"
                               " (CAST('Checked' AS BLOB), 50, 0, 0, 0, 'c', 'here', 0, 'verified'),"
                               " (CAST('Wrong' AS BLOB), 600, 0, 0, 0, 'w', 'here', 0, 'unverified'),"
                               " (CAST('Old' AS BLOB), 250, 0, 0, 0, 'o', 'here', 0, 'accepted')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // A new submission refreshes the cached list.
    ASSERT_EQ(submit(service, webForm(Score("Late", 5, 0, 0, 0))).status, 200);

    Answer list = get(service, "/scores?op=getscores");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body, "vortenhalskoscores\n257\n"
                         "info\nWorld list: 10 scores, 2 verified.\n"
                         "score\n0\nname\nVerified falls\n"
                         "score\n700\nname\nBest\n"
                         "score\n50\nname\nChecked\n"
                         "score\n0\nname\nUnverified\n"
                         "score\n600\nname\nWrong\n"
                         "score\n500\nname\nHigh\n"
                         "score\n300\nname\nEvilscore\n");
}

TEST(ScoreServiceTest, AcceptsTheGamesOwnFormsAcrossTheirRange)
{
    RealService service;
    struct Case {
        const char* name;
        uint32_t score;
        double heading, pitch, power;
    } cases[] = {
        {"Zero push", 1, 0.0, 0.0, 0.0},
        // The push brings these into range itself, so they are real falls.
        {"Power above 1", 10, 0.5, 0.25, 1.5},
        {"Negative heading", 10, -0.5, 0.25, 0.5},
        {"Pitch beyond pi/2", 10, 0.5, 2.0, 0.5},
        {"Steepest push", 77, 6.2831853, -1.5707963705062866, 1.0},
        {"Max score", 0xFFFFFFF5u, 6.2, -1.5, 0.5}, // score + 10 still fits
        {"Wrapped divisor", 0xFFFFFFFFu, 1.0, 1.0, 0.25},
        {"\xe9l\xe8ve", 4242, 0.7, 0.3, 0.9},
        {"0123456789012345678901234567890", 12, 0.1, 0.1, 0.1},
    };
    for (const Case& c : cases) {
        Answer answer = submit(service, webForm(Score(c.name, c.score, c.heading, c.pitch, c.power)));
        EXPECT_EQ(answer.status, 200) << c.name << ": " << infoOf(answer);
    }
}

TEST(ScoreServiceTest, ProgramStopsCleanlyOnSigintAndSigterm)
{
    for (int signal : {SIGINT, SIGTERM}) {
        char pattern[] = "/tmp/vk-scored-run-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        std::string dir = pattern;
        std::string log = dir + "/scored.log";
        // The program is built beside this test.
        char self[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        std::string program = std::string(self).substr(0, std::string(self).rfind('/')) + "/vortenhalsko-scored";
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            execl(program.c_str(), "vortenhalsko-scored", "--port", "0", "--db",
                  (dir + "/scores.db").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        auto readLog = [&] {
            std::ifstream in(log);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        for (int i = 0; i < 500 && readLog().find("listening on") == std::string::npos; ++i)
            usleep(10000);
        ASSERT_NE(readLog().find("listening on"), std::string::npos) << readLog();
        ASSERT_EQ(kill(pid, signal), 0);
        int status = -1;
        for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            usleep(10000);
        ASSERT_TRUE(WIFEXITED(status)) << "still running or killed; signal " << signal;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(readLog().find("stopping"), std::string::npos) << readLog();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}
