// The settings file: parsing, typed values, round trip, atomic saving and
// the hostile files a player's home folder may hold.
#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each test gets its own fresh folder under /tmp. The settings path points into a vortenhalsko
// subfolder that SetUp does not create, so a test starts with that folder absent until write() or
// a save makes it.
class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a
        // string literal, and dir is read from it afterwards.
        char pattern[] = "/tmp/vk-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/vortenhalsko/settings";
    }
    // Removes the whole temporary tree, including any links, FIFOs or chmod-ed files a test left
    // behind; the single quotes keep the shell from splitting the path.
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    void write(const std::string& file, const std::string& text) {
        // Mode 0700 keeps the folder writable only by its owner, the state the link and
        // damaged-file tests change on purpose. If the folder already exists, mkdir fails and that
        // failure is ignored.
        mkdir((dir + "/vortenhalsko").c_str(), 0700);
        // The temporary stream is flushed and closed at the end of this statement. Binary mode
        // writes the bytes exactly as given, NULs and CRs included.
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
        // If the folder cannot be opened, d is null and the loop never runs, giving 0. Names that
        // start with a dot are skipped, which drops "." and ".." and also any hidden file.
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
    // One string covers several parse rules: a CRLF ending, a comment line, spaces around the key
    // and the value, a blank line, a value that holds "=", which splits only at the first one, and
    // "scale" given twice.
    ASSERT_TRUE(parseSettings("# mine\r\n  name =  Åsa Berg \nscale=3\n\nfuture.key = x = y\nscale = 2\n", s, error))
        << error;
    EXPECT_EQ(s.getString("name", ""), "Åsa Berg");
    EXPECT_EQ(s.getInt("scale", 1, 16, 1), 2);  // the later line wins
    EXPECT_EQ(s.getString("future.key", ""), "x = y");
    // The comment line survives and the blank line does not. The duplicate "scale" keeps the place
    // of its first line, but with the later value 2.
    EXPECT_EQ(s.serialize(), "# mine\nname = Åsa Berg\nscale = 2\nfuture.key = x = y\n");
}

// Every case starts with a stale entry, so a failed parse must clear the Settings as well as
// report an error, leaving neither old nor partial contents.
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

// getInt takes a lower bound, an upper bound and a fallback. 99999999999999 does not fit an int,
// -1 is under the bound and "two" is not a number, so each of them gives the fallback.
TEST(SettingsParse, TypedValuesFallBackOnNonsense) {
    Settings s;
    std::string error;
    ASSERT_TRUE(
        parseSettings("a = on\nb = off\nc = maybe\nn = 7\nbig = 99999999999999\nneg = -1\nword = two\n", s, error));
    EXPECT_TRUE(s.getBool("a", false));
    EXPECT_FALSE(s.getBool("b", true));
    // "maybe" is neither on nor off, so the fallback true comes back rather than false.
    EXPECT_TRUE(s.getBool("c", true));
    EXPECT_FALSE(s.getBool("missing", false));
    EXPECT_EQ(s.getInt("n", 1, 9, 1), 7);
    EXPECT_EQ(s.getInt("n", 1, 5, 1), 1);
    EXPECT_EQ(s.getInt("big", 1, 16, 1), 1);
    EXPECT_EQ(s.getInt("neg", 1, 16, 1), 1);
    EXPECT_EQ(s.getInt("word", 1, 16, 3), 3);
}

