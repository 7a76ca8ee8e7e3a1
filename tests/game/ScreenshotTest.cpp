// Screenshots: the PNG holds exactly the picture's pixels, names carry the
// date and time and never overwrite an earlier shot, and a folder that
// cannot be written to leaves nothing behind.
#include "game/Screenshot.h"

#include <gtest/gtest.h>
#include <png.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Makes a new private folder under /tmp with mkdtemp, which fills in the trailing X's. It returns
// an empty string when that fails, so callers check for emptiness before building paths on it.
std::string scratchFolder() {
    char pattern[] = "/tmp/vk-shot.XXXXXX";
    const char* made = mkdtemp(pattern);
    return made ? made : "";
}

TEST(Screenshot, ThePngHoldsThePictureExactly) {
    const std::string folder = scratchFolder();
    ASSERT_FALSE(folder.empty());
    const int w = 7, h = 3;  // odd width: no row padding may creep in
    // 7 × 3 pixels at 3 bytes each gives 63 bytes. Each row is 21 bytes, which is not a multiple
    // of 4.
    std::vector<unsigned char> rgb(w * h * 3);
    // The i*37+11 pattern, taken modulo 256, gives neighbouring bytes different values (11, 48,
    // 85, ...). A swapped channel or a shifted row would then fail the comparison with the decoded
    // bytes.
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<unsigned char>(i * 37 + 11);
    const std::string path = folder + "/shot.png";
    ASSERT_TRUE(writeScreenshotPng(path, w, h, rgb.data()));

    // libpng's simplified API needs a zeroed png_image with its version set before it reads a
    // file.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
    EXPECT_EQ(image.width, unsigned(w));
    EXPECT_EQ(image.height, unsigned(h));
    // Asking for PNG_FORMAT_RGB makes libpng turn whatever the file stores into 3 bytes a pixel,
    // so back can be compared byte for byte with rgb.
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> back(PNG_IMAGE_SIZE(image));
    // A row stride of 0 tells libpng to use the packed width*3 stride, which matches how rgb is
    // laid out.
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr));
    EXPECT_EQ(back, rgb);
    // The writer stages its output in a ".tmp" file beside the target, and after a success none
    // may remain.
    EXPECT_FALSE(std::ifstream(path + ".tmp").good());
    std::system(("rm -rf " + folder).c_str());
}

TEST(Screenshot, NamesCarryTheMomentAndNeverOverwrite) {
    const std::string folder = scratchFolder();
    ASSERT_FALSE(folder.empty());
    // tm_year counts from 1900 and tm_mon from 0. tm_isdst of -1 lets mktime decide about daylight
    // saving, so the local fields come back unchanged in the name.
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
    // The first name now exists on disk, so the same moment gets "-2" and then "-3". The numbering
    // starts at 2, not 1.
    const std::string second = screenshotPath(folder, t);
    EXPECT_EQ(second, folder + "/vortenhalsko-20261212-230405-2.png");
    ASSERT_TRUE(writeScreenshotPng(second, 1, 1, pixel));
    EXPECT_EQ(screenshotPath(folder, t), folder + "/vortenhalsko-20261212-230405-3.png");
    std::system(("rm -rf " + folder).c_str());
}

// Where F12 puts its pictures: the pictures folder user-dirs.dirs names, as
// xdg-user-dir reads it, when it exists; else the home folder.
TEST(Screenshot, ThePicturesFolderIsTheOneXdgUserDirNames) {
    const std::string home = scratchFolder();
    ASSERT_FALSE(home.empty());
    // Only Bilder and abs exist, so entries that name Pictures or x fall back to the home folder.
    ASSERT_EQ(std::system(("mkdir -p '" + home + "/Bilder' '" + home + "/abs'").c_str()), 0);
    struct Case {
        const char* what;
        std::string text;
        std::string folder;
    } cases[] = {
        {"$HOME form", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n", home + "/Bilder"},
        {"closing slash", "XDG_PICTURES_DIR=\"$HOME/Bilder/\"\n", home + "/Bilder"},
        {"absolute path", "XDG_PICTURES_DIR=\"" + home + "/abs\"\n", home + "/abs"},
        {"the last line counts", "XDG_PICTURES_DIR=\"$HOME/x\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n", home + "/Bilder"},
        {"a folder that does not exist", "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n", home},
        {"commented out", "# XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", home},
        {"relative path", "XDG_PICTURES_DIR=\"Bilder\"\n", home},
        {"no quotes", "XDG_PICTURES_DIR=$HOME/Bilder\n", home},
        {"$HOMEX is not $HOME", "XDG_PICTURES_DIR=\"$HOMEX\"\n", home},
        {"no file", "", home},
    };
    // The file's text is handed in directly, with no config folder given.
    for (Case& c : cases)
        EXPECT_EQ(picturesFolder(home.c_str(), nullptr, &c.text), c.folder) << c.what;
    // Read from the file itself, in XDG_CONFIG_HOME or else ~/.config.
    ASSERT_EQ(std::system(("mkdir -p '" + home + "/.config' '" + home + "/cfg'").c_str()), 0);
    std::ofstream(home + "/.config/user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
    std::ofstream(home + "/cfg/user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/abs\"\n";
    // With no text given, the file is read from home's .config when the second argument is null.
    // The next line's config folder wins over it and yields abs.
    EXPECT_EQ(picturesFolder(home.c_str(), nullptr, nullptr), home + "/Bilder");
    EXPECT_EQ(picturesFolder(home.c_str(), (home + "/cfg").c_str(), nullptr), home + "/abs");
    EXPECT_EQ(picturesFolder(nullptr, nullptr, nullptr), "") << "no home: nowhere";
    std::system(("rm -rf " + home).c_str());
}

TEST(Screenshot, AnUnwritableFolderFailsCleanly) {
    const unsigned char pixel[3] = {1, 2, 3};
    // Writing fails both for a missing folder and for a zero width.
    EXPECT_FALSE(writeScreenshotPng("/nonexistent-folder/shot.png", 1, 1, pixel));
    EXPECT_FALSE(writeScreenshotPng("/tmp/vk-empty.png", 0, 1, pixel));
    EXPECT_FALSE(std::ifstream("/tmp/vk-empty.png").good());
    // A link planted where the temporary file goes is not written through.
    const std::string folder = scratchFolder();
    // The temporary name is a link to a path that does not exist. The write must still succeed
    // without creating that path.
    ASSERT_EQ(symlink((folder + "/elsewhere").c_str(), (folder + "/shot.png.tmp").c_str()), 0);
    EXPECT_TRUE(writeScreenshotPng(folder + "/shot.png", 1, 1, pixel));
    EXPECT_FALSE(std::ifstream(folder + "/elsewhere").good());
    std::system(("rm -rf " + folder).c_str());
}

}  // namespace
