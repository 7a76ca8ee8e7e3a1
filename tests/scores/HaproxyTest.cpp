// The score service behind a real HAProxy with the configuration shipped in
// dist/haproxy: two web front ends on one PostgreSQL database, all started
// by the test on free loopback ports. Players keep limits of their own,
// forged headers gain nothing, and a rolling restart under load loses
// nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PostgresServer.h"
#include "ServiceFixtures.h"
#include "ServiceProcess.h"
#include "scores/TopScores.h"

namespace {

using Clock = std::chrono::steady_clock;

// A child process with its output in a log file; stopped (SIGKILL) when the
// object goes, unless it has ended.
class Process {
public:
    // In the child, stdout and stderr go to the log, opened for appending, the extra environment
    // entries are added with putenv, and execv runs argv[0] as a path with no PATH search; exit
    // code 127 marks a failed exec, and the parent keeps only the pid.
    Process(const std::vector<std::string>& argv, const std::string& log,
            const std::vector<std::string>& environment = {}) {
        mPid = fork();
        if (mPid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            for (const std::string& variable : environment)
                putenv(const_cast<char*>(variable.c_str()));
            std::vector<char*> args;
            for (const std::string& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    // Kills and reaps only a child still running, so a process already reaped is not signalled
    // again.
    ~Process() {
        if (mPid > 0 && !ended()) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    // Sends the signal and returns at once; wait() reads the outcome.
    void signal(int number) const { kill(mPid, number); }
    // Waits up to the bound for the process to end; its exit status, or -1.
    int wait(std::chrono::milliseconds bound) {
        // Polls every 20 ms; a zero bound makes a single check, returning -1 if the process is
        // still running.
        auto until = Clock::now() + bound;
        while (!ended()) {
            if (Clock::now() >= until)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return mStatus;
    }

private:
    // Reaps with WNOHANG and caches the outcome, since a pid can be reaped only once; the status
    // is the exit code, or 128 plus the signal number for a process ended by a signal.
    bool ended() {
        if (mEnded)
            return true;
        int status = 0;
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            mEnded = true;
            mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return mEnded;
    }
    pid_t mPid = -1;
    bool mEnded = false;
    int mStatus = -1;
};

// One request on a connection of its own from a loopback source address;
// the raw answer, empty when the connection failed or closed unanswered.
std::string request(const std::string& source, int port, const std::string& target, const std::string& headers = "") {
    // The source address is a loopback address of the caller's choosing, so each simulated player
    // arrives from its own address.
    int fd = connectFrom(source, port, 15000);
    if (fd < 0)
        return std::string();
    // Connection: close makes the server end the connection after its answer, so reading to the
    // end collects the whole answer.
    sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: scores\r\nConnection: close\r\n" + headers + "\r\n");
    std::string answer = readAll(fd);
    close(fd);
    return answer;
}

std::string statusOf(const std::string& raw) {
    // Takes the three-digit status only when the answer starts with an HTTP/1.1 status line; an
    // empty or other answer gives "---", which matches no real status.
    return raw.rfind("HTTP/1.1 ", 0) == 0 ? raw.substr(9, 3) : std::string("---");
}

// Checks every 50 ms until the bound, then once more, so a condition that turns true right at the
// deadline still counts.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    auto until = Clock::now() + bound;
    while (Clock::now() < until) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// Two web front ends on one PostgreSQL database behind HAProxy.
class Fleet {
public:
    // Creates a temporary directory for the logs, picks free web and metrics ports for each front
    // end, starts both, then starts HAProxy with the shipped configuration, its listen and backend
    // addresses passed in environment variables.
    explicit Fleet(PostgresServer& postgres, const std::vector<std::string>& extra = {}) {
        char pattern[] = "/tmp/vk-haproxy-XXXXXX";
        if (!mkdtemp(pattern))
            std::abort();
        dir = pattern;
        database = postgres.database("fleet");
        extraOptions = extra;
        for (int i = 0; i < 2; ++i) {
            webPorts.push_back(freePort());
            metricsPorts.push_back(freePort());
            // An empty slot first, since startWeb(i) fills web[i] here and again on every restart.
            web.emplace_back();
            startWeb(i);
        }
        listenPort = freePort();
        std::string config = std::string(VK_SOURCE_DIR) + "/dist/haproxy/vortenhalsko.cfg";
        haproxy.reset(new Process({"/usr/sbin/haproxy", "-db", "-f", config}, dir + "/haproxy.log",
                                  {"VK_LISTEN=127.0.0.1:" + std::to_string(listenPort),
                                   "VK_WEB1=127.0.0.1:" + std::to_string(webPorts[0]),
                                   "VK_WEB2=127.0.0.1:" + std::to_string(webPorts[1])}));
    }
    // HAProxy and the front ends are killed before the directory holding their logs is removed.
    ~Fleet() {
        haproxy.reset();
        web.clear();
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    void startWeb(int i) {
        std::vector<std::string> argv = {programDir() + "/vortenhalsko-scored",
                                         "--role",
                                         "web",
                                         "--bind",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(webPorts[i]),
                                         "--metrics-port",
                                         std::to_string(metricsPorts[i]),
                                         "--trusted-proxy",
                                         "127.0.0.1",
                                         "--quiet"};
        argv.insert(argv.end(), extraOptions.begin(), extraOptions.end());
        web[i].reset(new Process(argv, dir + "/web" + std::to_string(i + 1) + ".log", {"VORTENHALSKO_DB=" + database}));
    }
    // Readiness is asked on the metrics port, not the web port.
    bool ready(int i) const { return statusOf(request("127.0.0.1", metricsPorts[i], "/readyz")) == "200"; }
    // Both front ends ready, HAProxy answering, and its checks (two in a
    // row, every 500 ms) have seen them up.
    bool waitUntilServing() {
        // Both front ends ready first, then HAProxy itself answering readiness; the 1500 ms sleep
        // covers the two checks 500 ms apart and runs even when serving failed.
        bool serving = waitFor([&] { return ready(0) && ready(1); }, std::chrono::seconds(20)) &&
                       waitFor([&] { return statusOf(request("127.0.0.1", listenPort, "/readyz")) == "200"; },
                               std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return serving;
    }
    std::string log(const std::string& name) const {
        // A log not yet written gives empty text, so the failure messages can always append it.
        std::FILE* file = std::fopen((dir + "/" + name).c_str(), "r");
        std::string text;
        char buffer[4096];
        size_t got;
        while (file && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, got);
        if (file)
            std::fclose(file);
        return text;
    }

    std::string dir, database;
    std::vector<std::string> extraOptions;
    std::vector<int> webPorts, metricsPorts;
    std::vector<std::unique_ptr<Process>> web;
    std::unique_ptr<Process> haproxy;
    int listenPort = 0;
};

// Skips the test when the HAProxy binary is not present and executable.
#define REQUIRE_HAPROXY()                                                                                              \
    if (access("/usr/sbin/haproxy", X_OK) != 0)                                                                        \
    GTEST_SKIP() << "HAProxy tests skipped: /usr/sbin/haproxy (Debian package haproxy) is not installed"

}  // namespace

TEST(HaproxyTest, EveryPlayerKeepsALimitOfTheirOwnAndForgedHeadersGainNothing) {
    REQUIRE_HAPROXY();
    PostgresServer postgres;
    REQUIRE_POSTGRES(postgres);
    Fleet fleet(postgres, {"--submissions-per-minute", "2", "--verify-queue", "1000"});
    ASSERT_TRUE(fleet.waitUntilServing()) << fleet.log("web1.log") << fleet.log("web2.log") << fleet.log("haproxy.log");

    // 25 players from addresses of their own, through HAProxy: 2 submissions
    // a minute each, the third refused. Every fall is a new one, so only the
    // limit can refuse it.
    auto submission = [](int player, int n) {
        // Player 3 sends 4000, 4001 and 4002, so no submission repeats another.
        Score fall(("Player" + std::to_string(player)).c_str(), 1000 * (player + 1) + n, 0.01 * n, 0.1, 0.2);
        return "/scores?op=submit&value=" + webForm(fall);
    };
    std::vector<std::string> seen(25);
    std::vector<std::thread> players;
    for (int p = 0; p < 25; ++p)
        players.emplace_back([&, p] {
            for (int i = 0; i < 3; ++i)
                seen[p] +=
                    statusOf(request("127.0.0." + std::to_string(10 + p), fleet.listenPort, submission(p, i))) + " ";
        });
    for (std::thread& player : players)
        player.join();
    for (int p = 0; p < 25; ++p)
        EXPECT_EQ(seen[p], "200 200 429 ") << "player " << p;

    // A player forging X-Forwarded-For, through HAProxy or straight to a
    // front end, is counted by its own address.
    for (int port : {fleet.listenPort, fleet.webPorts[0]}) {
        std::string forged;
        // Two sources of their own, .60 through HAProxy and .61 straight to the first front end,
        // so neither shares a count with the other or with the 25 players.
        std::string source = port == fleet.listenPort ? "127.0.0.60" : "127.0.0.61";
        for (int i = 0; i < 3; ++i)
            forged += statusOf(request(source, port, submission(port == fleet.listenPort ? 60 : 61, i),
                                       "X-Forwarded-For: 198.51.100." + std::to_string(i) + "\r\n")) +
                      " ";
        EXPECT_EQ(forged, "200 200 429 ") << port;
    }
    // HAProxy keeps the figures to the operator.
    EXPECT_EQ(statusOf(request("127.0.0.62", fleet.listenPort, "/metrics")), "403");
    // The operator reads the figures straight from a metrics port; the refusals above must have
    // raised the rate-limit counter.
    std::string figures = request("127.0.0.1", fleet.metricsPorts[0], "/metrics");
    EXPECT_NE(figures.find("vortenhalsko_rate_limited_total{what=\"submission\"}"), std::string::npos) << figures;
}

TEST(HaproxyTest, RollingRestartUnderLoadLosesNothing) {
    REQUIRE_HAPROXY();
    PostgresServer postgres;
    REQUIRE_POSTGRES(postgres);
    // Limits far above the load, so any refusal is a failure; the five-second drain fits within
    // the 10 s the test waits for a stopped front end to exit.
    Fleet fleet(postgres, {"--submissions-per-minute", "100000", "--verify-queue", "100000", "--drain-seconds", "5"});
    ASSERT_TRUE(fleet.waitUntilServing()) << fleet.log("web1.log") << fleet.log("web2.log") << fleet.log("haproxy.log");

    // A bounded load: four players (VK_ROLLING_PLAYERS), each a list fetch
    // and a new fall every 40 ms or so, through HAProxy, all along one round
    // of restarts (VK_ROLLING_ROUNDS; bench/scores/run-rolling-bench runs
    // more).
    const char* playersText = std::getenv("VK_ROLLING_PLAYERS");
    const char* roundsText = std::getenv("VK_ROLLING_ROUNDS");
    // Values below 1, or not numbers at all (atoi gives 0), become 1.
    const int playerCount = playersText ? std::max(1, std::atoi(playersText)) : 4;
    const int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 1;
    std::atomic<bool> loading{true};
    std::mutex resultsMutex;
    std::vector<std::string> failures;
    std::vector<double> latencies;
    long accepted = 0, requests = 0;
    std::vector<std::thread> players;
    for (int p = 0; p < playerCount; ++p)
        players.emplace_back([&, p] {
            std::string source = "127.0.0." + std::to_string(100 + p % 150);
            // loading is read once per round, so a player finishes its current pair of requests
            // after it is cleared.
            for (uint32_t n = 1; loading; ++n) {
                // n grows every round and 100000 * (p + 1) keeps players apart, so each submission
                // is a fall not seen before.
                Score fall(("Roller" + std::to_string(p)).c_str(), 100000 * (p + 1) + n, 0.01 * n, 0.1, 0.2);
                for (const std::string& target :
                     {std::string("/scores?op=getscores"), "/scores?op=submit&value=" + webForm(fall)}) {
                    auto started = Clock::now();
                    std::string answer = request(source, fleet.listenPort, target);
                    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
                    // One lock guards the counters and lists all players share; the time is taken
                    // before it, so waiting on the lock is not counted.
                    std::lock_guard<std::mutex> guard(resultsMutex);
                    ++requests;
                    latencies.push_back(seconds);
                    // An answer is good only with status 200 and the marker in its body; a
                    // submission counts as accepted only when its answer says it was received, and
                    // the final row count is checked against that.
                    if (statusOf(answer) != "200" || answer.find("vortenhalskoscores\n257\n") == std::string::npos)
                        failures.push_back(target.substr(0, 30) + ": " + answer.substr(0, 400));
                    else if (target.find("submit") != std::string::npos &&
                             answer.find("Score received") != std::string::npos)
                        ++accepted;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });

    // A second of load before the first restart and another after the last, so requests overlap
    // the whole restart.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int step = 0; step < 2 * rounds; ++step) {
        // Steps alternate between the two front ends, so one keeps serving while the other
        // restarts.
        const int i = step % 2;
        // Stop: readiness goes off at once (the metrics port stays until the end).
        fleet.web[i]->signal(SIGTERM);
        // Readiness must drop within 2 s, unless the front end has already exited with status 0 by
        // then.
        EXPECT_TRUE(waitFor([&] { return statusOf(request("127.0.0.1", fleet.metricsPorts[i], "/readyz")) == "503"; },
                            std::chrono::seconds(2)) ||
                    fleet.web[i]->wait(std::chrono::milliseconds(0)) == 0)
            << "front end " << i + 1 << " still ready while draining";
        EXPECT_EQ(fleet.web[i]->wait(std::chrono::seconds(10)), 0) << fleet.log("web" + std::to_string(i + 1) + ".log");
        // Restarted on the same ports and database, and ready again before the other front end is
        // stopped.
        fleet.startWeb(i);
        ASSERT_TRUE(waitFor([&] { return fleet.ready(i); }, std::chrono::seconds(20)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // HAProxy sees it up again
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    loading = false;
    for (std::thread& player : players)
        player.join();

    std::sort(latencies.begin(), latencies.end());
    // Index size * 99 / 100 of the sorted times: with 300 requests it is 297, the 298th smallest.
    double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
    std::printf("rolling restart of 2 front ends x %d under load of %d players: %ld requests, %zu failed, "
                "%ld submissions taken, p99 %.1f ms, max %.1f ms\n",
                rounds, playerCount, requests, failures.size(), accepted, p99 * 1000,
                latencies.empty() ? 0 : latencies.back() * 1000);
    EXPECT_GT(requests, 200);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    // Every submission acknowledged is stored, once.
    EXPECT_EQ(postgres.query(fleet.database, "SELECT COUNT(*) FROM scores"), std::to_string(accepted));
}
