// vortenhalsko-scored for its operator: health, readiness and metrics, the
// client behind a proxy, connection limits and draining.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Metrics.h"
#include "ServiceFixtures.h"
#include "ServiceProcess.h"
#include "scores/TopScores.h"

TEST(ServiceOperationsTest, AnswersHealthReadinessAndMetricsWithoutPlayerData) {
    RealService service;
    EXPECT_EQ(get(service, "/healthz").status, 200);

    Score entry("Secret Player Name", 4242, 0.5, 0.25, 0.1);
    ASSERT_EQ(get(service, "/scores?op=submit&value=" + webForm(entry)).status, 200);
    ASSERT_EQ(get(service, "/scores?op=getscores").status, 200);
    EXPECT_EQ(get(service, "/readyz").status, 200);

    Answer scraped = get(service, "/metrics");
    ASSERT_EQ(scraped.status, 200);
    for (const char* expected : {"# TYPE vortenhalsko_requests_total counter\n",
                                 "vortenhalsko_requests_total{kind=\"getscores\",status=\"200\"} ",
                                 "vortenhalsko_requests_total{kind=\"submit\",status=\"200\"} ",
                                 "# TYPE vortenhalsko_request_seconds histogram\n",
                                 "vortenhalsko_request_seconds_bucket{kind=\"getscores\",le=\"+Inf\"} ",
                                 "vortenhalsko_connections ", "vortenhalsko_list_render_seconds_count "})
        EXPECT_NE(scraped.body.find(expected), std::string::npos) << expected << "\n" << scraped.body;
    for (const char* secret : {"Secret", "4242", "127.0.0.1"})
        EXPECT_EQ(scraped.body.find(secret), std::string::npos) << secret;
}

TEST(ServiceOperationsTest, ServesMetricsOnlyToTheAddressesAllowed) {
    ServiceOptions options;
    options.dataArchive.clear();
    options.log = false;
    ASSERT_TRUE(options.metricsAllowed.add("192.0.2.0/24"));
    RealService service(options, "");
    EXPECT_EQ(get(service, "/metrics").status, 403);
    EXPECT_EQ(get(service, "/healthz").status, 200);  // health stays open to the balancer
}

namespace {

// "200", "429", ... of a raw answer; empty when none came.
std::string statusOf(const std::string& raw) {
    return raw.rfind("HTTP/1.1 ", 0) == 0 ? raw.substr(9, 3) : std::string();
}

// A submission the rate limit counts (its form is refused afterwards, 400,
// so nothing is stored).
std::string submission(const std::string& extraHeaders = "") {
    return "GET /scores?op=submit&value=x HTTP/1.1\r\nHost: s\r\nConnection: close\r\n" + extraHeaders + "\r\n";
}

std::string proxyV2(const uint8_t client[4], uint16_t port) {
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += '\x21';
    header += '\x11';
    header += std::string("\x00\x0c", 2);
    header.append(reinterpret_cast<const char*>(client), 4);
    header += std::string("\x7f\x00\x00\x01", 4);
    header += static_cast<char>(port >> 8);
    header += static_cast<char>(port & 0xFF);
    header += std::string("\x1f\x90", 2);
    return header;
}

}  // namespace