// set takes a value with a newline, a CR and a control byte. serialize must drop them so the
// output still parses as one line per key: "two\nlines\r\x01" comes back as "twolines".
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
    // The values are copied into strings because the pointers from getenv may not stay valid once
    // setenv changes the same variable.
    const std::string savedXdg = oldXdg ? oldXdg : "", savedHome = oldHome ? oldHome : "";
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    setenv("HOME", "/home/p", 1);
    EXPECT_EQ(settingsPath(), "/cfg/vortenhalsko/settings");
    setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, like any relative XDG base folder
    EXPECT_EQ(settingsPath(), "/home/p/.config/vortenhalsko/settings");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(settingsPath(), "/home/p/.config/vortenhalsko/settings");
    unsetenv("HOME");
    // With neither variable usable there is no path at all, and loadSettings treats an empty path
    // as Missing.
    EXPECT_EQ(settingsPath(), "");
    // A variable that was absent before is unset again rather than set to an empty string, which
    // would not be the same state.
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
    // The unknown key "future" keeps its place. New keys follow in the order they were set,
    // setBool writes "off", and only one file is left in the folder.
    EXPECT_EQ(read(path), "future = 42\nname = New Name\nmusic = off\nscale = 2\n");
    EXPECT_EQ(filesInFolder(), 1);

    // A folder that does not exist yet is made.
    const std::string deeper = dir + "/a/b/settings";
    // Both a and b are missing here, so the save must create more than one level of folders.
    ASSERT_TRUE(saveSettings(deeper, s));
    Settings back;
    ASSERT_EQ(loadSettings(deeper, back), SettingsFile::Loaded);
    EXPECT_EQ(back.getString("name", ""), "New Name");
}

