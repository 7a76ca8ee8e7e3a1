// The follow camera through a sweep of falls: after it has glided in, every
// body of the figure projects inside the picture and outside the damage
// diagram, and the camera is never inside a step.
#include "fall/FallSim.h"
#include "game/Camera.h"
#include "game/Framing.h"
#include "game/GameRound.h"
#include "model/Model.h"
#include "model/ModelFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// The damage diagram's corner (its image is 156 x 256, in the bottom left),
// and how far a body's centre must stay from it and from the picture's edges:
// about the radius of a limb at the follow camera's distance.
constexpr double kDiagramRight = 160, kDiagramTop = 480 - 256;
constexpr double kMargin = 12;
constexpr int kGlideInTicks = 45;

struct Watch {
    int tick = 0;
    int checked = 0;
    std::string firstProblem;
} gWatch;

bool insideAStep(const float* eye) {
    for (const StaticBox& box : fallWorld().stairs()) {
        bool inside = true;
        for (int i = 0; i < 3; ++i) {
            inside = inside && std::fabs(eye[i] - box.position[i]) < box.size[i] / 2 + 0.1;
        }
        if (inside) {
            return true;
        }
    }
    return eye[2] < 0.1;
}

// One camera tick per physics step: the pace of a replay at full speed.
void watchStep(const FallWorld&, int step) {
    cameraTick();
    ++gWatch.tick;
    if (!gWatch.firstProblem.empty()) {
        return;
    }
    char problem[200] = "";
    if (insideAStep(cameraPose)) {
        snprintf(problem, sizeof problem, "step %d: camera inside a step at %.2f %.2f %.2f", step, cameraPose[0],
                 cameraPose[1], cameraPose[2]);
    } else if (gWatch.tick > kGlideInTicks) {
        for (int i = 0; i < kBodyPartCount && !problem[0]; ++i) {
            const dReal* p = dBodyGetPosition(fallWorld().part(i)->body);
            double point[3] = {p[0], p[1], p[2]};
            double x, y;
            bool front = projectPoint(cameraPose, point, x, y);
            bool inFrame = front && x > kMargin && x < 640 - kMargin && y > kMargin && y < 480 - kMargin;
            bool onDiagram = x < kDiagramRight + kMargin && y > kDiagramTop - kMargin;
            if (!inFrame || onDiagram) {
                snprintf(problem, sizeof problem, "step %d: %s at (%.0f, %.0f)%s", step, kBodyPartTable[i].name, x, y,
                         front ? (onDiagram ? " on the diagram" : " out of the picture") : " behind the camera");
            }
        }
        ++gWatch.checked;
    }
    gWatch.firstProblem = problem;
}

const Model* gFigure = nullptr;

class FollowCamera : public testing::Test {
protected:
    static void SetUpTestSuite() {
        gFigure = loadModel(VK_FIGURE_FILE, nullptr);
        startGameRound(*gFigure);
    }
    static void TearDownTestSuite() {
        endGameRound();
        delete gFigure;
        gFigure = nullptr;
    }
    void SetUp() override {
        manualCamera = true;  // nothing reaches the platform layer
        setCameraPreset(0);
        std::memcpy(cameraPose, cameraPresets[0], sizeof cameraPose);
    }
};

// The measuring stick itself: the middle of a view is the middle of the
// picture, left is left and up is up, and what is behind is not drawn.
TEST_F(FollowCamera, ProjectionMatchesTheView) {
    const float pose[6] = {1, 2, 3, 30, -20, 0};
    const double h = 30 * M_PI / 180, p = -20 * M_PI / 180;
    const double ahead[3] = {1 + 10 * std::cos(p) * std::cos(h), 2 + 10 * std::cos(p) * std::sin(h),
                             3 + 10 * std::sin(p)};
    double x, y;
    ASSERT_TRUE(projectPoint(pose, ahead, x, y));
    EXPECT_NEAR(x, 320, 1e-6);
    EXPECT_NEAR(y, 240, 1e-6);
    const double left[3] = {ahead[0] - std::sin(h), ahead[1] + std::cos(h), ahead[2]};
    ASSERT_TRUE(projectPoint(pose, left, x, y));
    EXPECT_LT(x, 320);
    const double up[3] = {ahead[0], ahead[1], ahead[2] + 1};
    ASSERT_TRUE(projectPoint(pose, up, x, y));
    EXPECT_LT(y, 240);
    const double behind[3] = {1 - std::cos(h), 2 - std::sin(h), 3};
    EXPECT_FALSE(projectPoint(pose, behind, x, y));
}

