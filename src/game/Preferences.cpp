#include "game/Preferences.h"

#include "game/GameRound.h"
#include "game/Camera.h"
#include "game/Help.h"
#include "game/Pacing.h"
#include "game/ScorePanel.h"
#include "gui/fontsys.h"
#include "platform/ds.h"
#include "settings/Settings.h"
#include "sound/Sound.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct Choices {
    std::string name;
    bool effects = true;
    bool music = true;
    int view = 0;
    bool follow = false;  // the follow view, chosen over the preset view
    int scale = 1;
    bool fullScreen = false;
    bool shadows = true;
    bool helpSeen = false;
    bool followSeen = false;
    bool bigHitSlow = true;

    bool operator==(const Choices& o) const {
        return name == o.name && effects == o.effects && music == o.music && view == o.view && follow == o.follow &&
               scale == o.scale && fullScreen == o.fullScreen && shadows == o.shadows && helpSeen == o.helpSeen &&
               followSeen == o.followSeen && bigHitSlow == o.bigHitSlow;
    }
};

struct PreferenceState {
    std::string path;
    Settings settings;    // the file's entries, unknown keys included
    Choices saved;        // what the file holds (or the defaults)
    bool loaded = false;  // loadPreferences has run
    bool canSave = true;  // false when the path is a folder or unreadable
};
PreferenceState prefs;

const char* const kFollowView = "follow";

// A choice is saved after this long without another change, on the saver's
// thread: a key pressed again and again costs the frame nothing and the
// disk one write.
constexpr int kQuietMs = 700;
std::unique_ptr<SettingsSaver> saver;
// Shared with the saver's jobs. damagedAside: the unreadable file is still
// to be moved aside before the first save. saveFailed: a save failed; one
// message is enough, so nothing more is saved this run.
std::atomic<bool> damagedAside{false};
std::atomic<bool> saveFailed{false};

// The saver's job: the snapshot of the settings to its file.
void writeSettings(const std::string& path, const Settings& settings) {
    if (damagedAside.load()) {
        // Never overwrite what could not be read: keep it beside the new
        // file, numbered so that an earlier copy is never replaced.
        std::string why;
        const std::string aside = moveDamagedSettings(path, why);
        if (aside.empty()) {
            std::fprintf(stderr, "Settings: cannot move %s aside (%s); choices are not saved\n", path.c_str(),
                         why.c_str());
            saveFailed = true;
            return;
        }
        std::fprintf(stderr, "Settings: the unreadable file is kept as %s\n", aside.c_str());
        damagedAside = false;
    }
    if (!saveSettings(path, settings))
        saveFailed = true;
}

// The file is UTF-8 text while a name is bytes of the font's Latin-1 set.
// A name that is not valid UTF-8 (written by hand in Latin-1) is read as
// Latin-1. Characters the font cannot draw are dropped, as when typing.
std::string latin1FromFile(const std::string& text) {
    std::string decoded;
    bool utf8 = true;
    for (size_t i = 0; i < text.size() && utf8;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            decoded += char(c);
            ++i;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            const unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            if (cp < 0x80) {
                utf8 = false;  // overlong: not UTF-8
            } else {
                // Beyond Latin-1 the font has nothing to draw: keep a marker the
                // filter below drops.
                decoded += cp <= 0xFF ? char(cp) : char(0);
            }
            i += 2;
        } else if ((c & 0xF0) == 0xE0 || (c & 0xF8) == 0xF0) {
            const size_t n = (c & 0xF0) == 0xE0 ? 3 : 4;
            for (size_t k = 1; k < n; ++k)
                if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                    utf8 = false;
            decoded += char(0);
            i += n;
        } else {
            utf8 = false;
        }
    }
    return utf8 ? decoded : text;
}

std::string fileFromLatin1(const std::string& name) {
    std::string text;
    for (char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            text += ch;
        } else {
            text += char(0xC0 | (c >> 6));
            text += char(0x80 | (c & 0x3F));
        }
    }
    return text;
}

void copyName(const std::string& name) {
    size_t n = 0;
    for (char c : latin1FromFile(name)) {
        if (n + 1 >= sizeof playerName)
            break;
        if (fontCanDraw(gFontSmall, static_cast<unsigned char>(c)))
            playerName[n++] = c;
    }
    playerName[n] = 0;
}

