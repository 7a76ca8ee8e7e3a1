// Where the game finds its archive and keeps its scores, against staged
// folders: a working folder with or without the archive, an installed tree
// (prefix/bin and prefix/share/vortenhalsko), and homes that are missing,
// unset or unusable. Also the game's own command-line switches.

#include "launch/Launch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Any kind of entry counts, so a folder at the path is reported as existing as well as a file.
bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Creates the file or empties an existing one, then writes one byte, so the result is never an
// empty file.
void touch(const std::string& path) {
    std::ofstream(path) << "x";
}

// A scratch tree: work/ (the working folder), prefix/bin/vortenhalsko,
// prefix/share/vortenhalsko/, home/.
class Launch : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vk_launch_XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so pattern holds the new folder's name only after
        // this check passes.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // mkdir makes one level at a time, so each parent is listed before its children.
        for (const char* dir :
             {"/work", "/prefix", "/prefix/bin", "/prefix/share", "/prefix/share/vortenhalsko", "/home"})
            mkdir((root + dir).c_str(), 0755);
        // Only the program file's path matters to the search: the installed archive is looked for
        // in share/vortenhalsko beside the folder that holds it.
        touch(root + "/prefix/bin/vortenhalsko");
        env.workingFolder = root + "/work";
        env.programPath = root + "/prefix/bin/vortenhalsko";
        home = root + "/home";
        // env.home points into the member string, so home must not change while env is in use.
        env.home = home.c_str();
    }
    // Permissions are restored first because a test can leave a folder without write permission
    // (mode 0500), and rm -rf could not empty that folder.
    void TearDown() override { (void)system(("chmod -R u+rwx " + root + " && rm -rf " + root).c_str()); }

    void installArchive() { touch(root + "/prefix/share/vortenhalsko/vortenhalsko.dat"); }

    // xdg keeps the string alive that env.xdgDataHome points at through the call to
    // locateDataFiles.
    std::string root, home, xdg;
    LaunchEnvironment env;
};

TEST_F(Launch, ArchiveInTheWorkingFolderKeepsBothFilesThere) {
    installArchive();  // the working folder wins over an installed copy
    touch(root + "/work/vortenhalsko.dat");
    const DataFiles files = locateDataFiles(env);
    EXPECT_EQ(files.archive, root + "/work/vortenhalsko.dat");
    EXPECT_EQ(files.scores, root + "/work/scores.dat");
    EXPECT_TRUE(files.scoresProblem.empty());
    // Scores that sit next to a local archive are never kept in a data folder under home.
    EXPECT_FALSE(exists(home + "/.local")) << "a local run must not touch the home folder";
}

TEST_F(Launch, FolderNamedLikeTheArchiveIsNotTheArchive) {
    mkdir((root + "/work/vortenhalsko.dat").c_str(), 0755);
    installArchive();
    // A folder at the archive's name is passed over, and the search moves on to the installed
    // copy.
    EXPECT_EQ(locateDataFiles(env).archive, root + "/prefix/share/vortenhalsko/vortenhalsko.dat");
}

