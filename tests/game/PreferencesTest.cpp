// The remembered choices: what a settings file sets at start, what the game
// writes back when the player changes something, and what it does without a
// file or with a bad one. Driven through the command callback.
#include "GameFixture.h"

#include "game/Camera.h"
#include "game/Help.h"
#include "game/Input.h"
#include "game/Preferences.h"
#include "game/ScorePanel.h"
#include "game/Pacing.h"
#include "platform/ds.h"
#include "sound/Sound.h"

#include <SDL/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

namespace {

using gamefixture::sendKeyDown;

class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        gamefixture::setUpWorld();
        char pattern[] = "/tmp/vk-prefs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        const char* old = std::getenv("XDG_CONFIG_HOME");
        hadXdg = old != nullptr;
        oldXdg = old ? old : "";
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        path = dir + "/vortenhalsko/settings";
        resetChoices();
    }
    void TearDown() override {
        // With no place for settings the game neither reads nor writes any:
        // later tests' commands must not save into this test's folder.
        const char* home = std::getenv("HOME");
        const std::string oldHome = home ? home : "";
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("HOME");
        resetChoices();
        loadPreferences(0);
        if (home)
            setenv("HOME", oldHome.c_str(), 1);
        if (hadXdg)
            setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    // What a fresh program start would have.
    static void resetChoices() {
        setEffectsEnabled(true);
        setMusicPlaying(true);
        dsSetDisplay(1, 0);
        dsSetShadows(1);
        helpSeen = false;
        helpVisible = false;
        followHintSeen = false;
        setBigHitSlowMotion(true);
        playerName[0] = 0;
        setCameraPreset(0);
    }
    void write(const std::string& text) {
        mkdir((dir + "/vortenhalsko").c_str(), 0700);
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string& file) {
        struct stat st;
        return stat(file.c_str(), &st) == 0;
    }
    bool fileHas(const std::string& line) {
        const std::string text = "\n" + read(path);
        return text.find("\n" + line + "\n") != std::string::npos;
    }

    std::string dir, path, oldXdg;
    bool hadXdg = false;
};

TEST_F(PreferencesTest, WithoutAFileTheStartIsThePlainDefault) {
    loadPreferences(0);
    EXPECT_STREQ(playerName, "");
    EXPECT_TRUE(effectsEnabled());
    EXPECT_TRUE(musicPlaying());
    EXPECT_EQ(dsGetScale(), 1);
    EXPECT_EQ(dsIsDesktopFullScreen(), 0);
    EXPECT_FALSE(helpSeen);
    applyPreferredView();
    EXPECT_EQ(cameraIndex, 0);
    EXPECT_FALSE(followCamera) << "the first start shows view 0";
    EXPECT_FALSE(followHintSeen);
    EXPECT_TRUE(bigHitSlowMotion());
    // Nothing changed, nothing written.
    sendKeyDown(SDLK_RIGHT);
    saveChoicesNow();
    EXPECT_FALSE(exists(path));
}

TEST_F(PreferencesTest, AFileSetsTheStartAndChangesAreWrittenBack) {
    write("# my settings\nname = Åsa Berg\neffects = off\nmusic = off\nview = 4\nscale = 3\n"
          "fullscreen = on\nshadows = off\nhelp_seen = on\nfuture.key = 7\n");
    loadPreferences(0);
    EXPECT_STREQ(playerName, "\xC5sa Berg");  // the font's Latin-1 byte, drawn as one letter
    EXPECT_FALSE(effectsEnabled());
    EXPECT_FALSE(musicPlaying());
    EXPECT_EQ(dsGetScale(), 3);
    EXPECT_EQ(dsIsDesktopFullScreen(), 1);
    EXPECT_TRUE(helpSeen);
    applyPreferredView();
    EXPECT_EQ(cameraIndex, 4);

    sendKeyDown(SDLK_s, KMOD_LCTRL);  // impact sounds back on
    EXPECT_FALSE(fileHas("effects = on")) << "saved after a quiet moment, not during the frame";
    // The views pressed one after another: saved once the keys rest.
    for (int key : {SDLK_5, SDLK_6, SDLK_7})
        sendKeyDown(key);
    for (int waited = 0; !fileHas("view = 7") && waited < 5000; waited += 20)
        SDL_Delay(20);
    EXPECT_TRUE(fileHas("view = 7"));
    EXPECT_TRUE(fileHas("effects = on"));
    for (const char* kept : {"# my settings", "name = Åsa Berg", "music = off", "scale = 3", "fullscreen = on",
                             "shadows = off", "help_seen = on", "future.key = 7"})
        EXPECT_TRUE(fileHas(kept)) << kept << " in\n" << read(path);
}

