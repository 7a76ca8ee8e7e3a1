// Start-up and shutdown of the game binary, and the resources its first
// frame loads from the real content archive.

#include "app/App.h"
#include "archive/Archive.h"
#include "game/Help.h"
#include "game/Hud.h"
#include "gui/Images.h"
#include "gui/fontsys.h"

#include <gtest/gtest.h>

#include <SDL/SDL.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct RunResult {
    int status = -1;  // exit status, or -1 when killed or not run
    std::string err;
};

// Runs the game in folder dir with DISPLAY as given ("" for none), standard
// error captured; the action runs while the game is up (may be null).
RunResult runGame(const std::string& dir, const char* display, void (*whileRunning)(pid_t),
                  const char* option = nullptr, const char* value = nullptr) {
    const std::string errPath = dir + "/stderr.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(99);
        if (display)
            setenv("DISPLAY", display, 1);
        else
            unsetenv("DISPLAY");
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // A first start: no remembered window size or name of the tester's.
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("VORTENHALSKO_SCORE_LOCATION", "http://127.0.0.1:9/none.txt", 1);
        if (!freopen(errPath.c_str(), "w", stderr))
            _exit(98);
        execl(VK_GAME_BINARY, VK_GAME_BINARY, option, value, static_cast<char*>(nullptr));
        _exit(97);
    }
    if (whileRunning)
        whileRunning(pid);
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult result;
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    std::ifstream in(errPath);
    std::stringstream text;
    text << in.rdbuf();
    result.err = text.str();
    return result;
}

// A new folder of this run's own, removed with its contents at the end of
// the test: two runs of the suite at once (or one left over from an earlier
// run) never share a score file.
struct TestFolder {
    explicit TestFolder(const char* name) : path(testing::TempDir() + name + ".XXXXXX") {
        if (!mkdtemp(path.data()))
            ADD_FAILURE() << "cannot make a folder from " << path;
    }
    ~TestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string resolvedPath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    const std::string result = resolved ? resolved : path;
    free(resolved);
    return result;
}

std::string parentOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

TEST(Startup, WithoutTheArchiveExitsBeforeAnyWindow) {
    const TestFolder folder("vk_app_empty");
    const std::string& dir = folder.path;
    // The display is there (the game checks for one first); the archive is
    // not, and its message must be the only output.
    const RunResult result = runGame(dir, getenv("DISPLAY"), nullptr);
    EXPECT_EQ(result.status, 1);
    // The message, then every place looked in: the working folder and the
    // data folder beside the program's own folder, both as the game knows
    // them (getcwd, /proc/self/exe), with every link resolved.
    const std::string working = resolvedPath(dir);
    const std::string binDir = parentOf(resolvedPath(VK_GAME_BINARY));
    const std::string prefix = parentOf(binDir);
    EXPECT_EQ(result.err, "Cannot open data storage!\n"
                          "  " +
                              working +
                              "/vortenhalsko.dat (not found)\n"
                              "  " +
                              prefix + "/share/vortenhalsko/vortenhalsko.dat (not found)\n");
    EXPECT_FALSE(fileExists(dir + "/scores.dat"));
}

bool haveArchive() {
    return fileExists(VK_DATA_ARCHIVE);
}

void copyArchive(const std::string& dir) {
    std::ifstream in(VK_DATA_ARCHIVE, std::ios::binary);
    std::ofstream out(dir + "/vortenhalsko.dat", std::ios::binary);
    out << in.rdbuf();
}

// Presses Escape in the game's window once it is up; kills the game if it
// has not ended within ten seconds.
void closeWindowSoon(pid_t pid) {
    for (int tries = 0; tries < 100; ++tries) {
        usleep(100 * 1000);
        if (waitpid(pid, nullptr, WNOHANG) != 0)
            return;  // already gone
        // Escape on the game's own window (other tests may have windows of
        // the same name open): ends the loop like closing the window.
        const std::string escape = "xdotool search --pid " + std::to_string(pid) +
                                   " --name '^Vortenhalsko$' key --window %1 Escape >/dev/null 2>&1";
        if (tries >= 20 && tries % 10 == 0)
            (void)system(escape.c_str());
    }
    kill(pid, SIGKILL);
}