TEST_F(SettingsFileTest, MissingDamagedAndUnusableFiles) {
    Settings s;
    EXPECT_EQ(loadSettings(path, s), SettingsFile::Missing);
    EXPECT_EQ(loadSettings("", s), SettingsFile::Missing);

    // A PNG signature with NUL bytes parses as binary, so the file counts as Damaged rather than
    // Unusable.
    write(path, std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    EXPECT_EQ(loadSettings(path, s), SettingsFile::Damaged);
    // At four times the size limit the file is refused as Damaged, and the entries loaded earlier
    // are cleared.
    write(path, std::string(size_t(kMaxSettingsBytes) * 4, '#'));
    EXPECT_EQ(loadSettings(path, s), SettingsFile::Damaged);
    EXPECT_TRUE(s.mEntries.empty());

    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(loadSettings(path, s), SettingsFile::Unusable);
    s.set("name", "x");
    // The save fails and the directory must still be there afterwards, as the stat check below
    // shows.
    EXPECT_FALSE(saveSettings(path, s));  // a folder is never replaced
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    rmdir(path.c_str());

    // Opening a FIFO for reading blocks until a writer appears, so the load must spot it and
    // return Unusable without waiting.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);  // must not hang the start
    EXPECT_EQ(loadSettings(path, s), SettingsFile::Unusable);
    unlink(path.c_str());

    // Mode 0 makes the file unreadable, but root bypasses permission checks, so the check only
    // means something for other users.
    if (geteuid() != 0) {  // root reads anything
        write(path, "name = x\n");
        chmod(path.c_str(), 0);
        EXPECT_EQ(loadSettings(path, s), SettingsFile::Unusable);
    }
}

// Links are followed, and damaged files moved aside, only in a folder that
// nobody else can write: a settings file kept elsewhere (a dotfiles
// repository) is written through its link, while a link planted in a shared
// folder is neither read nor written through.
TEST_F(SettingsFileTest, FileKindsWhereTheSettingsFileBelongs) {
    const std::string folder = dir + "/vortenhalsko";
    const std::string target = dir + "/dotfiles-settings";
    struct Case {
        const char* what;
        std::function<void()> make;
        SettingsFile found;
        bool saved;
        std::function<void()> check;  // after a save of "name = x"
    };
    // lstat does not follow the link, so this tells whether the settings path itself is still a
    // symlink after the save.
    auto isLink = [&] {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    };
    const Case cases[] = {
        {"a link to a file kept elsewhere",
         [&] {
             write(target, "name = old\nfuture = 1\n");
             ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
         },
         SettingsFile::Loaded, true,
         [&] {
             EXPECT_TRUE(isLink()) << "the link stays a link";
             EXPECT_EQ(read(target), "name = x\n") << "written through";
             EXPECT_EQ(filesInFolder(), 1);
         }},
        {"a relative link to a file not made yet", [&] { ASSERT_EQ(symlink("../dotfiles-settings", path.c_str()), 0); },
         SettingsFile::Missing, true,
         [&] {
             EXPECT_TRUE(isLink());
             EXPECT_EQ(read(target), "name = x\n");
         }},
        {"a link planted in a folder others can write",
         [&] {
             write(target, "precious\n");
             ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
             // The folder is made writable by others only after the link is in place. The load is
             // then refused, the save fails and the target keeps its bytes.
             ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
         },
         SettingsFile::Unusable, false,
         [&] {
             EXPECT_TRUE(isLink());
             EXPECT_EQ(read(target), "precious\n") << "the target is not touched";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from scratch: folder and target are removed, and the folder is made
        // again with mode 0700.
        std::system(("rm -rf '" + folder + "' '" + target + "'").c_str());
        mkdir(folder.c_str(), 0700);
        c.make();
        Settings s;
        // stderr is captured around the load and the save to keep their messages out of the test
        // log; the captured text is then thrown away.
        testing::internal::CaptureStderr();
        EXPECT_EQ(loadSettings(path, s), c.found);
        // Clearing the entries makes the save write exactly "name = x\n" whatever was loaded,
        // which is what the checks compare against.
        s.mEntries.clear();
        s.set("name", "x");
        EXPECT_EQ(saveSettings(path, s), c.saved);
        testing::internal::GetCapturedStderr();
        c.check();
    }
}

// A second damaged file never replaces the first one kept aside.
TEST_F(SettingsFileTest, DamagedFilesAreKeptAsideNumbered) {
    // The trailing control byte makes each file damaged. A non-empty result means the move worked,
    // and why holds the reason when it did not.
    const char* contents[] = {"first\x01", "second\x01", "third\x01"};
    for (const char* text : contents) {
        write(path, text);
        std::string why;
        EXPECT_NE(moveDamagedSettings(path, why), "") << why;
    }
    // Later moves never reuse a name: the first goes to .damaged, then .damaged.1, then
    // .damaged.2.
    EXPECT_EQ(read(path + ".damaged"), contents[0]);
    EXPECT_EQ(read(path + ".damaged.1"), contents[1]);
    EXPECT_EQ(read(path + ".damaged.2"), contents[2]);

    // Not in a folder others can write: there the file stays where it is.
    write(path, "fourth\x01");
    ASSERT_EQ(chmod((dir + "/vortenhalsko").c_str(), 0777), 0);
    std::string why;
    // An empty result means nothing was moved, and the reason must mention other users.
    EXPECT_EQ(moveDamagedSettings(path, why), "");
    EXPECT_NE(why.find("other users"), std::string::npos) << why;
    EXPECT_EQ(read(path), "fourth\x01");
}

// Requests that come one after another are saved once, after a quiet
// moment, with the last one's content; flush saves what waits at once.
TEST(SettingsSaverTest, SavesTheLastRequestAfterAQuietMoment) {
    // written is shared between the jobs the saver runs and the test's checks, so both sides lock
    // the same mutex.
    std::mutex mutex;
    std::vector<int> written;
    auto job = [&](int value) {
        // value is captured by copy so each job records its own number while the loop counter
        // moves on.
        return [&, value] {
            std::lock_guard<std::mutex> guard(mutex);
            written.push_back(value);
        };
    };
    auto seen = [&] {
        std::lock_guard<std::mutex> guard(mutex);
        return written;
    };
    {
        SettingsSaver saver(150);
        // Five requests 20 ms apart, about 100 ms in all, and the first check expects nothing
        // written yet.
        for (int i = 1; i <= 5; ++i) {
            saver.request(job(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(seen().empty()) << "nothing is written while requests keep coming";
        // Polls for up to 5 s in 10 ms steps, so a slow machine still passes. Only request 5 is
        // then expected, and one save in total.
        for (int waited = 0; seen().empty() && waited < 5000; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(seen(), std::vector<int>{5});
        EXPECT_EQ(saver.saves(), 1);

        saver.request(job(6));
        // The check runs right after flush, so flush must have run the waiting job before it
        // returns.
        saver.flush();
        EXPECT_EQ(seen(), (std::vector<int>{5, 6})) << "flush does not wait for the quiet moment";
        // Request 7 is still waiting when the saver goes out of scope; its destruction must save
        // it.
        saver.request(job(7));
    }
    EXPECT_EQ(seen(), (std::vector<int>{5, 6, 7})) << "the end saves what still waits";
}

}  // namespace
