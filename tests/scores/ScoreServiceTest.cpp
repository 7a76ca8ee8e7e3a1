// vortenhalsko-scored: what it accepts, what it refuses, and how it lists.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HttpFront.h"
#include "ServiceFixtures.h"
#include "ServiceProcess.h"
#include "archive/Archive.h"
#include "scores/TopScores.h"
#include "scoreform/ScoreForm.h"

namespace {

// Each pair of hex digits becomes one byte, read in base 16. A lone last digit is dropped.
std::vector<uint8_t> bytesOf(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Hex of the bytes with the running hash written afresh, so a test can change
// a field and still pass the hash check.
std::string hexWithHash(std::vector<uint8_t> bytes) {
    // The hash covers bytes 0–69 and sits in bytes 70–73, lowest byte first, so a form is 74 bytes
    // or 148 hex digits. For example, a hash of 0x11223344 is written 44 33 22 11.
    uint32_t hash = scoreFormHash(bytes.data(), 70);
    for (int i = 0; i < 4; ++i)
        bytes[70 + i] = static_cast<uint8_t>(hash >> (8 * i));
    // Each byte becomes two lower-case hex digits. The three-byte buffer holds those two and the
    // terminator.
    std::string hex;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    return hex;
}

Answer submit(const RealService& service, const std::string& form) {
    // The form goes into the query exactly as given, with no escaping.
    return get(service, "/scores?op=submit&value=" + form);
}

// A loopback connection to the service, or -1. Reads give up after the hang
// guard rather than wait forever.
int connectTo(int port) {
    // SOCK_CLOEXEC keeps the socket out of any program started by exec from a forked child.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // With SO_RCVTIMEO, a read that gets nothing for 20 s fails instead of blocking;
    // closedByService takes that failure as the guard running out.
    timeval guard{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    return fd;
}

// Sends raw bytes and returns everything the service answers until it closes
// the connection (empty when it closes without a word).
std::string exchange(int port, const std::string& request) {
    int fd = connectTo(port);
    // This marker never begins with "HTTP/1.1", so any case whose status is checked fails visibly.
    if (fd < 0)
        return "<no connection>";
    sendAll(fd, request);
    std::string answer = readAll(fd);
    close(fd);
    return answer;
}

// True once the service has closed fd (within the hang guard).
bool closedByService(int fd) {
    char buffer[256];
    for (;;) {
        // Data that arrives is thrown away, since only the end matters. A result of 0 is an
        // orderly close, ECONNRESET is a reset, and any other failure is the time-out.
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno == ECONNRESET))
            return true;
        if (got < 0)
            return false;  // the hang guard ran out
    }
}

std::string infoOf(const Answer& answer) {
    // The body is made of key and value lines, and the message is the line after "info". Adding 5
    // skips "info\n"; if no newline follows, find gives npos and substr takes the rest.
    size_t at = answer.body.find("info\n");
    if (at == std::string::npos)
        return "";
    size_t start = at + 5;
    return answer.body.substr(start, answer.body.find('\n', start) - start);
}

}  // namespace

TEST(ScoreServiceTest, LocationFileNamesTheServiceBaseUrl) {
    RealService service;
    // The location file answers with a marker line followed by the service's base URL for /scores.
    Answer answer = get(service, "/score0101.txt");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "vortenhalskoservice\n" + service.url("/scores") + "\n");
    // An unknown op at the right path gets 400, while an unknown path gets 404.
    EXPECT_EQ(get(service, "/scores?op=dance").status, 400);
    EXPECT_EQ(get(service, "/elsewhere").status, 404);
}

TEST(ScoreServiceTest, RefusesDamagedOrForgedForms) {
    RealService service;
    // webForm gives the hex form of a Score: name, points, heading, pitch and power.
    std::string good = webForm(Score("Anna", 1234, 0.5, 0.25, 0.1));
    std::vector<uint8_t> bytes = bytesOf(good);

    // Changes one byte and writes the hash afresh, so only the check the case aims at can refuse
    // it.
    auto withByte = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> changed = bytes;
        changed[at] = value;
        return hexWithHash(changed);
    };
    std::string flippedName = good;
    // Hex digit 5 is the low digit of byte 2, the name's first letter. The hash is not rewritten,
    // so the hash check refuses the form.
    flippedName[5] = flippedName[5] == '0' ? '1' : '0';
    // Bytes 62–69 hold the check value, as forgedForm lays out. Flipping a bit of byte 67 breaks
    // only that value.
    std::string badCheck = withByte(67, static_cast<uint8_t>(bytes[67] ^ 0x10));
    // Bytes 34–37 hold the score. Adding 1 to byte 34 raises the score, while the check value
    // still belongs to the old one.
    std::string newScore = withByte(34, static_cast<uint8_t>(bytes[34] + 1));  // check value now wrong

    // Each case has a label for failure messages, the form it sends and the exact info line it
    // expects.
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
        {"empty name", webForm(Score("", 1234, 0.5, 0.25, 0.1)), "Score rejected: the name is missing or too long."},
        {"name without terminator",
         [&] {
             std::vector<uint8_t> changed = bytes;
             // Setting all 32 name bytes to a non-zero value leaves the name with no terminator
             // inside its field.
             std::memset(&changed[2], 'a', 32);
             return hexWithHash(changed);
         }(),
         "Score rejected: the name is missing or too long."},
        {"score 0", webForm(Score("Anna", 0, 0.5, 0.25, 0.1)), "Score rejected: a score of 0 cannot be entered."},
        {"NaN heading", webForm(Score("Anna", 10, std::nan(""), 0.25, 0.5)),
         "Score rejected: the push is out of range."},
        {"infinite pitch", webForm(Score("Anna", 10, 0.5, HUGE_VAL, 0.5)), "Score rejected: the push is out of range."},
    };
    // Every refusal is a 400 whose body still begins with the list header, followed by the info
    // line.
    for (const Case& c : cases) {
        Answer answer = submit(service, c.form);
        EXPECT_EQ(answer.status, 400) << c.what;
        EXPECT_EQ(answer.body.rfind("vortenhalskoscores\n257\n", 0), 0u) << c.what;
        EXPECT_EQ(infoOf(answer), c.info) << c.what;
    }
    Answer list = get(service, "/scores?op=getscores");
    // None of the refused forms left an Anna behind in the list.
    EXPECT_EQ(list.body.find("\nAnna\n"), std::string::npos) << "nothing was stored";

    // Only now is the good form sent. It is accepted the first time, and the same form is then
    // recognised as already listed.
    Answer accepted = submit(service, good);
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(infoOf(accepted), "Score received; it is listed as unverified until the service can check it.");
    EXPECT_EQ(infoOf(submit(service, good)), "This score is already in the world list.");
}

