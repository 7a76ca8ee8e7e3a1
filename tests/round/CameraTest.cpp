// The camera's glide toward its presets. The manual camera is on throughout,
// so nothing reaches the platform layer and no window is needed.
#include "game/Camera.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class Camera : public testing::Test {
protected:
    void SetUp() override {
        manualCamera = true;
        cameraIndex = 0;
        std::memcpy(cameraPose, cameraPresets[0], sizeof cameraPose);
        nextCameraTick = 0;
    }
    // Frames every `ms` of game time from `from` to `to`.
    static void frames(uint32_t from, uint32_t to, uint32_t ms) {
        for (uint32_t t = from; t <= to; t += ms) {
            updateCamera(t);
        }
    }
};

TEST_F(Camera, GlidesAtTheSameSpeedAtAnyFrameRate) {
    setCameraPreset(3);
    frames(0, 660, 1);
    float fast[6];
    std::memcpy(fast, cameraPose, sizeof fast);

    SetUp();
    setCameraPreset(3);
    frames(0, 660, 22);
    EXPECT_EQ(std::memcmp(fast, cameraPose, sizeof fast), 0);
    EXPECT_NE(cameraPose[0], cameraPresets[0][0]);
    EXPECT_EQ(nextCameraTick, 682u);  // one tick per 22 ms, the last at 660
}

TEST_F(Camera, EachTickMovesAFifteenthOfTheWayWithoutWrappingAngles) {
    std::memcpy(cameraPose, cameraPresets[8], sizeof cameraPose);
    setCameraPreset(3);
    cameraTick();
    EXPECT_FLOAT_EQ(cameraPose[3], (-112.5f * 14 + 91.5f) / 15);  // the long way round, through 0
    EXPECT_FLOAT_EQ(cameraPose[2], (18.64f * 14 + 17.26f) / 15);
    for (int i = 0; i < 400; ++i) {
        cameraTick();
    }
    EXPECT_NEAR(cameraPose[3], 91.5f, 1e-3);
}

TEST_F(Camera, ChangingTheTargetGlidesOnFromWhereTheCameraIs) {
    setCameraPreset(4);
    frames(0, 110, 22);
    float between[6];
    std::memcpy(between, cameraPose, sizeof between);
    setCameraPreset(3);
    cameraTick();
    for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(cameraPose[i], (between[i] * 14 + cameraPresets[3][i]) / 15) << i;
    }
}

TEST_F(Camera, PresetKeys) {
    cameraIndex = 9;
    nextCameraPreset();
    EXPECT_EQ(cameraIndex, 0);
    nextCameraPreset();
    EXPECT_EQ(cameraIndex, 1);
    setCameraPreset(7);
    EXPECT_EQ(cameraIndex, 7);
    setCameraPreset(10);
    setCameraPreset(-1);
    EXPECT_EQ(cameraIndex, 7);
}

}  // namespace
