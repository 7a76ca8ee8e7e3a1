// The online score client against the real service and against a fake one
// that gives the answers the real service never gives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ServiceFixtures.h"
#include "WebScoresProbe.h"
#include "scores/TopScores.h"
#include "scores/WebScores.h"

namespace {

using Clock = std::chrono::steady_clock;

// The two text lines, both scored 0, that a new client holds before any fetch; a test compares
// against them to show that a failed or refused request left the list as it was.
const Entries kInitialLines = {{0, "Press \"Update Scores\" to"}, {0, "fetch online score list."}};

// A list answer with `count` entries scored 10000, 9999, ...
std::string listAnswer(int count) {
    // The key line and version 257 come first; the "version 257" case expects them to set no
    // status. Each entry then takes four lines ("score", value, "name", name), so count 3 gives
    // 10000/player0, 9999/player1 and 9998/player2.
    std::string answer = "vortenhalskoscores\n257\n";
    for (int i = 0; i < count; ++i)
        answer += "score\n" + std::to_string(10000 - i) + "\nname\nplayer" + std::to_string(i) + "\n";
    return answer;
}

// Fetches the list from `location` and waits for the worker.
void fetch(WebScores& scores, const std::string& location) {
    // Every caller follows this with load(), so the list request goes through this location.
    scores.setLocation(location.c_str());
    scores.load();
    // ASSERT_TRUE inside a void helper returns from fetch only, so after a time-out the calling
    // test goes on and its later checks report too.
    ASSERT_TRUE(waitReady(scores));
}

// A port that accepts connections into its backlog and never answers.
class StalledServer {
public:
    // Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back.
    // accept is never called, so connections finish in the backlog of 8 and every request waits
    // with no answer, which is what the time-out and shutdown tests rely on.
    StalledServer() {
        mSocket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(mSocket, 8);
        socklen_t length = sizeof address;
        getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
    }
    // Closing the listening socket makes the port refuse connections from then on;
    // FailedSubmissionLeavesTheEntryUnmarkedAndTheListInPlace uses this to get a port with no
    // listener.
    ~StalledServer() { close(mSocket); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(mPort) + path; }

private:
    int mSocket;
    int mPort;
};

// A loopback HTTP server that answers the location file with a pointer to
// "/svc" and "/svc" with raw bytes chosen by the test (any status line,
// headers, a body cut short...), each after a delay. One request per
// connection; the connection is closed after the answer.
class RawServer {
public:
    // SO_REUSEADDR is set before bind, and port 0 lets the kernel choose. The thread starts last,
    // after mSocket and mPort are set, because serve() uses both.
    RawServer() {
        mSocket = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(mSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(mSocket, 16);
        socklen_t length = sizeof address;
        getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
        mThread = std::thread([this] { serve(); });
    }
    // mStop is set before shutdown so that serve() leaves its loop after the wake-up. shutdown
    // makes a blocked accept return an error, serve() breaks on it, and join then waits for that
    // thread.
    ~RawServer() {
        mStop = true;
        shutdown(mSocket, SHUT_RDWR);
        close(mSocket);
        mThread.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(mPort) + path; }
    // The service's raw answer, sent after serviceDelayMs; the location file
    // is sent after locationDelayMs.
    void answer(std::string raw, int serviceDelayMs = 0, int locationDelayMs = 0) {
        std::lock_guard<std::mutex> guard(mMutex);
        mRaw = std::move(raw);
        mServiceDelayMs = serviceDelayMs;
        mLocationDelayMs = locationDelayMs;
    }
    // The count is atomic because the serve thread adds to it while the test thread reads it.
    int submissions() const { return mSubmissions.load(); }

private:
    // Connections are handled one at a time. A delay on one answer therefore also holds back every
    // connection waiting behind it.
    void serve() {
        while (!mStop) {
            int client = accept(mSocket, nullptr, nullptr);
            if (client < 0)
                break;
            std::string request;
            char buffer[4096];
            // Only the header block is read, up to the blank line. If the peer closes first, recv
            // returns 0 or less and the partial request is still answered.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = recv(client, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(got));
            }
            std::string raw;
            int delayMs = 0;
            {
                std::lock_guard<std::mutex> guard(mMutex);
                // rfind with position 0 tests for a prefix. The location file it returns names
                // "/svc" on this same server, so the service request comes back here and gets
                // mRaw.
                if (request.rfind("GET /score0101.txt", 0) == 0) {
                    std::string body = "vortenhalskoservice\n" + url("/svc") + "\n";
                    raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
                    delayMs = mLocationDelayMs;
                } else {
                    // A submission is counted by "op=submit" appearing anywhere in the request
                    // text, whatever mRaw is.
                    if (request.find("op=submit") != std::string::npos)
                        ++mSubmissions;
                    raw = mRaw;
                    delayMs = mServiceDelayMs;
                }
            }
            // The sleep happens after the lock is released, so answer() on the test thread is not
            // held up by a delayed answer.
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            // The loop resends whatever send left over. MSG_NOSIGNAL makes a peer that has already
            // closed return an error instead of raising SIGPIPE, and the loop then stops.
            for (size_t sent = 0; sent < raw.size();) {
                ssize_t put = send(client, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
                if (put <= 0)
                    break;
                sent += static_cast<size_t>(put);
            }
            // Shutting the write side before close lets the client see the end of the stream. In
            // the "body cut short" case, Content-Length says 500, fewer bytes are sent, and this
            // close ends the transfer early.
            shutdown(client, SHUT_WR);
            close(client);
        }
    }

    // mStop and mSubmissions are atomics shared with the serve thread. mRaw and both delays are
    // guarded by mMutex.
    int mSocket = -1;
    int mPort = 0;
    // Read by serve() after each accept; the destructor sets it before shutting the socket.
    std::atomic<bool> mStop{false};
    std::atomic<int> mSubmissions{0};
    std::thread mThread;
    std::mutex mMutex;
    std::string mRaw;
    int mServiceDelayMs = 0;
    int mLocationDelayMs = 0;
};

// A whole HTTP answer with the given status line and body.
std::string http(const std::string& status, const std::string& body, const std::string& type = "text/plain") {
    // Content-Length always equals the body size, so only hand-built raw answers can be cut short.
    // For example, http("200 OK", "") sends "Content-Length: 0".
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The same two opening lines as listAnswer, used to build protocol answers by hand.
const std::string kKey = "vortenhalskoscores\n257\n";
// A plain HTML error page, for answers that are not in the score protocol at all.
const std::string kHtml500 = "<html><head><title>500 Internal Server Error</title></head>\n<body><h1>Internal Server "
                             "Error</h1></body></html>\n";

}  // namespace

// A new client is expected to be ready with a null status. Rank, top and lowest scores are all 0
// while only the two text lines are held. save() on the web list writes an error to stderr, which
// is captured here.
TEST(WebScoresTest, StartsWithTwoTextLinesAndNoRankScores) {
    WebScores scores(1000);
    EXPECT_TRUE(scores.isReady());
    EXPECT_EQ(scores.mStatus, nullptr);
    EXPECT_EQ(entriesOf(scores), kInitialLines);
    EXPECT_EQ(scores.getRankScore(10), 0u);
    EXPECT_EQ(scores.getTopScore(), 0u);
    EXPECT_EQ(scores.getLowestScore(), 0u);

    testing::internal::CaptureStderr();
    scores.save();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Illegal call to web savescores!"), std::string::npos);
}

// The three scores are submitted one after another, with a wait after each, because a request made
// while another runs is refused (see SecondRequestWhileOneRunsIsRefusedWithAStatus).
TEST(WebScoresTest, SubmitsToAndFetchesFromTheRealService) {
    RealService service;
    WebScores scores(1000);
    scores.setLocation(service.url("/score0101.txt").c_str());
    TopScores local(20, "unused.dat");
    Score* best = local.addScore(Score("Anna", 900, 0.5, 0.25, 0.1));
    Score* second = local.addScore(Score("Bo", 400, 1.5, 1.0, 0.9));
    Score* tie = local.addScore(Score("Cy", 400, 2.0, 0.0, 0.0));
    ASSERT_TRUE(best && second && tie);

    for (Score* entry : {second, best, tie}) {
        scores.submitScore(*entry);
        ASSERT_TRUE(waitReady(scores));
        EXPECT_EQ(entry->submitted, 1);
        EXPECT_NE(statusOf(scores).find("Score received"), std::string::npos) << statusOf(scores);
    }

    // This service verifies nothing, so every score is listed as unverified.
    fetch(scores, service.url("/score0101.txt"));
    // The list comes back ordered by score whatever the order of submission. The two headings
    // carry score 0, and the tie keeps Bo before Cy.
    EXPECT_EQ(entriesOf(scores),
              (Entries{{0, "Verified falls"}, {0, "Unverified"}, {900, "Anna"}, {400, "Bo"}, {400, "Cy"}}));
    EXPECT_EQ(statusOf(scores), "World list: 3 scores, 0 verified.");
    EXPECT_EQ(scores.getTopScore(), 900u) << "both leading heading lines are skipped";
    // Rank counts only scored entries after the headings: rank 3 is the second 400, and rank 4 is
    // past the three scores, so it gives 0.
    EXPECT_EQ(scores.getRankScore(3), 400u);
    EXPECT_EQ(scores.getRankScore(4), 0u) << "the section holds three scores";
}

// shareUrl gives an empty string until a service has answered and for an empty code. After that it
// gives the service's site root followed by "/fall/" and the code.
TEST(WebScoresTest, ShareLinksPointAtTheServiceOnceItHasAnswered) {
    RealService service;
    WebScores scores(1000);
    EXPECT_EQ(scores.shareUrl("CODE"), "") << "no service has answered yet";
    fetch(scores, service.url("/score0101.txt"));
    EXPECT_EQ(scores.shareUrl("CODE"), "http://127.0.0.1:" + std::to_string(service.port()) + "/fall/CODE");
    EXPECT_EQ(scores.shareUrl(""), "");

    // Only an http or https scheme with a plain host, an optional port or a bracketed IPv6
    // literal, gives a root, and path and query are dropped. A missing scheme, another scheme, an
    // empty host, or a space or control character in the host all give "".
    const struct {
        const char* base;
        const char* root;
    } cases[] = {
        {"http://scores.example.org:8257/scores", "http://scores.example.org:8257"},
        {"https://[2001:db8::1]/vk/scores?x", "https://[2001:db8::1]"},
        {"http://host", "http://host"},
        {"ftp://host/scores", ""},
        {"http:///scores", ""},
        {"http://evil host/scores", ""},
        {"http://a\n<b>/", ""},
        {"scores", ""},
    };
    // Streaming c.base names the failing input in the message.
    for (const auto& c : cases)
        EXPECT_EQ(serviceSiteRoot(c.base), c.root) << c.base;
}

// A service the player names replaces the built-in location file in each of
// its three forms; the location file set before is not asked at all.
TEST(WebScoresTest, NamedServiceTakesThePlaceOfTheLocationFile) {
    // An empty path gives the bare service address, the first of the forms tried below.
    RealService service;
    const std::string root = service.url("");
    struct Case {
        const char* what;
        std::string url;
    } cases[] = {
        {"the service's address, as its operator publishes it", root},
        {"the same with a closing slash", root + "/"},
        {"a location file", root + "/score0101.txt"},
        {"the service's base URL itself", root + "/scores"},
    };
    for (const Case& c : cases) {
        WebScores scores(1000);
        // The location set here names a port expected to have no listener. The expected success
        // status shows the named service was asked instead.
        scores.setLocation("http://127.0.0.1:9/nothing-listens-here.txt");
        scores.setService(c.url);
        scores.load();
        ASSERT_TRUE(waitReady(scores));
        // The fresh service holds no scores, so only the two section headings come back.
        EXPECT_EQ(statusOf(scores), "World list: 0 scores, 0 verified.") << c.what;
        EXPECT_EQ(entriesOf(scores), (Entries{{0, "Verified falls"}, {0, "Unverified"}})) << c.what;
    }
}

TEST(WebScoresTest, LocationFileMustNameTheServiceOnItsFirstLine) {
    // The "/svc" body, one entry, stays fixed; each case swaps only the "/loc" body.
    FakeService fake;
    fake.setBody("/svc", listAnswer(1));
    std::string service = fake.url("/svc");
    struct Case {
        const char* what;
        std::string location;
        const char* status;  // null: the list was fetched
    } cases[] = {
        {"capital key with trailing blanks", "VORTENHALSKOSERVICE  \t\n" + service + "\n", nullptr},
        {"no line break after the URL", "vortenhalskoservice\n" + service, nullptr},
        {"CRLF line ends", "vortenhalskoservice\r\n" + service + "\r\n", "Unable to get score service location."},
        {"key line only, no line break", "vortenhalskoservice", "Unable to get score service location."},
        {"another key", "vortenhalsko\n" + service + "\n", "Unable to get score service location."},
        {"empty file", "", "Unable to get score service location."},
        {"base URL too long for the buffer", "vortenhalskoservice\nhttp://127.0.0.1/" + std::string(1000, 'a') + "\n",
         "The score service's address is too long."},
    };
    // Each case uses a new client so no earlier service address carries over. The key line is
    // matched without regard to case and its trailing blanks are ignored, and the URL line may
    // lack its line break. A CRLF file, a bare key, another key or an empty file all give the
    // location error and keep the initial lines.
    for (const Case& c : cases) {
        WebScores scores(1000);
        fake.setBody("/loc", c.location);
        fetch(scores, fake.url("/loc"));
        if (c.status) {
            EXPECT_EQ(statusOf(scores), c.status) << c.what;
            EXPECT_EQ(entriesOf(scores), kInitialLines) << c.what;
        } else {
            // A fetched list with no info line leaves the status null, which statusOf shows as
            // "(none)".
            EXPECT_EQ(statusOf(scores), "(none)") << c.what;
            EXPECT_EQ(entriesOf(scores), (Entries{{10000, "player0"}})) << c.what;
        }
    }
}

// The cases show these rules: a 300-character info is cut to 255 characters; ESC and CR are
// removed but the printable "[2J" stays; keys match without regard to case; a score counts only
// when a "name" line follows it; names are trimmed and cut to 31 characters; unknown lines are
// skipped.
TEST(WebScoresTest, AnswerKeysSetTheStatusAndTheList) {
    FakeService fake;
    const std::string info300(300, 'i');
    struct Case {
        const char* what;
        std::string answer;
        std::string status;
        Entries entries;
    } cases[] = {
        {"version 257", "vortenhalskoscores\n257\n", "(none)", {}},
        {"version 256", "VortenhalskoScores\n256\n", "Warning! Server uses older score data format.", {}},
        {"version 258", "vortenhalskoscores\n258\n", "Warning! Server uses newer score data format.", {}},
        {"one-character info", "info\nx\n", "(none)", {}},
        {"300-character info", "info\n" + info300 + "\n", std::string(255, 'i'), {}},
        {"info cleaned of control characters", "info\nGood\x1b[2Jbye\r\n", "Good[2Jbye", {}},
        {"trailing lone score", "score\n5\n", "(none)", {}},
        {"score without name line", "score\n5\nnom\nAnna\nscore\n6\nNAME\nBo\n", "(none)", {{6, "Bo"}}},
        {"long name and text line",
         "score\n0\nname\nHeading\nscore\n7\nname\n" + std::string(40, 'n') + "\n",
         "(none)",
         {{0, "Heading"}, {7, std::string(31, 'n')}}},
        {"unknown lines skipped", "hello\nscore\n8\nname\n  Cy  \nworld\n", "(none)", {{8, "Cy"}}},
    };
    // A new client for each case, so each expected list comes from that answer alone.
    for (const Case& c : cases) {
        WebScores scores(1000);
        fake.setBody("/svc", c.answer);
        // The request goes to the location file first and then to "/svc", as the recorded targets
        // in the submission test show.
        fetch(scores, fake.url("/score0101.txt"));
        EXPECT_EQ(statusOf(scores), c.status) << c.what;
        EXPECT_EQ(entriesOf(scores), c.entries) << c.what;
    }
}

// The constructor's 1000 caps the list. Of 1200 entries the first 1000 are kept, and the last is
// player999 with 10000 - 999 = 9001.
TEST(WebScoresTest, ListIsCappedAndRankScoresFollowTheLatestFetch) {
    FakeService fake;
    WebScores scores(1000);
    fake.setBody("/svc", listAnswer(1200));
    fetch(scores, fake.url("/score0101.txt"));
    Entries entries = entriesOf(scores);
    ASSERT_EQ(entries.size(), 1000u);
    EXPECT_EQ(entries.back(), (std::pair<uint32_t, std::string>{9001, "player999"}));

    fake.setBody("/svc", "score\n0\nname\nAll-time best\n" + listAnswer(12));
    fetch(scores, fake.url("/score0101.txt"));
    // The leading 0-score heading is skipped, so rank 10 is the tenth entry, 10000 - 9 = 9991.
    // Rank 0 gives 0, and the top score is 10000.
    EXPECT_EQ(scores.getRankScore(10), 9991u);
    EXPECT_EQ(scores.getRankScore(0), 0u);
    EXPECT_EQ(scores.getTopScore(), 10000u);

    fake.setBody("/svc", listAnswer(9));
    fetch(scores, fake.url("/score0101.txt"));
    // With only nine scores, rank 10 drops back to 0 and rank 9 is 10000 - 8 = 9992, so the ranks
    // come from the latest list alone.
    EXPECT_EQ(scores.getRankScore(10), 0u);
    EXPECT_EQ(scores.getRankScore(9), 9992u);
}

// The info line of the submit answer becomes the status. Exactly two requests are expected: the
// location file, then one submit request.
TEST(WebScoresTest, SubmissionSendsTheWebFormOnceAndMarksTheEntry) {
    FakeService fake;
    fake.setBody("/svc", "vortenhalskoscores\n257\ninfo\nThanks!\n");
    WebScores scores(1000);
    scores.setLocation(fake.url("/score0101.txt").c_str());
    TopScores local(20, "unused.dat");
    Score* entry = local.addScore(Score("Anna", 1234, 0.5, 0.25, 0.1));

    scores.submitScore(*entry);
    ASSERT_TRUE(waitReady(scores));
    EXPECT_EQ(entry->submitted, 1);
    EXPECT_EQ(statusOf(scores), "Thanks!");
    std::vector<std::string> targets = fake.targets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], "/score0101.txt");
    // serializeForWeb returns a buffer that the caller frees with delete[]. The form is expected
    // to start with "0101" and to be 148 characters long after the 21-character prefix.
    char* form = entry->serializeForWeb();
    EXPECT_EQ(targets[1], std::string("/svc?op=submit&value=") + form);
    EXPECT_EQ(targets[1].substr(0, 21), "/svc?op=submit&value=");
    EXPECT_EQ(targets[1].substr(21, 4), "0101");
    EXPECT_EQ(targets[1].size(), 21u + 148);
    delete[] form;