TEST(ScoreServiceTest, LimitsSubmissionsPerAddressAndMinute) {
    RealService service;
    // Twenty different scores are accepted. Each different score makes a new fall rather than a
    // copy of an earlier one.
    for (uint32_t i = 1; i <= 20; ++i)
        ASSERT_EQ(submit(service, webForm(Score("Anna", i, 0, 0, 0))).status, 200) << i;
    // The 21st submission from the same address within the minute gets 429, and it is not stored.
    Answer refused = submit(service, webForm(Score("Anna", 21, 0, 0, 0)));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(infoOf(refused), "Too many submissions from your address; try again in a minute.");
    EXPECT_EQ(get(service, "/scores?op=getscores").body.find("score\n21\n"), std::string::npos);
}

TEST(ScoreServiceTest, ListsVerifiedThenUnverifiedBestFirstWithCleanNames) {
    // With 3 here, the expected list below shows three unverified entries (600, 500, 300) out of
    // the many stored.
    RealService service(3);
    for (auto [name, points] :
         std::vector<std::pair<const char*, uint32_t>>{{"Low", 10}, {"High", 500}, {"TieA", 200}, {"TieB", 200}})
        ASSERT_EQ(submit(service, webForm(Score(name, points, 0.1, 0.2, 0.3))).status, 200);

    // An entry stored by other means must still not break the line format.
    sqlite3* db = nullptr;
    // database() names the service's SQLite file. Rows written here skip every check the service
    // makes.
    ASSERT_EQ(sqlite3_open(service.database().c_str(), &db), SQLITE_OK);
    // The name is built with char(10) and char(13) and kept as a BLOB, so it reaches the list
    // holding raw line breaks. The expected line shows them dropped: "Evilscore".
    const char* insert = "INSERT INTO scores (name, score, heading, pitch, power, form, address, submitted_at)"
                         " VALUES (CAST('Evil' || char(10) || 'score' || char(13) AS BLOB), 300, 0, 0, 0,"
                         " 'x', 'here', strftime('%s','now'))";
    ASSERT_EQ(sqlite3_exec(db, insert, nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO scores (name, score, heading, pitch, power, form, address,"
                           " submitted_at, status) VALUES (CAST('Held' AS BLOB), 999, 0, 0, 0, 'y',"
                           " 'here', 0, 'held')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Verdicts given earlier, and an entry from before verification existed.
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO scores (name, score, heading, pitch, power, form, address,"
                           " submitted_at, status) VALUES"
                           " (CAST('Best' AS BLOB), 700, 0, 0, 0, 'b', 'here', 0, 'verified'),"
                           " (CAST('Checked' AS BLOB), 50, 0, 0, 0, 'c', 'here', 0, 'verified'),"
                           " (CAST('Wrong' AS BLOB), 600, 0, 0, 0, 'w', 'here', 0, 'unverified'),"
                           " (CAST('Old' AS BLOB), 250, 0, 0, 0, 'o', 'here', 0, 'accepted')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // What other means stored shows within a second.
    ASSERT_EQ(submit(service, webForm(Score("Late", 5, 0, 0, 0))).status, 200);
    // The wait passes the second within which rows stored by other means show up in the list.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));

    Answer list = get(service, "/scores?op=getscores");
    EXPECT_EQ(list.status, 200);
    // Sections are rows with score 0 acting as headers, verified first and best first within each.
    // Eleven rows are stored but the count says 10, and neither Held nor Old 250 appears.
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

TEST(ScoreServiceTest, AcceptsTheGamesOwnFormsAcrossTheirRange) {
    RealService service;
    // 0xFFFFFFF5 + 10 is 0xFFFFFFFF, the top of 32 bits, while 0xFFFFFFFF + 10 wraps to 9 in
    // 32-bit arithmetic. The name with bytes above 0x7F and the 31-character name, one byte short
    // of the 32-byte field, must be accepted too.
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
        {"Max score", 0xFFFFFFF5u, 6.2, -1.5, 0.5},  // score + 10 still fits
        {"Wrapped divisor", 0xFFFFFFFFu, 1.0, 1.0, 0.25},
        {"\xe9l\xe8ve", 4242, 0.7, 0.3, 0.9},
        {"0123456789012345678901234567890", 12, 0.1, 0.1, 0.1},
    };
    // The info line is added to the failure message so that a refusal says why.
    for (const Case& c : cases) {
        Answer answer = submit(service, webForm(Score(c.name, c.score, c.heading, c.pitch, c.power)));
        EXPECT_EQ(answer.status, 200) << c.name << ": " << infoOf(answer);
    }
}

TEST(ScoreServiceTest, ProgramStopsCleanlyOnSigintAndSigterm) {
    // Each signal gets a fresh folder, a fresh database and its own run of the program.
    for (int signal : {SIGINT, SIGTERM}) {
        char pattern[] = "/tmp/vk-scored-run-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        std::string dir = pattern;
        std::string log = dir + "/scored.log";
        // The program is built beside this test.
        char self[4096] = {};
        // readlink writes no terminator. The zeroed buffer and the size - 1 leave one in place.
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        // The program's path is this test's own folder plus the program's name.
        std::string program = std::string(self).substr(0, std::string(self).rfind('/')) + "/vortenhalsko-scored";
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child's standard error goes to the log. The port shows up there, because --port
            // 0 lets the system choose it.
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            execl(program.c_str(), "vortenhalsko-scored", "--port", "0", "--db", (dir + "/scores.db").c_str(),
                  static_cast<char*>(nullptr));
            // Reached only if execl failed, with 127 marking that.
            _exit(127);
        }
        auto readLog = [&] {
            std::ifstream in(log);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        // Polls the log for the listening line up to 500 × 10 ms, which is 5 s.
        for (int i = 0; i < 500 && readLog().find("listening on") == std::string::npos; ++i)
            usleep(10000);
        ASSERT_NE(readLog().find("listening on"), std::string::npos) << readLog();
        // Clients in the middle of a request do not hold the stop up.
        std::string text = readLog();
        int port = std::atoi(text.c_str() + text.find(':', text.find("listening on")) + 1);
        std::vector<int> clients;
        for (int i = 0; i < 4; ++i) {
            clients.push_back(connectTo(port));
            const char part[] = "GET /scores?op=getscores HTTP/1.1\r\nX-Drip: 1\r\n";
            // Odd clients send the start of a request with no closing blank line. Even clients
            // send nothing at all.
            if (i % 2)
                send(clients.back(), part, sizeof part - 1, MSG_NOSIGNAL);
        }
        // The pause gives the service time to take in the connections before the signal arrives.
        usleep(100000);
        ASSERT_EQ(kill(pid, signal), 0);
        int status = -1;
        // waitpid with WNOHANG returns 0 while the child still runs. The loop gives it up to 5 s
        // to exit.
        for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            usleep(10000);
        ASSERT_TRUE(WIFEXITED(status)) << "still running or killed; signal " << signal;
        // Exit status 0 and a "stopping" line in the log show a normal stop rather than a kill.
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(readLog().find("stopping"), std::string::npos) << readLog();
        for (int fd : clients)
            close(fd);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}

namespace {

// A web form with every field chosen by the caller, the check value
// included, and a sound hash.
std::string forgedForm(const char* name, uint32_t score, double heading, double pitch, double power, double check) {
    // The form starts as 74 zero bytes, so a name shorter than 32 bytes ends in zeros. The score
    // and the doubles are copied in the host's own byte layout.
    std::vector<uint8_t> bytes(74, 0);
    // The version bytes are 01 01; setting byte 1 to 02 is refused in RefusesDamagedOrForgedForms.
    bytes[0] = bytes[1] = 0x01;
    std::memcpy(&bytes[2], name, std::strlen(name));
    std::memcpy(&bytes[34], &score, 4);
    std::memcpy(&bytes[38], &heading, 8);
    std::memcpy(&bytes[46], &pitch, 8);
    std::memcpy(&bytes[54], &power, 8);
    std::memcpy(&bytes[62], &check, 8);
    return hexWithHash(bytes);
}

std::string statusLineOf(const std::string& raw) {
    // The status line ends at the first CRLF; if there is none, it is the whole answer.
    return raw.substr(0, raw.find("\r\n"));
}

std::string bodyOf(const std::string& raw) {
    // The body follows the first blank line. An answer with no blank line has no body.
    size_t at = raw.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

}  // namespace

TEST(ScoreServiceTest, HostileRequestsGetSoundRefusalsAndStoreNothing) {
    RealService service;
    // Every refusal of a submission begins with these lines before its message.
    const std::string header = "vortenhalskoscores\n257\ninfo\n";
    // Connection: close makes the service end the exchange, which exchange waits for before
    // returning.
    auto getRequest = [](const std::string& target, const std::string& extra = "") {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n";
    };
    std::string good = webForm(Score("Anna", 1234, 0.5, 0.25, 0.1));
    // Each header line is "X-Filler: " (10 bytes) + 200 + CRLF (2) = 212 bytes. Lines are added
    // until the total reaches 1048576 bytes, which takes 4947 of them.
    std::string flood;
    while (flood.size() < (1u << 20))
        flood += "X-Filler: " + std::string(200, 'f') + "\r\n";

    // A status of "" matches any answer, even an empty one, and "HTTP/1.1 4" accepts any 4xx. The
    // %00 and %20 cases drop the form's first digit, so the decoded length is still 148 and the
    // hex check is what refuses them. 4294967286 is 0xFFFFFFF6, and adding 10 wraps it to 0 in 32
    // bits.
    struct Case {
        const char* what;
        std::string request;
        const char* status;  // the answer's status line begins so
        std::string body;    // the whole body; "*" for any
    } cases[] = {
        {"unknown op", getRequest("/scores?op=dance"), "HTTP/1.1 400", "info\nUnknown request.\n"},
        {"no op", getRequest("/scores"), "HTTP/1.1 400", "info\nUnknown request.\n"},
        {"op of 64 kB", getRequest("/scores?op=" + std::string(65536, 'g')), "HTTP/1.1 4", "*"},
        {"value of 4 kB", getRequest("/scores?op=submit&value=" + std::string(4096, 'a')), "HTTP/1.1 400",
         header + "Score rejected: the score form has the wrong length.\n"},
        {"value with a NUL", getRequest("/scores?op=submit&value=%00" + good.substr(1)), "HTTP/1.1 400",
         header + "Score rejected: the score form is not hexadecimal.\n"},
        {"value with an escaped blank", getRequest("/scores?op=submit&value=%20" + good.substr(1)), "HTTP/1.1 400",
         header + "Score rejected: the score form is not hexadecimal.\n"},
        {"heading -1 and a divisor of 0 (NaN check)",
         getRequest("/scores?op=submit&value=" + forgedForm("Anna", 4294967286u, -1.0, 0.25, 0.1, 7.0)), "HTTP/1.1 400",
         header + "Score rejected: the check value does not match.\n"},
        {"NaN check for a NaN expectation",
         getRequest("/scores?op=submit&value=" + forgedForm("Anna", 4294967286u, -1.0, 0.25, 0.1, std::nan(""))),
         "HTTP/1.1 400", header + "Score rejected: the check value does not match.\n"},
        {"divisor of 0 alone (infinite check)",
         getRequest("/scores?op=submit&value=" + forgedForm("Anna", 4294967286u, 0.5, 0.25, 0.1, HUGE_VAL)),
         "HTTP/1.1 400", header + "Score rejected: the check value does not match.\n"},
        {"push of 1e308", getRequest("/scores?op=submit&value=" + forgedForm("Anna", 5, 1e308, 1e308, 1e308, HUGE_VAL)),
         "HTTP/1.1 400", header + "Score rejected: the check value does not match.\n"},
        {"POST", "POST /scores?op=submit&value=" + good + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
         "HTTP/1.1 404", ""},
        {"path beside the service", getRequest("/scores/?op=getscores"), "HTTP/1.1 404", ""},
        {"not HTTP", "\x16\x03\x01\x02\x01\x01\xfc\x03\x03\r\n\r\n", "", "*"},
        {"1 MB of header lines", "GET /scores?op=getscores HTTP/1.1\r\nHost: x\r\n" + flood + "\r\n", "HTTP/1.1 4",
         "*"},
    };
    for (const Case& c : cases) {
        // Each case runs on a connection of its own.
        std::string raw = exchange(service.port(), c.request);
        // rfind(prefix, 0) == 0 checks that the answer starts with the expected status.
        EXPECT_EQ(raw.rfind(c.status, 0), 0u) << c.what << ": " << raw.substr(0, 200);
        if (c.body != "*") {
            EXPECT_EQ(bodyOf(raw), c.body) << c.what;
        }
    }
    // After all the cases, the service still answers and has stored none of the Annas.
    Answer list = get(service, "/scores?op=getscores");
    EXPECT_EQ(list.status, 200) << "still serving";
    EXPECT_EQ(list.body.find("\nAnna\n"), std::string::npos) << "nothing was stored";
}

TEST(ScoreServiceTest, AnswersKeepTheirBytes) {
    RealService service;
    // The location never repeats the Host a client sent (a cache in front
    // would keep it for everyone): without --public-url it names the address
    // the service listens on.
    std::string location = "vortenhalskoservice\n" + service.url("/scores") + "\n";
    // The Host header names a different host and port, yet the body still names where the service
    // listens.
    std::string raw = exchange(
        service.port(), "GET /score0101.txt HTTP/1.1\r\nHost: scores.example.org:99\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusLineOf(raw), "HTTP/1.1 200 OK");
    EXPECT_NE(raw.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << raw;
    // Content-Length must equal the number of bytes in the body.
    EXPECT_NE(raw.find("\r\nContent-Length: " + std::to_string(location.size()) + "\r\n"), std::string::npos) << raw;
    EXPECT_EQ(bodyOf(raw), location);
    // HTTP/1.0 with no Connection header and a control byte in Host still gets the same body.
    raw = exchange(service.port(), "GET /score0101.txt HTTP/1.0\r\nHost: evil\x01host\r\n\r\n");
    EXPECT_EQ(bodyOf(raw), location);

    std::string list = get(service, "/scores?op=getscores").body;
    // HEAD reports the same length as the GET body, but sends no body.
    raw = exchange(service.port(), "HEAD /scores?op=getscores HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusLineOf(raw), "HTTP/1.1 200 OK");
    EXPECT_NE(raw.find("Content-Length: " + std::to_string(list.size()) + "\r\n"), std::string::npos) << raw;
    EXPECT_EQ(bodyOf(raw), "") << "HEAD has no body";

    // Parameters as before: the first "op" counts, escapes are decoded.
    EXPECT_EQ(get(service, "/scores?op=get%73cores&op=submit").body, list);
    // A 404 answer carries no Content-Type header.
    raw = exchange(service.port(), "GET /elsewhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusLineOf(raw), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(raw.find("Content-Type"), std::string::npos) << raw;
}

TEST(ScoreServiceTest, OneFallIsOneEntryWhateverItsFormCarriesBesides) {
    RealService service;
    std::string good = webForm(Score("Anna", 1234, 0.5, 0.25, 0.1));
    std::vector<uint8_t> bytes = bytesOf(good);
    // Applies several byte edits, then writes the hash afresh.
    auto changed = [&](std::vector<std::pair<size_t, uint8_t>> edits) {
        std::vector<uint8_t> copy = bytes;
        for (auto [at, value] : edits)
            copy[at] = value;
        return hexWithHash(copy);
    };
    // The first submission stores the fall, and every case below must be taken as that same fall.
    ASSERT_EQ(infoOf(submit(service, good)),
              "Score received; it is listed as unverified until the service can check it.");

    struct Case {
        const char* what;
        std::string form;
    } copies[] = {
        {"the same form", good},
        {"upper-case digits",
         [&] {
             // Upper-case hex digits decode to the same bytes as lower-case ones.
             std::string upper = good;
             for (char& c : upper)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return upper;
         }()},
        {"bytes after the name's terminator", changed({{2 + 5, 'x'}, {2 + 31, 0xff}})},
        {"last bit of the check value", changed({{62, static_cast<uint8_t>(bytes[62] ^ 1)}})},
        {"last bits of the check value and trailing bytes",
         changed({{62, static_cast<uint8_t>(bytes[62] ^ 3)}, {2 + 20, '!'}})},
        // The push the fall uses: the heading a whole turn either way, the
        // pitch apart below single precision.
        {"heading a turn on", webForm(Score("Anna", 1234, 0.5 + 2 * M_PI, 0.25, 0.1))},
        {"heading a turn back", webForm(Score("Anna", 1234, 0.5 - 2 * M_PI, 0.25, 0.1))},
        {"heading three turns on", webForm(Score("Anna", 1234, 0.5 + 6 * M_PI, 0.25, 0.1))},
        {"pitch apart below single precision", webForm(Score("Anna", 1234, 0.5, 0.25 + 1e-12, 0.1))},
        {"all at once", webForm(Score("Anna", 1234, 0.5 - 2 * M_PI, std::nextafter(0.25, 1.0), 0.1))},
    };
    // Each copy is answered with 200 and the already-listed message rather than being refused.
    for (const Case& c : copies) {
        Answer answer = submit(service, c.form);
        EXPECT_EQ(answer.status, 200) << c.what;
        EXPECT_EQ(infoOf(answer), "This score is already in the world list.") << c.what;
    }
    // Another fall is another entry, however close.
    EXPECT_EQ(infoOf(submit(service, webForm(Score("Anna", 1234, 0.5, 0.25, std::nextafter(0.1, 1.0))))),
              "Score received; it is listed as unverified until the service can check it.");
    // A different name makes a different fall.
    EXPECT_EQ(infoOf(submit(service, webForm(Score("Anne", 1234, 0.5, 0.25, 0.1)))),
              "Score received; it is listed as unverified until the service can check it.");
    // A heading change of 1e-5, which is not a whole turn, is a new fall.
    EXPECT_EQ(infoOf(submit(service, webForm(Score("Anna", 1234, 0.5 + 1e-5, 0.25, 0.1)))),
              "Score received; it is listed as unverified until the service can check it.");

    std::string list = get(service, "/scores?op=getscores").body;
    size_t annas = 0;
    for (size_t at = list.find("\nAnna\n"); at != std::string::npos; at = list.find("\nAnna\n", at + 1))
        ++annas;
    // There are three Annas: the first, the one with the next power value, and the one with the
    // shifted heading.
    EXPECT_EQ(annas, 3u) << list;
}

TEST(ScoreServiceTest, CopiesStoredBeforeAreSetAsideAndStayCopies) {
    // A temporary folder holds the database the service finds when it starts.
    char pattern[] = "/tmp/vk-scored-old-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    std::string good = webForm(Score("Anna", 1234, 0.5, 0.25, 0.1));
    std::vector<uint8_t> bytes = bytesOf(good);
    // Byte 12 is name offset 10, past "Anna" and its terminator, so the name reads the same. The
    // hash is rewritten so the form stays sound.
    bytes[2 + 10] = 'z';
    std::string withTrailing = hexWithHash(bytes);
    {
        // A database as the service kept it when forms told scores apart: one
        // fall stored three times, once with bytes after its name.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir + "/scores.db").c_str(), &db), SQLITE_OK);
        // form is UNIQUE, so the three Anna rows need three different forms, while their score and
        // push columns match.
        std::string sql =
            "CREATE TABLE scores (id INTEGER PRIMARY KEY, name BLOB NOT NULL, score INTEGER NOT NULL,"
            " heading REAL NOT NULL, pitch REAL NOT NULL, power REAL NOT NULL, form TEXT NOT NULL UNIQUE,"
            " address TEXT NOT NULL, submitted_at INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'pending',"
            " part TEXT, fingerprint TEXT);"
            "INSERT INTO scores (name, score, heading, pitch, power, form, address, submitted_at, status) VALUES"
            " (CAST('Anna' AS BLOB), 1234, 0.5, 0.25, 0.1, '" +
            good +
            "', 'a', 0, 'unverified'),"
            " (CAST('Anna' AS BLOB), 1234, 0.5, 0.25, 0.1, '" +
            withTrailing +
            "', 'a', 0, 'unverified'),"
            " (CAST('Anna' AS BLOB), 1234, 0.5, 0.25, 0.1, 'third', 'a', 0, 'unverified'),"
            " (CAST('Bert' AS BLOB), 99, 0.5, 0.25, 0.1, 'bert', 'a', 0, 'unverified'),"
            // The same fall as the push uses it: a turn on, a turn back, a
            // pitch apart below single precision; the verified copy stays.
            " (CAST('Cleo' AS BLOB), 77, 0.5, 0.25, 0.1, 'cleo1', 'a', 0, 'unverified'),"
            " (CAST('Cleo' AS BLOB), 77, 0.5 + 6.283185307179586, 0.25, 0.1, 'cleo2', 'a', 0, 'verified'),"
            " (CAST('Cleo' AS BLOB), 77, 0.5 - 6.283185307179586, 0.25, 0.1, 'cleo3', 'a', 0, 'verified'),"
            " (CAST('Cleo' AS BLOB), 77, 0.5, 0.25000000000001, 0.1, 'cleo4', 'a', 0, 'unverified'),"
            " (CAST('Cleo' AS BLOB), 77, 0.5, 0.26, 0.1, 'cleo5', 'a', 0, 'unverified');";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // The same expectations hold on both runs.
    for (int run = 0; run < 2; ++run) {  // the second run finds the database already set up
        ServiceOptions options;
        options.dataArchive.clear();
        options.log = false;
        RealService service(options, dir);
        std::string list = get(service, "/scores?op=getscores").body;
        // Four entries remain: Anna, Bert, one Cleo standing for cleo1 to cleo4, and the Cleo with
        // pitch 0.26. The only verified entry is Cleo 77.
        EXPECT_NE(list.find("info\nWorld list: 4 scores, 1 verified.\nscore\n0\nname\nVerified falls\n"
                            "score\n77\nname\nCleo\nscore\n0\nname\nUnverified\n"),
                  std::string::npos)
            << list;
        // Both stored Anna forms are still recognised as the listed fall.
        EXPECT_EQ(infoOf(submit(service, withTrailing)), "This score is already in the world list.");
        EXPECT_EQ(infoOf(submit(service, good)), "This score is already in the world list.");
        // 4π is two whole turns, so this is the same Cleo.
        EXPECT_EQ(infoOf(submit(service, webForm(Score("Cleo", 77, 0.5 + 4 * M_PI, 0.25, 0.1)))),
                  "This score is already in the world list.");
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/scores.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*), SUM(status = 'duplicate') FROM scores", -1, &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    // All nine rows remain. Five are marked duplicate: two of the three Annas and three of the
    // four Cleos that are the same fall.
    EXPECT_EQ(sqlite3_column_int(count, 0), 9) << "the copies are kept";
    EXPECT_EQ(sqlite3_column_int(count, 1), 5);
    sqlite3_finalize(count);
    sqlite3_close(db);
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(ScoreServiceTest, ClientsAreIpv4AddressesOrIpv6Networks) {
    // Builds a socket address from text and asks clientKeyOf for its key.
    auto key = [](const char* text) {
        // The storage is zeroed, so the port and every other field are 0 and only the address
        // varies.
        sockaddr_storage storage{};
        if (std::strchr(text, ':')) {
            auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
            address->sin6_family = AF_INET6;
            inet_pton(AF_INET6, text, &address->sin6_addr);
        } else {
            auto* address = reinterpret_cast<sockaddr_in*>(&storage);
            address->sin_family = AF_INET;
            inet_pton(AF_INET, text, &address->sin_addr);
        }
        return clientKeyOf(reinterpret_cast<sockaddr*>(&storage));
    };
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
        {"192.0.2.7", "::ffff:192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"::1", "::2", true},
    };
    // IPv6 addresses that share their first four groups give one key, and a change in any of those
    // groups gives another. An IPv4 address matches its ::ffff: form, and ::1 and ::2 share a key.
    for (const Case& c : cases)
        EXPECT_EQ(key(c.a) == key(c.b), c.same) << c.a << " / " << c.b << ": " << key(c.a) << ", " << key(c.b);
}

TEST(ScoreServiceTest, ServesIpv6ClientsAndLimitsThemAsOne) {
    {
        // Some containers run without IPv6.
        int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 loopback{};
        loopback.sin6_family = AF_INET6;
        loopback.sin6_addr = in6addr_loopback;
        // Binding a socket to ::1 on port 0 shows whether IPv6 loopback works here.
        bool usable = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
        if (probe >= 0)
            close(probe);
        if (!usable)
            GTEST_SKIP() << "no IPv6 loopback here";
    }
    ServiceOptions options;
    options.dataArchive.clear();
    options.log = false;
    options.bind = "::1";
    // The limit is three submissions a minute, so the fourth from ::1 is refused.
    options.submissionsPerMinute = 3;
    RealService service(options, "");
    // Works like exchange but over IPv6 loopback, with the same 20 s receive guard.
    auto exchange6 = [&](const std::string& request) {
        int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(service.port()));
        address.sin6_addr = in6addr_loopback;
        timeval guard{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            sendAll(fd, request);
            answer = readAll(fd);
        }
        close(fd);
        return answer;
    };
    // An IPv6 address the service listens on is named in brackets, whatever Host says.
    EXPECT_EQ(bodyOf(exchange6("GET /score0101.txt HTTP/1.1\r\nHost: [::1]:8257\r\nConnection: close\r\n\r\n")),
              "vortenhalskoservice\nhttp://[::1]:" + std::to_string(service.port()) + "/scores\n");
    // Scores 1 to 4 are distinct falls from one address, so the answers are 200 three times and
    // then 429.
    for (uint32_t points = 1; points <= 4; ++points) {
        std::string raw = exchange6("GET /scores?op=submit&value=" + webForm(Score("Ivy", points, 0, 0, 0)) +
                                    " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusLineOf(raw).substr(0, 12), points <= 3 ? "HTTP/1.1 200" : "HTTP/1.1 429") << points;
    }
}

TEST(ScoreServiceTest, SlowAndSilentClientsDoNotHoldOthersUp) {
    ServiceOptions options;
    options.dataArchive.clear();
    options.log = false;
    // Requests must finish within 1 s. One client may hold 6 connections, and all clients together
    // 10.
    options.requestSeconds = 1;
    options.connectionsPerClient = 6;
    options.maxConnections = 10;
    RealService service(options, "");

    // More silent sockets than one client may hold, and drippers that send a
    // header line now and then and would never finish their request.
    std::vector<int> silent, drippers;
    // Twelve silent sockets from one address exceed both the per-client limit of 6 and the total
    // of 10.
    for (int i = 0; i < 12; ++i)
        silent.push_back(connectTo(service.port()));
    for (int i = 0; i < 3; ++i) {
        int fd = connectTo(service.port());
        const char start[] = "GET /scores?op=getscores HTTP/1.1\r\n";
        send(fd, start, sizeof start - 1, MSG_NOSIGNAL);
        drippers.push_back(fd);
    }
    std::atomic<bool> dripping{true};
    // Every 200 ms each dripper sends one more header line, so it keeps sending but never ends its
    // headers.
    std::thread drip([&] {
        for (int line = 0; dripping; ++line) {
            std::string text = "X-Drip-" + std::to_string(line) + ": 1\r\n";
            for (int fd : drippers)
                send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    // The honest request completes (the client's own time-out is only a
    // guard against a hang).
    httplib::Client client("127.0.0.1", service.port());
    // These time-outs are far longer than the service's own 1 s limit.
    client.set_read_timeout(20, 0);
    client.set_connection_timeout(20, 0);
    auto answer = client.Get("/scores?op=getscores");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body.rfind("vortenhalskoscores\n257\n", 0), 0u);

    // None of them is kept: a request that is not finished in time is cut,
    // however steadily it trickles in.
    for (int fd : drippers)
        EXPECT_TRUE(closedByService(fd)) << "dripper";
    for (int fd : silent)
        EXPECT_TRUE(closedByService(fd)) << "silent socket";
    // The drip thread stops before the descriptors are closed, so it never sends on a descriptor
    // number the system has handed out again.
    dripping = false;
    drip.join();
    for (int fd : silent)
        close(fd);
    for (int fd : drippers)
        close(fd);
    // The service still answers once all the slow clients are gone.
    EXPECT_EQ(get(service, "/scores?op=getscores").status, 200);
}

// The real figure with its first mass made infinite: every other check passes.
static std::string figureWithInfiniteMass() {
    std::ifstream in(VK_FIGURE_FILE);
    // Reads the whole figure file as text.
    std::string figure((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = figure.find("<Mass>");
    size_t end = figure.find("</Mass>", start);
    EXPECT_NE(end, std::string::npos) << "the figure has no mass to replace";
    // The 6 skips "<Mass>", and only the first mass's text becomes "inf". If "<Mass>" is missing,
    // searching from npos gives npos and nothing is replaced.
    if (end != std::string::npos)
        figure.replace(start + 6, end - start - 6, "inf");
    return figure;
}

TEST(ScoreServiceTest, KeepsServingUnverifiedWithoutAUsableArchive) {
    char pattern[] = "/tmp/vk-scored-archive-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    auto archiveWith = [&](const char* file, const std::string& entry, const std::string& data) {
        std::string path = dir + "/" + file;
        // Writes one archive entry holding the given data. The path is returned even when create
        // fails, and the EXPECT records that failure.
        CFLArchiveWriter* writer = CFLArchiveWriter::create(path.c_str());
        EXPECT_TRUE(writer);
        if (writer) {
            writer->addFile(entry.c_str(), data.data(), static_cast<uint32_t>(data.size()), 0);
            writer->finish(0);
        }
        return path;
    };
    // A plain text file placed where an archive is expected.
    std::string notAnArchive = dir + "/plain.dat";
    std::ofstream(notAnArchive) << "no archive here";
    struct Case {
        const char* what;
        std::string archive;
    } cases[] = {
        {"missing", dir + "/missing.dat"},
        {"not an archive", notAnArchive},
        {"no figure in it", archiveWith("empty.dat", "data/other.txt", "x")},
        {"figure not XML", archiveWith("garbage.dat", "data/veve.jm", "<Model FileVersion=\"1\"><Bodies><Body")},
        {"figure with no bodies", archiveWith("nobody.dat", "data/veve.jm", "<Model FileVersion=\"1\"></Model>")},
        // A joint opened inside a pending value once freed the same name twice.
        {"joint inside a name",
         archiveWith("nested.dat", "data/veve.jm",
                     "<Model FileVersion=\"1\"><Bodies><Body><Name>" + std::string(40, 'N') + "<RevoluteJoint>" +
                         std::string(72, 'A') + "</RevoluteJoint></Name></Body></Bodies></Model>")},
        // Values the physics library aborts on must be refused before it sees them.
        {"the figure with an infinite mass", archiveWith("infmass.dat", "data/veve.jm", figureWithInfiniteMass())},
    };
    // Each case submits a new score, from 101 up to 107.
    uint32_t points = 100;
    for (const Case& c : cases) {
        ServiceOptions options;
        options.dataArchive = c.archive;
        options.log = false;
        RealService service(options, "");
        // verifying() is false for every broken archive, yet submissions are still taken and
        // listed as unverified.
        EXPECT_FALSE(service.service().verifying()) << c.what;
        Answer answer = submit(service, webForm(Score("Anna", ++points, 0.5, 0.25, 0.1)));
        EXPECT_EQ(answer.status, 200) << c.what;
        EXPECT_EQ(infoOf(answer), "Score received; it is listed as unverified until the service can check it.")
            << c.what;
        std::string list = get(service, "/scores?op=getscores").body;
        // The new Anna is the first line after the Unverified header.
        EXPECT_NE(list.find("score\n0\nname\nUnverified\nscore\n" + std::to_string(points) + "\nname\nAnna\n"),
                  std::string::npos)
            << c.what << ": " << list;
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// The verification queue is shared by the world, but each client holds only
// its share of it: four addresses flooding it with falls no part reproduces
// leave room for everyone else.
TEST(ScoreServiceTest, EachClientHoldsOnlyItsShareOfTheVerificationQueue) {
    ServiceOptions options;
    options.dataArchive.clear();
    options.log = false;
    options.role = ServiceRole::Web;  // nothing verifies here, so the queue only fills
    // The whole queue holds 16 entries, and each client may hold 3 of them.
    options.verifyQueue = 16;
    options.verifyQueuePerClient = 3;
    RealService service(options, "");
    auto submitFrom = [&](const char* from, const Score& entry) {
        // exchangeFrom sends from the given loopback source, so each 127.0.0.x address counts as a
        // client of its own.
        std::string raw = exchangeFrom(from, service.port(),
                                       "GET /scores?op=submit&value=" + webForm(entry) +
                                           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                       20000);
        // Gives the first 12 characters of the status line, such as "HTTP/1.1 200", then a blank
        // and the body.
        return statusLineOf(raw).substr(0, 12) + " " + bodyOf(raw);
    };
    const std::string received = "HTTP/1.1 200 vortenhalskoscores\n257\ninfo\nScore received; verifying your fall.\n";
    const std::string busy = "HTTP/1.1 503 vortenhalskoscores\n257\ninfo\nThe score service is busy checking other "
                             "falls; please try again later.\n";
    const char* flooders[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    for (const char* from : flooders) {
        for (uint32_t i = 1; i <= 5; ++i) {
            // from[8] is the last digit of "127.0.0.N", from 2 to 5. The power therefore differs
            // per flooder (0.22 to 0.25), so no two flooders send the same fall.
            std::string answer = submitFrom(from, Score("Flood", 1000 + i, 0.3, 0.1, 0.2 + 0.01 * (from[8] - '0')));
            // Each flooder gets three accepted and then 503, so the four flooders hold 12 places.
            EXPECT_EQ(answer, i <= 3 ? received : busy) << from << " #" << i;
        }
    }
    // Clients with nothing queued still get in, taking places 13 and 14.
    EXPECT_EQ(submitFrom("127.0.0.6", Score("Honest", 4242, 0.7, 0.2, 0.4)), received);
    EXPECT_EQ(submitFrom("127.0.0.7", Score("Honest too", 4243, 0.7, 0.2, 0.4)), received);
    // The queue as a whole still holds: 12 + 2 + 2 more is 16.
    EXPECT_EQ(submitFrom("127.0.0.8", Score("Third", 4244, 0.7, 0.2, 0.4)), received);
    // Places 15 and 16 fill the queue. The next client is refused even though it holds no place
    // itself.
    EXPECT_EQ(submitFrom("127.0.0.9", Score("Fourth", 4245, 0.7, 0.2, 0.4)), received);
    EXPECT_EQ(submitFrom("127.0.0.10", Score("Fifth", 4246, 0.7, 0.2, 0.4)), busy);
    // A refusal says when to ask again.
    std::string raw = exchangeFrom("127.0.0.11", service.port(),
                                   "GET /scores?op=submit&value=" + webForm(Score("Sixth", 4247, 0.7, 0.2, 0.4)) +
                                       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                   20000);
    // The 503 answer carries Retry-After: 5.
    EXPECT_NE(raw.find("\r\nRetry-After: 5\r\n"), std::string::npos) << raw;
}

// Another process holding the SQLite file's write lock while submissions
// arrive slows neither the list nor anything else: the list is served from
// memory (and still read afresh, since readers pass the lock), submissions
// are refused with "busy" within the time-out, and are taken once the lock
// is gone.
TEST(ScoreServiceTest, ASqliteFileLockedByAnotherProcessDoesNotSlowTheList) {
    ServiceOptions options;
    options.dataArchive.clear();
    options.log = false;
    // The limits are high so that only the lock can refuse submissions.
    options.submissionsPerMinute = 100000;
    // This database time-out is why the refusals must come within 2 s.
    options.databaseMilliseconds = 500;
    options.connectionsPerSecond = 100000;  // every request here is a new connection from one address
    RealService service(options, "");
    // Three stored scores make up the list that later answers are compared with.
    for (uint32_t points = 1; points <= 3; ++points)
        ASSERT_EQ(submit(service, webForm(Score("Lock", points, 0.1, 0.2, 0.3))).status, 200);
    const std::string before = get(service, "/scores?op=getscores").body;
    ASSERT_NE(before.find("World list: 3 scores"), std::string::npos) << before;

    // The pipe tells the parent when the child holds the lock.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(service.database().c_str(), &db);
        // BEGIN EXCLUSIVE followed by an insert into settings holds the write lock until the
        // process dies.
        sqlite3_exec(db, "BEGIN EXCLUSIVE; INSERT INTO settings VALUES ('held', 'x')", nullptr, nullptr, nullptr);
        char one = 1;
        if (write(ready[1], &one, 1) != 1)
            _exit(1);
        // pause() returns only when a signal is handled, and SIGKILL ends the child without one.
        pause();  // until killed, the lock held
        _exit(0);
    }
    char got = 0;
    // Waiting for the byte ensures the lock is held before any submission is made.
    ASSERT_EQ(read(ready[0], &got, 1), 1);
    close(ready[0]);
    close(ready[1]);

    std::atomic<bool> submitting{true};
    // Only the submitter thread writes refused, and the join comes before the main thread reads
    // it.
    std::vector<std::pair<int, double>> refused;
    std::thread submitter([&] {
        for (uint32_t i = 0; submitting; ++i) {
            auto start = std::chrono::steady_clock::now();
            Answer answer = submit(service, webForm(Score("Lock", 100 + i, 0.1, 0.2, 0.3)));
            refused.push_back(
                {answer.status, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    double worst = 0;
    // Sixty list requests 25 ms apart must each come back unchanged and fast while submissions
    // keep hitting the lock.
    for (int i = 0; i < 60; ++i) {
        auto start = std::chrono::steady_clock::now();
        Answer list = get(service, "/scores?op=getscores");
        worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ(list.status, 200);
        EXPECT_EQ(list.body, before);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    submitting = false;
    submitter.join();
    // Killing the holder releases the lock.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    EXPECT_LT(worst, 0.25) << "a list request waited for the locked file";
    ASSERT_FALSE(refused.empty());
    // Every submission made under the lock got 503 and was answered within 2 s.
    for (auto [status, seconds] : refused) {
        EXPECT_EQ(status, 503);
        EXPECT_LT(seconds, 2.0);
    }
    Answer again{};
    // Tries up to 20 times, 200 ms apart, since the service may take a while to find the lock
    // gone.
    for (int i = 0; i < 20 && again.status != 200; ++i) {
        again = submit(service, webForm(Score("Lock", 50, 0.1, 0.2, 0.3)));
        if (again.status != 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(infoOf(again), "Score received; it is listed as unverified until the service can check it.");
}
