// Same sources give the same bytes: running the generators again yields
// exactly the files packed in the archive (no clocks, no unseeded noise).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "ArchiveFixture.h"

namespace {

// Reads a whole file as raw bytes. A file that cannot be opened gives an empty vector, which the
// empty check in the loop below reports by name.
std::vector<unsigned char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ContentReproducible, GeneratorsRecreateTheArchivedBytes) {
    ASSERT_NE(contenttest::contentArchive(), nullptr);
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array; dir
    // then holds the created directory's name.
    char pattern[] = "/tmp/vk-content-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // The data subdirectory is made first, because names such as data/icon.bmp are expected under
    // it.
    ASSERT_EQ(std::system(("mkdir -p " + dir + "/data").c_str()), 0);
    // Each generator gets the directory as its only argument and its output is discarded; a
    // nonzero exit fails the test and names the tool.
    for (const char* tool : {"./content-images", "./content-fonts", "./content-sounds"})
        ASSERT_EQ(std::system((std::string(tool) + " " + dir + " > /dev/null").c_str()), 0) << tool;
    std::vector<std::string> names = {"data/icon.bmp", contenttest::kMusicName};
    for (const auto* list : {&contenttest::kImageNames, &contenttest::kFontNames, &contenttest::kSampleNames})
        names.insert(names.end(), list->begin(), list->end());
    for (const std::string& name : names) {
        const std::vector<unsigned char> fresh = readFile(dir + "/" + name);
        EXPECT_FALSE(fresh.empty()) << name;
        // Bytes must match the archived entry exactly, so a timestamp or unseeded noise in any
        // output fails here.
        EXPECT_TRUE(fresh == contenttest::readEntry(name)) << name << " differs from the archived entry";
    }
    // The temporary directory is removed, and the command's result is ignored.
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