    // An entry already marked submitted makes submitScore return at once, still ready, with no new
    // request.
    scores.submitScore(*entry);
    EXPECT_TRUE(scores.isReady()) << "an entry already submitted is not sent again";
    EXPECT_EQ(fake.targets().size(), 2u);
}

TEST(WebScoresTest, FailedSubmissionLeavesTheEntryUnmarkedAndTheListInPlace) {
    FakeService fake;
    WebScores scores(1000);
    TopScores local(20, "unused.dat");
    Score* entry = local.addScore(Score("Anna", 1234, 0.5, 0.25, 0.1));
    std::string nowhere;
    {
        // Once this scope ends, nowhere names a loopback port whose listener is closed.
        StalledServer gone;  // its port is closed again at once
        nowhere = gone.url("/svc");
    }
    fake.setBody("/loc", "vortenhalskoservice\n" + nowhere + "\n");
    scores.setLocation(fake.url("/loc").c_str());

    // The connect to that closed port fails, so the entry stays unmarked and the status carries
    // the transfer error text.
    scores.submitScore(*entry);
    ASSERT_TRUE(waitReady(scores));
    EXPECT_EQ(entry->submitted, 0);
    EXPECT_NE(statusOf(scores), "(none)") << "libcurl's error text is shown";
    // The location file still names the closed port, so this fetch fails as well and the initial
    // lines remain.
    scores.load();
    ASSERT_TRUE(waitReady(scores));
    EXPECT_EQ(entriesOf(scores), kInitialLines);
}

