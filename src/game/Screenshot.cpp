/*
 * Takes a screenshot in two steps: requestScreenshot only sets a flag, and takeRequestedScreenshot
 * acts on it at the end of a frame's drawing, while the back buffer still holds that frame. It
 * reads the pixels, turns the rows to run from the top, and picks a folder: the one from
 * setScreenshotFolder, else picturesFolder's result with a subfolder made in it. It names the file
 * from the local time and writes a PNG through a temporary file. The path or the error then
 * becomes a two-line notice in gShots, which drawScreenshotNotice shows and fades out on later
 * frames.
 */
#include "game/Screenshot.h"

#include "report/Report.h"
#include "gui/fontsys.h"

#include <GL/gl.h>
#include <SDL/SDL.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

namespace {

// How long the path of a new screenshot stays on screen, and its fade.
constexpr uint32_t kNoticeMs = 4000;
constexpr uint32_t kNoticeFadeMs = 500;

// Shared by the request, the capture and the drawing; drawScreenshotNotice clears noticeShown once
// the notice has expired.
struct ScreenshotState {
    std::string folder;  // set by setScreenshotFolder; empty: the pictures folder
    // Set by requestScreenshot and cleared by takeRequestedScreenshot, so several requests within
    // one frame give one picture.
    bool requested = false;
    std::string noticeLines[2];  // what the notice says, two lines
    uint32_t noticeStart = 0;    // SDL ticks when it was shown
    bool noticeShown = false;
};
ScreenshotState gShots;

// Any entry that stat reaches counts, so a name held by a folder is skipped too.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The PNG encoding alone, so that nothing of the caller lives across libpng's
// error jump.
bool encodePng(png_structp png, png_infop info, FILE* out, int width, int height, const unsigned char* rgb) {
    // Nonzero when libpng's error handler jumps back here; the caller then destroys the structs
    // and removes the temporary file.
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, out);
    // 8 bits per channel, RGB, no interlacing: this matches the 3 bytes per pixel of rgb.
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rgb + size_t(y) * width * 3));
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

// home and configHome count only when absolute. Without injected text, user-dirs.dirs is read from
// configHome, else from home/.config.
std::string picturesFolder(const char* home, const char* configHome, std::string* userDirsText) {
    const std::string homeFolder = home && home[0] == '/' ? home : "";
    std::string text;
    if (userDirsText) {
        text = *userDirsText;
    } else {
        const std::string config = configHome && configHome[0] == '/' ? std::string(configHome)
                                   : homeFolder.empty()               ? std::string()
                                                                      : homeFolder + "/.config";
        if (!config.empty()) {
            std::ifstream in(config + "/user-dirs.dirs");
            std::string line;
            // Reading stops once the text has reached 65536 bytes; the line that crosses that size
            // is still added.
            while (std::getline(in, line) && text.size() < 65536)
                text += line + "\n";
        }
    }
    // As xdg-user-dir reads it: XDG_PICTURES_DIR="$HOME/..." or an absolute
    // path; the last such line counts.
    std::string pictures;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::string key = "XDG_PICTURES_DIR=\"";
        // The line must start with the key exactly, with no leading space, and end with a quote:
        // XDG_PICTURES_DIR="$HOME/Pictures" gives the value $HOME/Pictures.
        if (line.compare(0, key.size(), key) != 0 || line.size() < key.size() + 1 || line.back() != '"')
            continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        // $HOME counts only as a whole path part. With home /home/u, "$HOME/Pictures" becomes
        // /home/u/Pictures and "$HOME" alone becomes /home/u; "$HOMEX" is not absolute and is
        // dropped.
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
            value = homeFolder.empty() ? std::string() : homeFolder + value.substr(5);
        else if (value.empty() || value[0] != '/')
            value.clear();
        // Each matching line overwrites the earlier result, even when its own value was dropped.
        pictures = value;
    }
    // Trailing slashes are removed, but a lone "/" stays.
    while (pictures.size() > 1 && pictures.back() == '/')
        pictures.pop_back();
    struct stat info;
    // Falls back to home when the folder is missing or is not a directory.
    if (!pictures.empty() && stat(pictures.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return pictures;
    return homeFolder;
}

void setScreenshotFolder(const std::string& folder) {
    gShots.folder = folder;
}

void requestScreenshot() {
    gShots.requested = true;
}

namespace {

// The folder a screenshot goes to now, made when missing; empty, with why
// set, when there is none.
std::string screenshotFolder(std::string& why) {
    // The override is used as given; it is not created here.
    if (!gShots.folder.empty())
        return gShots.folder;
    const std::string base = picturesFolder(getenv("HOME"), getenv("XDG_CONFIG_HOME"), nullptr);
    if (base.empty()) {
        why = "no home folder (HOME is not set)";
        return std::string();
    }
    const std::string folder = base + "/Vortenhalsko";
    // EEXIST is accepted, so later shots reuse the folder; the mode is narrowed by the umask.
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        why = folder + ": " + strerror(errno);
        return std::string();
    }
    return folder;
}

// Shows `first` and `second` on screen for a few seconds.
void showNotice(const std::string& first, const std::string& second) {
    gShots.noticeLines[0] = first;
    gShots.noticeLines[1] = second;
    // A newer notice replaces the one on screen and restarts its timer.
    gShots.noticeStart = SDL_GetTicks();
    gShots.noticeShown = true;
}

// A path as the player reads it: the home folder as "~".
std::string shortPath(const std::string& path) {
    const char* home = getenv("HOME");
    const size_t length = home ? strlen(home) : 0;
    // length > 1 keeps HOME="/" from matching every path, and the '/' check keeps home /home/u
    // from matching /home/ux. So /home/u/Pictures/a.png becomes ~/Pictures/a.png.
    if (length > 1 && path.compare(0, length, home) == 0 && path.size() > length && path[length] == '/')
        return "~" + path.substr(length);
    return path;
}

}  // namespace

