/*
 * Reads, checks and writes the settings file, and saves it in the background. parseSettings builds
 * into a local Settings and copies it into out only on success, so a refused text leaves out
 * empty. loadSettings opens the file without blocking, insists on a regular file, reads a little
 * past the size cap at most and hands the text to parseSettings; saveSettings makes the folders,
 * resolves links and passes the serialized text to safefile::replaceFile. Comment lines live in
 * mEntries under an empty key, so serialize writes them back in place. SettingsSaver keeps one
 * pending job, which its thread runs outside the lock once mQuiet has passed since the last
 * request, or at once on a flush.
 */
#include "settings/Settings.h"

#include "files/SafeFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Any other byte in a key, a space included, makes parseSettings refuse the whole file.
bool isKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// Printable bytes only; bytes above 127 pass, so names in Latin-1 or UTF-8 stay.
bool isValueChar(char c) {
    // The unsigned cast makes bytes above 127 compare as 128..255, not as negatives; tab, the
    // other control bytes and DEL fail.
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7F;
}

// Only spaces and tabs are trimmed: "  a b\t" gives "a b", and an all-blank string gives "".
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return s.substr(b, e - b);
}

void warn(const std::string& path, const std::string& why) {
    std::fprintf(stderr, "Settings: ignoring %s: %s\n", path.c_str(), why.c_str());
}

// Makes every missing folder of dir, each private to the user.
bool makeFolders(const std::string& dir) {
    // Creates each prefix that ends before a slash, then dir itself: "/h/u/v" makes "/h", "/h/u",
    // "/h/u/v". Starting at 1 skips the empty prefix of an absolute path. EEXIST is accepted, so
    // the final stat is what proves the whole path is a folder and not a file.
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i != dir.size() && dir[i] != '/')
            continue;
        const std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Linear search where the first match wins; comment entries are skipped, so find("") never returns
// a comment line.
const std::string* Settings::find(const std::string& key) const {
    for (const auto& entry : mEntries)
        if (!entry.first.empty() && entry.first == key)
            return &entry.second;
    return nullptr;
}

// Dropping control bytes, tabs among them, keeps a value from breaking the one-line form that
// serialize writes. An existing key keeps its place in the file order.
void Settings::set(const std::string& key, const std::string& value) {
    std::string clean;
    for (char c : value)
        if (isValueChar(c))
            clean += c;
    clean = trim(clean);
    for (auto& entry : mEntries)
        if (entry.first == key) {
            entry.second = clean;
            return;
        }
    mEntries.emplace_back(key, clean);
}

bool Settings::getBool(const std::string& key, bool fallback) const {
    const std::string* v = find(key);
    if (!v)
        return fallback;
    // Only these exact lowercase spellings count; "On" or "Yes" falls back with a warning.
    if (*v == "on" || *v == "yes" || *v == "true" || *v == "1")
        return true;
    if (*v == "off" || *v == "no" || *v == "false" || *v == "0")
        return false;
    std::fprintf(stderr, "Settings: \"%s\" should be on or off, not \"%s\"; using %s\n", key.c_str(), v->c_str(),
                 fallback ? "on" : "off");
    return fallback;
}

int Settings::getInt(const std::string& key, int lo, int hi, int fallback) const {
    const std::string* v = find(key);
    if (!v)
        return fallback;
    char* end = nullptr;
    errno = 0;
    // The checks refuse an empty value, trailing text ("12px" leaves end on 'p'), ERANGE overflow
    // and anything outside lo..hi: "300" with 0..255 gives the fallback.
    const long n = std::strtol(v->c_str(), &end, 10);
    if (v->empty() || *end != 0 || errno != 0 || n < lo || n > hi) {
        std::fprintf(stderr, "Settings: \"%s\" should be a whole number from %d to %d, not \"%s\"; using %d\n",
                     key.c_str(), lo, hi, v->c_str(), fallback);
        return fallback;
    }
    return int(n);
}

std::string Settings::getString(const std::string& key, const std::string& fallback) const {
    const std::string* v = find(key);
    return v ? *v : fallback;
}