Choices currentChoices() {
    Choices c = prefs.saved;
    // A name being typed is not a choice yet.
    if (gameState() != NameEntry)
        c.name = playerName;
    // Without a sound device the switches cannot be read back; keep the file's.
    if (soundAvailable()) {
        c.effects = effectsEnabled();
        c.music = musicPlaying();
    }
    c.view = cameraIndex;
    c.follow = followChosen;
    c.scale = dsGetScale();
    c.fullScreen = dsIsDesktopFullScreen() != 0;
    c.helpSeen = helpSeen;
    c.followSeen = followHintSeen;
    c.bigHitSlow = bigHitSlowMotion();
    return c;
}

void save(const Choices& c) {
    Settings& s = prefs.settings;
    s.set("name", fileFromLatin1(c.name));
    s.setBool("effects", c.effects);
    s.setBool("music", c.music);
    // The follow view is a view like the presets, named rather than numbered.
    if (c.follow)
        s.set("view", kFollowView);
    else
        s.setInt("view", c.view);
    s.setInt("scale", c.scale);
    s.setBool("fullscreen", c.fullScreen);
    s.setBool("shadows", c.shadows);
    s.setBool("help_seen", c.helpSeen);
    s.setBool("follow_seen", c.followSeen);
    s.setBool("big_hit_slow", c.bigHitSlow);
    if (!saver)
        saver = std::make_unique<SettingsSaver>(kQuietMs);
    const std::string path = prefs.path;
    saver->request([path, s] { writeSettings(path, s); });
}

}  // namespace

void loadPreferences(int scaleOption) {
    if (saver)
        saver->flush();  // what an earlier session changed goes to its own file
    prefs = PreferenceState();
    prefs.path = settingsPath();
    const SettingsFile found = loadSettings(prefs.path, prefs.settings);
    prefs.canSave = !prefs.path.empty() && found != SettingsFile::Unusable;
    damagedAside = found == SettingsFile::Damaged;
    saveFailed = false;

    const Settings& s = prefs.settings;
    Choices c;
    c.name = s.getString("name", "");
    c.effects = s.getBool("effects", true);
    c.music = s.getBool("music", true);
    const std::string* view = s.find("view");
    c.follow = view && *view == kFollowView;
    c.view = c.follow ? 0 : s.getInt("view", 0, kCameraPresetCount - 1, 0);
    c.scale = s.getInt("scale", 1, 16, 1);
    c.fullScreen = s.getBool("fullscreen", false);
    c.shadows = s.getBool("shadows", true);
    c.helpSeen = s.getBool("help_seen", false);
    c.followSeen = s.getBool("follow_seen", false);
    c.bigHitSlow = s.getBool("big_hit_slow", true);
    copyName(c.name);
    c.name = playerName;
    prefs.saved = c;
    prefs.loaded = true;

    setEffectsEnabled(c.effects);
    setMusicPlaying(c.music);
    helpSeen = c.helpSeen;
    followHintSeen = c.followSeen;
    setBigHitSlowMotion(c.bigHitSlow);
    dsSetShadows(c.shadows);
    dsSetDisplay(scaleOption > 0 ? scaleOption : c.scale, c.fullScreen);
}

std::string preferredService() {
    return prefs.settings.getString("service", "");
}

void applyPreferredView() {
    if (!prefs.loaded)
        return;
    if (prefs.saved.follow) {
        startInFollowView();
        return;
    }
    if (prefs.saved.view == 0)
        return;
    const int view = prefs.saved.view;
    setCameraPreset(view);
    // Start there rather than glide there; the first frame applies the pose.
    for (int i = 0; i < 6; ++i)
        cameraPose[i] = cameraPresets[view][i];
}

void rememberChoices() {
    if (!prefs.loaded || !prefs.canSave || saveFailed)
        return;
    const Choices now = currentChoices();
    if (now == prefs.saved)
        return;
    prefs.saved = now;
    save(now);
}

void saveChoicesNow() {
    rememberChoices();
    if (saver)
        saver->flush();
}
