// The settings file: parsing, typed values, round trip, atomic saving and
// the hostile files a player's home folder may hold.
#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vk-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/vortenhalsko/settings";
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    void write(const std::string& file, const std::string& text) {
        mkdir((dir + "/vortenhalsko").c_str(), 0700);
        std::ofstream(file, std::ios::binary) << text;
    }
    std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Files in the settings folder: a save must leave no temporary behind.
    int filesInFolder() {
        DIR* d = opendir((dir + "/vortenhalsko").c_str());
        int n = 0;
        while (const dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.')
                ++n;
        if (d)
            closedir(d);
        return n;
    }

    std::string dir;
    std::string path;
};

TEST(SettingsParse, KeysValuesCommentsAndSpacing) {
    Settings s;
    std::string error;
    ASSERT_TRUE(parseSettings("# mine\r\n  name =  Åsa Berg \nscale=3\n\nfuture.key = x = y\nscale = 2\n", s, error))
        << error;
    EXPECT_EQ(s.getString("name", ""), "Åsa Berg");
    EXPECT_EQ(s.getInt("scale", 1, 16, 1), 2);  // the later line wins
    EXPECT_EQ(s.getString("future.key", ""), "x = y");
    EXPECT_EQ(s.serialize(), "# mine\nname = Åsa Berg\nscale = 2\nfuture.key = x = y\n");
}

TEST(SettingsParse, RefusesWhatIsNotASettingsFile) {
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"binary", std::string("name = a\0b\n", 11)}, {"control byte", "name = a\x01\n"},
        {"line without =", "name = a\njust words\n"}, {"empty key", " = value\n"},
        {"key with spaces", "my key = 1\n"},          {"huge", std::string(size_t(kMaxSettingsBytes) + 1, 'a')},
    };
    for (const auto& c : cases) {
        Settings s;
        s.set("stale", "1");
        std::string error;
        EXPECT_FALSE(parseSettings(c.text, s, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_TRUE(s.mEntries.empty()) << c.what;
    }
}

TEST(SettingsParse, TypedValuesFallBackOnNonsense) {
    Settings s;
    std::string error;
    ASSERT_TRUE(
        parseSettings("a = on\nb = off\nc = maybe\nn = 7\nbig = 99999999999999\nneg = -1\nword = two\n", s, error));
    EXPECT_TRUE(s.getBool("a", false));
    EXPECT_FALSE(s.getBool("b", true));
    EXPECT_TRUE(s.getBool("c", true));
    EXPECT_FALSE(s.getBool("missing", false));
    EXPECT_EQ(s.getInt("n", 1, 9, 1), 7);
    EXPECT_EQ(s.getInt("n", 1, 5, 1), 1);
    EXPECT_EQ(s.getInt("big", 1, 16, 1), 1);
    EXPECT_EQ(s.getInt("neg", 1, 16, 1), 1);
    EXPECT_EQ(s.getInt("word", 1, 16, 3), 3);
}

TEST(SettingsParse, ValuesCannotBreakTheLineFormat) {
    Settings s;
    s.set("name", "two\nlines\r\x01");
    std::string error;
    Settings back;
    ASSERT_TRUE(parseSettings(s.serialize(), back, error)) << error;
    EXPECT_EQ(back.getString("name", ""), "twolines");
}

TEST(SettingsPath, FollowsXdgConfigHomeThenHome) {
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    const char* oldHome = std::getenv("HOME");
    const std::string savedXdg = oldXdg ? oldXdg : "", savedHome = oldHome ? oldHome : "";
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    setenv("HOME", "/home/p", 1);
    EXPECT_EQ(settingsPath(), "/cfg/vortenhalsko/settings");
    setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, like any relative XDG base folder
    EXPECT_EQ(settingsPath(), "/home/p/.config/vortenhalsko/settings");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(settingsPath(), "/home/p/.config/vortenhalsko/settings");
    unsetenv("HOME");
    EXPECT_EQ(settingsPath(), "");
    oldXdg ? setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
    oldHome ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
}

TEST_F(SettingsFileTest, RoundTripKeepsUnknownKeysAndMakesTheFolder) {
    write(path, "future = 42\nname = Old\n");
    Settings s;
    ASSERT_EQ(loadSettings(path, s), SettingsFile::Loaded);
    s.set("name", "New Name");
    s.setBool("music", false);
    s.setInt("scale", 2);
    ASSERT_TRUE(saveSettings(path, s));
    EXPECT_EQ(read(path), "future = 42\nname = New Name\nmusic = off\nscale = 2\n");
    EXPECT_EQ(filesInFolder(), 1);

    // A folder that does not exist yet is made.
    const std::string deeper = dir + "/a/b/settings";
    ASSERT_TRUE(saveSettings(deeper, s));
    Settings back;
    ASSERT_EQ(loadSettings(deeper, back), SettingsFile::Loaded);
    EXPECT_EQ(back.getString("name", ""), "New Name");
}

TEST_F(SettingsFileTest, MissingDamagedAndUnusableFiles) {
    Settings s;
    EXPECT_EQ(loadSettings(path, s), SettingsFile::Missing);
    EXPECT_EQ(loadSettings("", s), SettingsFile::Missing);

    write(path, std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    EXPECT_EQ(loadSettings(path, s), SettingsFile::Damaged);
    write(path, std::string(size_t(kMaxSettingsBytes) * 4, '#'));
    EXPECT_EQ(loadSettings(path, s), SettingsFile::Damaged);
    EXPECT_TRUE(s.mEntries.empty());

    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(loadSettings(path, s), SettingsFile::Unusable);
    s.set("name", "x");
    EXPECT_FALSE(saveSettings(path, s));  // a folder is never replaced
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    rmdir(path.c_str());

    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);  // must not hang the start
    EXPECT_EQ(loadSettings(path, s), SettingsFile::Unusable);
    unlink(path.c_str());

    if (geteuid() != 0) {  // root reads anything
        write(path, "name = x\n");
        chmod(path.c_str(), 0);
        EXPECT_EQ(loadSettings(path, s), SettingsFile::Unusable);
    }
}

TEST_F(SettingsFileTest, SavingReplacesALinkInsteadOfWritingThroughIt) {
    const std::string victim = dir + "/victim";
    write(victim, "precious\n");
    mkdir((dir + "/vortenhalsko").c_str(), 0700);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    Settings s;
    s.set("name", "x");
    ASSERT_TRUE(saveSettings(path, s));
    EXPECT_EQ(read(victim), "precious\n");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read(path), "name = x\n");
}

}  // namespace