TEST_F(Launch, InstalledArchiveKeepsScoresInTheDataHome) {
    installArchive();
    struct Case {
        const char* xdg;       // XDG_DATA_HOME below root, or as given when not starting with '/'
        const char* expected;  // score folder below root
    };
    const Case cases[] = {
        {nullptr, "/home/.local/share/vortenhalsko"},
        {"", "/home/.local/share/vortenhalsko"},
        {"relative/data", "/home/.local/share/vortenhalsko"},   // not absolute: ignored
        {"/xdg/deeper/data", "/xdg/deeper/data/vortenhalsko"},  // made when missing
    };
    for (const Case& c : cases) {
        // Absolute values are placed under the scratch root, so "/xdg/deeper/data" becomes root +
        // "/xdg/deeper/data", while relative and empty values are passed unchanged; null gives an
        // empty string here, but env gets nullptr below.
        xdg = c.xdg && c.xdg[0] == '/' ? root + c.xdg : (c.xdg ? c.xdg : "");
        // Null and "" are kept apart so that an unset variable and an empty one are both tested,
        // and the cases show the same result for each.
        env.xdgDataHome = c.xdg ? xdg.c_str() : nullptr;
        const DataFiles files = locateDataFiles(env);
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        EXPECT_EQ(files.archive, root + "/prefix/share/vortenhalsko/vortenhalsko.dat");
        EXPECT_EQ(files.scores, root + c.expected + "/scores.dat");
        EXPECT_TRUE(files.scoresProblem.empty()) << files.scoresProblem;
        struct stat info;
        // ASSERT ends the loop if the folder is missing; in the deepest case the folder and its
        // missing parents have to be made.
        ASSERT_EQ(stat((root + c.expected).c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // Masking with 077 leaves only the group and other permission bits, which must all be
        // clear.
        EXPECT_EQ(info.st_mode & 077, 0u) << "a made score folder is private";
        // Scores never fall back to the working folder when the archive is an installed one.
        EXPECT_FALSE(exists(root + "/work/scores.dat"));
    }
}

TEST_F(Launch, UnusableHomeKeepsScoresInMemoryAndSaysWhere) {
    installArchive();
    touch(root + "/plainfile");
    struct Case {
        const char* home;   // below root, or null
        const char* xdg;    // below root, or null
        const char* named;  // text the message must hold
    };
    const Case cases[] = {
        {nullptr, nullptr, "HOME"},
        {"/gone", nullptr, "/gone"},                                   // a home that does not exist is not made
        {nullptr, "/plainfile/data", "/plainfile/data/vortenhalsko"},  // cannot be a folder
    };
    for (const Case& c : cases) {
        // Local to the iteration so that the pointer stored in env.home stays valid through
        // locateDataFiles.
        const std::string caseHome = c.home ? root + c.home : "";
        xdg = c.xdg ? root + c.xdg : "";
        env.home = c.home ? caseHome.c_str() : nullptr;
        env.xdgDataHome = c.xdg ? xdg.c_str() : nullptr;
        const DataFiles files = locateDataFiles(env);
        SCOPED_TRACE(files.scoresProblem);
        // A problem with the scores does not stop the archive from being found.
        EXPECT_FALSE(files.archive.empty());
        EXPECT_TRUE(files.scores.empty());
        EXPECT_NE(files.scoresProblem.find(c.named), std::string::npos);
        // Checked in every case: a home that does not exist must not be made.
        EXPECT_FALSE(exists(root + "/gone"));
        EXPECT_FALSE(exists(root + "/work/scores.dat"));
    }
}

TEST_F(Launch, ReadOnlyDataHomeIsReportedByName) {
    // Root ignores the permission bits, so the folder below would still be writable and no problem
    // would be reported.
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes to read-only folders";
    installArchive();
    xdg = root + "/readonly";
    // Mode 0500 lets the owner read and enter the folder but not write to it; TearDown restores
    // write permission before removing it.
    mkdir(xdg.c_str(), 0500);
    env.xdgDataHome = xdg.c_str();
    const DataFiles files = locateDataFiles(env);
    EXPECT_TRUE(files.scores.empty());
    EXPECT_NE(files.scoresProblem.find(xdg + "/vortenhalsko"), std::string::npos) << files.scoresProblem;
}

TEST_F(Launch, ArchiveFoundNowhereListsEveryPlaceTried) {
    const DataFiles files = locateDataFiles(env);
    EXPECT_TRUE(files.archive.empty());
    // searched lists each place in the order it was tried: the working folder first, then the
    // installed share folder.
    EXPECT_EQ(files.searched, (std::vector<std::string>{root + "/work/vortenhalsko.dat",
                                                        root + "/prefix/share/vortenhalsko/vortenhalsko.dat"}));
    EXPECT_FALSE(exists(home + "/.local")) << "no score folder without a game to keep scores for";

    env.programPath.clear();  // /proc/self/exe unreadable: only the working folder is tried
    // With no program path, the installed share folder cannot be worked out, so only one place is
    // left to try.
    EXPECT_EQ(locateDataFiles(env).searched.size(), 1u);
}

TEST(CommandLine, HelpAndVersionAmongOtherArguments) {
    struct Case {
        std::vector<const char*> args;
        bool help, version;
    };
    const Case cases[] = {
        {{}, false, false},
        {{"-noshadow"}, false, false},
        {{"--help"}, true, false},
        {{"-noshadows", "--version"}, false, true},
        {{"--frobnicate", "--help"}, true, false},  // unknown arguments are ignored
        {{"--", "--help"}, false, false},           // after "--" nothing is an option
        {{"-help", "--versions"}, false, false},
    };
    for (const Case& c : cases) {
        // argv[0] carries the program name, as a real command line would, and the cases list only
        // what follows it.
        std::vector<char*> argv{const_cast<char*>("vortenhalsko")};
        for (const char* arg : c.args)
            argv.push_back(const_cast<char*>(arg));
        const CommandLine line = parseCommandLine(static_cast<int>(argv.size()), argv.data());
        // The argument count is printed to tell failing cases apart.
        EXPECT_EQ(line.help, c.help) << c.args.size();
        EXPECT_EQ(line.version, c.version) << c.args.size();
    }
}

// Accepted values run from 1 to 16 inclusive; the whole word must be digits, so a leading space, a
// trailing letter or a value too large to hold is refused, and so is a missing value.
TEST(CommandLine, ScaleTakesAWholeNumberFromOneToSixteen) {
    struct Case {
        std::vector<const char*> args;
        int scale;
        bool refused;
    };
    const Case cases[] = {
        {{"--scale", "2"}, 2, false},
        {{"--scale=3"}, 3, false},
        {{"-noshadow", "--scale", "16"}, 16, false},
        {{"--scale", "1", "--scale", "4"}, 4, false},  // the last one counts
        {{"--scale", "0"}, 0, true},
        {{"--scale", "-2"}, 0, true},
        {{"--scale", "17"}, 0, true},
        {{"--scale", "99999999999999999999999"}, 0, true},
        {{"--scale", "two"}, 0, true},
        {{"--scale", "2x"}, 0, true},
        {{"--scale", " 2"}, 0, true},
        {{"--scale="}, 0, true},
        {{"--scale"}, 0, true},
        {{"--", "--scale", "0"}, 0, false},
        {{"--scales", "0"}, 0, false},  // not the option: ignored like any other word
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("vortenhalsko")};
        for (const char* arg : c.args)
            argv.push_back(const_cast<char*>(arg));
        const CommandLine line = parseCommandLine(static_cast<int>(argv.size()), argv.data());
        // Every case has at least one argument, so c.args[0] exists; the second argument is shown
        // when there is one because it is usually the value.
        const std::string what = c.args.size() > 1 ? c.args[1] : c.args[0];
        // A refusal shows only as a non-empty error, and the error text must name the option; the
        // scale is compared only for accepted lines.
        EXPECT_EQ(!line.error.empty(), c.refused) << what;
        if (c.refused)
            EXPECT_NE(line.error.find("--scale"), std::string::npos) << line.error;
        else
            EXPECT_EQ(line.scale, c.scale) << what;
    }
}

}  // namespace