// The 400 ms handler keeps the first load running, so the second load and the submit are refused
// with a status while the first goes on.
TEST(WebScoresTest, SecondRequestWhileOneRunsIsRefusedWithAStatus) {
    FakeService fake;
    fake.setHandler("/svc", [](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        response.set_content(listAnswer(3), "text/plain");
    });
    WebScores scores(1000);
    scores.setLocation(fake.url("/score0101.txt").c_str());
    TopScores local(20, "unused.dat");
    Score* entry = local.addScore(Score("Anna", 1234, 0.5, 0.25, 0.1));

    scores.load();
    EXPECT_FALSE(scores.isReady());
    scores.load();
    EXPECT_EQ(statusOf(scores), "Previous request has not been completed yet.");
    scores.submitScore(*entry);
    EXPECT_EQ(statusOf(scores), "Previous request has not been completed yet.");
    ASSERT_TRUE(waitReady(scores));
    EXPECT_EQ(entriesOf(scores).size(), 3u) << "the first request finished undisturbed";
    EXPECT_EQ(entry->submitted, 0);
    // One list fetch (the list, then its fall codes), and nothing else.
    const std::vector<std::string> targets = fake.targets();
    // A list fetch makes two service requests, "getscores" then "getfalls", each after a read of
    // the location file. A total of four targets therefore means the refused calls sent nothing.
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/svc?op=getscores"), 1) << targets.size();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/svc?op=getfalls"), 1) << targets.size();
    EXPECT_EQ(targets.size(), 4u) << "each request reads the location file first";
}