// The score tables are made and read first, before the figure and the
// scene: a start that ends early (here on a refused fall code) has already
// set an unusable score file aside.
TEST(Startup, ScoreTablesComeBeforeTheScene) {
    if (!haveArchive())
        GTEST_SKIP() << "no content archive at " << VK_DATA_ARCHIVE;
    const TestFolder folder("vk_app_order");
    const std::string& dir = folder.path;
    copyArchive(dir);
    std::ofstream(dir + "/scores.dat") << "not a score file";
    const RunResult result = runGame(dir, getenv("DISPLAY"), nullptr, "--fall", "NOT-A-CODE");
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("moved it to"), std::string::npos) << result.err;
    EXPECT_TRUE(fileExists(dir + "/scores.dat.broken"));
}

TEST(Startup, RunsAndSavesTheScoresAfterTheWindowCloses) {
    if (!haveArchive())
        GTEST_SKIP() << "no content archive at " << VK_DATA_ARCHIVE;
    if (system("command -v xdotool >/dev/null") != 0 || !getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display and xdotool";
    const TestFolder folder("vk_app_run");
    const std::string& dir = folder.path;
    copyArchive(dir);
    const RunResult result = runGame(dir, getenv("DISPLAY"), closeWindowSoon);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fileExists(dir + "/scores.dat"));
}

TEST(Resources, FirstFrameLoadsEveryImageAndFont) {
    if (!haveArchive())
        GTEST_SKIP() << "no content archive at " << VK_DATA_ARCHIVE;
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    ASSERT_NE(SDL_SetVideoMode(640, 480, 32, SDL_OPENGL), nullptr);
    gArchive = CFLArchive::open(VK_DATA_ARCHIVE);
    ASSERT_NE(gArchive, nullptr);

    loadResources();
    for (int i = 0; i < IMG_COUNT; ++i) {
        SCOPED_TRACE(kImageFiles[i]);
        EXPECT_NE(gImages[i].texture, 0u);
        EXPECT_GT(gImages[i].width, 0);
        EXPECT_GT(gImages[i].height, 0);
    }
    for (Font* font : {gFontRegular, gFontMedium, gFontBold, gFontSmall}) {
        ASSERT_NE(font, nullptr);
        EXPECT_EQ(font->loaded, 1);
        EXPECT_EQ(font->charCount, 101u);
        EXPECT_GT(font->textWidth("Vortenhalsko"), 0);
    }
    ASSERT_NE(gFontNumbers, nullptr);
    EXPECT_EQ(gFontNumbers->charCount, 15u);
    EXPECT_EQ(gFontNumbers->drawImageFunc, &drawImageAdditive);
    EXPECT_EQ(gFontRegular->drawImageFunc, &drawImage);
    EXPECT_GT(gHudLayout.dismountButton.width, 0) << "layout computed from the images";

    // With the real fonts, every line of the help card stays on the card.
    static std::vector<std::pair<const IMAGE*, std::pair<int, int>>> drawn;
    drawn.clear();
    const DrawImageFunc record = [](const IMAGE& image, int x, int y, float, float, float, float) {
        drawn.push_back({&image, {x, y}});
    };
    setOverlayImageFuncs(record, record);
    for (Font* font : {gFontRegular, gFontMedium, gFontBold, gFontSmall})
        font->setDrawImageFunc(record);
    helpVisible = true;
    drawHelp();
    helpVisible = false;
    setOverlayImageFuncs(nullptr, nullptr);
    const HudRect card = helpCardArea();
    ASSERT_GT(drawn.size(), 100u);
    for (const auto& [image, at] : drawn) {
        EXPECT_GE(at.first, card.left);
        EXPECT_GE(at.second, card.top);
        EXPECT_LE(at.first + image->width, card.left + card.width) << "at " << at.first << "," << at.second;
        EXPECT_LE(at.second + image->height, card.top + card.height) << "at " << at.first << "," << at.second;
    }

    releaseFonts();
    EXPECT_EQ(gFontRegular, nullptr);
    EXPECT_EQ(gFontSmall, nullptr);
    delete gArchive;
    gArchive = nullptr;
    SDL_Quit();
}

}  // namespace