void Settings::setBool(const std::string& key, bool value) {
    set(key, value ? "on" : "off");
}

void Settings::setInt(const std::string& key, int value) {
    set(key, std::to_string(value));
}

// Blank lines of the original file are not kept, since parseSettings skips them; every line
// written ends in '\n'.
std::string Settings::serialize() const {
    std::string text;
    for (const auto& entry : mEntries) {
        if (entry.first.empty())
            text += entry.second;  // a comment line, kept as it was
        else
            text += entry.first + " = " + entry.second;
        text += '\n';
    }
    return text;
}

// A relative XDG_CONFIG_HOME is passed over and HOME is tried instead.
std::string settingsPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/')
        return std::string(config) + "/vortenhalsko/settings";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.config/vortenhalsko/settings";
    return std::string();
}

bool parseSettings(const std::string& text, Settings& out, std::string& error) {
    out.mEntries.clear();
    Settings parsed;
    // Both whole-text checks come before the line scan, so huge or binary text is refused without
    // being split.
    if (text.size() > size_t(kMaxSettingsBytes)) {
        error = "larger than " + std::to_string(kMaxSettingsBytes) + " bytes";
        return false;
    }
    if (text.find('\0') != std::string::npos) {
        error = "binary data, not text";
        return false;
    }
    size_t start = 0;
    int lineNumber = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        // Setting start past the last '\n' ends the loop, so a final newline adds no empty extra
        // line.
        start = end + 1;
        ++lineNumber;
        // Lets files with CRLF line ends load.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Tabs are allowed as spacing; trim and set then remove any tab left at the edges or
        // inside a value.
        for (char c : line)
            if (!isValueChar(c) && c != '\t') {
                error = "line " + std::to_string(lineNumber) + " holds control or binary bytes";
                return false;
            }
        const std::string content = trim(line);
        if (content.empty())
            continue;
        if (content[0] == '#') {
            parsed.mEntries.emplace_back(std::string(), content);
            continue;
        }
        const size_t eq = content.find('=');
        // Only the first '=' splits: "a = b=c" gives key "a" and value "b=c". A line without '='
        // fails keyOk. A repeated key is stored through set, so the last value wins at the first
        // one's place.
        const std::string key = eq == std::string::npos ? content : trim(content.substr(0, eq));
        bool keyOk = eq != std::string::npos && !key.empty() && key.size() <= 64;
        for (char c : key)
            keyOk = keyOk && isKeyChar(c);
        if (!keyOk) {
            error = "line " + std::to_string(lineNumber) + " is not \"key = value\"";
            return false;
        }
        parsed.set(key, trim(content.substr(eq + 1)));
    }
    out = parsed;
    return true;
}

SettingsFile loadSettings(const std::string& linkedPath, Settings& out) {
    out.mEntries.clear();
    if (linkedPath.empty())
        return SettingsFile::Missing;
    // A linked file (say, from a dotfiles repository) is read at its target,
    // unless the link lies in a folder others can write.
    std::string refusal;
    const std::string path = safefile::resolveLinks(linkedPath, refusal);
    if (path.empty()) {
        warn(linkedPath, refusal);
        return SettingsFile::Unusable;
    }
    // O_NONBLOCK: a FIFO planted at the path must not hang the start.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return SettingsFile::Missing;
        warn(path, errno == ELOOP ? "a link that leads nowhere" : std::strerror(errno));
        return SettingsFile::Unusable;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // The second fstat serves only to word the warning.
        const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        close(fd);
        warn(path, folder ? "it is a folder" : "not a regular file");
        return SettingsFile::Unusable;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        // EINTR is retried; the loop stops once the text passes the cap, so parseSettings refuses
        // it as too large and the file counts as Damaged, having read at most the cap plus one
        // buffer.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int readError = errno;
            close(fd);
            warn(path, std::strerror(readError));
            return SettingsFile::Unusable;
        }
        if (n == 0)
            break;
        text.append(buffer, size_t(n));
        if (text.size() > size_t(kMaxSettingsBytes))
            break;  // no need to read the rest of a file that is refused anyway
    }
    close(fd);
    std::string error;
    if (!parseSettings(text, out, error)) {
        warn(path, error);
        return SettingsFile::Damaged;
    }
    return SettingsFile::Loaded;
}