void drawScreenshotNotice() {
    if (!gShots.noticeShown || !gFontSmall)
        return;
    // Unsigned subtraction keeps the age right across a wrap of the tick counter.
    const uint32_t age = SDL_GetTicks() - gShots.noticeStart;
    if (age >= kNoticeMs) {
        gShots.noticeShown = false;
        return;
    }
    // Full strength until the last 500 ms; at age 3750 ms, alpha = (4000 - 3750) / 500 = 0.5.
    const float alpha = age + kNoticeFadeMs > kNoticeMs ? float(kNoticeMs - age) / kNoticeFadeMs : 1.0f;
    // Under the title, where nothing of the scene or the panels sits.
    for (int i = 0; i < 2; ++i) {
        const char* text = gShots.noticeLines[i].c_str();
        // The lines are 16 pixels apart, each over a shadow one pixel down and right; the first
        // line is tinted yellow.
        const int y = 66 + 16 * i;
        gFontSmall->drawText(9, y + 1, 0, text, 0, 0, 0, 0.8f * alpha);
        gFontSmall->drawText(8, y, 0, text, 1, 1, i == 0 ? 0.6f : 1, alpha);
    }
}

std::string screenshotPath(const std::string& folder, long long t) {
    const time_t when = static_cast<time_t>(t);
    struct tm local;
    localtime_r(&when, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = folder + "/vortenhalsko-" + stamp;
    std::string path = base + ".png";
    // Suffixes start at -2 and go up to -999: a second shot in the same second gets -2.
    for (int n = 2; exists(path) && n < 1000; ++n)
        path = base + "-" + std::to_string(n) + ".png";
    return path;
}

bool writeScreenshotPng(const std::string& path, int width, int height, const unsigned char* rgb) {
    if (width <= 0 || height <= 0 || !rgb)
        return false;
    // A new file of our own, never one found at that name (a link left in a
    // folder others can write to would send the picture elsewhere).
    const std::string temporary = path + ".tmp";
    // A leftover .tmp is removed first, so that O_EXCL can create the file.
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE* out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    // If fdopen fails, the descriptor is closed here; once it succeeds, fclose owns it.
    if (!out) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info && encodePng(png, info, out, width, height, rgb);
    // Takes null for the parts that were never created.
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // Flush and fsync run even when encoding failed, and ok stays last in the &&, so the file is
    // still closed; fsync puts the data on disk before the rename.
    ok = fflush(out) == 0 && fsync(fileno(out)) == 0 && ok;
    ok = fclose(out) == 0 && ok;
    // rename puts the finished file in place in one step; on any failure the temporary file is
    // removed and path stays as it was.
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

void takeRequestedScreenshot(int width, int height) {
    if (!gShots.requested)
        return;
    // Cleared before anything can fail, so a failed shot is not tried again every frame.
    gShots.requested = false;
    if (width <= 0 || height <= 0)
        return;
    std::vector<unsigned char> pixels(size_t(width) * height * 3);
    // Rows are packed with no padding: under the default alignment of 4, a width of 641 would give
    // rows of 1924 bytes instead of 1923.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    // OpenGL's rows run from the bottom.
    std::vector<unsigned char> rows(pixels.size());
    const size_t stride = size_t(width) * 3;
    // Output row y comes from source row height - 1 - y, so the picture's top row comes first.
    for (int y = 0; y < height; ++y)
        std::copy(pixels.begin() + (height - 1 - y) * stride, pixels.begin() + (height - y) * stride,
                  rows.begin() + y * stride);
    std::string why;
    const std::string folder = screenshotFolder(why);
    if (folder.empty()) {
        reportError("File Error", "vortenhalsko: no folder for the screenshot: %s", why.c_str());
        showNotice("Cannot save the screenshot:", why);
        return;
    }
    const std::string path = screenshotPath(folder, static_cast<long long>(time(nullptr)));
    if (writeScreenshotPng(path, width, height, rows.data())) {
        printf("Screenshot: %s\n", path.c_str());
        fflush(stdout);
        const std::string shown = shortPath(path);
        const size_t slash = shown.rfind('/');
        // The path is split at its last slash: ~/Pictures/sub/name.png gives "Screenshot saved in
        // ~/Pictures/sub/" and "name.png".
        showNotice("Screenshot saved in " + shown.substr(0, slash + 1), shown.substr(slash + 1));
    } else {
        // errno is saved before reportError and the notice can change it.
        const int error = errno;
        reportError("File Error", "vortenhalsko: cannot write the screenshot %s: %s", path.c_str(), strerror(error));
        showNotice("Cannot save the screenshot in " + shortPath(folder) + ":", strerror(error));
    }
}