// The follow view is saved as a view of its own and restored at the next
// start, on the figure at once; a replay's borrowed follow view is not a
// choice. The hint and the big hit's slow motion are remembered too.
TEST_F(PreferencesTest, FollowViewIsSavedAndRestored) {
    loadPreferences(0);
    setGameState(Replaying);
    saveChoicesNow();
    EXPECT_FALSE(exists(path)) << "a replay's follow view is not a choice";
    setGameState(Aiming);
    sendKeyDown(SDLK_f);
    sendKeyDown(SDLK_b);
    saveChoicesNow();
    EXPECT_TRUE(fileHas("view = follow")) << read(path);
    EXPECT_TRUE(fileHas("follow_seen = on"));
    EXPECT_TRUE(fileHas("big_hit_slow = off"));

    resetChoices();
    EXPECT_FALSE(followCamera);
    loadPreferences(0);
    applyPreferredView();
    EXPECT_TRUE(followCamera);
    EXPECT_TRUE(followChosen);
    EXPECT_TRUE(followHintSeen);
    EXPECT_FALSE(bigHitSlowMotion());
    setGameState(Replaying);
    setGameState(Aiming);
    EXPECT_TRUE(followCamera);

    sendKeyDown(SDLK_5);
    saveChoicesNow();
    EXPECT_TRUE(fileHas("view = 5"));
    resetChoices();
    loadPreferences(0);
    applyPreferredView();
    EXPECT_FALSE(followCamera);
    EXPECT_EQ(cameraIndex, 5);
    EXPECT_TRUE(followHintSeen) << "seen for good";
}

TEST_F(PreferencesTest, TheNameIsRememberedOnceEntered) {
    loadPreferences(0);
    gamefixture::fall().displayedDamage = 10;
    setGameState(NameEntry);
    for (char c : std::string("Ny"))
        sendKeyDown(SDLK_a, 0, uint16_t(c));
    EXPECT_FALSE(exists(path));  // not while it is being typed
    sendKeyDown(SDLK_RETURN);
    EXPECT_EQ(gameState(), RoundOver);
    saveChoicesNow();
    EXPECT_TRUE(fileHas("name = Ny")) << read(path);

    // The next start offers it again.
    playerName[0] = 0;
    loadPreferences(0);
    EXPECT_STREQ(playerName, "Ny");
}

TEST_F(PreferencesTest, NamesInTheFileBecomeCharactersTheFontDraws) {
    const struct {
        const char* inFile;
        const char* name;
    } cases[] = {
        {"\xC3\x85sa", "\xC5sa"},  // UTF-8, as an editor writes it
        {"\xC5sa", "\xC5sa"},      // Latin-1 bytes, not UTF-8
        {"\xE5\x90\x8D\xE5\x89\x8D"
         "Bo",
         "Bo"},                          // nothing the font can draw
        {"\xC3\xA9t\xC3\xB6", "t\xF6"},  // é is not in the font, ö is
    };
    for (const auto& c : cases) {
        write(std::string("name = ") + c.inFile + "\n");
        loadPreferences(0);
        EXPECT_STREQ(playerName, c.name) << c.inFile;
    }
    // A name with a Latin-1 letter goes back to the file as UTF-8.
    std::remove(path.c_str());
    loadPreferences(0);
    gamefixture::fall().displayedDamage = 10;
    setGameState(NameEntry);
    for (uint16_t c : {uint16_t(0xD6), uint16_t('d')})
        sendKeyDown(SDLK_a, 0, c);
    sendKeyDown(SDLK_RETURN);
    saveChoicesNow();
    EXPECT_TRUE(fileHas("name = \xC3\x96"
                        "d"))
        << read(path);
    playerName[0] = 0;
    loadPreferences(0);
    EXPECT_STREQ(playerName, "\xD6"
                             "d");
}

TEST_F(PreferencesTest, ScaleOptionWinsAndIsRemembered) {
    write("scale = 3\n");
    loadPreferences(2);
    EXPECT_EQ(dsGetScale(), 2);
    saveChoicesNow();
    EXPECT_TRUE(fileHas("scale = 2")) << read(path);
}

TEST_F(PreferencesTest, NonsenseValuesFallBackOneByOne) {
    write("scale = 0\nmusic = maybe\nview = 12\nname = Kept\n");
    loadPreferences(0);
    EXPECT_EQ(dsGetScale(), 1);
    EXPECT_TRUE(musicPlaying());
    applyPreferredView();
    EXPECT_EQ(cameraIndex, 0);
    EXPECT_STREQ(playerName, "Kept");
}

TEST_F(PreferencesTest, ADamagedFileIsIgnoredAndKeptAside) {
    const std::string damaged("name = x\n\x01\x02\x03 binary \0 junk", 27);
    write(damaged);
    loadPreferences(0);
    EXPECT_STREQ(playerName, "");
    EXPECT_EQ(read(path), damaged);  // untouched while nothing changes
    sendKeyDown(SDLK_m, KMOD_LCTRL);
    saveChoicesNow();
    EXPECT_EQ(read(path + ".damaged"), damaged);
    EXPECT_TRUE(fileHas("music = off")) << read(path);

    // A second damaged file is kept beside the first, never over it.
    const std::string second("name = y\n\x01 more junk", 22);
    write(second);
    loadPreferences(0);
    sendKeyDown(SDLK_m, KMOD_LCTRL);
    saveChoicesNow();
    EXPECT_EQ(read(path + ".damaged"), damaged);
    EXPECT_EQ(read(path + ".damaged.1"), second);
    EXPECT_TRUE(fileHas("music = off")) << read(path);
}

}  // namespace
