// The service's fall codes for the verified entries of the world list, from
// either store: which entries get one, that each names its verified fall bit
// for bit with the figure of the service's archive, and that the list
// answer beside it keeps its bytes.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "FallVerifier.h"
#include "PostgresServer.h"
#include "ServiceFixtures.h"
#include "fall/Fall.h"
#include "fall/FallCode.h"
#include "model/Model.h"

namespace {

const std::string kHeader = "vortenhalskoscores\n257\n";

// The code a verified fall must get: the push as applied (aim in range) and
// the part the verdict names.
std::string expectedCode(int part, double heading, double pitch, double power, uint32_t figure) {
    Push code;
    code.part = part;
    code.heading = heading;
    code.pitch = pitch;
    code.power = power;
    normalizeAim(code.heading, code.pitch, code.power);
    return makeFallCode(code, figure);
}

// Fills a store with verified entries that can and cannot be watched, then
// asks a web front on it for both answers. folder: where an SQLite database
// is (the service keeps its scores.db there); empty for PostgreSQL.
void checkFallsFrom(const std::string& database, const std::string& folder) {
    std::string archiveHash, error;
    std::unique_ptr<Model> figure = readFigure(VK_DATA_ARCHIVE, archiveHash, error);
    ASSERT_TRUE(figure) << error;
    const uint32_t print = figurePrint(*figure);
    const std::string fingerprint = archiveHash + "-0123456789abcdef";
    {
        auto store = makeScoreStore(database, nullptr);
        ASSERT_TRUE(store->open(error)) << error;
        int64_t id = 0;
        auto judge = [&](const NewScore& score, const std::string& part, const std::string& verdictPrint) {
            ASSERT_EQ(store->addPending(score, id), ScoreStore::Stored::Added);
            ASSERT_TRUE(store->recordVerdict(id, part, verdictPrint, error)) << error;
        };
        // Copied in with a verdict that no fall code can come from.
        auto copied = [&](const NewScore& score, const std::string& part) {
            StoredScore stored;
            stored.score = score;
            stored.status = "verified";
            stored.part = part;
            stored.fingerprint = fingerprint;
            int64_t added = 0, judged = 0;
            ASSERT_TRUE(store->copyScores({stored}, added, judged));
            ASSERT_EQ(added, 1);
        };
        judge(fall("Ann", 500, 0.9, 0.4, 0.3, "f1"), kBodyPartTable[7].name, fingerprint);
        // Verified under another archive: the figure has changed since.
        judge(fall("C\x01y", 450, 0.1, 0.2, 0.3, "f2"), kBodyPartTable[4].name, "00000000deadbeef-0123456789abcdef");
        // Out of range as submitted; the push limits it, and so must the code.
        judge(fall("Bob", 400, 7.0, 2.0, 0.5, "f3"), kBodyPartTable[2].name, fingerprint);
        copied(fall("Fay", 350, 0.5, 0.1, 0.2, "f4"), "elbow");
        copied(fall("Dee", 300, 0.5, 0.1, 0.3, "f5"), "");
        judge(fall("Eve", 600, 0.5, 0.1, 0.4, "f6"), "", fingerprint);  // unverified
    }

    ServiceOptions options;
    options.role = ServiceRole::Web;
    options.database = database;
    options.dataArchive = VK_DATA_ARCHIVE;
    options.log = false;
    RealService service(options, folder);

    Answer falls = get(service, "/scores?op=getfalls");
    EXPECT_EQ(falls.status, 200);
    const std::string ann = expectedCode(7, 0.9, 0.4, 0.3, print);
    const std::string bob = expectedCode(2, 7.0, 2.0, 0.5, print);
    EXPECT_EQ(falls.body, kHeader + "info\nWorld falls: 2 of 5 listed verified falls can be watched.\n" +
                              "fall\n1\n500\nAnn\n" + ann + "\nfall\n3\n400\nBob\n" + bob + "\n");

    // Each code reads back, with this figure, to the verified push.
    Push read;
    ASSERT_EQ(readFallCode(bob, print, read), FallCodeError::None);
    EXPECT_EQ(read.part, 2);
    double heading = 7.0, pitch = 2.0, power = 0.5;
    normalizeAim(heading, pitch, power);
    EXPECT_EQ(read.heading, heading);
    EXPECT_EQ(read.pitch, pitch);
    EXPECT_EQ(read.power, power);
    EXPECT_EQ(readFallCode(ann, print ^ 1, read), FallCodeError::OtherFigure);

    // The list beside it is the list it always was.
    Answer list = get(service, "/scores?op=getscores");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body, kHeader + "info\nWorld list: 6 scores, 5 verified.\n" +
                             "score\n0\nname\nVerified falls\n"
                             "score\n500\nname\nAnn\nscore\n450\nname\nCy\nscore\n400\nname\nBob\n"
                             "score\n350\nname\nFay\nscore\n300\nname\nDee\n"
                             "score\n0\nname\nUnverified\nscore\n600\nname\nEve\n");
}

}  // namespace

TEST(WorldFallsTest, VerifiedEntriesGetTheirCodesFromSqlite) {
    char pattern[] = "/tmp/vk-falls-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    std::string folder = pattern;
    checkFallsFrom(folder + "/scores.db", folder);
    std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(WorldFallsTest, VerifiedEntriesGetTheirCodesFromPostgres) {
    PostgresServer server;
    REQUIRE_POSTGRES(server);
    checkFallsFrom(server.database("world_falls"), "");
}

TEST(WorldFallsTest, WithoutAFigureTheAnswerSaysSoAndOtherRequestsAreAsBefore) {
    RealService service;  // no data archive
    Answer falls = get(service, "/scores?op=getfalls");
    EXPECT_EQ(falls.status, 200);
    EXPECT_EQ(falls.body, kHeader + "info\nThis score service has no figure to make fall codes with.\n");
    Answer unknown = get(service, "/scores?op=getfall");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, "info\nUnknown request.\n");
}
