// Verified world scores: falls run by the simulator, submitted through the
// game's own client to the real service on loopback, which re-runs each fall
// with the figure from the content archive and lists it by its verdict.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fall/FallSim.h"
#include "ServiceFixtures.h"
#include "WebScoresProbe.h"
#include "archive/Archive.h"
#include "model/ModelFile.h"
#include "scores/TopScores.h"
#include "scores/WebScores.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every reply compared below is this header, then "info\n", a message and a newline.
const std::string kHeader = "vortenhalskoscores\n257\n";
const char* kQueued = "Score received; verifying your fall.";
const char* kBusy = "The score service is busy checking other falls; please try again later.";

// A fall as the game played it: the aim stored in the score (before the push
// limited it) and what the simulator made of it.
struct RealFall {
    Push push;
    uint32_t score = 0;
    int firstPart = -1;  // the first part, in the order a fresh verifier tries them, scoring the same
};

// Both are filled once in SetUpTestSuite and only read by the tests.
RealFall gReal;     // an ordinary push
RealFall gClamped;  // a pitch of 2.0, which the push limits to pi/2

// Falls are worked out once, on this thread, before any service (whose
// verifier then owns the process's physics) runs.
void simulate(FallRound& round, RealFall& fall) {
    // Records the push's score, then walks verifyOrder() and keeps the first part whose fall, with
    // the same aim, gives the same score, or -1 if none does. If a part earlier in that order than
    // the pushed part 7 matches, firstPart is that part rather than 7, and the tests expect the
    // verifier to store it.
    fall.score = simulateFall(round, fall.push).score;
    fall.firstPart = -1;
    for (int part : verifyOrder()) {
        // Stops at the first match, because the order decides which part a verifier reports.
        if (fall.firstPart >= 0)
            break;
        Push other = fall.push;
        other.part = part;
        if (simulateFall(round, other).score == fall.score)
            fall.firstPart = part;
    }
}

class VerifyTest : public testing::Test {
protected:
    // Nonzero, distinct scores are required because the list checks order the verified section by
    // score.
    static void SetUpTestSuite() {
        std::unique_ptr<CFLArchive> archive(CFLArchive::open(VK_DATA_ARCHIVE));
        ASSERT_TRUE(archive) << VK_DATA_ARCHIVE;
        const std::unique_ptr<const Model> figure(loadModel("data/veve.jm", archive.get()));
        FallRound round(*figure);
        gReal.push.part = 7;
        gReal.push.heading = 0.9;
        gReal.push.pitch = 0.4;
        gReal.push.power = 0.3;
        simulate(round, gReal);
        // A pitch of 2.0 is beyond pi/2. The submitted form keeps 2.0, and the verifier must still
        // reach the same score.
        gClamped.push.part = 2;
        gClamped.push.heading = 1.2;
        gClamped.push.pitch = 2.0;
        gClamped.push.power = 0.5;
        simulate(round, gClamped);
        ASSERT_GT(gReal.score, 0u);
        ASSERT_GT(gClamped.score, 0u);
        ASSERT_NE(gReal.score, gClamped.score) << "the list order below needs two scores";
    }

    // Real archive, logging off; tests change fields from here.
    static ServiceOptions verifyingOptions() {
        ServiceOptions options;
        options.dataArchive = VK_DATA_ARCHIVE;
        options.log = false;
        return options;
    }
};

// Keeps the fall's aim but takes any score, so the same push can go in with its true score or an
// altered one.
Score scoreOf(const char* name, const RealFall& fall, uint32_t score) {
    return Score(name, score, fall.push.heading, fall.push.pitch, fall.push.power);
}

// Status, part and fingerprint of every stored entry, by name.
struct Stored {
    std::string status, part, fingerprint;
};

// Opens the service's SQLite file directly. NULL columns read as "(null)". A failed open gives an
// empty list, and a failed prepare leaves query null so the loop never runs.
std::vector<std::pair<std::string, Stored>> storedEntries(const std::string& database) {
    std::vector<std::pair<std::string, Stored>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db, "SELECT CAST(name AS TEXT), status, part, fingerprint FROM scores ORDER BY id", -1, &query,
                       nullptr);
    auto text = [&](int column) {
        const unsigned char* value = sqlite3_column_text(query, column);
        return value ? std::string(reinterpret_cast<const char*>(value)) : std::string("(null)");
    };
    while (query && sqlite3_step(query) == SQLITE_ROW)
        rows.push_back({text(0), {text(1), text(2), text(3)}});
    sqlite3_finalize(query);
    sqlite3_close(db);
    return rows;
}

// Gives the first row with that name, or status "(missing)".
Stored storedEntry(const std::string& database, const std::string& name) {
    for (const auto& row : storedEntries(database))
        if (row.first == name)
            return row.second;
    return {"(missing)", "", ""};
}