bool saveSettings(const std::string& linkedPath, const Settings& settings) {
    // A path needs a slash to have a folder; "/settings" gives the folder "/".
    const size_t slash = linkedPath.rfind('/');
    if (linkedPath.empty() || slash == std::string::npos) {
        std::fprintf(stderr, "Settings: no place to save them\n");
        return false;
    }
    const std::string dir = slash == 0 ? std::string("/") : linkedPath.substr(0, slash);
    if (!makeFolders(dir)) {
        std::fprintf(stderr, "Settings: cannot make the folder %s: %s\n", dir.c_str(), std::strerror(errno));
        return false;
    }
    // Through a link to its target, as the score file is, so a settings file
    // kept elsewhere (a dotfiles repository) stays the one that is updated.
    std::string why;
    const std::string path = safefile::resolveLinks(linkedPath, why);
    if (path.empty()) {
        std::fprintf(stderr, "Settings: not saved: %s\n", why.c_str());
        return false;
    }
    const std::string text = settings.serialize();
    if (!safefile::replaceFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size(), why)) {
        std::fprintf(stderr, "Settings: cannot save %s: %s\n", path.c_str(), why.c_str());
        return false;
    }
    return true;
}

std::string moveDamagedSettings(const std::string& linkedPath, std::string& why) {
    // When the links cannot be resolved, resolveLinks has already set why and nothing is moved.
    const std::string path = safefile::resolveLinks(linkedPath, why);
    if (path.empty())
        return std::string();
    return safefile::moveAside(path, ".damaged", why);
}

// --- SettingsSaver -------------------------------------------------------------

SettingsSaver::SettingsSaver(int quietMs) : mQuiet(std::chrono::milliseconds(quietMs)) {
    mThread = std::thread([this] { run(); });
}

// The flush comes first, so the last pending request is written before the thread is told to stop
// and joined.
SettingsSaver::~SettingsSaver() {
    flush();
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mStopping = true;
    }
    mWake.notify_all();
    mThread.join();
}

void SettingsSaver::request(Job job) {
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // A job not yet started is replaced, and the quiet wait starts again from now.
        mPending = std::move(job);
        mLastRequest = std::chrono::steady_clock::now();
    }
    mWake.notify_all();
}

void SettingsSaver::flush() {
    std::unique_lock<std::mutex> lock(mMutex);
    mFlushing = true;
    mWake.notify_all();
    // Returns at once when nothing is pending or running; mFlushing makes run skip the quiet wait.
    mDone.wait(lock, [this] { return !mPending && !mWriting; });
    mFlushing = false;
}

int SettingsSaver::saves() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mSaves;
}

void SettingsSaver::run() {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        // The thread returns only when stopping with nothing pending, so a job present at that
        // moment still runs.
        mWake.wait(lock, [this] { return mStopping || mPending; });
        if (!mPending) {
            if (mStopping)
                return;
            continue;
        }
        // Wait for a quiet moment: a new request starts the wait again.
        const auto due = mLastRequest + mQuiet;
        if (!mFlushing && std::chrono::steady_clock::now() < due) {
            // An early wake-up (new request, flush or a spurious one) loops back and recomputes
            // due from the latest mLastRequest.
            mWake.wait_until(lock, due);
            continue;
        }
        Job job = std::move(mPending);
        mPending = nullptr;
        mWriting = true;
        // The job runs unlocked so request, flush and saves never wait on the disk; mWriting lets
        // flush see that a job is still under way.
        lock.unlock();
        job();
        lock.lock();
        mWriting = false;
        // Counts every job that was run, whether or not its save worked.
        ++mSaves;
        mDone.notify_all();
    }
}