TEST_F(FollowCamera, KeepsTheFigureFramedAndClearOfTheDiagramThroughASweep) {
    fallRound().setStepObserver(watchStep);
    std::vector<Push> pushes = sweepPushes();
    int falls = 0;
    for (size_t i = 0; i < pushes.size(); i += 11) {
        std::memcpy(cameraPose, cameraPresets[0], sizeof cameraPose);
        setFollowCamera(false);
        setFollowCamera(true);
        gWatch = Watch();
        simulateFall(fallRound(), pushes[i]);
        ++falls;
        EXPECT_GT(gWatch.checked, 0);
        EXPECT_EQ(gWatch.firstProblem, "")
            << "push " << i << ": " << kBodyPartTable[pushes[i].part].name << " heading " << pushes[i].heading
            << " pitch " << pushes[i].pitch << " power " << pushes[i].power;
    }
    fallRound().setStepObserver(nullptr);
    EXPECT_GT(falls, 80);
}

// With the follow view chosen, the live fall is followed from the standing
// figure on: at every step of the falls, every body (as the disc of its
// bounding sphere) stays clear of the damage diagram and of the timeline with
// its labels. bench/render follow_framing runs the whole grid.
std::string gClearanceProblem;
void clearanceStep(const FallWorld&, int step) {
    cameraTick();
    const FollowClearance c = followClearance(cameraPose);
    if (gClearanceProblem.empty() && (c.diagram < 0 || c.timeline < 0 || c.edges < 0))
        gClearanceProblem = "step " + std::to_string(step) + ": diagram " + std::to_string(c.diagram) + " timeline " +
                            std::to_string(c.timeline) + " edges " + std::to_string(c.edges);
}

TEST_F(FollowCamera, KeepsTheFigureClearOfTheDiagramAndTimelineAtEveryStep) {
    std::vector<Push> pushes = sweepPushes();
    for (size_t i = 5; i < pushes.size(); i += 19) {
        setGameState(Aiming);
        startInFollowView();
        gClearanceProblem.clear();
        fallRound().setStepObserver(clearanceStep);
        simulateFall(fallRound(), pushes[i]);
        fallRound().setStepObserver(nullptr);
        EXPECT_EQ(gClearanceProblem, "") << "push " << i;
    }
    setCameraPreset(0);
}

// The measure itself: a body in the middle of the picture is clear of both,
// one on the diagram's corner or the timeline's band is not.
TEST_F(FollowCamera, ClearanceMeasuresTheBodiesOnTheOverlay) {
    setGameState(Aiming);
    startInFollowView();
    const FollowClearance standing = followClearance(cameraPose);
    EXPECT_GT(standing.diagram, 0);
    EXPECT_GT(standing.timeline, 0);
    EXPECT_GT(standing.edges, 0);
    // Turned left and tilted up, the view drops the figure into the bottom
    // left, onto the diagram; tilted up only, onto the timeline.
    float pose[6];
    std::memcpy(pose, cameraPose, sizeof pose);
    pose[3] -= 25;
    pose[4] += 25;
    EXPECT_LT(followClearance(pose).diagram, 0);
    std::memcpy(pose, cameraPose, sizeof pose);
    pose[4] += 22;
    EXPECT_LT(followClearance(pose).timeline, 0);
    setCameraPreset(0);
}

// A preset key leaves the follow camera, and the camera glides back to the
// preset instead of spinning round the long way.
TEST_F(FollowCamera, APresetLeavesItTheShortWayRound) {
    setFollowCamera(true);
    cameraPose[3] = 300;  // a turn past the preset's -50
    setCameraPreset(0);
    EXPECT_FALSE(followCamera);
    EXPECT_NEAR(cameraPose[3], -60, 1e-4);
    toggleFollowCamera();
    EXPECT_TRUE(followCamera);
    toggleFollowCamera();
    EXPECT_FALSE(followCamera);
}

}  // namespace
