// Screenshots: the PNG holds exactly the picture's pixels, names carry the
// date and time and never overwrite an earlier shot, and a folder that
// cannot be written to leaves nothing behind.
#include "game/Screenshot.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string scratchFolder() {
    char pattern[] = "/tmp/vk-shot.XXXXXX";
    const char* made = mkdtemp(pattern);
    return made ? made : "";
}

TEST(Screenshot, ThePngHoldsThePictureExactly) {
    const std::string folder = scratchFolder();
    ASSERT_FALSE(folder.empty());
    const int w = 7, h = 3;  // odd width: no row padding may creep in
    std::vector<unsigned char> rgb(w * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<unsigned char>(i * 37 + 11);
    const std::string path = folder + "/shot.png";
    ASSERT_TRUE(writeScreenshotPng(path, w, h, rgb.data()));

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
    EXPECT_EQ(image.width, unsigned(w));
    EXPECT_EQ(image.height, unsigned(h));
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> back(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr));
    EXPECT_EQ(back, rgb);
    EXPECT_FALSE(std::ifstream(path + ".tmp").good());
    std::system(("rm -rf " + folder).c_str());
}

TEST(Screenshot, NamesCarryTheMomentAndNeverOverwrite) {
    const std::string folder = scratchFolder();
    ASSERT_FALSE(folder.empty());
    struct tm moment {};
    moment.tm_year = 2026 - 1900;
    moment.tm_mon = 11;
    moment.tm_mday = 12;
    moment.tm_hour = 23;
    moment.tm_min = 4;
    moment.tm_sec = 5;
    moment.tm_isdst = -1;
    const long long t = static_cast<long long>(mktime(&moment));
    const std::string first = screenshotPath(folder, t);
    EXPECT_EQ(first, folder + "/vortenhalsko-20261212-230405.png");
    const unsigned char pixel[3] = {1, 2, 3};
    ASSERT_TRUE(writeScreenshotPng(first, 1, 1, pixel));
    const std::string second = screenshotPath(folder, t);
    EXPECT_EQ(second, folder + "/vortenhalsko-20261212-230405-2.png");
    ASSERT_TRUE(writeScreenshotPng(second, 1, 1, pixel));
    EXPECT_EQ(screenshotPath(folder, t), folder + "/vortenhalsko-20261212-230405-3.png");
    std::system(("rm -rf " + folder).c_str());
}

TEST(Screenshot, AnUnwritableFolderFailsCleanly) {
    const unsigned char pixel[3] = {1, 2, 3};
    EXPECT_FALSE(writeScreenshotPng("/nonexistent-folder/shot.png", 1, 1, pixel));
    EXPECT_FALSE(writeScreenshotPng("/tmp/vk-empty.png", 0, 1, pixel));
    EXPECT_FALSE(std::ifstream("/tmp/vk-empty.png").good());
}

}  // namespace