TEST(WebScoresTest, HostileTransfersEndAsFailedRequests) {
    FakeService fake;
    fake.setHandler("/huge", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(listAnswer(1) + std::string(5 * 1024 * 1024, 'x'), "text/plain");
    });
    fake.setHandler("/to-file", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("file:///etc/passwd");
    });
    // "#" turns the query into a fragment, so a client that followed the
    // file URL would read /etc/passwd itself.
    fake.setBody("/file-location", "vortenhalskoservice\nfile:///etc/passwd#\n");
    fake.setBody("/svc", listAnswer(1));
    // mkstemp replaces the X's in place with a unique name and opens the file; unlink removes it
    // after the loop.
    char localFile[] = "/tmp/vk-location-XXXXXX";
    int fd = mkstemp(localFile);
    ASSERT_GE(fd, 0);
    std::string text = "vortenhalskoservice\n" + fake.url("/svc") + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    fake.setBody("/huge-location", "vortenhalskoservice\n" + fake.url("/huge") + "\n");
    struct Case {
        const char* what;
        std::string location;
        // A null status means any transfer error text other than "(none)" passes.
        const char* status;  // null: any text from libcurl
    } cases[] = {
        {"5 MiB answer", fake.url("/huge-location"), "The score service's answer is too large."},
        {"redirect to a file", fake.url("/to-file"), nullptr},
        {"service on a file URL", fake.url("/file-location"), nullptr},
        {"location file on disk", std::string("file://") + localFile, nullptr},
    };
    for (const Case& c : cases) {
        WebScores scores(1000);
        fetch(scores, c.location);
        std::string status = statusOf(scores);
        if (c.status)
            EXPECT_EQ(status, c.status) << c.what;
        else
            EXPECT_NE(status, "(none)") << c.what;
        EXPECT_EQ(status.find("root:"), std::string::npos) << c.what;
        EXPECT_EQ(entriesOf(scores), kInitialLines) << c.what;
    }
    unlink(localFile);
}