TEST(ServiceOperationsTest, TakesTheClientFromTrustedProxiesOnly) {
    ServiceOptions options;
    options.dataArchive.clear();
    options.log = false;
    options.submissionsPerMinute = 2;
    ASSERT_TRUE(options.trustedProxies.add("127.0.0.1"));
    RealService service(options, "");
    const int port = service.port();
    auto statuses = [&](const std::string& source, const std::string& prefix, const std::string& headers) {
        std::string seen;
        for (int i = 0; i < 3; ++i)
            seen += statusOf(exchangeFrom(source, port, prefix + submission(headers))) + " ";
        return seen;
    };
    // Each client named by the proxy has its own limit: 2 a minute.
    EXPECT_EQ(statuses("127.0.0.1", "PROXY TCP4 203.0.113.1 127.0.0.1 5000 80\r\n", ""), "400 400 429 ");
    const uint8_t second[4] = {203, 0, 113, 2};
    EXPECT_EQ(statuses("127.0.0.1", proxyV2(second, 5001), ""), "400 400 429 ");
    EXPECT_EQ(statuses("127.0.0.1", "", "X-Forwarded-For: 203.0.113.3\r\n"), "400 400 429 ");
    // The proxy's own health checks (LOCAL) and a word it cannot parse leave the proxy itself as the client.
    EXPECT_EQ(statuses("127.0.0.1", "", "X-Forwarded-For: 203.0.113.3, not-an-address\r\n"), "400 400 429 ");
    // A refusal says when to come back.
    std::string refused =
        exchangeFrom("127.0.0.1", port, "PROXY TCP4 203.0.113.1 127.0.0.1 5000 80\r\n" + submission());
    EXPECT_NE(refused.find("\r\nRetry-After: 60\r\n"), std::string::npos) << refused;

    // Anyone else forging a client gains nothing: its own address counts...
    std::string forged;
    for (int i = 0; i < 3; ++i)
        forged += statusOf(exchangeFrom("127.0.0.2", port,
                                        submission("X-Forwarded-For: 198.51.100." + std::to_string(i) + "\r\n"))) +
                  " ";
    EXPECT_EQ(forged, "400 400 429 ");
    // ...and a PROXY header from it, a broken one from the proxy or a second
    // one closes the connection: unanswered, or (when the header comes after
    // the connection was handed to the HTTP parser) with the parser's 400.
    const uint8_t third[4] = {203, 0, 113, 4};
    const std::string closers[] = {
        "PROXY TCP4 203.0.113.4 127.0.0.1 5000 80\r\n" + submission(),
        proxyV2(third, 5002) + submission(),
    };
    for (const std::string& bytes : closers) {
        std::string answer = exchangeFrom("127.0.0.3", port, bytes);
        EXPECT_TRUE(answer.empty() || statusOf(answer) == "400") << answer;
    }
    EXPECT_EQ(exchangeFrom("127.0.0.1", port, "PROXY TCP4 203.0.113.300 127.0.0.1 5000 80\r\n" + submission()), "");
    EXPECT_EQ(exchangeFrom("127.0.0.1", port, "PROXY TCP4 " + std::string(300, '7')), "");
    std::string twice = exchangeFrom(
        "127.0.0.1", port,
        "PROXY TCP4 203.0.113.5 127.0.0.1 5000 80\r\nPROXY TCP4 203.0.113.6 127.0.0.1 5000 80\r\n" + submission());
    EXPECT_TRUE(twice.empty() || statusOf(twice) == "400") << twice;
    // None of them was counted as a submission of the client it named.
    EXPECT_EQ(statuses("127.0.0.1", "PROXY TCP4 203.0.113.4 127.0.0.1 5000 80\r\n", ""), "400 400 429 ");
    // The service still serves everyone.
    EXPECT_EQ(
        statusOf(exchangeFrom("127.0.0.3", port, "GET /healthz HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n")),
        "200");
}

