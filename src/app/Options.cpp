/*
 * Walks argv once, picking out --scale in both spellings and checking each value with readScale;
 * every other argument is skipped. A later --scale overrides an earlier one, and the first refused
 * value stops the scan with a message.
 */
#include "app/Options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A whole number from 1 to kMaxScaleOption, nothing else (no sign, no spaces,
// no trailing letters).
bool readScale(const char* text, int& scale)
{
    if (!text || !*text)
        return false;
    // Checking every character first refuses "+5", " 5" and "5x", which strtol alone would accept.
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    errno = 0;
    const long value = std::strtol(text, nullptr, 10);
    // Only digits remain, so errno can only report overflow, as for a twenty-digit value.
    if (errno != 0 || value < 1 || value > kMaxScaleOption)
        return false;
    scale = int(value);
    return true;
}

}  // namespace

bool parseOptions(int argc, char** argv, Options& options, char* error, int errorSize)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = nullptr;
        if (std::strcmp(arg, "--scale") == 0) {
            if (i + 1 >= argc) {
                std::snprintf(error, size_t(errorSize), "--scale needs a number from 1 to %d",
                              kMaxScaleOption);
                return false;
            }
            // The next argument is taken whatever it holds, so "--scale --help" reports "--help"
            // as the bad number.
            value = argv[++i];
        } else if (std::strncmp(arg, "--scale=", 8) == 0) {
            value = arg + 8;
        } else {
            continue;
        }
        if (!readScale(value, options.scale)) {
            // %.40s bounds the echoed value so a long argument leaves room for the message.
            std::snprintf(error, size_t(errorSize),
                          "--scale needs a whole number from 1 to %d, not \"%.40s\"", kMaxScaleOption,
                          value);
            return false;
        }
    }
    return true;
}