// The status names the second setTimeouts value, 600 ms shown as "0.6 seconds". The wall-clock
// bound checks that the request really ended near that limit.
TEST(WebScoresTest, StalledServerTimesOut) {
    StalledServer stalled;
    WebScores scores(1000);
    scores.setTimeouts(300, 600);
    auto start = Clock::now();
    fetch(scores, stalled.url("/score0101.txt"));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // The limit the player waited, not what libcurl had left of it.
    EXPECT_EQ(statusOf(scores), "Request timed out: the score service did not answer within 0.6 seconds.");
    EXPECT_TRUE(statusIsFailure(scores));
    EXPECT_EQ(entriesOf(scores), kInitialLines);
}

// The fake's location file names the stalled port, so the fetch hangs on the service itself.
// Deleting the client must cancel it well within the 3 s bound.
TEST(WebScoresTest, ShutdownDuringARequestIsQuickAndLeavesNothingBehind) {
    StalledServer stalled;
    FakeService fake;
    fake.setBody("/loc", "vortenhalskoservice\n" + stalled.url("/svc") + "\n");

    // A fetch hanging on the service.
    auto* scores = new WebScores(1000);
    scores->setLocation(fake.url("/loc").c_str());
    scores->load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(scores->isReady());
    // The worker notices the cancel within about a second; the bound leaves
    // room for a loaded machine and still tells a cancel from a wait for the
    // 30 s transfer time-out.
    auto start = Clock::now();
    delete scores;
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));

    // A submission whose local table is deleted first, as main does.
    auto* local = new TopScores(20, "unused.dat");
    Score* entry = local->addScore(Score("Anna", 1234, 0.5, 0.25, 0.1));
    scores = new WebScores(1000);
    scores->setLocation(fake.url("/loc").c_str());
    scores->submitScore(*entry);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    delete local;
    start = Clock::now();
    delete scores;
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
}