// Waits until no stored entry waits for its verdict.
bool waitForVerdicts(const std::string& database) {
    // Polls every 20 ms for up to 60 seconds. True as soon as no row is pending, which includes no
    // rows at all or an unreadable database.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        bool waiting = false;
        for (const auto& row : storedEntries(database))
            waiting = waiting || row.second.status == "pending";
        if (!waiting)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string list(RealService& service) {
    return get(service, "/scores?op=getscores").body;
}

// One list entry as the reply lines it takes. Section headings use score 0, so listed(0, "Verified
// falls") is "score\n0\nname\nVerified falls\n".
std::string listed(uint32_t score, const std::string& name) {
    return "score\n" + std::to_string(score) + "\nname\n" + name + "\n";
}

}  // namespace

TEST_F(VerifyTest, RealFallsVerifyWithTheirPartAndAlteredOnesDoNot) {
    ASSERT_GE(gReal.firstPart, 0);
    ASSERT_GE(gClamped.firstPart, 0) << "the limited pitch must give the same fall again";
    RealService service(verifyingOptions(), "");
    ASSERT_TRUE(service.service().verifying());

    WebScores scores(1000);
    scores.setLocation(service.url("/score0101.txt").c_str());
    TopScores local(20, "unused.dat");
    // Real has its true score, Altered the same aim scored one higher, and Clamped the
    // limited-pitch push.
    Score* real = local.addScore(scoreOf("Real", gReal, gReal.score));
    Score* altered = local.addScore(scoreOf("Altered", gReal, gReal.score + 1));
    Score* clamped = local.addScore(scoreOf("Clamped", gClamped, gClamped.score));
    ASSERT_TRUE(real && altered && clamped);
    // Each submission must be queued and must mark the local entry as submitted before the next
    // one starts.
    for (Score* entry : {real, altered, clamped}) {
        scores.submitScore(*entry);
        ASSERT_TRUE(waitReady(scores, 20000));
        EXPECT_EQ(statusOf(scores), kQueued) << entry->name;
        EXPECT_EQ(entry->submitted, 1);
    }
    ASSERT_TRUE(waitForVerdicts(service.database()));

    Stored stored = storedEntry(service.database(), "Real");
    EXPECT_EQ(stored.status, "verified");
    // The part from simulate, the first match in verification order, not necessarily the part the
    // push used.
    EXPECT_EQ(stored.part, kBodyPartTable[gReal.firstPart].name);
    EXPECT_EQ(stored.fingerprint, service.service().fingerprint());
    stored = storedEntry(service.database(), "Clamped");
    EXPECT_EQ(stored.status, "verified");
    EXPECT_EQ(stored.part, kBodyPartTable[gClamped.firstPart].name);
    stored = storedEntry(service.database(), "Altered");
    EXPECT_EQ(stored.status, "unverified");
    // A miss stores no part.
    EXPECT_EQ(stored.part, "(null)");

    // The game's client reads the heading lines as text lines, and its ranks
    // start again below each: the verified section holds two scores.
    scores.setLocation(service.url("/score0101.txt").c_str());
    scores.load();
    ASSERT_TRUE(waitReady(scores, 20000));
    // The verified section runs highest first, so whichever of Real and Clamped simulated higher
    // comes first.
    bool realFirst = gReal.score > gClamped.score;
    EXPECT_EQ(
        entriesOf(scores),
        (Entries{{0, "Verified falls"},
                 realFirst ? Entries::value_type{gReal.score, "Real"} : Entries::value_type{gClamped.score, "Clamped"},
                 realFirst ? Entries::value_type{gClamped.score, "Clamped"} : Entries::value_type{gReal.score, "Real"},
                 {0, "Unverified"},
                 {gReal.score + 1, "Altered"}}));
    EXPECT_EQ(statusOf(scores), "World list: 3 scores, 2 verified.");
    EXPECT_EQ(scores.getTopScore(), std::max(gReal.score, gClamped.score));
    EXPECT_EQ(scores.getRankScore(2), std::min(gReal.score, gClamped.score));
    // Ranks count only verified scores, so rank 3 gives 0 though Altered is listed.
    EXPECT_EQ(scores.getRankScore(3), 0u) << "the unverified score is not rank 3";
}

