// Many service processes on one PostgreSQL database, as an operator runs
// them: front ends that only take scores, verifier processes that claim them,
// a worker killed in the middle of a fall, a front end killed in the middle of
// a burst. Every acknowledged fall is stored once and judged once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "fall/FallSim.h"
#include "PostgresServer.h"
#include "archive/Archive.h"
#include "model/ModelFile.h"
#include "scores/TopScores.h"

namespace {

using Clock = std::chrono::steady_clock;

// A fall to submit: name, submitted score and push. The form carries only heading, pitch and power
// from the push. real says whether the score is the one simulating the push gave, and the first
// test expects "verified" for real falls and "unverified" for the others.
struct Fall {
    std::string name;
    uint32_t score = 0;  // as submitted
    Push push;
    bool real = false;  // the score is what the push gives
};

// Gets the form text from Score::serializeForWeb, copies it into a std::string and frees the
// returned buffer with delete[]. The push's part is not passed, so the verifier has to find it.
std::string webForm(const Fall& fall) {
    Score entry(fall.name.c_str(), fall.score, fall.push.heading, fall.push.pitch, fall.push.power);
    char* form = entry.serializeForWeb();
    std::string text(form);
    delete[] form;
    return text;
}

// The service program, built beside this test, with its standard error in a
// file; killed (SIGKILL) when the object goes unless it ended already.
class Program {
public:
    // Looks for the service binary in the directory of the running test executable, read through
    // /proc/self/exe. If that link cannot be read, no process starts and mPid stays 0, so pid()
    // gives 0 and kill does nothing. The child sends standard error to the log, truncated on each
    // start, and if execv fails it leaves with _exit(127) so no test-process cleanup runs in it.
    Program(const std::vector<std::string>& arguments, const std::string& log) : mLog(log) {
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
            return;
        // Keeps everything up to the last slash, so a test binary at .../bin/verify_test gives
        // .../bin/vortenhalsko-scored.
        std::string program = std::string(self).substr(0, std::string(self).rfind('/')) + "/vortenhalsko-scored";
        std::vector<std::string> all{program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        mPid = fork();
        if (mPid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            std::vector<char*> argv;
            // argv points into the child's own copy of all, which stays alive until execv replaces
            // the process.
            for (std::string& argument : all)
                argv.push_back(&argument[0]);
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }
    // After an explicit kill, mPid is 0 and this does nothing.
    ~Program() { kill(SIGKILL); }
    pid_t pid() const { return mPid; }
    // Reads the whole file again on every call, so each caller sees everything written so far.
    std::string log() const {
        std::ifstream in(mLog);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits for a line holding text in the log; false after the deadline.
    bool waitForLog(const std::string& text, int seconds = 60) const {
        // Polls every 20 ms. The deadline is checked only after a miss, so text that appears just
        // before it still counts.
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (log().find(text) == std::string::npos) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Takes the number after the first colon that follows the first "listening on". A line ending
    // in ":41873" gives 41873, and no such line gives -1. frontEnd starts services with --port 0,
    // so this is how a test learns the port.
    int port() const {
        std::string text = log();
        size_t at = text.find("listening on");
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + text.find(':', at) + 1);
    }
    // Blocks in waitpid until the child has gone, so it only suits signals that end the process.
    // mPid becomes 0, making later calls, the destructor's included, do nothing.
    void kill(int signal) {
        if (mPid <= 0)
            return;
        ::kill(mPid, signal);
        int status = 0;
        waitpid(mPid, &status, 0);
        mPid = 0;
    }

private:
    std::string mLog;
    pid_t mPid = 0;
};

// status stays -1 when no HTTP response arrived at all. The burst test reads that as the front end
// being gone.
struct Answer {
    int status = -1;
    std::string body;
};

// A fresh client for each request with a 20-second read timeout. Any failed request gives the
// default Answer: status -1 and an empty body.
Answer get(int port, const std::string& target) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    auto result = client.Get(target.c_str());
    return result ? Answer{result->status, result->body} : Answer{};
}

class SharedDatabaseTest : public testing::Test {
protected:
    // Real falls are worked out here, before any service runs.
    static void SetUpTestSuite() {
        // For i = 0..2, stores a real fall and a "Miss" copy scored 7 higher, so sFalls is Real0,
        // Miss0, Real1, Miss1, Real2, Miss2: six falls, three real. For i = 1 the push is part 6,
        // heading 0.9, pitch 0.3, power 0.55.
        std::unique_ptr<CFLArchive> archive(CFLArchive::open(VK_DATA_ARCHIVE));
        ASSERT_TRUE(archive) << VK_DATA_ARCHIVE;
        const std::unique_ptr<const Model> figure(loadModel("data/veve.jm", archive.get()));
        FallRound round(*figure);
        for (int i = 0; i < 3; ++i) {
            Fall fall;
            fall.name = "Real" + std::to_string(i);
            fall.push.part = 3 + i * 3;
            fall.push.heading = 0.4 + 0.5 * i;
            fall.push.pitch = 0.3;
            fall.push.power = 0.35 + 0.2 * i;
            fall.score = simulateFall(round, fall.push).score;
            fall.real = true;
            sFalls.push_back(fall);
            Fall miss = fall;
            miss.name = "Miss" + std::to_string(i);
            miss.score += 7;
            miss.real = false;
            sFalls.push_back(miss);
        }
    }

    // mkdtemp fills in the XXXXXX in place, so pattern holds the created directory. Each test gets
    // its own directory for logs and the changed archive.
    void SetUp() override {
        char pattern[] = "/tmp/vk-shared-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mDir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + mDir + "'").c_str()); }

    // The program is returned even if the wait fails, since that check is only an EXPECT. port()
    // on it can then give -1.
    std::unique_ptr<Program> frontEnd(const std::string& database, const std::string& name) {
        // The tests' clients all come from one address: the limits per
        // client are raised out of their way.
        std::unique_ptr<Program> program(
            new Program({"--role", "web", "--port", "0", "--db", database, "--quiet", "--submissions-per-minute",
                         "1000", "--verify-queue", "1000", "--verify-queue-per-client", "1000"},
                        mDir + "/" + name + ".log"));
        EXPECT_TRUE(program->waitForLog("listening on")) << program->log();
        return program;
    }
    // The 5-second claim lease bounds how long a fall held by a killed worker stays claimed before
    // another worker may take it. The worker counts as ready once it logs "verifying, database".
    std::unique_ptr<Program> worker(const std::string& database, const std::string& name) {
        std::unique_ptr<Program> program(new Program({"--role", "verify", "--verify-workers", "0", "--db", database,
                                                      "--data", VK_DATA_ARCHIVE, "--claim-lease", "5"},
                                                     mDir + "/" + name + ".log"));
        EXPECT_TRUE(program->waitForLog("verifying, database")) << program->log();
        return program;
    }

    // Filled once in SetUpTestSuite and read by every test in the suite.
    static std::vector<Fall> sFalls;
    std::string mDir;
};

std::vector<Fall> SharedDatabaseTest::sFalls;

// Rows of "name status claimant" for every stored score.
std::vector<std::string> rows(PostgresServer& server, const std::string& database) {
    // string_agg joins the rows in id order into one comma-separated text, with "-" for no
    // claimant and names read from LATIN1 bytes. The loop splits it back, and no rows give an
    // empty vector.
    std::string text = server.query(database, "SELECT string_agg(convert_from(name, 'LATIN1') || ' ' || status"
                                              " || ' ' || COALESCE(claimed_by, '-'), ',' ORDER BY id) FROM scores");
    std::vector<std::string> result;
    size_t start = 0;
    while (!text.empty() && start <= text.size()) {
        size_t end = text.find(',', start);
        result.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // The segment after the last comma is the last row.
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return result;
}

bool waitForNoPending(PostgresServer& server, const std::string& database, int seconds) {
    // Polls every 100 ms until the pending count reads "0". It gives false if some are still
    // pending at the deadline.
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (server.query(database, "SELECT COUNT(*) FROM scores WHERE status = 'pending'") != "0") {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

}  // namespace

TEST_F(SharedDatabaseTest, TwoFrontEndsAndTwoWorkersJudgeEveryFallOnceThoughAWorkerDies) {
    PostgresServer server;
    REQUIRE_POSTGRES(server);
    std::string database = server.database("shared");
    auto front1 = frontEnd(database, "front1");
    auto front2 = frontEnd(database, "front2");
    auto worker1 = worker(database, "worker1");
    auto worker2 = worker(database, "worker2");

    // Even indexes go to front1 and odd ones to front2, so one front end stores every real fall
    // and the other every miss, and both share the database.
    for (size_t i = 0; i < sFalls.size(); ++i) {
        Answer answer = get(i % 2 ? front2->port() : front1->port(), "/scores?op=submit&value=" + webForm(sFalls[i]));
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_NE(answer.body.find("Score received; verifying your fall."), std::string::npos) << answer.body;
    }
    // Kill a worker while it holds a claim; the other takes the fall over
    // when the lease runs out.
    std::string victim;
    // Polls every 10 ms for the first pending row whose claim has not lapsed (claimed_until still
    // after now in epoch seconds). Its claimed_by names the holder.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (victim.empty() && Clock::now() < deadline) {
        victim = server.query(database, "SELECT claimed_by FROM scores WHERE status = 'pending' AND claimed_until >"
                                        " EXTRACT(EPOCH FROM now())::BIGINT ORDER BY id LIMIT 1");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(victim.empty()) << "no worker ever held a claim";
    // The claimant ends in ":<pid>". The digits after the last colon pick which worker to kill,
    // and the assert stops the test if they match neither.
    pid_t victimPid = std::atoi(victim.c_str() + victim.rfind(':') + 1);
    Program* killed = victimPid == worker1->pid() ? worker1.get() : worker2.get();
    ASSERT_EQ(killed->pid(), victimPid) << victim;
    // Read before the kill so the row can be found again after it.
    std::string heldName = server.query(database, "SELECT convert_from(name, 'LATIN1') FROM scores WHERE"
                                                  " status = 'pending' AND claimed_by = '" +
                                                      victim + "' LIMIT 1");
    // SIGKILL leaves the claim in place, so the fall waits until the 5-second lease lapses.
    killed->kill(SIGKILL);
    // The fall it held, unless it gave the verdict just before it died.
    bool diedHolding = server.query(database, "SELECT status FROM scores WHERE convert_from(name, 'LATIN1') = '" +
                                                  heldName + "'") == "pending";

    // 240 seconds covers the lease plus the surviving worker judging the remaining falls alone.
    ASSERT_TRUE(waitForNoPending(server, database, 240)) << server.query(database, "SELECT COUNT(*) FROM scores");
    std::vector<std::string> stored = rows(server, database);
    // Rows come back in id order and are compared with sFalls by index, so the falls must also be
    // stored in submission order.
    ASSERT_EQ(stored.size(), sFalls.size()) << "each fall stored once";
    for (size_t i = 0; i < sFalls.size(); ++i) {
        // Cutting at the last space drops the claimant and leaves "name status".
        EXPECT_EQ(stored[i].substr(0, stored[i].rfind(' ')),
                  sFalls[i].name + (sFalls[i].real ? " verified" : " unverified"));
        if (diedHolding && sFalls[i].name == heldName) {
            // The victim's identifier must be absent, so another worker gave the verdict.
            EXPECT_EQ(stored[i].find(victim), std::string::npos) << "the survivor finished " << stored[i];
        }
    }
    // Either front end lists the same.
    std::string list = get(front1->port(), "/scores?op=getscores").body;
    // Three real and three missed falls give this line. The second front end must return exactly
    // the same body from the same database.
    EXPECT_NE(list.find("World list: 6 scores, 3 verified."), std::string::npos) << list;
    EXPECT_EQ(get(front2->port(), "/scores?op=getscores").body, list);
}

TEST_F(SharedDatabaseTest, AFrontEndKilledMidBurstLosesNoAcknowledgedFall) {
    PostgresServer server;
    REQUIRE_POSTGRES(server);
    std::string database = server.database("burst");
    auto front = frontEnd(database, "front");
    int port = front->port();

    // Distinct falls from a few clients at once, until the front end dies.
    std::mutex mutex;
    // Filled by the four client threads under mutex; only falls answered with "Score received" go
    // in.
    std::set<std::string> acknowledged;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        // Each client sends up to 200 distinct falls; client 2's fifth is "B2-4" with score 104. A
        // client stops at the first request that gets no response. Other answers are neither
        // counted nor fatal.
        clients.emplace_back([&, c] {
            for (int i = 0; i < 200; ++i) {
                Fall fall;
                fall.name = "B" + std::to_string(c) + "-" + std::to_string(i);
                fall.score = 100 + i;
                fall.push.heading = 0.1 * c;
                fall.push.pitch = 0.2;
                fall.push.power = 0.3;
                Answer answer = get(port, "/scores?op=submit&value=" + webForm(fall));
                if (answer.status < 0)
                    return;  // the front end is gone
                if (answer.body.find("Score received") != std::string::npos) {
                    std::lock_guard<std::mutex> guard(mutex);
                    acknowledged.insert(fall.name);
                }
            }
        });
    }
    // The lock is held only for the size check. The front end is killed once 20 falls are
    // acknowledged, or after 60 seconds.
    for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (acknowledged.size() >= 20)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The clients are still sending, so this lands mid-burst. Each client's next request gets no
    // response, the client returns, and the joins finish.
    front->kill(SIGKILL);
    for (std::thread& client : clients)
        client.join();

    // Only names are compared. Rows stored but never acknowledged are allowed; each acknowledged
    // name must appear exactly once.
    std::set<std::string> stored;
    for (const std::string& row : rows(server, database))
        stored.insert(row.substr(0, row.find(' ')));
    for (const std::string& name : acknowledged)
        EXPECT_EQ(stored.count(name), 1u) << name << " was acknowledged but is not stored";
    // Also fails when the 60-second wait ran out before 20 acknowledgements.
    EXPECT_GE(acknowledged.size(), 20u);
}

// During a rolling upgrade verifiers run on different archives: only those
// whose fingerprint is the fleet's target judge falls; another leaves every
// claim alone and says so, until the operator makes its fingerprint the
// target.
TEST_F(SharedDatabaseTest, AVerifierWithAnotherArchiveLeavesClaimsAlone) {
    // The old verifier lives in the inner block, so it is killed there before the upgraded one
    // starts.
    PostgresServer server;
    REQUIRE_POSTGRES(server);
    std::string database = server.database("upgrade");
    const std::string changed = mDir + "/changed.dat";
    {
        std::ifstream in(VK_DATA_ARCHIVE, std::ios::binary);
        std::ofstream out(changed, std::ios::binary);
        out << in.rdbuf() << 'x';  // other bytes: another fingerprint, the same figure
    }
    auto front = frontEnd(database, "front");
    std::string oldTarget;
    {
        // The first verifier the database sees sets the target.
        auto old = worker(database, "old");
        // Real0 is judged by the old verifier, which records target_fingerprint.
        Answer first = get(front->port(), "/scores?op=submit&value=" + webForm(sFalls[0]));
        ASSERT_EQ(first.status, 200) << first.body;
        ASSERT_TRUE(waitForNoPending(server, database, 60));
        oldTarget = server.query(database, "SELECT value FROM settings WHERE key = 'target_fingerprint'");
        ASSERT_FALSE(oldTarget.empty());
    }
    // Started directly rather than through worker() because it reads the changed archive.
    std::unique_ptr<Program> upgraded(new Program(
        {"--role", "verify", "--verify-workers", "0", "--db", database, "--data", changed, "--claim-lease", "5"},
        mDir + "/upgraded.log"));
    ASSERT_TRUE(upgraded->waitForLog("verifying, database")) << upgraded->log();
    // sFalls[2] and sFalls[3] are Real1 and Miss1. With only the upgraded verifier running, both
    // are expected to stay pending and unclaimed.
    for (size_t i = 2; i < 4; ++i) {
        Answer answer = get(front->port(), "/scores?op=submit&value=" + webForm(sFalls[i]));
        ASSERT_EQ(answer.status, 200) << answer.body;
    }
    EXPECT_TRUE(upgraded->waitForLog("leaving every fall to the verifiers that have it", 20)) << upgraded->log();
    // The three seconds give the upgraded verifier time to claim if it were going to.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(server.query(database, "SELECT COUNT(*) FROM scores WHERE status = 'pending' AND claimed_by IS NULL"),
              "2")
        << "the verifier with another archive claimed a fall";
    EXPECT_EQ(server.query(database, "SELECT value FROM settings WHERE key = 'target_fingerprint'"), oldTarget);

    // The operator moves the fleet to the new archive.
    std::string fingerprint = upgraded->log();
    size_t at = fingerprint.find("fingerprint ");
    ASSERT_NE(at, std::string::npos);
    fingerprint = fingerprint.substr(at + 12, fingerprint.find('\n', at) - at - 12);
    // A run with --set-fingerprint and no role. Its destructor kills it at the end of the test if
    // it has not already ended.
    Program set({"--db", database, "--set-fingerprint", fingerprint}, mDir + "/set.log");
    ASSERT_TRUE(set.waitForLog("is now " + fingerprint)) << set.log();
    ASSERT_TRUE(waitForNoPending(server, database, 120)) << upgraded->log();
    // In id order: Real0 was verified under the old fingerprint, then Real1 and Miss1 were judged
    // under the new one.
    EXPECT_EQ(server.query(database, "SELECT string_agg(status || ' ' || (fingerprint = '" + fingerprint +
                                         "')::TEXT, ',' ORDER BY id) FROM scores"),
              "verified false,verified true,unverified true");
    EXPECT_NE(upgraded->log().find("target fingerprint is this verifier's again"), std::string::npos)
        << upgraded->log();
}