// The table holds one entry, and Bo's higher score pushes Anna out while the 300 ms submit runs.
// The entry that now fills the table must not be marked.
TEST(WebScoresTest, SubmittedEntryThatLeavesTheTableIsNotMarked) {
    FakeService fake;
    fake.setHandler("/svc", [](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        response.set_content("vortenhalskoscores\n257\ninfo\nok\n", "text/plain");
    });
    WebScores scores(1000);
    scores.setLocation(fake.url("/score0101.txt").c_str());
    TopScores local(1, "unused.dat");
    Score* entry = local.addScore(Score("Anna", 10, 0, 0, 0));
    scores.submitScore(*entry);
    Score* better = local.addScore(Score("Bo", 20, 0, 0, 0));  // Anna leaves the table
    ASSERT_TRUE(waitReady(scores));
    EXPECT_EQ(better->submitted, 0);
    EXPECT_EQ(local.mScores.size(), 1u);
}

// Only an HTTP 200 answer that begins with the key line takes a score; every
// other answer leaves it unsubmitted, so it can be sent again, and says why.
TEST(WebScoresTest, SubmissionAnswersTable) {
    // Each case uses a new client and table, and exactly one submit request is expected to reach
    // the server. The key line must come first with LF line ends, though its case and trailing
    // blanks do not matter. A taken score is good news; anything else is a failure with a reason.
    RawServer server;
    struct Case {
        const char* what;
        std::string raw;
        bool taken;
        const char* status;  // a part of the status line
    } cases[] = {
        {"taken", http("200 OK", kKey + "info\nScore received; verifying your fall.\n"), true,
         "Score received; verifying your fall."},
        {"taken without info", http("200 OK", kKey), true, "Score submitted to the world list."},
        {"already listed", http("200 OK", kKey + "info\nThis score is already in the world list.\n"), true,
         "already in the world list"},
        {"key line in capitals", http("200 OK", "VORTENHALSKOSCORES \n257\n"), true, "Score submitted"},
        {"busy with info", http("503 Service Unavailable", kKey + "info\nBusy; please try again later.\n"), false,
         "Busy; please try again later."},
        {"rate limited with info",
         http("429 Too Many Requests", kKey + "info\nToo many submissions; try again in a minute.\n"), false,
         "Too many submissions; try again in a minute."},
        {"rate limited, bare", http("429 Too Many Requests", ""), false, "too many requests"},
        {"HTML 500 page", http("500 Internal Server Error", kHtml500, "text/html"), false, "failed (HTTP 500)"},
        {"HTML 200 page", http("200 OK", "<html><body>Welcome to the hotel network</body></html>\n", "text/html"),
         false, "not understood"},
        {"info without key line", http("200 OK", "info\nScore received\n"), false, "not understood"},
        {"key line not first", http("200 OK", "info\nScore received\n" + kKey), false, "not understood"},
        {"key line with CRLF", http("200 OK", "vortenhalskoscores\r\n257\r\n"), false, "not understood"},
        {"empty 200", http("200 OK", ""), false, "not understood"},
        {"not found", http("404 Not Found", "nothing here\n"), false, "answered HTTP 404"},
        {"redirect nowhere", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false,
         "answered HTTP 302"},
        {"body cut short",
         "HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n" + kKey + "info\nScore rec", false, ""},
        {"huge answer", http("200 OK", kKey + std::string(3 * 1024 * 1024, 'x')), false, "too large"},
        {"no HTTP at all", "garbage\r\n\r\n", false, ""},
    };
    // For an empty expected status, find("") always matches at 0, so only the "(none)" check
    // applies.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.answer(c.raw);
        WebScores scores(1000);
        scores.setLocation(server.url("/score0101.txt").c_str());
        TopScores local(20, "unused.dat");
        Score* entry = local.addScore(Score("Anna", 1234, 0.5, 0.25, 0.1));
        const int before = server.submissions();
        scores.submitScore(*entry);
        ASSERT_TRUE(waitReady(scores));
        EXPECT_EQ(server.submissions(), before + 1);
        EXPECT_EQ(readSubmitted(*entry), c.taken ? 1 : 0);
        std::string status = statusOf(scores);
        EXPECT_NE(status, "(none)") << "every outcome is shown";
        EXPECT_NE(status.find(c.status), std::string::npos) << status;
        EXPECT_EQ(statusIsFailure(scores), !c.taken) << "a score taken is good news, not an error";
        // A plain 200 answer with the key line is then expected to take the same entry, which
        // shows a refusal left it unmarked.
        if (!c.taken) {
            // Not taken: the score can be sent again.
            server.answer(http("200 OK", kKey));
            scores.submitScore(*entry);
            ASSERT_TRUE(waitReady(scores));
            EXPECT_EQ(readSubmitted(*entry), 1);
        }
    }
}