TEST(ServiceOperationsTest, ChurnOfShortConnectionsNeverCutsAClientHoldingFew) {
    ServiceOptions options;
    options.dataArchive.clear();
    options.log = false;
    options.maxConnections = 48;
    RealService service(options, "");
    const int port = service.port();
    auto turnedAway = [] {
        return serviceMetrics::connectionsCut().value({"displaced"}) +
               serviceMetrics::connectionsCut().value({"overflow"});
    };
    const double turnedAwayBefore = turnedAway();
    const double limitedBefore = serviceMetrics::rateLimited().value({"connection"});

    // Nine addresses open connections as fast as they can, keep the last few
    // dozen and drop the rest.
    std::atomic<bool> churning{true};
    std::vector<std::thread> churners;
    for (int c = 0; c < 9; ++c)
        churners.emplace_back([&, c] {
            std::deque<int> held;
            std::string source = "127.0.0." + std::to_string(10 + c);
            while (churning) {
                int fd = connectFrom(source, port, 100);
                if (fd >= 0)
                    held.push_back(fd);
                if (held.size() > 40) {
                    close(held.front());
                    held.pop_front();
                }
            }
            for (int fd : held)
                close(fd);
        });
    // An honest, slow client: 0.2 s between connecting and sending.
    std::string answers;
    for (int round = 0; round < 10; ++round) {
        int fd = connectFrom("127.0.0.99", port);
        ASSERT_GE(fd, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sendAll(fd, "GET /scores?op=getscores HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n");
        std::string raw = readAll(fd);
        answers += statusOf(raw) + " ";
        if (statusOf(raw) != "200")
            std::fprintf(stderr, "honest round %d: %s\n", round, raw.substr(0, 200).c_str());
        close(fd);
    }
    churning = false;
    for (std::thread& churner : churners)
        churner.join();
    EXPECT_EQ(answers, "200 200 200 200 200 200 200 200 200 200 ");
    // The churn did fill the service and meet the rate.
    EXPECT_GT(turnedAway(), turnedAwayBefore);
    EXPECT_GT(serviceMetrics::rateLimited().value({"connection"}), limitedBefore);
}

TEST(ServiceOperationsTest, LimitsTheNewConnectionsOfOneClientPerSecond) {
    ServiceOptions options;
    options.dataArchive.clear();
    options.log = false;
    options.connectionsPerSecond = 10;  // bursts of 20
    RealService service(options, "");
    std::vector<int> opened;
    for (int i = 0; i < 60; ++i)
        opened.push_back(connectFrom("127.0.0.40", service.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int closedAtOnce = 0;
    for (int fd : opened) {
        char byte;
        if (fd >= 0 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0)
            ++closedAtOnce;
        close(fd);
    }
    // 60 in a burst of 20, give or take what the bucket gains meanwhile.
    EXPECT_GE(closedAtOnce, 34);
    EXPECT_LE(closedAtOnce, 40);
    // Another client is not held up by it.
    EXPECT_EQ(statusOf(exchangeFrom("127.0.0.41", service.port(),
                                    "GET /healthz HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n")),
              "200");
}

TEST(ServiceOperationsTest, LocationNamesTheListeningAddressNeverTheHost) {
    for (const char* bind : {"0.0.0.0", "127.0.0.1"}) {
        ServiceOptions options;
        options.dataArchive.clear();
        options.log = false;
        options.bind = bind;
        RealService service(options, "");
        std::string raw =
            exchangeFrom("127.0.0.1", service.port(),
                         "GET /score0101.txt HTTP/1.1\r\nHost: evil.example:1\r\nConnection: close\r\n\r\n");
        EXPECT_NE(
            raw.find("\r\n\r\nvortenhalskoservice\nhttp://127.0.0.1:" + std::to_string(service.port()) + "/scores\n"),
            std::string::npos)
            << bind << "\n"
            << raw;
    }
}

TEST(ServiceOperationsTest, DrainTurnsReadinessOffAndFinishesRequestsUnderWay) {
    ServiceOptions options;
    options.dataArchive.clear();
    options.log = false;
    options.drainSeconds = 5;
    RealService service(options, "");
    const int port = service.port();
    ASSERT_EQ(get(service, "/readyz").status, 200);

    // One kept alive between requests, one halfway through its request, one
    // that has sent nothing yet.
    int idle = connectFrom("127.0.0.1", port);
    sendAll(idle, "GET /healthz HTTP/1.1\r\nHost: s\r\n\r\n");
    char buffer[512];
    ASSERT_GT(recv(idle, buffer, sizeof buffer, 0), 0);
    int halfway = connectFrom("127.0.0.1", port);
    sendAll(halfway, "GET /scores?op=getscores HTTP/1.1\r\nHost: s\r\n");
    int silent = connectFrom("127.0.0.1", port);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto drainStarted = std::chrono::steady_clock::now();
    service.service().drain();
    EXPECT_FALSE(service.service().ready());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // No new connections; the idle one is closed; the others finish, told to close.
    EXPECT_LT(connectFrom("127.0.0.1", port), 0);
    EXPECT_EQ(readAll(idle), "");
    sendAll(halfway, "\r\n");
    std::string finished = readAll(halfway);
    EXPECT_EQ(statusOf(finished), "200") << finished;
    EXPECT_NE(finished.find("\r\nConnection: close\r\n"), std::string::npos) << finished;
    EXPECT_NE(finished.find("vortenhalskoscores\n257\n"), std::string::npos) << finished;
    sendAll(silent, "GET /readyz HTTP/1.1\r\nHost: s\r\n\r\n");
    std::string readiness = readAll(silent);
    EXPECT_EQ(statusOf(readiness), "503") << readiness;
    EXPECT_NE(readiness.find("\r\nConnection: close\r\n"), std::string::npos) << readiness;
    for (int fd : {idle, halfway, silent})
        close(fd);
    // Nothing is left, so the service stops well within its bound.
    service.join();
    EXPECT_LT(std::chrono::steady_clock::now() - drainStarted, std::chrono::seconds(3));
}

namespace {

// The program in a folder of its own, with extra environment; its log is
// folder/scored.log.
pid_t startProgram(const std::string& folder, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open((folder + "/scored.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        if (chdir(folder.c_str()) != 0)
            _exit(126);
        for (const std::string& variable : environment)
            putenv(const_cast<char*>(variable.c_str()));
        std::string program = programDir() + "/vortenhalsko-scored";
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string makeFolder() {
    char pattern[] = "/tmp/vk-scored-ops-XXXXXX";
    return mkdtemp(pattern) ? pattern : "/tmp";
}

}  // namespace

TEST(ServiceOperationsTest, TellsSystemdWhenReadyFeedsTheWatchdogAndSaysWhenStopping) {
    std::string folder = makeFolder();
    // systemd's side: a datagram socket the program is told of.
    std::string socketPath = folder + "/notify";
    int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval guard{10, 0};
    setsockopt(notify, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);

    int port = freePort();
    pid_t pid = startProgram(folder, {"--port", std::to_string(port), "--db", folder + "/scores.db", "--quiet"},
                             {"NOTIFY_SOCKET=" + socketPath, "WATCHDOG_USEC=400000"});
    std::vector<std::string> messages;
    auto receive = [&] {
        char buffer[512];
        ssize_t got = recv(notify, buffer, sizeof buffer, 0);
        messages.push_back(got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "<nothing>");
        return messages.back();
    };
    // Ready is said once the first list is there: the service answers at once.
    std::string first = receive();
    EXPECT_NE(first.find("READY=1"), std::string::npos) << first << fileText(folder + "/scored.log");
    EXPECT_EQ(statusOf(exchangeFrom("127.0.0.1", port, "GET /readyz HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n")),
              "200");
    // The watchdog is fed, twice as often as it asks.
    int pings = 0;
    for (int i = 0; i < 4; ++i)
        pings += receive() == "WATCHDOG=1";
    EXPECT_GE(pings, 3);
    kill(pid, SIGTERM);
    bool stopping = false;
    for (int i = 0; i < 10 && !stopping; ++i)
        stopping = receive().find("STOPPING=1") != std::string::npos;
    EXPECT_TRUE(stopping);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The log: every line with its time stamp and level.
    std::istringstream log(fileText(folder + "/scored.log"));
    const std::regex stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z (INFO|WARNING|ERROR) .+$");
    for (std::string line; std::getline(log, line);)
        EXPECT_TRUE(std::regex_match(line, stamp)) << line;
    close(notify);
    std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(ServiceOperationsTest, AVerifyOnlyServiceIsWatchedOnAPortOfItsOwn) {
    std::string archive = programDir() + "/vortenhalsko.dat";
    if (access(archive.c_str(), R_OK) != 0)
        GTEST_SKIP() << "no data archive beside the tests";
    std::string folder = makeFolder();
    int metricsPort = freePort();
    // Verified by a worker process, whose figures its service serves.
    pid_t pid = startProgram(folder,
                             {"--role", "verify", "--verify-workers", "1", "--metrics-port",
                              std::to_string(metricsPort), "--db", folder + "/scores.db", "--data", archive},
                             {});
    auto scrape = [&](const std::string& path) {
        return exchangeFrom("127.0.0.1", metricsPort,
                            "GET " + path + " HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n");
    };
    std::string ready;
    for (int i = 0; i < 200 && statusOf(ready) != "200"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ready = scrape("/readyz");
    }
    EXPECT_EQ(statusOf(ready), "200") << fileText(folder + "/scored.log");
    std::string figures = scrape("/metrics");
    EXPECT_NE(figures.find("\nvortenhalsko_ready 1\n"), std::string::npos) << figures;
    EXPECT_EQ(statusOf(scrape("/scores?op=getscores")), "404");  // it serves nobody else
    kill(pid, SIGTERM);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << fileText(folder + "/scored.log");
    std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(ServiceOperationsTest, NotReadyUntilTheFirstListIsRendered) {
    std::string folder = makeFolder();
    ServiceOptions options;
    options.dataArchive.clear();
    options.log = false;
    { RealService first(options, folder); }  // makes the schema
    auto execute = [&](const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((folder + "/scores.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    // The list cannot be read: the service runs, but is not ready.
    execute("ALTER TABLE scores RENAME TO scores_away");
    {
        RealService service(options, folder);
        // Connections wait a few seconds for the first list, then the
        // service answers anyway: it runs, but is not ready.
        EXPECT_EQ(statusOf(exchangeFrom("127.0.0.1", service.port(),
                                        "GET /healthz HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n")),
                  "200");
        Answer readiness = get(service, "/readyz");
        EXPECT_EQ(readiness.status, 503);
        EXPECT_FALSE(service.service().ready());
        execute("ALTER TABLE scores_away RENAME TO scores");
        for (int i = 0; i < 40 && !service.service().ready(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(service.service().ready());
        EXPECT_EQ(get(service, "/readyz").status, 200);
    }
    std::system(("rm -rf '" + folder + "'").c_str());
}