TEST_F(VerifyTest, FullQueueAsksToTryAgainAndStoresNothing) {
    ServiceOptions options = verifyingOptions();
    // A queue of one place, so a submission made while another is still being checked is refused.
    options.verifyQueue = 1;
    RealService service(options, "");

    // Each altered score is a miss, so all 13 parts are tried: far longer
    // than a request takes, so the one queue place stays taken.
    Answer refused{0, ""};
    std::string refusedForm;
    uint32_t refusedScore = 0;
    // Sends misses scored 1, 2, ... above the real score until one gets 503, at most ten. Each
    // accepted one must get the queued reply, and the refused form and score are kept.
    for (uint32_t i = 1; i <= 10 && refused.status != 503; ++i) {
        std::string form = webForm(scoreOf("Miss", gReal, gReal.score + i));
        Answer answer = get(service, "/scores?op=submit&value=" + form);
        if (answer.status == 503) {
            refused = answer;
            refusedForm = form;
            refusedScore = gReal.score + i;
        } else {
            ASSERT_EQ(answer.status, 200) << answer.body;
            ASSERT_EQ(answer.body, kHeader + "info\n" + kQueued + "\n");
        }
    }
    ASSERT_EQ(refused.status, 503) << "ten submissions never filled a queue of one";
    EXPECT_EQ(refused.body, kHeader + "info\n" + kBusy + "\n");
    // The row count right after the refusal, compared after resubmitting.
    size_t storedBefore = storedEntries(service.database()).size();

    ASSERT_TRUE(waitForVerdicts(service.database()));
    std::string before = list(service);
    // The miss just before the refused one is listed; the refused score is not.
    EXPECT_NE(before.find(listed(refusedScore - 1, "Miss")), std::string::npos) << before;
    EXPECT_EQ(before.find(listed(refusedScore, "Miss")), std::string::npos) << before;
    // Once the queue has drained, the same form is accepted and adds exactly one row.
    Answer again = get(service, "/scores?op=submit&value=" + refusedForm);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, kHeader + "info\n" + kQueued + "\n") << "the refused form was not stored";
    EXPECT_EQ(storedEntries(service.database()).size(), storedBefore + 1);
}

TEST_F(VerifyTest, ScoresWaitForAnArchiveAndVerdictsSurviveAChangedFigure) {
    char pattern[] = "/tmp/vk-verify-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Each RealService below gets this folder, and later runs see the scores stored by earlier
    // ones.
    const std::string folder = pattern;
    const std::string realForm = webForm(scoreOf("Real", gReal, gReal.score));

    {
        // Without its archive the service still takes scores, as unverified.
        ServiceOptions options = verifyingOptions();
        options.dataArchive = folder + "/missing.dat";
        options.log = true;
        // Captures only what the service writes while it starts, where it reports that it cannot
        // verify.
        testing::internal::CaptureStderr();
        RealService service(options, folder);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(service.service().verifying());
        EXPECT_NE(log.find("cannot verify falls"), std::string::npos) << log;
        EXPECT_NE(log.find("missing.dat"), std::string::npos) << log;

        Answer answer = get(service, "/scores?op=submit&value=" + realForm);
        EXPECT_EQ(answer.body,
                  kHeader + "info\nScore received; it is listed as unverified until the service can check it.\n");
        EXPECT_NE(list(service).find("Unverified\n" + listed(gReal.score, "Real")), std::string::npos);
    }
    std::string firstFingerprint;
    {
        // A run with the archive checks what an earlier run could not.
        RealService service(verifyingOptions(), folder);
        // Real, listed as unverified by the run without an archive, must be verified here. Altered
        // is added so two scores have verdicts before the archive changes.
        firstFingerprint = service.service().fingerprint();
        ASSERT_TRUE(waitForVerdicts(service.database()));
        EXPECT_EQ(storedEntry(service.database(), "Real").status, "verified");
        EXPECT_NE(list(service).find("Verified falls\n" + listed(gReal.score, "Real")), std::string::npos);
        ASSERT_EQ(get(service, "/scores?op=submit&value=" + webForm(scoreOf("Altered", gReal, gReal.score + 1))).status,
                  200);
        ASSERT_TRUE(waitForVerdicts(service.database()));
    }
    {
        // Other archive bytes: another fingerprint, logged, and the old
        // verdicts stay as they were.
        std::ifstream in(VK_DATA_ARCHIVE, std::ios::binary);
        std::ofstream out(folder + "/changed.dat", std::ios::binary);
        // A copy of the archive plus one trailing byte. Closing before the service starts flushes
        // it, so the whole file is read.
        out << in.rdbuf() << 'x';
        out.close();
        ServiceOptions options = verifyingOptions();
        options.dataArchive = folder + "/changed.dat";
        options.log = true;
        testing::internal::CaptureStderr();
        RealService service(options, folder);
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(service.service().verifying()) << log;
        EXPECT_NE(service.service().fingerprint(), firstFingerprint);
        EXPECT_NE(log.find("the data archive or the physics changed"), std::string::npos) << log;
        // Both earlier verdicts are kept with the fingerprint they were judged under instead of
        // being judged again.
        EXPECT_NE(log.find("2 scores checked before keep their verdict"), std::string::npos) << log;

        Stored real = storedEntry(service.database(), "Real");
        EXPECT_EQ(real.status, "verified");
        EXPECT_EQ(real.fingerprint, firstFingerprint);
        EXPECT_EQ(storedEntry(service.database(), "Altered").status, "unverified");
        // The whole reply: one verified and one unverified score, each under its heading entry
        // with score 0.
        EXPECT_EQ(list(service), kHeader + "info\nWorld list: 2 scores, 1 verified.\n" + listed(0, "Verified falls") +
                                     listed(gReal.score, "Real") + listed(0, "Unverified") +
                                     listed(gReal.score + 1, "Altered"));
    }
    std::system(("rm -rf '" + folder + "'").c_str());
}
