#include "game/Screenshot.h"

#include "app/Report.h"

#include <GL/gl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <vector>

namespace {

std::string gFolder = ".";
bool gRequested = false;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The PNG encoding alone, so that nothing of the caller lives across libpng's
// error jump.
bool encodePng(png_structp png, png_infop info, FILE* out, int width, int height, const unsigned char* rgb) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, out);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rgb + size_t(y) * width * 3));
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

void setScreenshotFolder(const std::string& folder) {
    gFolder = folder.empty() ? "." : folder;
}

void requestScreenshot() {
    gRequested = true;
}

std::string screenshotPath(const std::string& folder, long long t) {
    const time_t when = static_cast<time_t>(t);
    struct tm local;
    localtime_r(&when, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = folder + "/vortenhalsko-" + stamp;
    std::string path = base + ".png";
    for (int n = 2; exists(path) && n < 1000; ++n)
        path = base + "-" + std::to_string(n) + ".png";
    return path;
}

bool writeScreenshotPng(const std::string& path, int width, int height, const unsigned char* rgb) {
    if (width <= 0 || height <= 0 || !rgb)
        return false;
    const std::string temporary = path + ".tmp";
    FILE* out = fopen(temporary.c_str(), "wb");
    if (!out)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info && encodePng(png, info, out, width, height, rgb);
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    ok = fflush(out) == 0 && fsync(fileno(out)) == 0 && ok;
    ok = fclose(out) == 0 && ok;
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

void takeRequestedScreenshot(int width, int height) {
    if (!gRequested)
        return;
    gRequested = false;
    if (width <= 0 || height <= 0)
        return;
    std::vector<unsigned char> pixels(size_t(width) * height * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    // OpenGL's rows run from the bottom.
    std::vector<unsigned char> rows(pixels.size());
    const size_t stride = size_t(width) * 3;
    for (int y = 0; y < height; ++y)
        std::copy(pixels.begin() + (height - 1 - y) * stride, pixels.begin() + (height - y) * stride,
                  rows.begin() + y * stride);
    const std::string path = screenshotPath(gFolder, static_cast<long long>(time(nullptr)));
    if (writeScreenshotPng(path, width, height, rows.data())) {
        printf("Screenshot: %s\n", path.c_str());
        fflush(stdout);
    } else {
        reportError("File Error", "vortenhalsko: cannot write the screenshot %s", path.c_str());
    }
}
