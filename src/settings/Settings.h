// The player's settings file: a small text file of "key = value" lines, kept
// in $XDG_CONFIG_HOME/vortenhalsko/settings (default
// ~/.config/vortenhalsko/settings).
//
// Reading never trusts the file: anything that is not plain key = value text
// of a sensible size is ignored as a whole, with one line on standard error,
// and the caller starts from its defaults. Writing is atomic (a fresh
// temporary file in the same folder, flushed to disk, renamed over the old
// one, one copy of the game at a time), so a kill at any moment leaves
// either the old or the new file.
// Keys the program does not know are kept in order and written back.
// No window needed; SettingsSaver saves on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class Settings {
public:
    // The value stored under key, or null.
    const std::string* find(const std::string& key) const;
    // Replaces the value of key, or appends the key at the end.
    void set(const std::string& key, const std::string& value);

    // Typed readers: the fallback when the key is missing or its value is
    // not of the kind asked for (then with a line on standard error).
    bool getBool(const std::string& key, bool fallback) const;
    int getInt(const std::string& key, int lo, int hi, int fallback) const;
    std::string getString(const std::string& key, const std::string& fallback) const;
    void setBool(const std::string& key, bool value);
    void setInt(const std::string& key, int value);

    // The text written to the file: one "key = value" line per entry.
    std::string serialize() const;

    std::vector<std::pair<std::string, std::string>> mEntries;  // in file order
};

// What loadSettings found.
enum class SettingsFile {
    Missing,   // no file: every default applies
    Loaded,    // read and parsed
    Damaged,   // content not usable (binary, huge, malformed); ignored
    Unusable,  // a folder, unreadable, or not a regular file; ignored
};

// Largest settings file read (bytes); anything bigger is ignored.
constexpr long kMaxSettingsBytes = 64 * 1024;

// The settings file's path: $XDG_CONFIG_HOME/vortenhalsko/settings when that
// variable holds an absolute path, else $HOME/.config/vortenhalsko/settings.
// Empty when neither gives a place (then nothing is read or written).
std::string settingsPath();

// Parses the text of a settings file into out. False (with the reason in
// error, out left empty) when the text is not a settings file.
bool parseSettings(const std::string& text, Settings& out, std::string& error);

// Reads and parses the file at path into out. Every outcome but Missing and
// Loaded writes one line to standard error; out is then left empty.
SettingsFile loadSettings(const std::string& path, Settings& out);

// Writes settings to path atomically, creating the folder (mode 0700) when
// missing; a linked file is written through to its target (a link in a
// folder others can write is not followed). False, with a line on standard
// error, when it cannot.
bool saveSettings(const std::string& path, const Settings& settings);

// Moves the file at path (a link's target) aside to path.damaged, or
// .damaged.1, .damaged.2... so that no earlier copy is replaced; only in a
// folder nobody else can write. Returns the new name, or "" with why.
std::string moveDamagedSettings(const std::string& path, std::string& why);

// Saves on a thread of its own after a quiet moment, so choices changed one
// after another (a key pressed again and again) cost the frame nothing and
// the disk one write: each request replaces the one before it, and the last
// one runs once no new request came for quietMs. flush runs a pending
// request at once and waits for it; the destructor flushes. Any thread.
class SettingsSaver {
public:
    using Job = std::function<void()>;
    explicit SettingsSaver(int quietMs);
    ~SettingsSaver();
    SettingsSaver(const SettingsSaver&) = delete;
    SettingsSaver& operator=(const SettingsSaver&) = delete;

    void request(Job job);
    void flush();
    // Jobs run so far.
    int saves() const;

private:
    void run();

    const std::chrono::milliseconds mQuiet;
    mutable std::mutex mMutex;
    std::condition_variable mWake;  // a request, a flush, or the end
    std::condition_variable mDone;  // a job finished
    Job mPending;
    std::chrono::steady_clock::time_point mLastRequest;
    bool mWriting = false;
    bool mFlushing = false;
    bool mStopping = false;
    int mSaves = 0;
    std::thread mThread;
};
