// The sweep's pace and share figures: the lines the tuning scripts read, and
// the standing height they start from.
#include "Sweep.h"
#include "fall/FallSim.h"
#include "model/ModelFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string summaryText(const SweepSummary& s) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    printSweepSummary(out, s);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

// tools/figuregen reads these two lines by their words: changing them breaks
// the search's log.
TEST(SweepSummaryText, PaceAndSharesLines) {
    SweepSummary s;
    s.falls = 200;
    s.sortedScores.assign(200, 1000);
    s.above40000 = 5;
    s.noDamage = 3;
    s.figureHeight = 4.6449;
    s.ownHeightFallTime = 0.8987;
    s.medianGroundTime = 6534;
    s.medianRoundLength = 9790;
    std::string text = summaryText(s);
    EXPECT_NE(text.find("# pace: figure 4.64 tall falls its own height in 0.90 s; to the ground in a median 6.53 s of "
                        "round clock; rounds last a median 9.79 s\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("# no damage in 1.5% (3 of 200); above 40000 in 2.5% (5 of 200)\n"), std::string::npos) << text;
}

// The goals are reported, each on its own line, at their edges.
TEST(SweepGoals, EachIsMetUpToItsEdge) {
    SweepSummary s;
    s.falls = 200;
    s.groundFalls = 120;
    s.ownHeightFallTime = 0.9;
    s.medianGroundTime = 7000;
    s.above40000 = 4;
    std::string missed = "unchanged";
    EXPECT_TRUE(sweepGoalsMet(s, &missed));
    EXPECT_EQ(missed, "");

    s.ownHeightFallTime = 0.901;
    s.medianGroundTime = 7001;
    s.above40000 = 3;
    EXPECT_FALSE(sweepGoalsMet(s, &missed));
    EXPECT_EQ(missed, "the figure falls its own height in over 0.9 s\n"
                      "the falls that reach the ground take a median of over 7 s of round clock\n"
                      "under 2% of the falls score over 40000\n");

    SweepSummary none = s;  // no fall reached the ground: its median says nothing
    none.ownHeightFallTime = 0.5;
    none.above40000 = 10;
    none.groundFalls = 0;
    none.sortedScores.assign(200, 1000);
    none.medianGroundTime = 0;
    EXPECT_FALSE(sweepGoalsMet(none, &missed));
    EXPECT_EQ(missed, "the falls that reach the ground take a median of over 7 s of round clock\n");
    EXPECT_NE(summaryText(none).find("# goal missed: the falls that reach the ground take a median of over 7 s of "
                                     "round clock\n# goals=missed\n"),
              std::string::npos);
}

class SweepPace : public testing::Test {
protected:
    static void SetUpTestSuite() { gModel = loadModel(VK_FIGURE_FILE, nullptr); }
    static void TearDownTestSuite() {
        delete gModel;
        gModel = nullptr;
    }
    static const Model* gModel;
};
const Model* SweepPace::gModel = nullptr;

// Measured on the standing figure even after a fall has left it lying on the
// stairs; the shipped figure is 4.64 units tall from sole to crown.
TEST_F(SweepPace, HeightIsTheStandingFigures) {
    FallRound round(*gModel);
    simulateFall(round, Push());
    EXPECT_NEAR(standingFigureHeight(*gModel), 4.64, 0.005);
    SweepSummary s = runSweep(*gModel, WorldSettings(), sweepGrid(300), false);
    EXPECT_NEAR(s.figureHeight, 4.64, 0.005);
    EXPECT_NEAR(s.ownHeightFallTime * s.ownHeightFallTime * gModel->Gravity / 2, s.figureHeight, 1e-9);
}

}  // namespace