// A list fetch replaces the list only with an HTTP 200 answer in the
// protocol; a refused one keeps the list and says why.
TEST(WebScoresTest, RefusedListAnswersKeepTheList) {
    // Each case first loads Anna's one-entry list, then serves the refused answer. The list must
    // stay and the status must give the reason.
    RawServer server;
    struct Case {
        const char* what;
        std::string raw;
        const char* status;
    } cases[] = {
        {"HTML 500 page", http("500 Internal Server Error", kHtml500, "text/html"), "failed (HTTP 500)"},
        {"busy with info", http("503 Service Unavailable", kKey + "info\nBusy; try again later.\n"),
         "Busy; try again later."},
        {"HTML 200 page", http("200 OK", "<html>\n<body>hello</body>\n</html>\n", "text/html"), "not understood"},
        {"empty 200", http("200 OK", ""), "not understood"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WebScores scores(1000);
        server.answer(http("200 OK", kKey + "score\n500\nname\nAnna\n"));
        fetch(scores, server.url("/score0101.txt"));
        ASSERT_EQ(entriesOf(scores), (Entries{{500, "Anna"}}));
        server.answer(c.raw);
        fetch(scores, server.url("/score0101.txt"));
        EXPECT_EQ(entriesOf(scores), (Entries{{500, "Anna"}}));
        EXPECT_NE(statusOf(scores).find(c.status), std::string::npos) << statusOf(scores);
    }
}

// One deadline covers the location file and the service together: two
// answers that each come well within it, but not both, make the request fail.
TEST(WebScoresTest, OneDeadlineCoversTheWholeRequest) {
    // RawServer answers one connection at a time, so the 700 ms location file and the 700 ms
    // service answer add up to 1400 ms.
    RawServer server;
    server.answer(http("200 OK", kKey + "score\n500\nname\nAnna\n"), 700, 700);
    WebScores scores(1000);
    // 5000 is well above either 700 ms wait, so only the 1000 ms deadline for the whole request
    // can end it. The 1400 ms total overruns it and the status reads "1 second".
    scores.setTimeouts(5000, 1000);
    fetch(scores, server.url("/score0101.txt"));
    EXPECT_EQ(statusOf(scores), "Request timed out: the score service did not answer within 1 second.");
    EXPECT_EQ(entriesOf(scores), kInitialLines);

    scores.setTimeouts(5000, 4000);
    fetch(scores, server.url("/score0101.txt"));
    EXPECT_EQ(entriesOf(scores), (Entries{{500, "Anna"}})) << "the same answers within a longer deadline";
}

// A score that is in no local table is sent all the same, and nothing is
// marked.
TEST(WebScoresTest, UnlistedScoreIsSubmitted) {
    // The score lives only on the stack and belongs to no TopScores. The test expects it to be
    // sent as the same form and left with submitted 0.
    FakeService fake;
    fake.setBody("/svc", kKey + "info\nScore received; verifying your fall.\n");
    WebScores scores(1000);
    scores.setLocation(fake.url("/score0101.txt").c_str());
    Score score("Nils", 4321, 1.0, 0.5, 0.25);
    scores.submitUnlistedScore(score);
    ASSERT_TRUE(waitReady(scores));
    EXPECT_EQ(statusOf(scores), "Score received; verifying your fall.");
    char* form = score.serializeForWeb();
    EXPECT_EQ(fake.targets().back(), std::string("/svc?op=submit&value=") + form);
    delete[] form;
    EXPECT_EQ(score.submitted, 0);
}

// The fall codes a list fetch asks for after the list: only codes that name
// an entry of the list's verified section by rank, score and name, and that
// the game accepts, make an entry watchable; every other answer leaves the
// list in place with nothing to watch, and a failure says so.
TEST(WebScoresTest, FallCodeAnswersTable) {
    // The list has five lines: the "Verified falls" heading, Ann 900 as rank 1, Bob 800 as rank 2,
    // the "Unverified" heading, and Cid 700. Codes are indexed by list line, so Ann's code sits at
    // index 1.
    const std::string list = "vortenhalskoscores\n257\ninfo\nWorld list: 3 scores, 2 verified.\n"
                             "score\n0\nname\nVerified falls\nscore\n900\nname\nAnn\nscore\n800\nname\nBob\n"
                             "score\n0\nname\nUnverified\nscore\n700\nname\nCid\n";
    const std::string key = "vortenhalskoscores\n257\n";
    const std::string listStatus = "World list: 3 scores, 2 verified.";
    using Codes = std::vector<std::string>;
    // Five empty codes, one per list line. mFallCodes is resized to 5 before the compare, so an
    // empty vector also equals none.
    const Codes none(5);
    struct Case {
        const char* what;
        int httpStatus;
        std::string body;
        int delayMs;
        Codes codes;
        std::string status;  // found in the status line
    } cases[] = {
        {"two falls",
         200,
         key + "info\nx\nfall\n1\n900\nAnn\nAAAA-1111\nfall\n2\n800\nBob\nbbbb-2222\n",
         0,
         {"", "AAAA-1111", "bbbb-2222", "", ""},
         listStatus},
        // A service without fall codes: nothing to watch, and nothing said.
        {"an older service", 400, "info\nUnknown request.\n", 0, none, listStatus},
        {"no such request", 404, "not found\n", 0, none, listStatus},
        {"not implemented", 501, "", 0, none, listStatus},
        {"busy", 503, key + "info\nBusy.\n", 0, none, "World falls cannot be watched: the score service failed"},
        {"a web page", 200, "<html><body>Log in to the network</body></html>", 0, none, listStatus},
        {"entries that name no entry of the verified section", 200,
         key + "fall\n3\n700\nCid\nCCCC\n"           // Cid is not in the verified section
               "fall\n1\n901\nAnn\nAAAA\n"           // another score
               "fall\n2\n800\nBobby\nBBBB\n"         // another name
               "fall\n0\n900\nAnn\nAAAA\n"           // rank 0
               "fall\n-1\n900\nAnn\nAAAA\n"          // negative
               "fall\n4294967297\n900\nAnn\nAAAA\n"  // wraps to 1
               "fall\n1x\n900\nAnn\nAAAA\n"          // not a number
               "fall\n9\n900\nAnn\nAAAA\n",          // past the list
         0, none, listStatus},
        {"codes that are no codes", 200,
         key + "fall\n1\n900\nAnn\nAA AA\nfall\n2\n800\nBob\n" + std::string(65, 'A') +
             "\nfall\n1\n900\nAnn\n\x1b[2J\n",
         0, none, listStatus},
        {"a fall cut short", 200, key + "fall\n1\n900\nAnn\n", 0, none, listStatus},
        {"a code for another figure",
         200,
         key + "fall\n1\n900\nAnn\nOTHER-1\nfall\n2\n800\nBob\nBBBB\n",
         0,
         {"", "", "BBBB", "", ""},
         "1 world fall cannot be watched: the fall code was made with another figure."},
        {"binary bytes", 200, key + std::string("fall\n1\n900\nA\0nn\nAAAA\n\xff\xfe", 22), 0, none, listStatus},
        {"too large", 200, key + std::string(2 * 1024 * 1024, 'x'), 0, none,
         "World falls cannot be watched: The score service's answer is too large."},
        {"too late", 200, key + "fall\n1\n900\nAnn\nAAAA\n", 2500, none, "World falls cannot be watched: "},
    };
    // A new fake for each case, because its handler captures this case's status, body and delay.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeService fake;
        // "getscores" always gets the same list. Every other request, the fall-code one, gets the
        // case's HTTP status and body after its delay.
        fake.setHandler("/svc", [&](const httplib::Request& request, httplib::Response& response) {
            if (request.get_param_value("op") == "getscores") {
                response.set_content(list, "text/plain");
                return;
            }
            if (c.delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
            response.status = c.httpStatus;
            response.set_content(c.body, "text/plain");
        });
        WebScores scores(1000);
        // The 1500 ms deadline is shorter than the "too late" case's 2500 ms delay; the other
        // cases answer at once.
        scores.setTimeouts(1000, 1500);
        // Returning a non-empty reason rejects a code, here any code starting with "OTHER", and an
        // empty string accepts it. The "another figure" case expects the reason counted in the
        // status, one fall.
        scores.setFallCodeCheck([](const std::string& code) {
            return code.compare(0, 5, "OTHER") == 0 ? std::string("the fall code was made with another figure")
                                                    : std::string();
        });
        fetch(scores, fake.url("/score0101.txt"));
        EXPECT_EQ(entriesOf(scores).size(), 5u) << "the list stays";
        scores.lock();
        Codes codes = scores.mFallCodes;
        scores.unlock();
        codes.resize(5);
        EXPECT_EQ(codes, c.codes);
        EXPECT_NE(statusOf(scores).find(c.status), std::string::npos) << statusOf(scores);
        // Only the list's own info line counts as news; any other expected status is a failure.
        EXPECT_EQ(statusIsFailure(scores), c.status != listStatus) << "the list's info line is news";
    }
}

// A new list drops the codes of the old one at once, so a fall is never
// offered beside an entry it does not belong to.
TEST(WebScoresTest, ANewListDropsTheOldCodes) {
    // second is atomic because the handler runs on the fake's thread while the test sets it.
    FakeService fake;
    std::atomic<bool> second{false};
    fake.setHandler("/svc", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string key = "vortenhalskoscores\n257\n";
        if (request.get_param_value("op") == "getscores")
            response.set_content(key + (second ? "score\n0\nname\nVerified falls\nscore\n950\nname\nZed\n"
                                               : "score\n0\nname\nVerified falls\nscore\n900\nname\nAnn\n"),
                                 "text/plain");
        else if (!second)
            response.set_content(key + "fall\n1\n900\nAnn\nAAAA\n", "text/plain");
        else
            response.status = 500;
    });
    WebScores scores(1000);
    fetch(scores, fake.url("/score0101.txt"));
    scores.lock();
    // The first round's code AAAA for Ann at rank 1 sits at index 1, after the heading.
    EXPECT_EQ(scores.mFallCodes, (std::vector<std::string>{"", "AAAA"}));
    scores.unlock();
    // In the second round the list now has Zed at rank 1, and the fall request fails with 500.
    // Every code must be empty, so AAAA is never left beside Zed.
    second = true;
    fetch(scores, fake.url("/score0101.txt"));
    EXPECT_EQ(entriesOf(scores), (Entries{{0, "Verified falls"}, {950, "Zed"}}));
    scores.lock();
    EXPECT_TRUE(std::all_of(scores.mFallCodes.begin(), scores.mFallCodes.end(),
                            [](const std::string& code) { return code.empty(); }));
    scores.unlock();
}
